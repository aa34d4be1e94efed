// SPDX-License-Identifier: BSD-2-Clause
// --json on emulated enclosures: what the documents say (readings with their signs and units,
// the list with a port held elsewhere, the writes of a firmware download and of one that failed
// half way), and documents that are the same bytes on every build (the Windows build under wine
// writes what the Linux build writes: tests/fixtures/json).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli/cli_files.h"
#include "support/cli/cli_runner.h"
#include "support/sim/sim_state.h"

namespace {

using json = nlohmann::json;

// The path is relative to the state directory: tests join it to state.path to get the file's size,
// while -d receives it as it stands. That keeps the name of the state directory out of the
// arguments of runs whose output is compared with a stored file.
const std::string firmware_file = "files/sim2u24-03.17.00.05.fw";

// Passes the arguments on unchanged, so a caller that wants JSON adds --json itself or goes
// through run_json. The state directory is handed over twice, as MIRVOS_SIM_DIR and as the last
// field of the run_cli request.
cli_result run_sim(const sim_state_dir& state, const std::vector<std::string>& arguments) {
    return run_cli(MIRVOS_SIM_BINARY,
                   {arguments, {{"MIRVOS_SIM_DIR", state.path.string()}}, state.path});
}

// The document of a --json run; fails the test unless the output is one JSON document whose
// exit status is the run's.
json run_json(const sim_state_dir& state, std::vector<std::string> arguments) {
    // At the front no "--" can come before it and no option can take it as its argument, so the
    // callers' arguments need no care about its place.
    arguments.insert(arguments.begin(), "--json");
    const cli_result result = run_sim(state, arguments);
    json document;
    try {
        document = json::parse(result.standard_output);
    } catch (const json::parse_error& error) {
        // ADD_FAILURE records the failure without leaving the function, since the ASSERT macros
        // only work in functions that return void. The caller then gets a null document; looking
        // up a key in a const null value throws, which ends the calling test.
        ADD_FAILURE() << error.what() << "\n" << result.standard_output;
        return document;
    }
    // The document is not const here, so a missing member reads as null and fails the comparison
    // instead of being an invalid lookup.
    EXPECT_EQ(document["mirvos"]["exit_status"], result.exit_status);
    return document;
}

// The default enclosure with a fault line added to the expander's section of enclosure.conf.
void default_state_with_fault(const sim_state_dir& state, const std::string& fault) {
    // Starts from the default state and rewrites only enclosure.conf, so region files and firmware
    // files stay as created. The fault text must bring its own line end, or it would run into the
    // line that follows the header.
    sim_create_default_state(state.path);
    std::string conf = file_text(state.path / "enclosure.conf");
    const std::string header = "[expander expander0]\n";
    // The position just behind the header line makes the fault the first entry of that section.
    // This relies on the default configuration containing the header exactly as spelled here.
    conf.insert(conf.find(header) + header.size(), fault);
    sim_write_conf(state.path, conf);
}

// Returns the first element with that description, so descriptions in a test state should be
// unique. The pointer leads into the caller's document: keep that document alive and unchanged
// while using it, and never pass a temporary. The document must have an "elements" member.
const json* element_named(const json& document, const std::string& description) {
    for (const json& element : document["elements"]) {
        if (element["description"] == description) {
            return &element;
        }
    }
    return nullptr;
}

// Elements are looked up by description, not by position, and split over two tables: those whose
// full entry is compared, and those that are only checked for a missing reading.
TEST(CliJson, ReadingsCarryTheirSignsUnitsAndStatus) {
    sim_state_dir state;
    sim_enclosure enclosure;
    sim_expander expander;
    // The values sit at the edges of what the status bytes can hold. SES stores a temperature in
    // one byte with an offset of 20, so -19 is byte 1, 235 is byte 255, and byte 0, set through
    // raw=, is reserved. An element without status= is expected to report status 1, "ok".
    expander.elements = {
        "power_supply \"PSU 1\" status=5",
        "cooling \"Fan Max\" rpm=20470",
        "temperature \"Cold\" celsius=-19",
        "temperature \"Hot\" celsius=235 status=2",
        "voltage \"Negative\" centivolts=-505 status=3",
        "voltage \"12V\" volts=12.05",
        "temperature \"Reserved\" raw=01000000",
        "cooling \"Unsupported\" raw=00010500",
        "power_supply \"PSU 0\" status=0",
    };
    enclosure.expanders.push_back(expander);
    sim_create_state(state.path, enclosure);

    const json document = run_json(state, {"-x"});
    struct expected_element {
        const char* description;
        const char* type;
        int index;
        int status_code;
        const char* status;
        json reading;
    };
    // The index counts within one element type from 1, so "Hot" is 2 after "Cold" although other
    // types precede both. A nullptr reading becomes JSON null. The degree sign is split from the
    // "C" because a hex escape would otherwise take that letter in as another digit.
    const expected_element table[] = {
        {"PSU 1", "power_supply", 1, 5, "not_installed", nullptr},
        {"Fan Max",
         "cooling",
         1,
         1,
         "ok",
         {{"kind", "fan_speed"}, {"value", 20470}, {"unit", "RPM"}}},
        {"Cold",
         "temperature_sensor",
         1,
         1,
         "ok",
         {{"kind", "temperature"},
          {"value", -19},
          {"unit", "\xC2\xB0"
                   "C"}}},
        {"Hot",
         "temperature_sensor",
         2,
         2,
         "critical",
         {{"kind", "temperature"},
          {"value", 235},
          {"unit", "\xC2\xB0"
                   "C"}}},
        {"Negative",
         "voltage_sensor",
         1,
         3,
         "noncritical",
         {{"kind", "voltage"}, {"value", -5.05}, {"unit", "V"}}},
        {"12V",
         "voltage_sensor",
         2,
         1,
         "ok",
         {{"kind", "voltage"}, {"value", 12.05}, {"unit", "V"}}},
    };
    // Status bytes that hold no reading: null, and why (nothing for a type without readings).
    const std::pair<const char*, const char*> absent[] = {
        {"Reserved", "reserved"}, {"Unsupported", "unsupported"}, {"PSU 0", nullptr}};
    for (const auto& [description, reason] : absent) {
        SCOPED_TRACE(description);
        const json* element = element_named(document, description);
        ASSERT_NE(element, nullptr);
        EXPECT_EQ((*element)["reading"], nullptr);
        // The reason member must be missing altogether for a power supply, not present with a null
        // value, while the reading member itself is expected in both cases.
        EXPECT_EQ(element->contains("reading_absent"), reason != nullptr);
        if (reason != nullptr) {
            EXPECT_EQ((*element)["reading_absent"], reason);
        }
    }
    // Six compared entries and three without a reading make nine, the number of elements
    // configured, so an extra or dropped element fails here even if the lookups by name succeed.
    ASSERT_EQ(document["elements"].size(), std::size(table) + std::size(absent));
    for (const expected_element& expected : table) {
        EXPECT_FALSE(element_named(document, expected.description)->contains("reading_absent"));
        SCOPED_TRACE(expected.description);
        const json* element = element_named(document, expected.description);
        ASSERT_NE(element, nullptr);
        EXPECT_EQ((*element)["type"], expected.type);
        EXPECT_EQ((*element)["index"], expected.index);
        EXPECT_EQ((*element)["status_code"], expected.status_code);
        EXPECT_EQ((*element)["status"], expected.status);
        // Numbers are compared exactly: centivolts=-505 has to come back as the same double as the
        // literal -5.05, so a document printing a rounding remainder would fail.
        EXPECT_EQ((*element)["reading"], expected.reading);
    }
}

TEST(CliJson, ListNamesEveryExpanderAndThePortHeldElsewhere) {
    sim_state_dir state;
    sim_enclosure enclosure;
    enclosure.ports.push_back({2, "in-use", false});
    sim_expander first;
    sim_expander second;
    second.name = "expander1";
    second.port = 1;
    second.revision = "0420";
    // Only byte 6 of the address differs between the two expanders, which turns ...2B3C3F into
    // ...2B3D3F in the expectations below.
    second.mfg.sas_address[6] = 0x3D;
    enclosure.expanders = {first, second};
    sim_create_state(state.path, enclosure);

    const json document = run_json(state, {"-l"});
    ASSERT_EQ(document["expanders"].size(), 2U);
    EXPECT_EQ(document["expanders"][0]["sas_address"], "500921401A2B3C3F");
    EXPECT_EQ(document["expanders"][1]["sas_address"], "500921401A2B3D3F");
    EXPECT_EQ(document["expanders"][1]["revision"], "0420");
    EXPECT_EQ(document["expanders"][1]["port"]["number"], 1);
    ASSERT_EQ(document["failed_ports"].size(), 1U);
    // Looks only for the port number in the device name, leaving the rest of the name open.
    EXPECT_NE(document["failed_ports"][0]["device_name"].get<std::string>().find('2'),
              std::string::npos);
}

TEST(CliJson, FirmwareDownloadReportsVersionsBeforeAndEveryVerifiedWrite) {
    sim_state_dir state;
    sim_create_default_state(state.path);
    // The size is taken from the file itself, so the expected byte count follows the firmware file
    // when that is replaced.
    const auto size = static_cast<int>(std::filesystem::file_size(state.path / firmware_file));

    const json document = run_json(state, {"-f", "all", "-d", firmware_file});
    EXPECT_EQ(document["mirvos"]["exit_status"], 0);
    // Four regions are reported but only 0 to 2 are checked for the firmware version and written
    // by "-f all"; region 3 must not appear among the writes.
    ASSERT_EQ(document["flash_regions_before"].size(), 4U);
    for (int region = 0; region < 3; ++region) {
        EXPECT_EQ(document["flash_regions_before"][region]["version"], "03.16.02.01");
    }
    ASSERT_EQ(document["writes"].size(), 3U);
    for (int region = 0; region < 3; ++region) {
        const json& write = document["writes"][region];
        EXPECT_EQ(write["region"], region);
        EXPECT_EQ(write["bytes"], size);
        EXPECT_EQ(write["verified"], true);
    }
    // Comparing the whole object also rejects additional members. The extra parentheses keep the
    // commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(document["reset"], (json{{"needed", true}, {"performed", false}}));

    // The new versions are what the next run reports.
    const json information = run_json(state, {"-i"});
    EXPECT_EQ(information["expander"]["flash_regions"][1]["version"], "03.17.00.05");
}

// Buffer 0x81 belongs to region 1. Region 0 is therefore written and verified first, and the
// download stops at the second region, leaving one entry in the list and no "reset" member.
TEST(CliJson, FailedDownloadListsTheWritesBeforeTheFailure) {
    sim_state_dir state;
    default_state_with_fault(state, "fault = write_buffer buffer=0x81 busy\n");

    const json document = run_json(state, {"-f", "all", "-d", firmware_file});
    EXPECT_EQ(document["mirvos"]["exit_status"], 4);
    EXPECT_EQ(document["mirvos"]["messages"][0]["string"],
              "Error, transfering data to the device failed");
    ASSERT_EQ(document["writes"].size(), 1U);
    EXPECT_EQ(document["writes"][0]["region"], 0);
    EXPECT_EQ(document["writes"][0]["verified"], true);
    EXPECT_FALSE(document.contains("reset"));
    EXPECT_EQ(document["device_answer"]["operation"], "WRITE BUFFER(10)");
    EXPECT_EQ(document["device_answer"]["status"], "BUSY");
}

// --backup: the copies saved are named with their regions and expander, also when the run fails
// after saving them.
TEST(CliJson, SavedBackupsAreListed) {
    sim_state_dir state;
    default_state_with_fault(state, "fault = write_buffer buffer=0x81 busy\n");
    const std::filesystem::path folder = state.path / "saved";
    std::filesystem::create_directory(folder);

    const json failed =
        run_json(state, {"-f", "all", "-d", firmware_file, "--backup=" + folder.string()});
    EXPECT_EQ(failed["mirvos"]["exit_status"], 4);
    // Three copies although the fault stops the download at region 1: all regions are saved before
    // the failing write, so the list must not be cut down to the regions written.
    ASSERT_EQ(failed["backups"].size(), 3U);
    for (int region = 0; region < 3; ++region) {
        const json& backup = failed["backups"][region];
        EXPECT_EQ(backup["region"], region);
        EXPECT_EQ(backup["sas_address"], "500921401A2B3C3F");
        const std::filesystem::path path = backup["path"].get<std::string>();
        EXPECT_EQ(path.parent_path(), folder);
        EXPECT_TRUE(std::filesystem::is_regular_file(path));
    }
    // The same state and fault without --backup: the member is left out rather than given as an
    // empty list.
    EXPECT_FALSE(run_json(state, {"-f", "all", "-d", firmware_file}).contains("backups"));
}

// The fault supplies 18 bytes of fixed format sense data. Counting from 0, byte 2 holds the sense
// key 05, ILLEGAL REQUEST, and byte 12 holds the additional sense code 0x24; the two checks on
// "sense" show that each is taken from its place.
TEST(CliJson, FailedReadCarriesTheDecodedSense) {
    sim_state_dir state;
    default_state_with_fault(
        state, "fault = receive_diagnostic page=0x02 check_condition sense=70:00:05:00:00:00:00:0A:"
               "00:00:00:00:24:00:00:00:00:00\n");

    const json document = run_json(state, {"-x"});
    EXPECT_EQ(document["mirvos"]["exit_status"], 5);
    const json& answer = document["device_answer"];
    EXPECT_EQ(answer["operation_code"], 0x1C);
    EXPECT_EQ(answer["status"], "CHECK CONDITION");
    EXPECT_EQ(answer["sense"]["sense_key_name"], "ILLEGAL REQUEST");
    EXPECT_EQ(answer["sense"]["additional_sense_code"], 0x24);
    // With the page refused there are no elements to report, and the member is absent instead of
    // empty.
    EXPECT_FALSE(document.contains("elements"));
}

// --json asks for the document wherever it stands: before or after -h, after an argument that
// ends the parsing, after an unknown option, as the argument of the option before it. After "--"
// it is no option, and then the run stays text.
TEST(CliJson, AnyWordAskingForJsonGivesOneDocument) {
    sim_state_dir state;
    sim_create_default_state(state.path);
    struct json_run {
        std::vector<std::string> arguments;
        int exit_status;
        json command;
    };
    // Shortened spellings such as --jso and --j count as --json. A command read before the error
    // stays in the document, so "-i --bogus" still gives "info", while null stands for a run where
    // no command was recognised.
    const json_run table[] = {
        {{"-h", "--json"}, 0, "help"},
        {{"-ih", "--jso"}, 0, "help"},
        {{"-l", "--j", "-h"}, 0, "help"},
        {{"-u", "-d", "F", "--json"}, 2, nullptr},
        {{"-t", "-i", "-h", "--json"}, 2, nullptr},
        {{"-i", "--bogus", "--json"}, 2, "info"},
        {{"-i", "-t", "--json"}, 2, "info"},
        {{"-i", "--target", "--js"}, 2, "info"},
        {{"-i", "-x", "--json"}, 18, "info"},
        {{"-l", "--json", "--json"}, 0, "list"},
        {{"--json"}, 1, nullptr},
    };
    json help_first;
    for (const json_run& run : table) {
        std::string words;
        for (const std::string& word : run.arguments) {
            words += " " + word;
        }
        SCOPED_TRACE(words);
        const cli_result result = run_sim(state, run.arguments);
        json document;
        // The parser rejects anything after the first value, so this also proves that the output
        // holds one document and no text around it.
        ASSERT_NO_THROW(document = json::parse(result.standard_output)) << result.standard_output;
        EXPECT_EQ(result.exit_status, run.exit_status);
        EXPECT_EQ(document["mirvos"]["exit_status"], run.exit_status);
        // For rows with a null command this accepts a null member as well as a missing one,
        // because the lookup in a non-const document creates the member as null.
        EXPECT_EQ(document["command"], run.command);
        if (run.command == "help") {
            // The help member is the same wherever -h and --json stand.
            if (help_first.is_null()) {
                // The first help row fills the reference from a separate run with --json in front;
                // that row and the later help rows are then compared with it.
                help_first = run_json(state, {"-h"})["help"];
                const json version = {
                    {"long_name", "version"}, {"short_name", nullptr}, {"argument", false}};
                EXPECT_NE(
                    std::find(help_first["options"].begin(), help_first["options"].end(), version),
                    help_first["options"].end());
            }
            EXPECT_EQ(document["help"], help_first);
        }
    }

    // Here the word is either behind "--", glued to an option as its argument, or carries a value
    // of its own. The command field is not used in these rows.
    const json_run text_runs[] = {
        {{"-l", "--", "--json"}, 0, nullptr},
        {{"-i", "-t--json"}, 2, nullptr},
        {{"-i", "--target=--json"}, 2, nullptr},
        {{"--json=yes", "-l"}, 2, nullptr},
    };
    for (const json_run& run : text_runs) {
        SCOPED_TRACE(run.arguments.back());
        const cli_result result = run_sim(state, run.arguments);
        EXPECT_EQ(result.exit_status, run.exit_status);
        // Searching backwards from position 0 can only match at the very start, so this tests that
        // the output begins with the banner's empty line and its rule of 80 equals signs.
        EXPECT_EQ(result.standard_output.rfind('\n' + std::string(80, '=') + '\n', 0), 0U)
            << "no banner: " << result.standard_output;
    }
}

// The same documents, byte for byte, on every build of the program.
TEST(CliJson, DocumentsAreTheSameOnEveryBuild) {
    struct fixture_run {
        const char* name;
        std::vector<std::string> arguments;
    };
    const fixture_run table[] = {
        {"list", {"-l"}},
        {"info", {"-i"}},
        {"sensor", {"-x"}},
        {"flash_all", {"-f", "all", "-d", firmware_file}},
        {"unknown_target", {"-t", "5009214000000000", "-i"}},
    };
    for (const fixture_run& run : table) {
        SCOPED_TRACE(run.name);
        // Each run gets a fresh state, since flash_all changes the regions and would alter the
        // versions reported by a run after it.
        sim_state_dir state;
        sim_create_default_state(state.path);
        std::vector<std::string> arguments = run.arguments;
        arguments.insert(arguments.begin(), "--json");
        // Uses run_sim because the raw output is needed: parsing would hide differences in
        // spacing, member order or line ends. An intended change to the document's layout needs
        // the files under json in the fixtures directory updated with it.
        const cli_result result = run_sim(state, arguments);
        const std::filesystem::path expected =
            std::filesystem::path(MIRVOS_FIXTURES) / "json" / (std::string(run.name) + ".json");
        EXPECT_EQ(result.standard_output, file_text(expected));
    }
}

} // namespace
