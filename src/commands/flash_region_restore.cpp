// SPDX-License-Identifier: BSD-2-Clause
#include "commands/flash_region_restore.h"

#include <array>
#include <cstdio>

#include "expander/flash_region_backup.h"
#include "general/program_general_usage.h"
#include "scsi/flash_map.h"
#include "scsi/scsi_generic_assistance_windows.h"

namespace {

void print_region_line(const char* format, unsigned region) {
    std::printf(format, region);
    std::fflush(stdout);
}

} // namespace

int flash_region_restore_load(const char* path, flash_region_restore_file& file) {
    const flash_region_backup_name name = flash_region_backup_name_read(path);
    if (name.buffer_id == 0) {
        return status_incompatible_file;
    }
    std::int32_t length = 0;
    auto loaded = file_data_retrieve(path, &length);
    if (!loaded) {
        return status_incorrect_directory;
    }
    // Only a whole region goes back: a copy cut short, or one of another region's size, would
    // leave the region holding pieces of two images.
    if (loaded->size() != static_cast<std::size_t>(flash_region_backup_length(name.buffer_id))) {
        return status_incompatible_file;
    }
    file.buffer_id = name.buffer_id;
    file.sas_address = name.sas_address;
    file.bytes = std::move(*loaded);
    return status_success;
}

int mirvos_flash_region_restore_function(const scsi_device_scan_data* target,
                                         const flash_region_restore_file& file) {
    const std::array<std::uint8_t, 1> region_ids{file.buffer_id};
    if (const int saved = flash_region_backup_before_write(target, region_ids);
        saved != status_success) {
        return saved;
    }
    const unsigned region = file.buffer_id - flash_region_0_buffer_id;
    const int length = static_cast<int>(file.bytes.size());
    scsi_write_present_flag = progress_display_percentage;
    print_region_line("\rFlash Region %u - Restoring ", region);
    const int written =
        scsi_write_buffer(target, buffer_mode_data, file.buffer_id, length, 0, file.bytes);
    scsi_write_present_flag = progress_display_none;
    print_region_line("\rFlash Region %u - Verifying         ", region);
    if (written != 0 ||
        scsi_write_buffer_verification(target, file.buffer_id, length, file.bytes) != 0) {
        return status_transfer_failed;
    }
    print_region_line("\rFlash Region %u - Restored          \n\n", region);
    return status_success;
}
