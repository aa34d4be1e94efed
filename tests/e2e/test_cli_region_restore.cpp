// SPDX-License-Identifier: BSD-2-Clause
// --restore=FILE on emulated enclosures: a saved region goes back whole into the region and
// expander its name names, whatever the region holds, and is read back; a file that is not a
// whole, unedited copy of that region of that expander, or a command line that asks for another
// write as well, is refused before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "flash_write_expectations.h"

using namespace flash_expect;
namespace fs = std::filesystem;

namespace {

// Each test builds a fresh restore_state, which makes an emulated expander, keeps its region bytes
// in memory and writes one well-named copy per region. The test then damages the regions on the
// emulated device, takes a second snapshot, runs the program with --restore and compares the
// regions with one of the two snapshots: the original bytes for a region that went back, the
// damaged bytes for one that had to be left alone. The damage has to come before the second
// snapshot and before the run, since on an undamaged device a restore that wrote nothing would
// look the same as one that worked.
constexpr std::uint8_t all_regions[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85};
// The leading dash belongs to the constant, so names are built by plain joining with no separator
// in between.
constexpr const char* stamp = "-20261216T194538Z";

using region_map = std::map<std::uint8_t, bytes>;

// Returns an independent snapshot keyed by buffer id, so two of them can be compared with == to
// cover six regions at once.
region_map read_all(const sim_state_dir& state) {
    region_map regions;
    for (const std::uint8_t id : all_regions) {
        regions[id] = sim_read_region(state.path, "expander0", id);
    }
    return regions;
}

// The region number picks the extension: 0 to 2 give .fw, 3 gives .bin, 4 and 5 give .zone.
// Passing another address makes a name that is well formed but belongs to a different expander.
std::string copy_name(int region, const std::string& address = "500921401A2B3C3F") {
    const char* extension = region < 3 ? ".fw" : region == 3 ? ".bin" : ".zone";
    return address + "-region" + std::to_string(region) + stamp + extension;
}

// Looking up a status that has no entry here throws std::out_of_range, so a refusal with a new
// status needs its text added to the table first.
std::string message_of(int status) {
    static const std::map<int, std::string> texts{
        {2, "Error, invalid syntax or incomplete command"},
        {8, "Error, incorrect SAS address or device name"},
        {10, "Error, incompatible file type or directory"},
        {11, "Error, incorrect file directory"},
        {18, "Error, command options conflicted"},
    };
    return "\r" + texts.at(status) + "\n";
}

// The default expander; `saved` holds a copy of each of its regions, named as --backup names
// them. Then every region is overwritten with other bytes, as a cut write might leave it.
struct restore_state {
    sim_state_dir state;
    temporary_directory files;
    // Initialised from files, so files must stay declared above it: members are initialised in the
    // order of their declaration.
    fs::path saved = files.path() / "saved";
    region_map original;

    // Leaves the regions intact; a test damages them itself by calling damage_every_region.
    restore_state() {
        create_expander_state(state, sim_expander{});
        original = read_all(state);
        // A buffer id minus 0x80 is the region number, so 0x83 is stored under the name of region
        // 3.
        for (const std::uint8_t id : all_regions) {
            sim_write_file(saved / copy_name(id - 0x80), original.at(id));
        }
    }

    // Starts from the original bytes and not from what the region holds now, so calling it twice
    // gives the same result. It changes only the emulated device; original and the saved copies
    // stay good.
    void damage_every_region() const {
        for (const std::uint8_t id : all_regions) {
            bytes damaged = original.at(id);
            // Overwrites from one third up to one half, leaving both ends as they were. In a
            // region of 1572864 bytes that is offsets 524288 to 786431, filled with the low byte
            // of i * 7.
            for (std::size_t i = damaged.size() / 3; i < damaged.size() / 2; ++i) {
                damaged[i] = static_cast<std::uint8_t>(i * 7);
            }
            sim_write_region(state.path, "expander0", id, damaged);
        }
    }

    fs::path copy(int region) const { return saved / copy_name(region); }
};

} // namespace

// Every region, damaged in its middle, is restored whole from its copy; the other regions keep
// what they hold. The run prints the progress of the write, and the reminder to reset.
TEST(region_restore, EachRegionGoesBackWholeAndIsReadBack) {
    for (int region = 0; region < 6; ++region) {
        SCOPED_TRACE(region);
        // A new state for each region, so what one run restored cannot help the next one pass.
        const restore_state s;
        s.damage_every_region();
        // Taken after the damage and before the run: this is what the five regions not named must
        // still hold afterwards.
        const region_map damaged = read_all(s.state);
        const cli_result result = run_sim(s.state, {"--restore=" + s.copy(region).string()});
        EXPECT_EQ(result.exit_status, 0);
        const std::string r = std::to_string(region);
        // Only the first and last progress texts are compared, so the number of percentage steps
        // in between is left open.
        const std::string head = expected_banner() + "\rFlash Region " + r + " - Restoring   0.0%";
        // A carriage return moves back without erasing, so the blanks after each word cover what
        // is left of the longer percentage text.
        const std::string tail = "100.0%\rFlash Region " + r +
                                 " - Verifying         \rFlash Region " + r +
                                 " - Restored          \n\n" + reminder;
        EXPECT_TRUE(result.standard_output.starts_with(head)) << result.standard_output;
        EXPECT_TRUE(result.standard_output.ends_with(tail)) << result.standard_output;
        EXPECT_EQ(result.standard_error, "");
        for (const std::uint8_t id : all_regions) {
            // With region 2, id 0x82 is expected to hold its original bytes and the other five ids
            // their damaged ones.
            const bytes expected = id == 0x80 + region ? s.original.at(id) : damaged.at(id);
            EXPECT_TRUE(sim_read_region(s.state.path, "expander0", id) == expected)
                << "region 0x" << std::hex << int{id};
        }
    }
}

// -t naming the same expander, by SAS address or device name; --backup saves the region as it is
// before the copy goes back; --json lists the write as verified.
TEST(region_restore, TargetBackupAndJson) {
    // The name is more than a label: the checks below compare it with "--backup" and "--json", so
    // renaming one of those variants would silently drop its extra checks.
    struct variant {
        std::string name;
        std::vector<std::string> arguments;
    };
    const variant variants[] = {
        {"-t SAS address", {"-t", "500921401A2B3C3F"}},
        {"-t device name", {"-t", "SCSI0:0,0,0"}},
        {"--backup", {"--backup=BACKUP"}},
        {"--json", {"--json"}},
    };
    for (const variant& v : variants) {
        SCOPED_TRACE(v.name);
        const restore_state s;
        s.damage_every_region();
        // Read before the run, because the backup must hold the damaged bytes that the restore is
        // about to replace.
        const bytes damaged = sim_read_region(s.state.path, "expander0", 0x81);
        const fs::path backup = s.files.path() / "backup";
        fs::create_directory(backup);
        // Option and file are two separate words here, while the other tests join them with an
        // equals sign, so both spellings are exercised.
        std::vector<std::string> arguments{"--restore", s.copy(1).string()};
        for (const std::string& word : v.arguments) {
            // BACKUP is a placeholder: the folder lies below a temporary directory whose path is
            // known only once the state exists.
            arguments.push_back(word == "--backup=BACKUP" ? "--backup=" + backup.string() : word);
        }
        const cli_result result = run_sim(s.state, arguments);
        EXPECT_EQ(result.exit_status, 0) << result.standard_output;
        EXPECT_TRUE(sim_read_region(s.state.path, "expander0", 0x81) == s.original.at(0x81));
        if (v.name == "--backup") {
            std::vector<fs::path> saved;
            for (const auto& entry : fs::directory_iterator(backup)) {
                saved.push_back(entry.path());
            }
            // Ends the test on any other count, as saved[0] is used right after.
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_TRUE(sim_read_file(saved[0]) == damaged);
            EXPECT_TRUE(result.standard_output.starts_with(
                expected_banner() + "\rRegion 1 saved in " + saved[0].string() + "\n"))
                << result.standard_output;
        }
        if (v.name == "--json") {
            const std::string& document = result.standard_output;
            EXPECT_NE(document.find("\"command\": \"restore\""), std::string::npos) << document;
            // The byte count is the full size of region 1, not just the damaged sixth of it.
            EXPECT_NE(document.find("\"bytes\": 1572864"), std::string::npos) << document;
            EXPECT_NE(document.find("\"verified\": true"), std::string::npos) << document;
        }
    }
}

// Refused before anything is written, every region as it was.
TEST(region_restore, RefusalsWriteNothing) {
    struct refusal {
        std::string name;
        // The file to give: made from the copy of region `from` by `make` (in the files folder).
        std::function<fs::path(const restore_state&)> file;
        std::vector<std::string> more; // further words
        // Also selects the expected message, through message_of.
        int status;
    };
    // Takes the good copy of a region, lets edit change the bytes in memory and writes the result
    // under the given name in a separate folder. An empty edit keeps the content valid, so only
    // the name can be the cause of the refusal; keeping the proper name leaves only the content.
    const auto edited = [](const restore_state& s, int region, const std::string& name,
                           const std::function<void(bytes&)>& edit) {
        bytes content = sim_read_file(s.copy(region));
        edit(content);
        const fs::path path = s.files.path() / "edited" / name;
        sim_write_file(path, content);
        return path;
    };
    const refusal refusals[] = {
        {"renamed",
         [&](const restore_state& s) { return edited(s, 1, "region1.fw", [](bytes&) {}); },
         {},
         10},
        {"time cut short",
         [&](const restore_state& s) {
             // Seven digits stand before the T instead of eight; the content is untouched.
             return edited(s, 1, "500921401A2B3C3F-region1-2026121T194538Z.fw", [](bytes&) {});
         },
         {},
         10},
        {"extension of another region",
         [&](const restore_state& s) {
             // The .bin extension goes with region 3, while the name says region 1.
             return edited(s, 1, "500921401A2B3C3F-region1" + std::string(stamp) + ".bin",
                           [](bytes&) {});
         },
         {},
         10},
        {"truncated",
         [&](const restore_state& s) {
             // One byte short, 1572863 instead of 1572864, is already enough to be refused.
             return edited(s, 1, copy_name(1), [](bytes& b) { b.pop_back(); });
         },
         {},
         10},
        {"firmware edited by hand",
         [&](const restore_state& s) {
             // XOR with 1 flips a single bit, so the byte is sure to change whatever it held.
             return edited(s, 1, copy_name(1), [](bytes& b) { b[1000] ^= 0x01; });
         },
         {},
         10},
        {"manufacturing image edited by hand",
         [&](const restore_state& s) {
             return edited(s, 3, copy_name(3), [](bytes& b) { b[100] ^= 0x01; });
         },
         {},
         10},
        {"zoning region edited by hand",
         [&](const restore_state& s) {
             return edited(s, 4, copy_name(4), [](bytes& b) { b[5000] ^= 0x01; });
         },
         {},
         10},
        {"region 3 given as region 4",
         [&](const restore_state& s) { return edited(s, 3, copy_name(4), [](bytes&) {}); },
         {},
         10},
        {"region 4 given as region 3",
         [&](const restore_state& s) { return edited(s, 4, copy_name(3), [](bytes&) {}); },
         {},
         10},
        {"another expander's",
         [&](const restore_state& s) {
             // The address differs in its next-to-last digit only. Name and content are otherwise
             // valid, so the status is 8 for the wrong expander and not 10 for a bad file.
             return edited(s, 1, copy_name(1, "500921401A2B3C4F"), [](bytes&) {});
         },
         {},
         8},
        {"-t naming another expander",
         [](const restore_state& s) { return s.copy(1); },
         {"-t", "500921401A2B3C4F"},
         8},
        {"folder that does not exist",
         [](const restore_state& s) { return s.files.path() / "none" / copy_name(1); },
         {},
         11},
        {"folder that is a file",
         [](const restore_state& s) { return s.copy(2) / copy_name(1); },
         {},
         11},
        {"with -f",
         [](const restore_state& s) { return s.copy(1); },
         {"-f", "0", "-d", MIRVOS_SIM_BINARY},
         18},
        {"with -c",
         [](const restore_state& s) { return s.copy(3); },
         {"-c", "std", "-d", MIRVOS_SIM_BINARY},
         18},
        {"with -p", [](const restore_state& s) { return s.copy(3); }, {"-p", "P"}, 18},
        {"with -z init", [](const restore_state& s) { return s.copy(4); }, {"-z", "init"}, 18},
        {"with -i", [](const restore_state& s) { return s.copy(1); }, {"-i"}, 18},
        {"without a file", [](const restore_state&) { return fs::path(); }, {}, 2},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const restore_state s;
        s.damage_every_region();
        // Holds the damaged bytes, so a refused run that had quietly repaired a region would fail
        // as well.
        const region_map before = read_all(s.state);
        const fs::path file = r.file(s);
        std::vector<std::string> arguments = r.more;
        if (file.empty()) {
            // An empty path asks for the bare option. It is the last word on the command line, so
            // no later word can be taken for its file.
            arguments.push_back("--restore");
        } else {
            arguments.push_back("--restore=" + file.string());
        }
        expect_run(s.state, arguments, r.status, message_of(r.status));
        EXPECT_TRUE(read_all(s.state) == before) << "a region changed";
    }
}

// A write the expander does not take, or a region that reads back other bytes, ends the restore
// with status 4.
TEST(region_restore, FailedWriteOrReadBackIsStatus4) {
    // The first fault lets two writes through and refuses from the third on, leaving the region
    // partly written. The second alters only the fifth write, which the device still reports as
    // good, so it shows only when the region is read back.
    for (const std::string fault : {"write_buffer buffer=0x81 calls=3- check_condition",
                                    "write_buffer buffer=0x81 calls=5 corrupt"}) {
        SCOPED_TRACE(fault);
        const restore_state s;
        sim_expander expander;
        expander.faults = {fault};
        sim_enclosure enclosure;
        enclosure.expanders = {expander};
        // The state was built without faults so that the copies could be made; now only the
        // configuration is replaced. It again describes a default expander, so the address in the
        // copy's name still fits.
        sim_write_conf(s.state.path, sim_render_conf(enclosure));
        s.damage_every_region();
        const cli_result result = run_sim(s.state, {"--restore=" + s.copy(1).string()});
        EXPECT_EQ(result.exit_status, 4);
        EXPECT_TRUE(
            result.standard_output.ends_with("\rError, transfering data to the device failed\n"))
            << result.standard_output;
    }
}
