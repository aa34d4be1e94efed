// SPDX-License-Identifier: BSD-2-Clause
// The automatic update (-a usc -d DIRECTORY) on emulated enclosures: firmware regions 1 and 2 and
// the manufacturing image with the expander's USC fields from one directory, and the directory,
// argument, image and platform checks that come before anything is written.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "flash_write_expectations.h"

using namespace flash_expect;

namespace {

constexpr std::size_t firmware_bytes = 40000;

struct automation_case {
    std::string par = "usc";
    std::vector<std::string> entries{}; // files of the directory, by kind: see run_case
    std::string directory_suffix{};     // appended to the directory text given with -d
    int status = 0;
    std::string output{}; // after the banner
    bool firmware_written = false;
    bool image_written = false;
    bool platform = true;
    bool image_in_region_0 = false;
};

// The image with page (id, instance) marked retired, so that a lookup no longer finds it.
bytes with_page_retired(bytes image, std::uint8_t id, std::uint8_t instance) {
    for (std::size_t page = 8; page + 8 <= image.size();
         page += 4 + (image[page + 4] | (image[page + 5] << 8))) {
        if (image[page + 7] == id && image[page + 6] == instance) {
            image[page] = 0xF8;
            return image;
        }
    }
    ADD_FAILURE() << "no page " << int{id} << "/" << int{instance};
    return image;
}

void run_case(const automation_case& c) {
    sim_state_dir state;
    sim_expander expander = plain_expander();
    if (!c.platform) {
        expander.mfg.platform_name = std::string(20, '\0');
    }
    create_expander_state(state, expander);
    if (c.image_in_region_0) {
        move_image_into_region_zero(state);
    }

    const bytes firmware = firmware_file(firmware_bytes);
    const bytes image = build_manufacturing_image(factory_image());
    manufacturing_image_description other = factory_image();
    other.platform_name = "TVXSIM4U60          ";
    const std::map<std::string, bytes> contents{
        {"other-platform.bin", build_manufacturing_image(other)},
        {"truncated.bin", bytes(image.begin(), image.end() - 10)},
        {"no-unit-page.bin", with_page_retired(image, 254, 1)},
        {"no-vendor-page.bin", with_page_retired(image, 255, 1)},
        {"notes.txt", bytes{'n', 'o', 't', 'e', 's', '\n'}},
    };
    const auto directory = state.path / "update";
    std::filesystem::create_directories(directory);
    for (const auto& entry : c.entries) {
        if (entry.ends_with("/")) {
            std::filesystem::create_directories(directory / entry);
        } else if (const auto found = contents.find(entry); found != contents.end()) {
            sim_write_file(directory / entry, found->second);
        } else {
            sim_write_file(directory / entry, entry.ends_with(".fw") ? firmware : image);
        }
    }

    const region_contents before = read_regions(state);
    expect_run(state, {"-a", c.par, "-d", directory.string() + c.directory_suffix}, c.status,
               c.output);
    region_contents written;
    if (c.firmware_written) {
        written[0x81] = firmware;
        written[0x82] = firmware;
    }
    if (c.image_written) {
        written[0x83] = region_3_after(carried_image(factory_image(), true));
    }
    expect_regions(state, before, written);
}

} // namespace

TEST(flash_automation, DirectoryChecksAndUpdate) {
    const std::string firmware_lines =
        region_written(1, percent_40000) + region_written(2, percent_40000);
    const std::string success = firmware_lines + mfg_written(percent_one_piece) + reminder;
    const std::vector<std::string> usual{"new.fw", "new.bin", "notes.txt"};
    const automation_case cases[] = {
        {.entries = usual, .output = success, .firmware_written = true, .image_written = true},
        // A directory text that ends in the separator ("\\" on Windows) gets none added.
        {.entries = usual,
         .directory_suffix =
             std::string(1, static_cast<char>(std::filesystem::path::preferred_separator)),
         .output = success,
         .firmware_written = true,
         .image_written = true},
        {.par = "uscx",
         .entries = usual,
         .output = success,
         .firmware_written = true,
         .image_written = true},
        // Exactly one firmware and one image file, by case-sensitive name.
        {.entries = {"a.fw", "b.fw", "new.bin"}, .status = 11, .output = message(11)},
        {.entries = {"new.fw", "notes.txt"}, .status = 11, .output = message(11)},
        {.entries = {"new.fw", "x.bix"}, .status = 11, .output = message(11)},
        {.entries = {"new.fw", "IMG.BIN"}, .status = 11, .output = message(11)},
        {.entries = {"new.fw", "new.bin"},
         .directory_suffix = "/missing",
         .status = 11,
         .output = message(11)},
        // The directory is looked at before the argument.
        {.par = "std", .entries = usual, .status = 2, .output = message(2)},
        {.par = "std", .entries = {"new.fw"}, .status = 11, .output = message(11)},
        {.entries = usual, .status = 9, .output = message(9), .image_in_region_0 = true},
        {.entries = {"new.fw", "other-platform.bin"}, .status = 12, .output = message(12)},
        // The platform name is checked before the directory.
        {.entries = {"new.fw"}, .status = 12, .output = message(12), .platform = false},
        // A directory whose name ends in .fw counts as the firmware file; it does not load.
        {.entries = {"sub.fw/", "new.bin"}, .status = 11, .output = message(11)},
        // An image the carry-over would refuse stops the update before the firmware is written:
        // a chain that runs past the end of the file, or a missing page it edits.
        {.entries = {"new.fw", "truncated.bin"}, .status = 6, .output = message(6)},
        {.entries = {"new.fw", "no-unit-page.bin"}, .status = 6, .output = message(6)},
        // The vendor and product ID page is edited too.
        {.entries = {"new.fw", "no-vendor-page.bin"}, .status = 6, .output = message(6)},
        {.entries = {"new.fw", "a.bin", "b.bin"}, .status = 11, .output = message(11)},
    };
    for (const auto& c : cases) {
        std::string names;
        for (const auto& entry : c.entries) {
            names += " " + entry;
        }
        SCOPED_TRACE("-a '" + c.par + "' with" + names);
        run_case(c);
    }
}
