// SPDX-License-Identifier: BSD-2-Clause
// The SCSI operation codes the tool and its backends send, with the names the reports give them.
// Part of the platform seam: the Linux backend sends an INQUIRY of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::uint8_t scsi_op_test_unit_ready = 0x00;
inline constexpr std::uint8_t scsi_op_request_sense = 0x03;
inline constexpr std::uint8_t scsi_op_inquiry = 0x12;
inline constexpr std::uint8_t scsi_op_receive_diagnostic_results = 0x1C;
inline constexpr std::uint8_t scsi_op_send_diagnostic = 0x1D;
inline constexpr std::uint8_t scsi_op_write_buffer = 0x3B;
inline constexpr std::uint8_t scsi_op_read_buffer = 0x3C;
inline constexpr std::uint8_t scsi_op_report_luns = 0xA0;

struct scsi_operation_entry {
    std::uint8_t code;
    std::string_view name;
};

inline constexpr std::array<scsi_operation_entry, 8> scsi_operations{{
    {scsi_op_test_unit_ready, "TEST UNIT READY"},
    {scsi_op_request_sense, "REQUEST SENSE"},
    {scsi_op_inquiry, "INQUIRY"},
    {scsi_op_receive_diagnostic_results, "RECEIVE DIAGNOSTIC RESULTS"},
    {scsi_op_send_diagnostic, "SEND DIAGNOSTIC"},
    {scsi_op_write_buffer, "WRITE BUFFER(10)"},
    {scsi_op_read_buffer, "READ BUFFER(10)"},
    {scsi_op_report_luns, "REPORT LUNS"},
}};
