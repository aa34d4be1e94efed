// SPDX-License-Identifier: BSD-2-Clause
// Files that cannot be what they claim are refused before anything is written: a firmware file
// larger than a firmware region or without a firmware header (-f, -a), and a manufacturing image
// file cut off inside a page or its signature (-c, -a), which gets one status wherever the cut
// lies. The command log shows that no WRITE BUFFER reached the expander.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flash_write_expectations.h"

using namespace flash_expect;
namespace fs = std::filesystem;

namespace {

const std::string oversize = "\rError, the file is oversize\n";

struct refused_case {
    std::string name;
    std::vector<std::string> arguments; // "{file}": the file; "{dir}": a folder holding it
    bytes file;
    std::string file_name; // its name; -a also gets a well-formed file of the other kind
    int status;
    std::string output; // after the banner
};

// The WRITE BUFFER commands (operation code 3B) of the command log.
int write_buffer_commands(const fs::path& log) {
    std::ifstream in(log);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        count += line.starts_with("expander0 3B ") ? 1 : 0;
    }
    return count;
}

void expect_refused(const refused_case& c) {
    SCOPED_TRACE(c.name);
    sim_state_dir state;
    create_expander_state(state, plain_expander());
    const fs::path folder = state.path / "update";
    fs::create_directory(folder);
    sim_write_file(folder / c.file_name, c.file);
    if (c.file_name.ends_with(".bin")) {
        sim_write_file(folder / "new.fw", firmware_file(40000));
    } else {
        sim_write_file(folder / "new.bin", build_manufacturing_image(factory_image()));
    }
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments) {
        arguments.push_back(argument == "{file}"  ? (folder / c.file_name).string()
                            : argument == "{dir}" ? folder.string()
                                                  : argument);
    }
    const region_contents before = read_regions(state);
    const fs::path log = state.path / "commands.log";
    const cli_result result = run_cli(
        MIRVOS_SIM_BINARY,
        {arguments,
         {{"MIRVOS_SIM_DIR", state.path.string()}, {"MIRVOS_SIM_COMMAND_LOG", log.string()}},
         state.path});
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.standard_output, expected_banner() + c.output);
    EXPECT_EQ(write_buffer_commands(log), 0);
    expect_regions(state, before, {});
}

bytes with_version(bytes firmware, std::uint8_t value) {
    std::fill(firmware.begin() + 36, firmware.begin() + 40, value);
    return firmware;
}

} // namespace

TEST(refused_files, FirmwareThatCannotBeFirmware) {
    const bytes larger_than_a_region = firmware_file(0x180001);
    const bytes firmware = firmware_file(40000);
    const bytes header_only_part(firmware.begin(), firmware.begin() + 255);
    const bytes no_version = with_version(firmware, 0xFF);
    struct file_case {
        std::string name;
        bytes file;
        int status;
        std::string output;
    };
    const file_case files[] = {
        {"one byte more than a region", larger_than_a_region, 13, oversize},
        {"shorter than the header", header_only_part, 10, message(10)},
        {"header without a version", no_version, 10, message(10)},
    };
    for (const file_case& f : files) {
        expect_refused({f.name + ", -f all",
                        {"-f", "all", "-d", "{file}"},
                        f.file,
                        "x.fw",
                        f.status,
                        f.output});
        expect_refused(
            {f.name + ", -f 0", {"-f", "0", "-d", "{file}"}, f.file, "x.fw", f.status, f.output});
        expect_refused({f.name + ", -a usc",
                        {"-a", "usc", "-d", "{dir}"},
                        f.file,
                        "x.fw",
                        f.status,
                        f.output});
    }
}

// A firmware file as large as a region, or with only some version bytes erased, is firmware.
TEST(refused_files, FirmwareAtTheLimitsIsWritten) {
    bytes partly_erased_version = with_version(firmware_file(256), 0xFF);
    partly_erased_version[39] = 0x03;
    for (const bytes& accepted : {firmware_file(0x180000), partly_erased_version}) {
        sim_state_dir state;
        create_expander_state(state, plain_expander());
        sim_write_file(state.path / "x.fw", accepted);
        const cli_result result = run_sim(state, {"-f", "2", "-d", (state.path / "x.fw").string()});
        EXPECT_EQ(result.exit_status, 0);
        const bytes region = sim_read_region(state.path, "expander0", 0x82);
        EXPECT_TRUE(std::equal(accepted.begin(), accepted.end(), region.begin()));
    }
}

// Wherever a cut ends the image file inside a page or its signature, -c and -a refuse it with
// the same status before anything is written; a cut between two pages leaves a whole, shorter
// chain, which is judged as such.
TEST(refused_files, DamagedImageOneStatusWhereverTheCut) {
    const bytes image = build_manufacturing_image(factory_image());
    // Pages of the image: 254/0 at 8, 254/1 at 32, 254/2 at 56, 255/1 at 92, 255/5 at 128,
    // 255/15 at 332, 238/7 at 404, filler pages from 480.
    ASSERT_EQ(image[332 + 7], 255);
    ASSERT_EQ(image[332 + 6], 15);
    struct cut_case {
        std::size_t length;
        const char* where;
    };
    const cut_case cuts[] = {
        {4, "inside the signature"},
        {20, "inside page 254/0"},
        {100, "inside the header of page 255/1"},
        {300, "inside page 255/5, before the platform page"},
        {350, "inside the platform page 255/15"},
        {420, "inside page 238/7"},
        {1000, "inside the first filler page"},
        {image.size() - 1, "one byte before the end"},
    };
    for (const cut_case& cut : cuts) {
        const bytes damaged(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut.length));
        for (const char* mode : {"std", "nvp", "foc"}) {
            expect_refused({std::string("-c ") + mode + ", cut " + cut.where,
                            {"-c", mode, "-d", "{file}"},
                            damaged,
                            "x.bin",
                            6,
                            message(6)});
        }
        expect_refused({std::string("-a usc, cut ") + cut.where,
                        {"-a", "usc", "-d", "{dir}"},
                        damaged,
                        "x.bin",
                        6,
                        message(6)});
    }
    // A whole chain that ends before the platform page: an image of no platform.
    const bytes whole_chain(image.begin(), image.begin() + 332);
    expect_refused({"-c std, whole chain without the platform page",
                    {"-c", "std", "-d", "{file}"},
                    whole_chain,
                    "x.bin",
                    12,
                    message(12)});
}
