// SPDX-License-Identifier: BSD-2-Clause
// What the flash writing commands print and leave in flash on an emulated enclosure: the exact
// per-region progress lines, the messages of failures, and the regions compared afterwards with
// what they held before the run.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emulator/default_enclosure.h"
#include "support/cli/cli_runner.h"
#include "support/cli/expected_banner.h"
#include "support/sim/sim_state.h"

namespace flash_expect {

using bytes = std::vector<std::uint8_t>;

inline const std::string back = "\b\b\b\b\b\b";
// The percentage drawn while writing 40000 bytes (pieces of 16384, 16384 and 7232 bytes) ...
inline const std::string percent_40000 =
    "  0.0%" + back + " 40.9%" + back + " 81.8%" + back + " 99.9%" + back + "100.0%";
// ... and while writing one piece.
inline const std::string percent_one_piece = "  0.0%" + back + " 99.9%" + back + "100.0%";

inline const std::string reminder =
    "\rPlease reset expander to activate once all updates finished\n";

inline std::string downloading(int region, const std::string& percent) {
    return "\rFirmware Region " + std::to_string(region) + " - Downloading " + percent;
}
inline std::string verifying(int region) {
    return "\rFirmware Region " + std::to_string(region) + " - Verifying         ";
}
inline std::string finished(int region) {
    return "\rFirmware Region " + std::to_string(region) + " - Finished          \n\n";
}
inline std::string region_written(int region, const std::string& percent) {
    return downloading(region, percent) + verifying(region) + finished(region);
}

inline std::string mfg_written(const std::string& percent) {
    return "\rMFG page Region 3 - Downloading " + percent +
           "\rMFG page Region 3 - Verifying         "
           "\rMFG page Region 3 - Finished          \n"
           "\rNew configuration is uploaded successfully\n";
}

inline std::string message(int status) {
    static const std::map<int, std::string> texts{
        {2, "Error, invalid syntax or incomplete command"},
        {4, "Error, transfering data to the device failed"},
        {6, "Error, device doesn't contain required data"},
        {9, "Error, manufacturing page region is empty"},
        {10, "Error, incompatible file type or directory"},
        {11, "Error, incorrect file directory"},
        {12, "Error, incompatible platform"},
    };
    return "\r" + texts.at(status) + "\n";
}

inline cli_result run_sim(const sim_state_dir& state, const std::vector<std::string>& arguments) {
    return run_cli(MIRVOS_SIM_BINARY,
                   {arguments, {{"MIRVOS_SIM_DIR", state.path.string()}}, state.path});
}

inline void expect_run(const sim_state_dir& state, const std::vector<std::string>& arguments,
                       int status, const std::string& output) {
    const cli_result result = run_sim(state, arguments);
    EXPECT_EQ(result.exit_status, status);
    EXPECT_EQ(result.standard_output, expected_banner() + output);
    EXPECT_EQ(result.standard_error, "");
}

inline constexpr std::array<std::uint8_t, 4> flash_regions{0x80, 0x81, 0x82, 0x83};

using region_contents = std::map<std::uint8_t, bytes>;

inline region_contents read_regions(const sim_state_dir& state) {
    region_contents regions;
    for (const std::uint8_t id : flash_regions) {
        regions[id] = sim_read_region(state.path, "expander0", id);
    }
    return regions;
}

// Each region equals what it held before, except that the regions in `written` begin with the
// bytes given there.
inline void expect_regions(const sim_state_dir& state, const region_contents& before,
                           const region_contents& written) {
    for (const std::uint8_t id : flash_regions) {
        bytes expected = before.at(id);
        if (const auto found = written.find(id); found != written.end()) {
            ASSERT_LE(found->second.size(), expected.size());
            std::copy(found->second.begin(), found->second.end(), expected.begin());
        }
        const bytes actual = sim_read_region(state.path, "expander0", id);
        EXPECT_TRUE(actual == expected) << "region 0x" << std::hex << int{id};
    }
}

// A manufacturing image file made for the expander's platform with another unit's USC fields.
inline manufacturing_image_description factory_image() {
    manufacturing_image_description desc = default_manufacturing_description();
    desc.sas_address = {0x50, 0x09, 0x21, 0x40, 0x00, 0x00, 0x00, 0x3F};
    desc.enclosure_id = {0x50, 0x09, 0x21, 0x40, 0x00, 0x00, 0x01, 0x3E};
    desc.vendor_id = "FACTORY ";
    desc.product_id = "FACTORY-PRODUCT ";
    desc.serial_number = "FACTORY-DEFAULT         ";
    desc.mfg_minor = 2;
    desc.minimum_size = 4096;
    return desc;
}

// The image with the expander's own USC fields (those of the default enclosure's expander) in
// place of the file's: the SAS address and enclosure logical ID always, vendor and product ID
// when asked. The builder computes every page checksum itself.
inline bytes carried_image(manufacturing_image_description desc, bool vendor_and_product) {
    const manufacturing_image_description own = default_manufacturing_description();
    desc.sas_address = own.sas_address;
    desc.enclosure_id = own.enclosure_id;
    if (vendor_and_product) {
        desc.vendor_id = own.vendor_id;
        desc.product_id = own.product_id;
    }
    return build_manufacturing_image(desc);
}

// Region 3 after a manufacturing image was written over the expander's own image (that of the
// default enclosure): the new image, then erased bytes as far as the old image's chain reached.
inline bytes region_3_after(bytes image) {
    const std::size_t old_end =
        build_manufacturing_image(default_manufacturing_description()).size();
    if (image.size() < old_end) {
        image.resize(old_end, 0xFF);
    }
    return image;
}

inline bytes firmware_file(std::size_t size) {
    firmware_image_description firmware;
    firmware.version = {3, 17, 0, 5};
    firmware.size = size;
    return build_firmware_image(firmware);
}

// A state with one expander (that of the default enclosure, without sensors).
inline void create_expander_state(const sim_state_dir& state, const sim_expander& expander) {
    sim_enclosure enclosure;
    enclosure.expanders = {expander};
    sim_create_state(state.path, enclosure);
}

inline sim_expander plain_expander() {
    sim_expander expander;
    expander.elements.clear();
    return expander;
}

// Region 3 erased and its image placed inside region 0, where the expander still finds it.
inline void move_image_into_region_zero(const sim_state_dir& state) {
    const bytes image = sim_read_region(state.path, "expander0", 0x83);
    sim_write_region(state.path, "expander0", 0x83, bytes(image.size(), 0xFF));
    bytes region_0 = sim_read_region(state.path, "expander0", 0x80);
    std::copy(image.begin(), image.begin() + 0x2000, region_0.begin() + 0x40345);
    sim_write_region(state.path, "expander0", 0x80, region_0);
}

} // namespace flash_expect
