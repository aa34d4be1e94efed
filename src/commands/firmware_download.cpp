// SPDX-License-Identifier: BSD-2-Clause
// The firmware download (one firmware image file into one, two or all three firmware regions,
// each verified by reading it back) and the automatic update (firmware and manufacturing image
// from one directory).
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "commands/flash_automation_path.h"
#include "commands/mfg_carry_image.h"
#include "commands/mirvos_expander_control_function.h"
#include "expander/firmware_region_header.h"
#include "expander/flash_region_backup.h"
#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"
#include "scsi/flash_map.h"
#include "scsi/scsi_generic_assistance_windows.h"

namespace {

constexpr std::string_view firmware_suffix = ".fw";
constexpr std::string_view image_suffix = ".bin";

bool keyword_is(const char* text, std::string_view keyword) {
    return std::string_view(text).substr(0, keyword.size()) == keyword;
}

// The decimal value of the text (leading blanks and a sign allowed, no digits giving 0); only its
// low 8 bits name a region.
std::uint8_t region_number(const char* text) {
    return static_cast<std::uint8_t>(std::strtoll(text, nullptr, 10));
}

void print_region_line(const char* format, unsigned region) {
    std::printf(format, region);
    std::fflush(stdout);
}

// Loads a firmware image file and checks that it can be one: 11 when it cannot be loaded or is
// empty; 13 when it is larger than a firmware region (writing it would fail part way with the
// region holding the file's first bytes); 10 when it is too short for the region header or its
// header has no version (the expander would show the region as NULL or ERROR).
int firmware_file_load(const char* path, std::vector<std::uint8_t>& contents) {
    std::int32_t length = 0;
    file_data loaded = file_data_retrieve(path, &length);
    if (loaded.status != status_success) {
        return loaded.status;
    }
    if (loaded.bytes.empty()) {
        return status_incorrect_directory;
    }
    contents = std::move(loaded.bytes);
    if (contents.size() > static_cast<std::size_t>(firmware_region_length)) {
        return status_file_oversize;
    }
    if (contents.size() < firmware_header_size) {
        return status_incompatible_file;
    }
    const auto version =
        std::span(contents).subspan(firmware_version_offset, firmware_version_size);
    if (std::all_of(version.begin(), version.end(), [](std::uint8_t b) { return b == 0xFF; })) {
        return status_incompatible_file;
    }
    return status_success;
}

struct automation_files {
    bool listed = false;
    int firmware_count = 0;
    int image_count = 0;
    std::string firmware_path;
    std::string image_path;
};

// The firmware and manufacturing image entries of the directory, by name only.
automation_files list_automation_files(const char* directory) {
    automation_files found;
    std::error_code error;
    std::filesystem::directory_iterator listing(directory, error);
    if (error) {
        return found;
    }
    for (const std::filesystem::directory_iterator end; listing != end; listing.increment(error)) {
        std::string name;
        try {
            name = listing->path().filename().string();
        } catch (const std::system_error&) {
            // A name the narrow character set cannot hold (Windows): the listing cannot be read.
            return found;
        }
        const std::string_view view(name);
        if (view.size() >= 4 && view.ends_with(firmware_suffix)) {
            ++found.firmware_count;
            found.firmware_path = automation_entry_path(directory, view);
        } else if (view.size() >= 5 && view.ends_with(image_suffix)) {
            ++found.image_count;
            found.image_path = automation_entry_path(directory, view);
        }
    }
    found.listed = !error;
    return found;
}

} // namespace

std::string automation_entry_path(std::string_view directory, std::string_view name) {
    std::string path;
    path.reserve(directory.size() + 1 + name.size());
    path.append(directory);
    if (!directory.ends_with(automation_path_separator)) {
        path.push_back(automation_path_separator);
    }
    path.append(name);
    return path;
}

int mirvos_firmware_package_downlaod_function(expander_run_context& context,
                                              scsi_device_scan_data* target, const char* region,
                                              const char* path) {
    context.scsi_write_present_flag = progress_display_percentage;
    if (directory_file_verification(path, nullptr) == nullptr) {
        return status_incorrect_directory;
    }
    const bool all = keyword_is(region, "all");
    const bool keyword = all || keyword_is(region, "std");
    unsigned number = 0;
    unsigned end = flash_region_count;
    if (!keyword) {
        number = region_number(region);
        if (number > last_flash_region) {
            return status_invalid_syntax;
        }
        end = number + 1;
    }
    if (platform_bundle(target->platform_name) != 0) {
        return status_incompatible_platform;
    }
    const std::string_view file_name(path);
    if (file_name.size() <= firmware_suffix.size() || !file_name.ends_with(firmware_suffix)) {
        return status_incompatible_file;
    }
    unsigned first = all ? 0 : 1;
    if (!keyword) {
        if (number > last_firmware_region) {
            return status_invalid_syntax;
        }
        first = number;
    }
    std::vector<std::uint8_t> contents;
    if (const int loaded = firmware_file_load(path, contents); loaded != status_success) {
        return loaded;
    }
    const int size = static_cast<int>(contents.size());

    std::vector<std::uint8_t> regions;
    for (unsigned r = first; r < end && r <= last_firmware_region; ++r) {
        regions.push_back(static_cast<std::uint8_t>(flash_region_0_buffer_id + r));
    }
    if (const int saved = flash_region_backup_before_write(context, target, regions);
        saved != status_success) {
        return saved;
    }
    for (unsigned r = first; r < end && r <= last_firmware_region; ++r) {
        const auto buffer_id = static_cast<std::uint8_t>(flash_region_0_buffer_id + r);
        print_region_line("\rFirmware Region %u - Downloading ", r);
        const int written =
            scsi_write_buffer(context, target, {buffer_mode_data, buffer_id, 0}, size, contents);
        print_region_line("\rFirmware Region %u - Verifying         ", r);
        if (written != 0 ||
            scsi_write_buffer_verification(context, target, buffer_id, size, contents) != 0) {
            return status_transfer_failed;
        }
        print_region_line("\rFirmware Region %u - Finished          \n\n", r);
    }
    context.scsi_write_present_flag = progress_display_none;
    return status_success;
}

int mirvos_flash_automation_function(expander_run_context& context, scsi_device_scan_data* target,
                                     const char* inheritance, const char* directory) {
    if (platform_bundle(target->platform_name) != 0) {
        return status_incompatible_platform;
    }
    const automation_files found = list_automation_files(directory);
    if (!found.listed || found.firmware_count != 1 || found.image_count != 1) {
        return status_incorrect_directory;
    }
    if (!keyword_is(inheritance, "usc")) {
        return status_invalid_syntax;
    }
    if (target->mfg_valid == 0 || target->mfg_in_firmware_region != 0) {
        return status_mfg_region_empty;
    }
    if (const int damaged = mfg_carry_file_check(found.image_path.c_str());
        damaged != status_success) {
        return damaged;
    }
    if (platform_comparison(found.image_path.c_str(), target->platform_name) != 0) {
        return status_incompatible_platform;
    }
    // The image is prepared and the firmware file checked before any firmware is written, so
    // that a file a later step would refuse (cut short, missing a page the image step edits, too
    // large for a region, no firmware header) leaves the expander untouched.
    mfg_carry_image image;
    if (const int prepared = mfg_carry_image_build(target, found.image_path.c_str(), true, image);
        prepared != status_success) {
        return prepared;
    }
    std::vector<std::uint8_t> firmware;
    if (const int loaded = firmware_file_load(found.firmware_path.c_str(), firmware);
        loaded != status_success) {
        return loaded;
    }
    constexpr std::array<std::uint8_t, 3> written_regions{0x81, 0x82, mfg_region_buffer_id};
    if (const int saved = flash_region_backup_before_write(context, target, written_regions);
        saved != status_success) {
        return saved;
    }
    const int status = mirvos_firmware_package_downlaod_function(context, target, "std",
                                                                 found.firmware_path.c_str());
    if (status != status_success) {
        return status;
    }
    return mirvos_flash_mfg_carry_usc_function(context, target, "std", found.image_path.c_str());
}
