// SPDX-License-Identifier: BSD-2-Clause
// The region upload (a flash region into a file) and the region wipe.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "commands/mirvos_expander_control_function.h"
#include "general/program_general_usage.h"
#include "scsi/flash_map.h"
#include "scsi/scsi_generic_assistance_windows.h"

namespace {

constexpr int wipe_all_end = 0xC0;

// The decimal number of the text (0 without digits), of which only the low 8 bits count.
std::uint8_t region_number(const char* text) {
    return static_cast<std::uint8_t>(std::strtoll(text, nullptr, 10) & 0xFF);
}

bool ends_with(std::string_view path, std::string_view ending) {
    return path.size() > ending.size() && path.ends_with(ending);
}

// Writes the bytes to the file, which replaces an earlier file of that name only once complete:
// 0, 11 when the path is a symbolic link that may not be followed, else 255.
int save_whole_file(const char* path, std::span<const std::uint8_t> bytes) {
    replacement_file output;
    if (!replacement_file_open(output, path, "wb")) {
        return output.refused_link ? status_incorrect_directory : status_program_error;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), output.file);
    return replacement_file_commit(output) ? status_success : status_program_error;
}

// What an upload reads: the region, how many bytes of it, and the word its lines name it by.
struct region_upload {
    std::uint8_t region = 0;
    int length = 0;
    const char* label = "";
};

// Reads `length` bytes of the region into a file, between the "Uploading" and "Uploaded" lines.
int upload_region(scsi_run_context& context, const scsi_device_scan_data* target,
                  const region_upload& upload, const char* path) {
    const std::uint8_t region = upload.region;
    const int length = upload.length;
    const char* label = upload.label;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length));
    std::printf("\r%s Region %d - Uploading", label, region);
    std::fflush(stdout);
    if (scsi_read_buffer(
            context, target,
            {buffer_mode_data, static_cast<std::uint8_t>(flash_region_0_buffer_id + region), 0},
            length, buffer) != 0) {
        return status_fetch_failed;
    }
    if (const int saved = save_whole_file(path, buffer); saved != status_success) {
        return saved;
    }
    std::printf("\r%s Region %d - Uploaded \n", label, region);
    std::fflush(stdout);
    return status_success;
}

} // namespace

int mirvos_firmware_package_uplaod_function(scsi_run_context& context,
                                            scsi_device_scan_data* target, const char* region_text,
                                            const char* path) {
    const std::uint8_t region = region_number(region_text);
    if (region > last_flash_region) {
        return status_invalid_syntax;
    }
    if (platform_bundle(target->platform_name) != 0) {
        return status_incompatible_platform;
    }
    if (ends_with(path, ".fw")) {
        if (region > last_firmware_region) {
            return status_invalid_syntax;
        }
        return upload_region(context, target, {region, firmware_region_length, "Firmware"}, path);
    }
    if (ends_with(path, ".bin")) {
        if (region != mfg_region) {
            return status_invalid_syntax;
        }
        return upload_region(context, target, {region, mfg_region_length, "MFG page"}, path);
    }
    return status_incompatible_file;
}

int mirvos_firmware_package_erase_function(scsi_run_context& context, scsi_device_scan_data* target,
                                           const char* region_text) {
    context.scsi_write_present_flag = progress_display_none;
    int first = 0;
    int end = wipe_all_end;
    if (!std::string_view(region_text).starts_with("all")) {
        first = region_number(region_text) + flash_region_0_buffer_id;
        if (first > static_cast<int>(flash_region_0_buffer_id + last_flash_region)) {
            return status_invalid_syntax;
        }
        end = first + 1;
    }
    if (platform_bundle(target->platform_name) != 0) {
        return status_incompatible_platform;
    }
    print_and_flush("\rWipe process - Running");
    constexpr std::array<std::uint8_t, 1> erased{0xFF};
    for (int buffer_id = first; buffer_id < end; ++buffer_id) {
        if (scsi_write_buffer(context, target,
                              {buffer_mode_data, static_cast<std::uint8_t>(buffer_id), 0}, 1,
                              erased) != 0) {
            return status_transfer_failed;
        }
    }
    print_and_flush("\rWipe process - Finished\n");
    return status_success;
}
