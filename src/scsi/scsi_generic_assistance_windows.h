// SPDX-License-Identifier: BSD-2-Clause
// The SCSI transport: the pass-through command set, discovery, the buffer transfer engine and the
// enclosure and VPD queries. Results: -1 when a request was not delivered, otherwise the SCSI
// status byte (0 = GOOD).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scsi/platform.h"
#include "scsi/scsi_device_records.h"

inline constexpr int scsi_not_delivered = -1;
inline constexpr int scsi_status_good = 0;
inline constexpr int scsi_status_check_condition = 2;
inline constexpr int scsi_status_busy = 8;

// A buffer transfer sends and receives its data in pieces of the largest request (16 KiB).
inline constexpr int transfer_piece_size = static_cast<int>(request_data_capacity);

// The device's answer to the last command of the run that did not end GOOD (after the resend of
// a unit attention), also when a retry or a later command then succeeded: its operation code,
// whether the platform delivered it, the SCSI status and the sense bytes the platform delivered
// (the same bytes the command trace keeps). Kept for the machine-readable report of a failed run.
struct scsi_command_answer {
    std::uint8_t operation_code = 0;
    bool delivered = false;
    int status = 0;
    std::vector<std::uint8_t> sense;
};
extern std::optional<scsi_command_answer> scsi_last_failed_command;

// Command set. Every command goes to one unit on a port its caller holds open.
port_handle scsi_open_device(std::string_view device_name, std::uint32_t desired_access,
                             std::uint32_t share_mode, std::uint32_t* error = nullptr);
// Opens the port of a record for read and write with the given share mode.
port_handle scsi_open_record_port(const scsi_device_scan_data& record, std::uint32_t share_mode);
// The record's unit on its open port.
unit_handle scsi_record_unit(platform_port& port, const scsi_device_scan_data& record);

// Where a READ BUFFER or WRITE BUFFER reads or writes: mode, buffer ID and buffer offset.
struct scsi_buffer_place {
    std::uint8_t mode = 0;
    std::uint8_t buffer_id = 0;
    int offset = 0;
};

int scsi_inquiry(const unit_handle& unit, transfer_direction direction, std::uint8_t page_code,
                 std::span<std::uint8_t> destination);
int scsi_read_buffer_io(const unit_handle& unit, const scsi_buffer_place& place, int length,
                        std::span<std::uint8_t> destination);
// READ BUFFER straight into destination, for the transfer engine: no zero-fill before sending and
// no copy after. On GOOD the bytes the unit did not send (the residual) read as zero, as with
// scsi_read_buffer_io; on any other result the bytes of destination it spans are unspecified.
int scsi_read_buffer_into(const unit_handle& unit, const scsi_buffer_place& place, int length,
                          std::span<std::uint8_t> destination);
int scsi_write_buffer_io(const unit_handle& unit, const scsi_buffer_place& place, int length,
                         std::span<const std::uint8_t> source);
int scsi_enclosure_service_read(const unit_handle& unit, std::uint8_t page_code,
                                int allocation_length, std::span<std::uint8_t> destination);
int scsi_enclosure_service_write(const unit_handle& unit, std::uint8_t page_code,
                                 int parameter_length, std::span<const std::uint8_t> source);

// Device name of port N: "\\.\SCSI<N>:"
void scsi_port_device_name(int port_number, std::span<char, 64> name);

// Discovery
int scsi_device_scan(scsi_device_list& list);
// Device names of the ports the last scan found held by another process.
extern std::vector<std::string> scsi_ports_in_use;
// Device names of the ports the last scan skipped because their unit listing could not be had
// whole (the scan says so as it goes).
extern std::vector<std::string> scsi_ports_listed_incomplete;
int scsi_inquiry_wwn(const unit_handle& unit, std::span<char, 32> sas_address,
                     std::span<char, 32> enclosure_id);

// Buffer transfer engine. The progress display mode: progress_display_* (scsi/flash_map.h).
extern std::uint8_t scsi_write_present_flag;

int scsi_read_buffer(const scsi_device_scan_data* record, std::uint8_t mode, std::uint8_t buffer_id,
                     int length, int offset, std::span<std::uint8_t> destination);
int scsi_write_buffer(const scsi_device_scan_data* record, std::uint8_t mode,
                      std::uint8_t buffer_id, int length, int offset,
                      std::span<const std::uint8_t> source);
// Every write the device accepted during the run, in order: WRITE BUFFER requests by buffer ID
// and mode, and String Out pages (SEND DIAGNOSTIC) by page code; a WRITE BUFFER whose read-back
// matched is marked verified. Kept for the machine-readable report of the run.
struct device_write_entry {
    bool string_out = false;
    std::uint8_t mode = 0;
    std::uint8_t buffer_id = 0; // the page code of a String Out
    int length = 0;
    bool verified = false;
};
extern std::vector<device_write_entry> scsi_device_writes;

// 0 when the range reads back equal to `written`; scsi_verification_mismatch when it differs (or
// `written` is shorter than length); otherwise the read's result.
inline constexpr int scsi_verification_mismatch = -1;
int scsi_write_buffer_verification(const scsi_device_scan_data* record, std::uint8_t buffer_id,
                                   int length, std::span<const std::uint8_t> written);

// Enclosure and VPD queries
int scsi_inquiry_unit_serial_number(const scsi_device_scan_data* record,
                                    std::span<char, 24> destination);
int scsi_enclosure_service_bmc_ip(const scsi_device_scan_data* record, std::span<char> destination);
int scsi_enclosure_service_string_in(const scsi_device_scan_data* record, std::uint8_t page_code,
                                     int length, std::span<const std::uint8_t> source);
