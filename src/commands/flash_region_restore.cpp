// SPDX-License-Identifier: BSD-2-Clause
#include "commands/flash_region_restore.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "expander/flash_region_backup.h"
#include "expander/flash_region_damage.h"
#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"
#include "scsi/flash_map.h"
#include "scsi/scsi_generic_assistance_windows.h"

namespace {

void print_region_line(const char* format, unsigned region) {
    std::printf(format, region);
    std::fflush(stdout);
}

// The signature of a zoning region (its byte 0 becomes E0h once the region is retired).
constexpr std::array<std::uint8_t, 8> zoning_signature{0xF9, 0x04, 0x20, 0x08,
                                                       0xFF, 0xFF, 0x00, 0x02};

bool begins_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> signature,
                 bool retired_allowed) {
    if (bytes.size() < signature.size()) {
        return false;
    }
    const bool first = bytes[0] == signature[0] || (retired_allowed && bytes[0] == 0xE0);
    return first && std::equal(signature.begin() + 1, signature.end(), bytes.begin() + 1);
}

// Whether the copy's content fits the region its name names: nothing of another region's kind
// (a manufacturing image is no firmware or zoning region, a zoning region no manufacturing
// image), and nothing the damage checks find (a copy edited by hand, or saved from a region a
// cut write had left half written).
bool content_fits_region(std::uint8_t buffer_id, std::span<const std::uint8_t> bytes) {
    const bool image = begins_with(bytes, ptr_binary_mfg_starter, false);
    const bool zoning = begins_with(bytes, zoning_signature, true);
    if (buffer_id < mfg_region_buffer_id) {
        return !image && !zoning && firmware_image_damage(bytes, firmware_region_length) == nullptr;
    }
    if (buffer_id == mfg_region_buffer_id) {
        return !zoning && (!image || page_chain_damage(bytes, false) == nullptr);
    }
    return !image && (!zoning || page_chain_damage(bytes, true) == nullptr);
}

} // namespace

int flash_region_restore_load(const char* path, flash_region_restore_file& file) {
    const flash_region_backup_name name = flash_region_backup_name_read(path);
    if (name.buffer_id == 0) {
        return status_incompatible_file;
    }
    std::int32_t length = 0;
    file_data loaded = file_data_retrieve(path, &length);
    if (loaded.status != status_success) {
        return loaded.status;
    }
    // Only a whole region goes back: a copy cut short, or one of another region's size, would
    // leave the region holding pieces of two images.
    if (loaded.bytes.size() !=
            static_cast<std::size_t>(flash_region_backup_length(name.buffer_id)) ||
        !content_fits_region(name.buffer_id, loaded.bytes)) {
        return status_incompatible_file;
    }
    file.buffer_id = name.buffer_id;
    file.sas_address = name.sas_address;
    file.bytes = std::move(loaded.bytes);
    return status_success;
}

int mirvos_flash_region_restore_function(expander_run_context& context,
                                         const scsi_device_scan_data* target,
                                         const flash_region_restore_file& file) {
    const std::array<std::uint8_t, 1> region_ids{file.buffer_id};
    if (const int saved = flash_region_backup_before_write(context, target, region_ids);
        saved != status_success) {
        return saved;
    }
    const unsigned region = file.buffer_id - flash_region_0_buffer_id;
    const int length = static_cast<int>(file.bytes.size());
    context.scsi_write_present_flag = progress_display_percentage;
    print_region_line("\rFlash Region %u - Restoring ", region);
    const int written = scsi_write_buffer(context, target, {buffer_mode_data, file.buffer_id, 0},
                                          length, file.bytes);
    context.scsi_write_present_flag = progress_display_none;
    print_region_line("\rFlash Region %u - Verifying         ", region);
    if (written != 0 ||
        scsi_write_buffer_verification(context, target, file.buffer_id, length, file.bytes) != 0) {
        return status_transfer_failed;
    }
    print_region_line("\rFlash Region %u - Restored          \n\n", region);
    return status_success;
}
