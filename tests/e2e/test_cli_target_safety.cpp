// SPDX-License-Identifier: BSD-2-Clause
// Target safety on emulated enclosures of one, two and three expanders (maker and chip vendor
// address ranges): a -t that names no discovered expander ends every command that talks to the
// device with status 8 and leaves the state directory byte for byte as it was; a -t that names
// one makes the command act on that expander and on no other. The command log shows which unit
// each command reached.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "flash_write_expectations.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using file_contents = std::map<std::string, bytes>;

const std::string incorrect_target = "\rError, incorrect SAS address or device name\n";

struct expander_unit {
    std::string name;
    int port = 0;
    int target_id = 0;
    std::string address; // as the expander reports it; discovery shows F as the 16th character
};

struct enclosure_case {
    std::vector<expander_unit> expanders;
    std::string disks;                // [disk] sections of enclosure.conf
    std::vector<std::string> refused; // -t texts that name none of the expanders
    // -t texts that name an expander, and that expander's name; an empty text means no -t.
    std::vector<std::pair<std::string, std::string>> naming;
};

// A [disk] section: a unit that is no expander, with a SAS address of the maker range.
std::string disk(int port, int target_id, const std::string& address) {
    return "[disk]\nport = " + std::to_string(port) + "\naddress = 0," + std::to_string(target_id) +
           ",0\nsas_address = " + address + "\n\n";
}

// In the one-expander enclosures every -t form below runs with every command; in the others
// the forms and the commands are paired in turn (each form and each command at least once),
// which keeps the table to a few seconds: a refusal that depends on the command shows with one
// expander already.
const enclosure_case one_maker_expander = {
    {{"a", 0, 0, "5009214000000A3F"}},
    disk(0, 1, "5009214000000E3F") + disk(1, 1, "5009214000000D3F"),
    {
        "5009214000000C3F",   // another maker address
        "0x5009214000000c3f", // the same, lower case with 0x
        "500605b0000272af",   // an address of the other range
        "5009214000000A3E",   // the expander's address with another 16th character
        "0x5009214000000a3",  // a prefix of the expander's address
        "5009214000000D3F",   // the disk on port 1
        "SCSI0:0,1,0",        // the disk beside the expander
        "SCSI1:0,0,0",        // a port that holds a disk elsewhere
        "SCSI0:0,0,",         // a prefix of the expander's device name
        "SCSI9:0,0,0",        // a port that holds nothing
    },
    {{"", "a"},
     {"5009214000000A3F", "a"},
     {"5009214000000a3f", "a"},
     {"0x5009214000000a3F", "a"},
     {"SCSI0:0,0,0", "a"}},
};

// The expander reports 500605B0000272A0; discovery shows it as 500605B0000272AF.
const enclosure_case one_vendor_expander = {
    {{"v", 2, 4, "500605B0000272A0"}},
    disk(2, 0, "5009214000000E3F") + disk(1, 1, "5009214000000D3F"),
    {
        "500605B0000272A0",   // the 16th character the expander reports
        "0x500605b0000272a1", // another 16th character, lower case with 0x
        "500605B0000272BF",   // another vendor address
        "5009214000000A3F",   // an address of the maker range
        "500605B0000272A",    // a prefix
        "5009214000000D3F",   // the disk on port 1
        "SCSI2:0,0,0",        // the disk beside the expander
        "SCSI0:0,4,0",        // the expander's place on a port that holds nothing
        "SCSI2:0,4,1",        // another lun of the expander's target
        "SCSI2:0,4",          // a prefix of the expander's device name
    },
    {{"", "v"},
     {"500605B0000272AF", "v"},
     {"500605b0000272af", "v"},
     {"0x500605B0000272Af", "v"},
     {"SCSI2:0,4,0", "v"}},
};

// Two vendor-range expanders that report addresses differing only in the 16th character: to the
// tool they share one address, which names the one found first.
const enclosure_case two_expanders = {
    {{"v0", 0, 0, "500605B0000272A0"}, {"v1", 2, 0, "500605B0000272A1"}},
    disk(0, 1, "5009214000000E3F") + disk(1, 1, "5009214000000D3F"),
    {
        "",                   // no -t with more than one expander
        "500605B0000272A1",   // the second expander's own 16th character
        "0x500605b0000272a0", // the first one's, lower case with 0x
        "500605B0000272BF",   // another vendor address
        "5009214000000A3F",   // an address of the maker range
        "SCSI0:0,1,0",        // a disk
        "SCSI1:0,0,0",        // a port that holds a disk elsewhere
        "SCSI2:0,0,",         // a prefix of the second expander's device name
    },
    {{"500605B0000272AF", "v0"}, {"SCSI0:0,0,0", "v0"}, {"SCSI2:0,0,0", "v1"}},
};

// Two maker-range expanders that differ in the 15th character, and one of the vendor range.
const enclosure_case three_expanders = {
    {{"a", 0, 0, "5009214000000A3F"},
     {"b", 0, 2, "5009214000000AFF"},
     {"c", 3, 0, "500605B0000272A0"}},
    disk(0, 1, "5009214000000E3F") + disk(1, 1, "5009214000000D3F"),
    {
        "",                   // no -t with more than one expander
        "5009214000000ABF",   // another character 15
        "0x5009214000000afe", // b's address with another 16th character
        "500605B0000272A0",   // c's 16th character as it reports it
        "5009214000000af",    // a prefix
        "5009214000000D3F",   // the disk on port 1
        "SCSI0:0,1,0",        // the disk between a and b
        "SCSI3:0,2,0",        // b's place on c's port
    },
    {{"5009214000000A3F", "a"},
     {"0x5009214000000aff", "b"},
     {"SCSI0:0,2,0", "b"},
     {"500605b0000272aF", "c"},
     {"SCSI3:0,0,0", "c"}},
};

sim_expander expander_of(const expander_unit& unit) {
    sim_expander expander;
    expander.name = unit.name;
    expander.port = unit.port;
    expander.target_id = unit.target_id;
    expander.mfg.sas_address = parse_sas_address_text(unit.address).value();
    expander.mfg.enclosure_id = expander.mfg.sas_address;
    expander.write_regions = false;
    return expander;
}

// Region files hold only the images (the rest of each region reads as erased), so that a whole
// state directory is a few kilobytes to compare. The expanders report another product ID than
// their manufacturing image holds: a reset rewrites enclosure.conf, so it shows in the directory.
void create_state(const std::filesystem::path& directory, const enclosure_case& enclosure) {
    sim_enclosure described;
    for (const expander_unit& unit : enclosure.expanders) {
        sim_expander expander = expander_of(unit);
        firmware_image_description firmware;
        firmware.version = {3, 16, 2, 1};
        firmware.size = 0x1000;
        for (std::uint8_t id = 0x80; id <= 0x82; ++id) {
            sim_write_region(directory, unit.name, id, build_firmware_image(firmware));
        }
        sim_write_region(directory, unit.name, 0x83, build_manufacturing_image(expander.mfg));
        sim_write_region(directory, unit.name, 0x84, build_zoning_region(expander.mfg, 0x4000));
        expander.mfg.product_id = "BEFORE-RESET    ";
        described.expanders.push_back(expander);
    }
    sim_write_conf(directory, sim_render_conf(described) + enclosure.disks);
}

// Every file and folder below the directory, but the lock file each run of mirvos-sim creates.
file_contents snapshot(const std::filesystem::path& directory) {
    file_contents files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (entry.path().filename() == "enclosure.lock") {
            continue;
        }
        if (entry.is_regular_file()) {
            files[entry.path().lexically_relative(directory).string()] =
                sim_read_file(entry.path());
        } else {
            files[entry.path().lexically_relative(directory).string() + "/"] = {};
        }
    }
    return files;
}

std::string differences(const file_contents& before, const file_contents& after) {
    std::string names;
    for (const auto& [name, contents] : before) {
        const auto found = after.find(name);
        if (found == after.end()) {
            names += " removed:" + name;
        } else if (found->second != contents) {
            names += " changed:" + name;
        }
    }
    for (const auto& [name, contents] : after) {
        if (!before.contains(name)) {
            names += " added:" + name;
        }
    }
    return names;
}

// Files for the write commands: a small firmware file and a manufacturing image of the
// expanders' platform (one of each in update/, for the automatic update), and the name of the
// zoning pattern file -z up would write.
struct command_files {
    temporary_directory directory;
    std::filesystem::path update = directory.path() / "update";
    std::filesystem::path zoning = directory.path() / "zoning.txt";

    command_files() {
        sim_write_file(update / "update.fw", flash_expect::firmware_file(0x1000));
        sim_write_file(update / "update.bin",
                       build_manufacturing_image(flash_expect::factory_image()));
    }
};

struct device_command {
    std::vector<std::string> arguments;
    std::string reaches; // "<operation code> <CDB byte 2>" of a command it sends to its target
};

std::vector<device_command> device_commands(const command_files& files) {
    const std::string update = files.update.string();
    return {
        {{"-i"}, "12 80"},
        {{"-x"}, "1C 02"},
        {{"-r"}, "3B E9"},
        {{"-f", "all", "-d", update + "/update.fw"}, "3B 80"},
        {{"-a", "usc", "-d", update}, "3B 81"},
        {{"-c", "std", "-d", update + "/update.bin"}, "3B 83"},
        {{"-n", "SAFETY0001"}, "1D 00"},
        {{"-p", "SAFETY-PRODUCT"}, "3B 83"},
        {{"-v", "SAFETY"}, "3B 83"},
        {{"-z", "up", "-d", files.zoning.string()}, "3C 84"},
    };
}

// Per unit, the commands of the log other than discovery's (INQUIRY of VPD page 0x83 and the
// Configuration page): "<operation code> <CDB byte 2>". Lines of port opens are left out.
std::map<std::string, std::set<std::string>>
commands_beyond_discovery(const std::filesystem::path& log) {
    std::map<std::string, std::set<std::string>> commands;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string unit, opcode, byte_2;
        fields >> unit >> opcode >> byte_2;
        const std::string command = opcode + " " + byte_2;
        if (opcode != "open" && command != "12 83" && command != "1C 01") {
            commands[unit].insert(command);
        }
    }
    return commands;
}

struct run_place {
    std::filesystem::path state;
    std::filesystem::path log;
};

cli_result run_logged(const run_place& place, std::vector<std::string> arguments,
                      const std::string& target) {
    std::filesystem::remove(place.log);
    if (!target.empty()) {
        arguments.insert(arguments.end(), {"-t", target});
    }
    return run_cli(MIRVOS_SIM_BINARY, {arguments,
                                       {{"MIRVOS_SIM_DIR", place.state.string()},
                                        {"MIRVOS_SIM_COMMAND_LOG", place.log.string()}},
                                       place.state});
}

std::string shown(const std::vector<std::string>& arguments, const std::string& target) {
    std::string text;
    for (const std::string& argument : arguments) {
        text += argument + " ";
    }
    return text + (target.empty() ? "(no -t)" : "-t " + target);
}

struct refused_run {
    std::string target;
    device_command command;
};

std::vector<refused_run> every_pair(const std::vector<std::string>& targets,
                                    const std::vector<device_command>& commands) {
    std::vector<refused_run> runs;
    for (const std::string& target : targets) {
        for (const device_command& command : commands) {
            runs.push_back({target, command});
        }
    }
    return runs;
}

std::vector<refused_run> paired_in_turn(const std::vector<std::string>& targets,
                                        const std::vector<device_command>& commands) {
    std::vector<refused_run> runs;
    for (std::size_t i = 0; i < std::max(targets.size(), commands.size()); ++i) {
        runs.push_back({targets[i % targets.size()], commands[i % commands.size()]});
    }
    return runs;
}

// Each run: status 8, nothing beyond discovery sent to any unit, the state directory and the
// command files unchanged.
void expect_refusals(const enclosure_case& enclosure, const command_files& files,
                     const std::vector<refused_run>& runs) {
    const temporary_directory logs;
    sim_state_dir state;
    create_state(state.path, enclosure);
    const file_contents state_before = snapshot(state.path);
    const file_contents files_before = snapshot(files.directory.path());
    const run_place place{state.path, logs.path() / "commands.log"};

    for (const refused_run& run : runs) {
        const std::string what = shown(run.command.arguments, run.target);
        const cli_result result = run_logged(place, run.command.arguments, run.target);
        EXPECT_EQ(result.exit_status, 8) << what;
        EXPECT_EQ(result.standard_output, expected_banner() + incorrect_target) << what;
        EXPECT_EQ(result.standard_error, "") << what;
        EXPECT_TRUE(commands_beyond_discovery(place.log).empty()) << what;
        const std::string changed = differences(state_before, snapshot(state.path)) +
                                    differences(files_before, snapshot(files.directory.path()));
        EXPECT_EQ(changed, "") << what;
        if (!changed.empty()) {
            // Later runs start from the enclosure as it was.
            std::filesystem::remove_all(state.path);
            std::filesystem::create_directory(state.path);
            create_state(state.path, enclosure);
            std::filesystem::remove(files.zoning);
        }
    }
}

// Runs the command on a fresh enclosure with the -t text and checks that it reached the named
// expander and no other, and that the other expanders' regions are as they were.
void expect_acts_on(const enclosure_case& enclosure, const command_files& files,
                    const device_command& command, const std::string& target,
                    const std::string& expander) {
    const std::string what = shown(command.arguments, target) + " on " + expander;
    const temporary_directory logs;
    sim_state_dir state;
    create_state(state.path, enclosure);
    const file_contents before = snapshot(state.path);
    const run_place place{state.path, logs.path() / "commands.log"};

    const cli_result result = run_logged(place, command.arguments, target);
    EXPECT_EQ(result.exit_status, 0) << what << result.standard_output;
    const auto reached = commands_beyond_discovery(place.log);
    ASSERT_EQ(reached.size(), 1u) << what;
    EXPECT_EQ(reached.begin()->first, expander) << what;
    EXPECT_TRUE(reached.begin()->second.contains(command.reaches)) << what;

    const file_contents after = snapshot(state.path);
    for (const expander_unit& other : enclosure.expanders) {
        if (other.name == expander) {
            continue;
        }
        for (const auto& [name, contents] : before) {
            if (name.starts_with(other.name + "-region-")) {
                EXPECT_TRUE(after.contains(name) && after.at(name) == contents) << what << name;
            }
        }
    }
    std::filesystem::remove(files.zoning);
}

} // namespace

TEST(target_safety, OneMakerExpanderIsNotTheTargetOfAnotherName) {
    const command_files files;
    expect_refusals(one_maker_expander, files,
                    every_pair(one_maker_expander.refused, device_commands(files)));
}

TEST(target_safety, OneVendorExpanderIsNotTheTargetOfAnotherName) {
    const command_files files;
    expect_refusals(one_vendor_expander, files,
                    every_pair(one_vendor_expander.refused, device_commands(files)));
}

TEST(target_safety, SeveralExpandersAreNotTheTargetOfAnotherName) {
    const command_files files;
    for (const enclosure_case* enclosure : {&two_expanders, &three_expanders}) {
        expect_refusals(*enclosure, files,
                        paired_in_turn(enclosure->refused, device_commands(files)));
    }
}

// Each form that names an expander selects it: the reset reaches that expander alone.
TEST(target_safety, EachNameResetsTheExpanderItNames) {
    const command_files files;
    const device_command reset = device_commands(files)[2];
    for (const enclosure_case* enclosure :
         {&one_maker_expander, &one_vendor_expander, &two_expanders, &three_expanders}) {
        for (const auto& [target, expander] : enclosure->naming) {
            expect_acts_on(*enclosure, files, reset, target, expander);
        }
    }
}

// Every command reaches the expander named among three, and no other; the commands take the
// three expanders in turn.
TEST(target_safety, EveryCommandActsOnlyOnTheNamedExpander) {
    const command_files files;
    const std::pair<std::string, std::string> names[] = {
        {"5009214000000aff", "b"}, {"0x500605B0000272AF", "c"}, {"SCSI0:0,0,0", "a"}};
    const auto commands = device_commands(files);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto& [target, expander] = names[i % std::size(names)];
        expect_acts_on(three_expanders, files, commands[i], target, expander);
    }
}
