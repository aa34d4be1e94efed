// SPDX-License-Identifier: BSD-2-Clause
#include "emulator/default_enclosure.h"

#include <cstdio>

#include "emulator/emulated_expander.h"
#include "emulator/enclosure_conf_values.h"
#include "emulator/state_files.h"

namespace {

// Builds a complete starting state directory: region files, two sample download files and the
// description file that goes with them. The identity in default_manufacturing_description feeds
// the manufacturing image, the zoning region and the description text alike, so a change there
// reaches all of them. The creating function stops at the first failed write and leaves the
// earlier files in place. The name below goes into the region file names and must equal the one
// written out by hand in the [expander ...] header of the description.
constexpr const char* default_expander_name = "expander0";

// Fills the tail with 0xFF up to the region size. An image that is already larger passes through
// uncut, so the size is a minimum here and not a limit.
std::vector<std::uint8_t> padded_region(std::vector<std::uint8_t> image, std::size_t size) {
    if (image.size() < size) {
        image.resize(size, 0xFF);
    }
    return image;
}

// The first two numbers, 3 and 16, appear again as the literal revision "0316" in the description
// text. Nothing ties the two together, so change them in step.
firmware_image_description installed_firmware() {
    firmware_image_description firmware;
    firmware.version = {3, 16, 2, 1};
    return firmware;
}

firmware_image_description sample_firmware() {
    firmware_image_description firmware;
    firmware.version = {3, 17, 0, 5};
    return firmware;
}

// The factory image of the sample: the same platform with another unit's USC fields, which a
// carry-over download replaces by the expander's own.
manufacturing_image_description sample_manufacturing_description() {
    // Starting from the default keeps the vendor, product and platform name identical; only the
    // fields assigned below differ.
    auto desc = default_manufacturing_description();
    desc.sas_address = {0x50, 0x09, 0x21, 0x40, 0x00, 0x00, 0x00, 0x3F};
    desc.enclosure_id = {0x50, 0x09, 0x21, 0x40, 0x00, 0x00, 0x00, 0x3E};
    desc.serial_number = "FACTORY-DEFAULT         ";
    // With the inherited major number 16 this gives 16.02, as in the name of the sample file.
    desc.mfg_minor = 2;
    return desc;
}

} // namespace

manufacturing_image_description default_manufacturing_description() {
    manufacturing_image_description desc;
    desc.sas_address = {0x50, 0x09, 0x21, 0x40, 0x1A, 0x2B, 0x3C, 0x3F};
    // The enclosure logical ID sits 0x100 below the expander's SAS address, so the two cannot be
    // mistaken for each other in a report.
    desc.enclosure_id = {0x50, 0x09, 0x21, 0x40, 0x1A, 0x2B, 0x3B, 0x3F};
    // The text fields are filled up with spaces to fixed widths: 8 characters here, then 16 for
    // the product, 24 for the serial number and 20 for the platform name. Keep the width when
    // changing a text.
    desc.vendor_id = "TVX     ";
    desc.product_id = "SIM-2U24-EXP    ";
    desc.serial_number = "SIM2U24A0001            ";
    desc.platform_name = "TVXSIM2U24          ";
    desc.mfg_major = 16;
    desc.mfg_minor = 1;
    // Room above the smallest usable image, as a real image has.
    desc.minimum_size = 8192;
    return desc;
}

// The identity values come from the description, with the padding spaces of the texts kept inside
// the quotes.
std::string default_enclosure_conf() {
    const auto desc = default_manufacturing_description();
    std::string text =
        "# Emulated enclosure of mirvos-sim. The format is described in\n"
        "# docs/emulated-enclosure.md. Region files: <expander>-region-0x80.bin ... 0x85.bin.\n"
        "\n"
        "[expander expander0]\n"
        "port = 0\n"
        "address = 0,0,0  # path id, target id, lun\n"
        "revision = \"0316\"\n"
        "vendor = \"" +
        desc.vendor_id +
        "\"\n"
        "product = \"" +
        desc.product_id +
        "\"\n"
        "serial_number = \"" +
        desc.serial_number +
        "\"\n"
        "sas_address = " +
        sas_address_text(desc.sas_address) +
        "\n"
        "enclosure_id = " +
        sas_address_text(desc.enclosure_id) +
        "\n"
        "management_address = 192.168.10.20\n";
    // Bays count from 0, so the first line reads "Bay 00". Such a line takes 37 characters, well
    // within the buffer, and the number of slots follows bay_count.
    for (int bay = 0; bay < desc.bay_count; ++bay) {
        char line[64];
        std::snprintf(line, sizeof line, "element = array_device_slot \"Bay %02d\"\n", bay);
        text += line;
    }
    // The disks share port 0 with the expander and differ from it in the target id: 0 is the
    // expander, 1 and 2 are the disks.
    text += "element = power_supply \"PSU 1\"\n"
            "element = power_supply \"PSU 2\"\n"
            "element = cooling \"Fan 1\" rpm=8420\n"
            "element = cooling \"Fan 2\" rpm=8390\n"
            "element = cooling \"Fan 3\" rpm=8510\n"
            "element = cooling \"Fan 4\" rpm=8460\n"
            "element = temperature \"Ambient\" celsius=24\n"
            "element = temperature \"Expander Chip\" celsius=52\n"
            "element = temperature \"PSU 1 Hotspot\" celsius=38\n"
            "element = temperature \"PSU 2 Hotspot\" celsius=37\n"
            "element = voltage \"12V Rail\" volts=12.05\n"
            "element = voltage \"5V Rail\" volts=5.02\n"
            "element = voltage \"3.3V Rail\" volts=3.31\n"
            "element = voltage \"1.0V Core\" volts=1.00\n"
            "element = controller \"Expander Controller\"\n"
            "element = enclosure \"Enclosure\"\n"
            "\n"
            "[disk]\n"
            "port = 0\n"
            "address = 0,1,0\n"
            "vendor = \"SIMDISK\"\n"
            "product = \"SAS 2TB 7K2\"\n"
            "revision = \"A001\"\n"
            "serial_number = \"SD00000001\"\n"
            "\n"
            "[disk]\n"
            "port = 0\n"
            "address = 0,2,0\n"
            "vendor = \"SIMDISK\"\n"
            "product = \"SAS 2TB 7K2\"\n"
            "revision = \"A001\"\n"
            "serial_number = \"SD00000002\"\n";
    return text;
}

bool create_default_enclosure(const std::filesystem::path& directory, std::string& error) {
    std::error_code ec;
    // Creating the subdirectory also creates the state directory above it; directories that
    // already exist are no error.
    std::filesystem::create_directories(directory / "files", ec);
    if (ec) {
        error = "cannot create " + (directory / "files").string() + ": " + ec.message();
        return false;
    }
    const auto desc = default_manufacturing_description();
    const auto firmware = build_firmware_image(installed_firmware());
    // Three consecutive regions receive the same installed image, each padded to the full region
    // size.
    for (std::uint8_t id = first_region_buffer_id; id < first_region_buffer_id + 3; ++id) {
        if (!write_file_atomically(region_file_path(directory, default_expander_name, id),
                                   padded_region(firmware, firmware_region_size), error)) {
            return false;
        }
    }
    const std::pair<std::uint8_t, std::vector<std::uint8_t>> small_regions[] = {
        {0x83, padded_region(build_manufacturing_image(desc), small_region_size)},
        {0x84, padded_region(build_zoning_region(desc, small_region_size), small_region_size)},
        {0x85, std::vector<std::uint8_t>(small_region_size, 0xFF)},
    };
    for (const auto& [id, bytes] : small_regions) {
        if (!write_file_atomically(region_file_path(directory, default_expander_name, id), bytes,
                                   error)) {
            return false;
        }
    }
    // The samples are written as bare images without region padding. The || stops at the first
    // failure, so error describes the write that failed.
    if (!write_file_atomically(directory / sample_firmware_file,
                               build_firmware_image(sample_firmware()), error) ||
        !write_file_atomically(directory / sample_manufacturing_file,
                               build_manufacturing_image(sample_manufacturing_description()),
                               error)) {
        return false;
    }
    // Written last, so a run that fails earlier never puts a new description beside an incomplete
    // set of files.
    return write_file_atomically(directory / enclosure_conf_name, default_enclosure_conf(), error);
}
