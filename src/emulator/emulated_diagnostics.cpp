// SPDX-License-Identifier: BSD-2-Clause
// RECEIVE DIAGNOSTIC RESULTS and SEND DIAGNOSTIC: the enclosure-services pages and the String
// Out records that set the serial number and the enclosure logical ID.
#include <array>

#include "emulator/emulated_commands.h"
#include "emulator/ses_pages.h"

namespace {

// Answers the two diagnostic commands. A receive request is turned into a page built from the
// unit's present state, while a send request has its parameter list checked, its four-byte header
// removed and its body passed on by page code. String Out bodies can change the unit's serial
// number or enclosure logical ID, and both changes set identity_dirty. The handlers index the CDB
// up to byte 4 without a size check, so callers must turn shorter CDBs away first, as
// execute_on_unit does below six bytes.
constexpr std::uint8_t string_out_serial_number = 0xA8;
constexpr std::uint8_t string_out_enclosure_logical_id = 0xED;

scsi_command_result string_out(emulated_unit& unit, std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return {};
    }
    if (data[0] == string_out_serial_number) {
        // The record code and 24 serial bytes make 25. A longer record is accepted and its tail
        // ignored; a shorter one leaves the unit untouched.
        if (data.size() < 25) {
            return model_illegal_request(asc_invalid_field_in_parameter_list);
        }
        unit.serial_number.assign(data.begin() + 1, data.begin() + 25);
        unit.identity_dirty = true;
        return {};
    }
    if (data[0] == string_out_enclosure_logical_id) {
        if (data.size() < 10) {
            return model_illegal_request(asc_invalid_field_in_parameter_list);
        }
        // The checksum in byte 1 is the sum of the eight ID bytes modulo 256: eight bytes of 0x50
        // add up to 0x280, so byte 1 must be 0x80.
        std::uint8_t sum = 0;
        for (std::size_t i = 2; i < 10; ++i) {
            sum = static_cast<std::uint8_t>(sum + data[i]);
        }
        if (sum != data[1]) {
            return model_illegal_request(asc_invalid_field_in_parameter_list);
        }
        // Sent as B3 B2 B1 B0 B7 B6 B5 B4 (two little-endian 32-bit halves, upper half first).
        constexpr std::array<std::size_t, 8> source = {5, 4, 3, 2, 9, 8, 7, 6};
        // Byte 0 of the ID comes from data[5] and byte 4 from data[9]. This runs only after the
        // checksum matched, so a rejected record never leaves a half-written ID.
        for (std::size_t i = 0; i < 8; ++i) {
            unit.enclosure_id[i] = data[source[i]];
        }
        unit.identity_dirty = true;
        return {};
    }
    return {}; // other vendor-specific strings are accepted and ignored
}

} // namespace

scsi_command_result emulated_receive_diagnostic(const emulated_unit& unit,
                                                const scsi_command_request& request) {
    const auto cdb = request.cdb;
    if (unit.kind != unit_kind::expander) {
        return model_illegal_request(asc_invalid_command_operation_code);
    }
    auto page = ses_diagnostic_page(unit, cdb[2]);
    if (!page) {
        return model_invalid_cdb_field(2);
    }
    return model_data_in(std::move(*page),
                         std::min<std::size_t>(model_be16(cdb, 3), request.transfer_length));
}

scsi_command_result emulated_send_diagnostic(emulated_unit& unit,
                                             const scsi_command_request& request) {
    const std::uint32_t length = model_be16(request.cdb, 3);
    // Tested before the unit kind, so a disk also accepts a self-test.
    if (length == 0) {
        return {}; // self-test request without parameters
    }
    if (unit.kind != unit_kind::expander) {
        return model_illegal_request(asc_invalid_command_operation_code);
    }
    // At least four bytes are needed for the header, and the subtraction below would wrap around
    // for less.
    if (request.data_out.size() < length || length < 4) {
        return model_illegal_request(asc_parameter_list_length_error);
    }
    const auto parameters = request.data_out.first(length);
    const std::uint32_t page_length = model_be16(parameters, 2);
    // The page may be shorter than the list, and the surplus is then ignored. With a list of 30
    // bytes the page length can be at most 26.
    if (page_length > length - 4) {
        return model_illegal_request(asc_parameter_list_length_error);
    }
    const auto page_data = parameters.subspan(4, page_length);
    switch (parameters[0]) {
    case ses_page_string:
        return string_out(unit, page_data);
    case ses_page_enclosure_status: // enclosure control: accepted, nothing to drive
        return {};
    default:
        return model_illegal_request(asc_enclosure_services_failure,
                                     ascq_unsupported_enclosure_function);
    }
}
