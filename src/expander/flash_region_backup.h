// SPDX-License-Identifier: BSD-2-Clause
// Copies of flash regions saved before a command rewrites them (--backup=DIR), and what their
// names say when one is given back (--restore=FILE).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expander/expander_assistance.h"
#include "expander/expander_run_context.h"

// The folder given with --backup, the copies saved and the regions saved so far are members of
// the run's expander_run_context (expander/expander_run_context.h).

// The bytes a copy of the region holds: 0x180000 for firmware regions 0-2, 0x20000 for region 3
// and the zoning regions 0x84 and 0x85, 0 for any other buffer ID.
int flash_region_backup_length(std::uint8_t buffer_id);

// Reads the region whole and saves it in the folder as a new file
// "<SAS address>-region<N>-<YYYYMMDD>T<HHMMSS>Z.<ext>" (N = buffer ID - 0x80; ext "fw" for
// regions 0-2, "bin" for region 3, "zone" for the zoning regions; "-2", "-3" ... before the
// ext when the name is taken). The file and its folder entry are on stable storage when it
// returns 0 with the file's path in saved_path. 5 when the region cannot be read; 11 when the
// file cannot be created, written or synced (no part of it is left).
int flash_region_backup_save(scsi_run_context& context, const scsi_device_scan_data* target,
                             const char* directory, std::uint8_t buffer_id,
                             std::string& saved_path);

// To be called by a command after its checks and before its first write: saves each of the
// regions that this run has not saved yet in the context's flash_backup_directory, printing a line
// that names each file. 0 when they are saved or no folder was given; otherwise the status of the
// first failure (5 or 11), and the command must write nothing.
int flash_region_backup_before_write(expander_run_context& context,
                                     const scsi_device_scan_data* target,
                                     std::span<const std::uint8_t> buffer_ids);

// What the name of a saved copy says: the buffer ID of its region and the SAS address (16
// hexadecimal digits) of the expander it was read from. buffer_id is 0 when the file name (the
// last component of the path) does not follow the naming of flash_region_backup_save: the SAS
// address, "-region" and a region number 0 to 5, "-", the UTC time, an optional "-2" to "-99",
// and the extension of that region.
struct flash_region_backup_name {
    std::uint8_t buffer_id = 0;
    std::string sas_address;
};
flash_region_backup_name flash_region_backup_name_read(std::string_view path);
