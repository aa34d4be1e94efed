// SPDX-License-Identifier: BSD-2-Clause
// Pieces shared by the command handlers of the expander model: results with sense data and the
// big-endian fields of CDBs. Not part of the model's interface.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "emulator/emulated_expander.h"

inline constexpr std::uint8_t sense_key_illegal_request = 0x05;
inline constexpr std::uint8_t sense_key_medium_error = 0x03;
inline constexpr std::uint8_t sense_key_hardware_error = 0x04;
inline constexpr std::uint8_t sense_key_unit_attention = 0x06;
inline constexpr std::uint8_t asc_power_on_or_reset_occurred = 0x29;
inline constexpr std::uint8_t asc_invalid_command_operation_code = 0x20;
inline constexpr std::uint8_t asc_invalid_field_in_cdb = 0x24;
inline constexpr std::uint8_t asc_invalid_field_in_parameter_list = 0x26;
inline constexpr std::uint8_t asc_parameter_list_length_error = 0x1A;
inline constexpr std::uint8_t asc_enclosure_services_failure = 0x35;
inline constexpr std::uint8_t asc_unrecovered_read_error = 0x11;
inline constexpr std::uint8_t ascq_unsupported_enclosure_function = 0x01;

scsi_command_result model_check_condition(std::vector<std::uint8_t> sense);
scsi_command_result model_illegal_request(std::uint8_t asc, std::uint8_t ascq = 0);
// INVALID FIELD IN CDB pointing at the CDB byte that holds the offending field.
scsi_command_result model_invalid_cdb_field(std::uint8_t cdb_byte);
// GOOD with the bytes, cut to the limit.
scsi_command_result model_data_in(std::vector<std::uint8_t> bytes, std::size_t limit);
std::uint32_t model_be16(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint32_t model_be24(std::span<const std::uint8_t> bytes, std::size_t offset);

// The command handlers
scsi_command_result emulated_inquiry(const emulated_unit& unit,
                                     const scsi_command_request& request);
scsi_command_result emulated_receive_diagnostic(const emulated_unit& unit,
                                                const scsi_command_request& request);
scsi_command_result emulated_send_diagnostic(emulated_unit& unit,
                                             const scsi_command_request& request);
