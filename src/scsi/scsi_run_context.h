// SPDX-License-Identifier: BSD-2-Clause
// The transport's part of the run's state: the device list that discovery fills, with its count
// and free pointer, what the last scan saw of the ports, the command trace and the last failed
// command, the progress display mode and the writes the device accepted. main owns the whole
// context of the run (front/run_context.h) and hands this part down by reference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scsi/flash_map.h"
#include "scsi/scsi_command_trace.h"
#include "scsi/scsi_device_records.h"

// The device's answer to a command that did not end GOOD (after the resend of a unit attention):
// its operation code, whether the platform delivered it, the SCSI status and the sense bytes the
// platform delivered (the same bytes the command trace keeps).
struct scsi_command_answer {
    std::uint8_t operation_code = 0;
    bool delivered = false;
    int status = 0;
    std::vector<std::uint8_t> sense;
};

// A write the device accepted: a WRITE BUFFER request by buffer ID and mode, or a String Out page
// (SEND DIAGNOSTIC) by page code; a WRITE BUFFER whose read-back matched is marked verified.
struct device_write_entry {
    bool string_out = false;
    std::uint8_t mode = 0;
    std::uint8_t buffer_id = 0; // the page code of a String Out
    int length = 0;
    bool verified = false;
};

struct scsi_run_context {
    // The device list, its count (main stores it after the scan) and the list to release when
    // the run ends early (null until discovery has filled the list).
    scsi_device_list ptr_scsi_device_scan_data_list{};
    std::uint32_t device_number = 0;
    scsi_device_list* ptr_free_device_buffer = nullptr;
    // scsi_trace_commands, scsi_trace_data or 0 (no trace), and what the trace keeps.
    int scsi_trace_level = 0;
    scsi_trace_state trace;
    // The answer to the last command of the run that did not end GOOD, also when a retry or a
    // later command then succeeded; kept for the machine-readable report of a failed run.
    std::optional<scsi_command_answer> scsi_last_failed_command;
    // Device names of the ports the last scan found held by another process, and of those it
    // skipped because their unit listing could not be had whole.
    std::vector<std::string> scsi_ports_in_use;
    std::vector<std::string> scsi_ports_listed_incomplete;
    // The progress display of scsi_write_buffer: progress_display_* (scsi/flash_map.h).
    std::uint8_t scsi_write_present_flag = progress_display_dots;
    // Every write the device accepted during the run, in order.
    std::vector<device_write_entry> scsi_device_writes;
};
