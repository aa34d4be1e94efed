// SPDX-License-Identifier: BSD-2-Clause
// The expander layer's part of the run's state: the transport's part (scsi_run_context) and the
// flash region copies of --backup. main owns the whole context (front/run_context.h); a function
// of this layer takes this part by reference and hands the transport its own.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "scsi/scsi_run_context.h"

// A copy saved by flash_region_backup_before_write: the file, the region (buffer ID - 0x80) and
// the SAS address of the expander it was read from.
struct flash_region_backup_entry {
    std::string path;
    int region = 0;
    std::string sas_address;
};

struct expander_run_context : scsi_run_context {
    // The folder given with --backup, or nullptr when none was given.
    const char* flash_backup_directory = nullptr;
    // The copies this run saved, in order.
    std::vector<flash_region_backup_entry> flash_region_backups_saved;
    // The regions saved in this run, by buffer ID: each is saved once, before the first write.
    std::array<bool, 256> saved_in_this_run{};
};
