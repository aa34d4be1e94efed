// SPDX-License-Identifier: BSD-2-Clause
// --backup=DIR on emulated enclosures: each region a write command is about to rewrite is saved
// whole into a new file before the first write, and the saved files put the regions back; when
// a region cannot be saved nothing is written.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "flash_write_expectations.h"

using namespace flash_expect;
namespace fs = std::filesystem;

namespace {

constexpr const char* sas_address = "500921401A2B3C3F";

// The files of the folder by name.
std::set<std::string> file_names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The one file of the folder whose name begins "<SAS address>-region<N>-" and ends in the
// extension; fails the test unless there is exactly one.
fs::path saved_file(const fs::path& folder, int region, const std::string& extension) {
    const std::string start = std::string(sas_address) + "-region" + std::to_string(region) + "-";
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(start) && name.ends_with(extension)) {
            found.push_back(entry.path());
        }
    }
    EXPECT_EQ(found.size(), 1u) << start << "*" << extension;
    return found.empty() ? fs::path() : found.front();
}

std::string saved_line(int region, const fs::path& file) {
    return "\rRegion " + std::to_string(region) + " saved in " + file.string() + "\n";
}

// A time stamp as the file names carry it: the UTC time `seconds` from now.
std::string utc_stamp(int seconds) {
    const std::time_t when = std::time(nullptr) + seconds;
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", std::gmtime(&when));
    return text;
}

struct backup_state {
    sim_state_dir state;
    fs::path folder;
    explicit backup_state(const std::vector<std::string>& faults = {}) {
        sim_expander expander = plain_expander();
        expander.faults = faults;
        create_expander_state(state, expander);
        folder = state.path / "saved";
        fs::create_directory(folder);
    }
    std::string option() const { return "--backup=" + folder.string(); }
};

} // namespace

// Firmware: -f all saves regions 0 to 2 before it writes region 0; each saved file puts its
// region back with -f N.
TEST(region_backup, FirmwareRegionsSavedAndPutBack) {
    backup_state s;
    const region_contents before = read_regions(s.state);
    const bytes firmware = firmware_file(40000);
    sim_write_file(s.state.path / "new.fw", firmware);

    const cli_result download =
        run_sim(s.state, {"-f", "all", "-d", (s.state.path / "new.fw").string(), s.option()});
    ASSERT_EQ(download.exit_status, 0);
    std::string expected_output;
    std::vector<fs::path> saved;
    for (int region = 0; region < 3; ++region) {
        saved.push_back(saved_file(s.folder, region, ".fw"));
        expected_output += saved_line(region, saved.back());
    }
    expected_output += region_written(0, percent_40000) + region_written(1, percent_40000) +
                       region_written(2, percent_40000) + reminder;
    EXPECT_EQ(download.standard_output, expected_banner() + expected_output);
    EXPECT_EQ(file_names(s.folder).size(), 3u);
    for (int region = 0; region < 3; ++region) {
        EXPECT_TRUE(sim_read_file(saved[static_cast<std::size_t>(region)]) ==
                    before.at(static_cast<std::uint8_t>(0x80 + region)))
            << "saved region " << region;
    }

    for (int region = 0; region < 3; ++region) {
        const cli_result restore =
            run_sim(s.state, {"-f", std::to_string(region), "-d",
                              saved[static_cast<std::size_t>(region)].string()});
        EXPECT_EQ(restore.exit_status, 0) << restore.standard_output;
    }
    expect_regions(s.state, before, {});
}

// The manufacturing image: -c saves region 3, and -c foc with the saved file puts it back.
TEST(region_backup, ManufacturingImageSavedAndPutBack) {
    backup_state s;
    const region_contents before = read_regions(s.state);
    sim_write_file(s.state.path / "factory.bin", build_manufacturing_image(factory_image()));

    const cli_result download =
        run_sim(s.state, {"-c", "std", "-d", (s.state.path / "factory.bin").string(), s.option()});
    ASSERT_EQ(download.exit_status, 0);
    const fs::path saved = saved_file(s.folder, 3, ".bin");
    EXPECT_EQ(download.standard_output,
              expected_banner() + saved_line(3, saved) + mfg_written(percent_one_piece) + reminder);
    EXPECT_TRUE(sim_read_file(saved) == before.at(0x83));
    EXPECT_FALSE(sim_read_region(s.state.path, "expander0", 0x83) == before.at(0x83));

    const cli_result restore = run_sim(s.state, {"-c", "foc", "-d", saved.string()});
    EXPECT_EQ(restore.exit_status, 0) << restore.standard_output;
    expect_regions(s.state, before, {});
}

// The unit updates of one run rewrite region 3 up to three times; it is saved once, as it was
// before the first of them.
TEST(region_backup, UnitUpdatesSaveRegionThreeOnce) {
    backup_state s;
    const bytes region_3 = sim_read_region(s.state.path, "expander0", 0x83);
    const cli_result result =
        run_sim(s.state, {"-n", "NEW-SERIAL", "-p", "NEW-PRODUCT", "-v", "NEWV", s.option()});
    ASSERT_EQ(result.exit_status, 0);
    const fs::path saved = saved_file(s.folder, 3, ".bin");
    EXPECT_EQ(result.standard_output,
              expected_banner() + saved_line(3, saved) +
                  ".\rNew enclosure serial number is uploaded successfully\n"
                  ".\rNew product ID is uploaded successfully\n"
                  ".\rNew vendor ID is uploaded successfully\n" +
                  reminder);
    EXPECT_EQ(file_names(s.folder).size(), 1u);
    EXPECT_TRUE(sim_read_file(saved) == region_3);
}

// The automatic update saves the three regions it rewrites before its first write.
TEST(region_backup, AutomaticUpdateSavesRegionsOneToThree) {
    backup_state s;
    const region_contents before = read_regions(s.state);
    const fs::path update = s.state.path / "update";
    fs::create_directory(update);
    sim_write_file(update / "new.fw", firmware_file(40000));
    sim_write_file(update / "factory.bin", build_manufacturing_image(factory_image()));
    const cli_result result = run_sim(s.state, {"-a", "usc", "-d", update.string(), s.option()});
    ASSERT_EQ(result.exit_status, 0);
    const fs::path region_1 = saved_file(s.folder, 1, ".fw");
    const fs::path region_2 = saved_file(s.folder, 2, ".fw");
    const fs::path region_3 = saved_file(s.folder, 3, ".bin");
    EXPECT_TRUE(result.standard_output.starts_with(expected_banner() + saved_line(1, region_1) +
                                                   saved_line(2, region_2) +
                                                   saved_line(3, region_3) + downloading(1, "")));
    EXPECT_EQ(file_names(s.folder).size(), 3u);
    EXPECT_TRUE(sim_read_file(region_1) == before.at(0x81));
    EXPECT_TRUE(sim_read_file(region_2) == before.at(0x82));
    EXPECT_TRUE(sim_read_file(region_3) == before.at(0x83));
}

// When a region cannot be saved nothing is written, and the status tells why.
TEST(region_backup, NothingWrittenWhenARegionCannotBeSaved) {
    struct failure_case {
        std::string name;
        std::vector<std::string> arguments; // "{fw}" the firmware file, "{folder}" the folder
        std::string folder = "saved";       // below the state directory
        std::vector<std::string> faults{};
        int status;
        std::string message;
    };
    const std::string read_failed = "\rError, fetching infromation from the device failed\n";
    const failure_case cases[] = {
        {"missing folder", {"-f", "all", "-d", "{fw}"}, "no-such-folder", {}, 11, message(11)},
        {"folder is a file", {"-f", "all", "-d", "{fw}"}, "new.fw", {}, 11, message(11)},
        {"missing folder, unit update", {"-p", "X"}, "no-such-folder", {}, 11, message(11)},
        // Region 1 cannot be read: region 0, saved already, is not written either.
        {"region unreadable",
         {"-f", "all", "-d", "{fw}"},
         "saved",
         {"read_buffer buffer=0x81 busy"},
         5,
         read_failed},
        {"region 3 unreadable",
         {"-v", "X"},
         "saved",
         {"read_buffer buffer=0x83 calls=9- busy"},
         5,
         read_failed},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        backup_state s(c.faults);
        sim_write_file(s.state.path / "new.fw", firmware_file(40000));
        const region_contents before = read_regions(s.state);
        const fs::path folder = s.state.path / c.folder;
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments) {
            arguments.push_back(argument == "{fw}" ? (s.state.path / "new.fw").string() : argument);
        }
        arguments.push_back("--backup=" + folder.string());
        const cli_result result = run_sim(s.state, arguments);
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_TRUE(result.standard_output.ends_with(c.message)) << result.standard_output;
        EXPECT_EQ(result.standard_output.find("Downloading"), std::string::npos);
        expect_regions(s.state, before, {});
        if (fs::is_directory(folder)) {
            // Only the region saved before the failure is there.
            EXPECT_LE(file_names(folder).size(), 1u);
        }
    }
}

// A saved file is complete before the first write, so a write that fails leaves it whole; a
// name that is taken is never written over.
TEST(region_backup, SavedFileCompleteAndNeverOverwritten) {
    backup_state s({"write_buffer buffer=0x83 busy"});
    const bytes region_3 = sim_read_region(s.state.path, "expander0", 0x83);
    // Names the run may pick in the next seconds, already taken.
    std::set<std::string> taken;
    for (int second = 0; second < 5; ++second) {
        const std::string name =
            std::string(sas_address) + "-region3-" + utc_stamp(second) + ".bin";
        sim_write_file(s.folder / name, bytes{'k', 'e', 'e', 'p'});
        taken.insert(name);
    }
    const cli_result result = run_sim(s.state, {"-p", "NEW-PRODUCT", s.option()});
    EXPECT_EQ(result.exit_status, 4);
    for (const std::string& name : taken) {
        EXPECT_TRUE(sim_read_file(s.folder / name) == (bytes{'k', 'e', 'e', 'p'})) << name;
    }
    std::vector<std::string> added;
    for (const std::string& name : file_names(s.folder)) {
        if (!taken.contains(name)) {
            added.push_back(name);
        }
    }
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(added.front().ends_with("Z-2.bin")) << added.front();
    EXPECT_TRUE(sim_read_file(s.folder / added.front()) == region_3);
}
