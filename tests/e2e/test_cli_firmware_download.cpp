// SPDX-License-Identifier: BSD-2-Clause
// The firmware download (-f PAR -d FILE) on emulated enclosures: which regions each region
// selector writes, the order of the checks, the exact progress lines, failures that stop the
// download after the regions before them were rewritten, and the number of commands a full
// download costs.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "flash_write_expectations.h"

using namespace flash_expect;

namespace {

constexpr std::size_t file_bytes = 40000;

struct written_range {
    std::uint8_t buffer_id = 0;
    std::size_t count = file_bytes; // bytes of the file at the start of the region
    bool first_byte_inverted = false;
};

struct download_case {
    std::string par{};
    std::string file = "new.fw"; // in the state directory; -d names it by its absolute path
    int status = 0;
    std::string output{}; // after the banner
    std::vector<written_range> written{};
    std::vector<std::string> faults{};
    bool platform = true;
    bool relative = false; // -d names the file relative to the state directory
    std::vector<std::string> more_arguments{};
};

std::string written_regions(std::initializer_list<int> regions) {
    std::string text;
    for (const int region : regions) {
        text += region_written(region, percent_40000);
    }
    return text + reminder;
}

void run_case(const download_case& c) {
    sim_state_dir state;
    sim_expander expander;
    expander.elements.clear();
    expander.faults = c.faults;
    if (!c.platform) {
        expander.mfg.platform_name = std::string(20, '\0');
    }
    sim_enclosure enclosure;
    enclosure.expanders = {expander};
    sim_create_state(state.path, enclosure);

    firmware_image_description firmware;
    firmware.version = {3, 17, 0, 5};
    firmware.size = file_bytes;
    const bytes image = build_firmware_image(firmware);
    for (const char* name : {"new.fw", "new.bin", "a.FW", ".fw"}) {
        sim_write_file(state.path / name, image);
    }
    sim_write_file(state.path / "a.fw", {});

    const region_contents before = read_regions(state);
    std::vector<std::string> arguments{"-f", c.par, "-d",
                                       c.relative ? c.file : (state.path / c.file).string()};
    arguments.insert(arguments.end(), c.more_arguments.begin(), c.more_arguments.end());
    expect_run(state, arguments, c.status, c.output);

    region_contents written;
    for (const auto& range : c.written) {
        bytes start(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(range.count));
        if (range.first_byte_inverted) {
            start[0] = static_cast<std::uint8_t>(~start[0]);
        }
        written[range.buffer_id] = start;
    }
    expect_regions(state, before, written);
}

} // namespace

TEST(firmware_download, RegionSelectorsChecksAndFailures) {
    const std::string two_pieces = "  0.0%" + back + " 40.9%";
    const download_case cases[] = {
        // Keywords by their first three characters.
        {.par = "all", .output = written_regions({0, 1, 2}), .written = {{0x80}, {0x81}, {0x82}}},
        {.par = "allfw", .output = written_regions({0, 1, 2}), .written = {{0x80}, {0x81}, {0x82}}},
        {.par = "std", .output = written_regions({1, 2}), .written = {{0x81}, {0x82}}},
        // Numbers: the low byte of the decimal value; no digits give 0.
        {.par = "2", .output = written_regions({2}), .written = {{0x82}}},
        {.par = "258", .output = written_regions({2}), .written = {{0x82}}},
        {.par = " +1", .output = written_regions({1}), .written = {{0x81}}},
        {.par = "x", .output = written_regions({0}), .written = {{0x80}}},
        {.par = "256", .output = written_regions({0}), .written = {{0x80}}},
        {.par = "3", .status = 2, .output = message(2)},
        {.par = "5", .status = 2, .output = message(2)},
        {.par = "255", .status = 2, .output = message(2)},
        // An argument beginning with '-' is refused before the download is reached.
        {.par = "-1", .status = 2, .output = message(2)},
        // Region numbers 3 to 5 are refused after the file name check.
        {.par = "3", .file = "new.bin", .status = 10, .output = message(10)},
        {.par = "all", .file = "a.FW", .status = 10, .output = message(10)},
        {.par = "all", .file = "a.fw", .status = 11, .output = message(11)}, // empty
        {.par = "all", .file = "missing.fw", .status = 11, .output = message(11)},
        // A path with a leading dot is refused with -d.
        {.par = "all", .file = ".fw", .status = 11, .output = message(11), .relative = true},
        // Without a platform name numbers above 5 are refused first.
        {.par = "9", .status = 2, .output = message(2), .platform = false},
        {.par = "3", .status = 12, .output = message(12), .platform = false},
        {.par = "all", .status = 12, .output = message(12), .platform = false},
        // A piece of region 1 refused three times: region 0 stays rewritten.
        {.par = "all",
         .status = 4,
         .output = region_written(0, percent_40000) + downloading(1, two_pieces) + verifying(1) +
                   message(4),
         .written = {{0x80}, {0x81, 16384}},
         .faults = {"write_buffer buffer=0x81 calls=2-4 busy"}},
        // The third try of a piece succeeds.
        {.par = "all",
         .output = written_regions({0, 1, 2}),
         .written = {{0x80}, {0x81}, {0x82}},
         .faults = {"write_buffer buffer=0x81 calls=2-3 busy"}},
        // The read-back differs.
        {.par = "all",
         .status = 4,
         .output = region_written(0, percent_40000) + region_written(1, percent_40000) +
                   downloading(2, percent_40000) + verifying(2) + message(4),
         .written = {{0x80}, {0x81}, {0x82}},
         .faults = {"read_buffer buffer=0x82 corrupt"}},
        // The flash keeps other bytes than those sent.
        {.par = "std",
         .status = 4,
         .output = downloading(1, percent_40000) + verifying(1) + message(4),
         .written = {{0x81, file_bytes, true}},
         .faults = {"write_buffer buffer=0x81 calls=1 corrupt"}},
        // After a successful download the reset writes without progress display.
        {.par = "2",
         .output = region_written(2, percent_40000) + "\rExpander in reset status\n",
         .written = {{0x82}},
         .more_arguments = {"-r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("-f '" + c.par + "' -d " + c.file);
        run_case(c);
    }
}

// The floor of a full download of a 1.5 MiB file: 96 WRITE BUFFER and 96 READ BUFFER per region.
TEST(firmware_download, FullDownloadCommandCount) {
    struct Case {
        std::vector<std::string> faults{};
        int writes_to_region_1;
    };
    const Case cases[] = {{{}, 96}, {{"write_buffer buffer=0x81 calls=2-3 busy"}, 98}};
    for (const auto& c : cases) {
        sim_state_dir state;
        sim_expander expander;
        expander.faults = c.faults;
        sim_enclosure enclosure;
        enclosure.expanders = {expander};
        sim_create_state(state.path, enclosure);
        firmware_image_description firmware;
        firmware.version = {3, 17, 0, 5};
        firmware.size = 0x180000;
        sim_write_firmware_file(state.path / "full.fw", firmware);
        const auto log = state.path / "commands.log";

        const cli_result result = run_cli(
            MIRVOS_SIM_BINARY,
            {{"-f", "all", "-d", (state.path / "full.fw").string()},
             {{"MIRVOS_SIM_DIR", state.path.string()}, {"MIRVOS_SIM_COMMAND_LOG", log.string()}},
             state.path});
        ASSERT_EQ(result.exit_status, 0);

        std::map<std::string, int> counts; // "<opcode> <buffer ID>" of the firmware regions
        int firmware_commands = 0;
        std::ifstream in(log);
        std::string unit, opcode, buffer, status;
        while (in >> unit >> opcode >> buffer >> status) {
            if (buffer == "80" || buffer == "81" || buffer == "82") {
                ++counts[opcode + " " + buffer];
                ++firmware_commands;
            }
        }
        const std::map<std::string, int> expected{
            {"3B 80", 96}, {"3C 80", 96}, {"3B 81", c.writes_to_region_1},
            {"3C 81", 96}, {"3B 82", 96}, {"3C 82", 96},
        };
        EXPECT_EQ(counts, expected);
        if (c.faults.empty()) {
            EXPECT_EQ(firmware_commands, 576);
        }
    }
}
