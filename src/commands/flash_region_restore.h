// SPDX-License-Identifier: BSD-2-Clause
// Putting a region saved with --backup back into the flash it was read from (--restore=FILE):
// verbatim, whole, verified by reading it back, whatever the region holds now.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "expander/expander_assistance.h"
#include "expander/expander_run_context.h"

// A saved region, checked and loaded before anything is sent to the expander.
struct flash_region_restore_file {
    std::uint8_t buffer_id = 0;
    std::string sas_address; // of the expander it was saved from
    std::vector<std::uint8_t> bytes;
};

// 10 when the name does not follow the naming of a saved region, 11 when the file cannot be
// read, 10 when its length is not the size a saved copy of that region has or its content is of
// another region's kind or damaged (see flash_region_damage.h).
int flash_region_restore_load(const char* path, flash_region_restore_file& file);

// Saves the region first when --backup was given, then writes the file into it and reads it back:
// 4 when a write fails or the region reads back different.
int mirvos_flash_region_restore_function(expander_run_context& context,
                                         const scsi_device_scan_data* target,
                                         const flash_region_restore_file& file);
