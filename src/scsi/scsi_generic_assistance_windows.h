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
#include "scsi/scsi_run_context.h"

inline constexpr int scsi_not_delivered = -1;
inline constexpr int scsi_status_good = 0;
inline constexpr int scsi_status_check_condition = 2;
inline constexpr int scsi_status_busy = 8;

// A buffer transfer sends and receives its data in pieces of the largest request (16 KiB).
inline constexpr int transfer_piece_size = static_cast<int>(request_data_capacity);

// Every function that sends a command takes the transport's part of the run's context
// (scsi/scsi_run_context.h): the trace, the last failed command and the writes made live there.

// Command set. Every command goes to one unit on a port its caller holds open.
port_handle scsi_open_device(scsi_run_context& context, std::string_view device_name,
                             std::uint32_t desired_access, std::uint32_t share_mode,
                             std::uint32_t* error = nullptr);
// Opens the port of a record for read and write with the given share mode.
port_handle scsi_open_record_port(scsi_run_context& context, const scsi_device_scan_data& record,
                                  std::uint32_t share_mode);
// The record's unit on its open port.
unit_handle scsi_record_unit(platform_port& port, const scsi_device_scan_data& record);

// Where a READ BUFFER or WRITE BUFFER reads or writes: mode, buffer ID and buffer offset.
struct scsi_buffer_place {
    std::uint8_t mode = 0;
    std::uint8_t buffer_id = 0;
    int offset = 0;
};

int scsi_inquiry(scsi_run_context& context, const unit_handle& unit, transfer_direction direction,
                 std::uint8_t page_code, std::span<std::uint8_t> destination);
int scsi_read_buffer_io(scsi_run_context& context, const unit_handle& unit,
                        const scsi_buffer_place& place, int length,
                        std::span<std::uint8_t> destination);
// READ BUFFER straight into destination, for the transfer engine: no zero-fill before sending and
// no copy after. On GOOD the bytes the unit did not send (the residual) read as zero, as with
// scsi_read_buffer_io; on any other result the bytes of destination it spans are unspecified.
int scsi_read_buffer_into(scsi_run_context& context, const unit_handle& unit,
                          const scsi_buffer_place& place, int length,
                          std::span<std::uint8_t> destination);
int scsi_write_buffer_io(scsi_run_context& context, const unit_handle& unit,
                         const scsi_buffer_place& place, int length,
                         std::span<const std::uint8_t> source);
int scsi_enclosure_service_read(scsi_run_context& context, const unit_handle& unit,
                                std::uint8_t page_code, int allocation_length,
                                std::span<std::uint8_t> destination);
int scsi_enclosure_service_write(scsi_run_context& context, const unit_handle& unit,
                                 std::uint8_t page_code, int parameter_length,
                                 std::span<const std::uint8_t> source);

// Device name of port N: "\\.\SCSI<N>:"
void scsi_port_device_name(int port_number, std::span<char, 64> name);

// Discovery: fills the context's device list (ptr_scsi_device_scan_data_list) and returns the
// number of records.
int scsi_device_scan(scsi_run_context& context);
int scsi_inquiry_wwn(scsi_run_context& context, const unit_handle& unit,
                     std::span<char, 32> sas_address, std::span<char, 32> enclosure_id);

// Buffer transfer engine: length bytes at the place, in pieces. A write draws the progress display
// the context's scsi_write_present_flag selects (progress_display_*, scsi/flash_map.h) and is
// added to its scsi_device_writes.
int scsi_read_buffer(scsi_run_context& context, const scsi_device_scan_data* record,
                     const scsi_buffer_place& place, int length,
                     std::span<std::uint8_t> destination);
int scsi_write_buffer(scsi_run_context& context, const scsi_device_scan_data* record,
                      const scsi_buffer_place& place, int length,
                      std::span<const std::uint8_t> source);

// 0 when the range reads back equal to `written`; scsi_verification_mismatch when it differs (or
// `written` is shorter than length); otherwise the read's result.
inline constexpr int scsi_verification_mismatch = -1;
int scsi_write_buffer_verification(scsi_run_context& context, const scsi_device_scan_data* record,
                                   std::uint8_t buffer_id, int length,
                                   std::span<const std::uint8_t> written);

// Enclosure and VPD queries
int scsi_inquiry_unit_serial_number(scsi_run_context& context, const scsi_device_scan_data* record,
                                    std::span<char, 24> destination);
int scsi_enclosure_service_bmc_ip(scsi_run_context& context, const scsi_device_scan_data* record,
                                  std::span<char> destination);
int scsi_enclosure_service_string_in(scsi_run_context& context, const scsi_device_scan_data* record,
                                     std::uint8_t page_code, int length,
                                     std::span<const std::uint8_t> source);
