// SPDX-License-Identifier: BSD-2-Clause
// The single-command layer: the five CDBs the tool sends, each in one pass_through_request, and
// the result convention (-1 not delivered, else the SCSI status byte; data copied only on GOOD,
// except for the transfer engine's READ BUFFER, which lands in the caller's buffer).
// Every command goes through send_request, which also resends a command that met a UNIT ATTENTION
// and reports every request to the command trace.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "general/program_general_usage.h"
#include "scsi/scsi_command_trace.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "scsi/scsi_operation_codes.h"
#include "scsi/scsi_sense_decoding.h"

namespace {

constexpr std::uint32_t timeout_seconds = 60;
constexpr int data_capacity = request_data_capacity;

constexpr std::uint8_t inquiry_allocation_length = 252;
constexpr std::size_t diagnostic_page_header = 4;
constexpr int send_diagnostic_content_capacity = data_capacity - diagnostic_page_header;

// Fixed-format sense of ILLEGAL REQUEST / INVALID FIELD IN CDB: the expander's answer to a
// one-byte WRITE BUFFER, which the region wipe counts as accepted.
constexpr std::array<std::uint8_t, 16> one_byte_write_refusal = {
    0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00};

// One command: its CDB, direction, sense buffer and the bytes it transfers. The data span is just
// those bytes, wherever they live (the caller's buffer, or scratch of the command's own); nothing
// is allocated or zero-filled past them.
struct command {
    std::array<std::uint8_t, request_cdb_capacity> cdb{};
    std::size_t cdb_length = 0;
    transfer_direction direction = transfer_direction::in;
    std::span<std::uint8_t> data;
    std::array<std::uint8_t, request_sense_capacity> sense{};
};

// Room for the data of one request, left uninitialized: a command zero-fills or writes only the
// part it transfers.
using request_scratch = std::array<std::uint8_t, request_data_capacity>;

pass_through_request request_of(const unit_handle& unit, command& c) {
    return {unit,
            std::span<const std::uint8_t>(c.cdb).first(c.cdb_length),
            c.direction,
            c.data,
            timeout_seconds,
            c.sense};
}

// The sense bytes the platform delivered, never more than the sense buffer holds.
std::span<const std::uint8_t> delivered_sense(const pass_through_request& request) {
    return request.sense.first(std::min(request.sense_length, request.sense.size()));
}

// CHECK CONDITION with a UNIT ATTENTION (scsi_sense_unit_attention).
bool unit_attention(const pass_through_request& request) {
    return request.status == scsi_status_check_condition &&
           scsi_sense_unit_attention(delivered_sense(request));
}

// One request through the platform, timed and reported to the trace.
bool pass_through_traced(scsi_run_context& context, pass_through_request& request,
                         scsi_send_reason reason, int retry) {
    platform_transport_result transport;
    const auto start = std::chrono::steady_clock::now();
    const bool delivered = platform_pass_through(request, transport);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    scsi_trace_command(context, request, delivered, transport, {reason, retry, took.count()});
    return delivered;
}

// The request as it was built: no answer, and a data-in buffer zero-filled again.
void clear_answer(pass_through_request& request) {
    request.status = 0;
    request.sense_length = 0;
    request.residual = 0;
    std::ranges::fill(request.sense, std::uint8_t{0});
    if (request.direction == transfer_direction::in) {
        std::ranges::fill(request.data, std::uint8_t{0});
    }
}

// Sends the request; -1 when the platform did not deliver it, else the SCSI status. A command
// that ends in UNIT ATTENTION is sent once more as it was built, before any caller sees the
// result. For a one-byte WRITE BUFFER (accept_one_byte_refusal) the refusal the wipe expects
// counts as GOOD.
int deliver_request(scsi_run_context& context, pass_through_request& request,
                    bool accept_one_byte_refusal) {
    const int retry = scsi_trace_take_retry(context);
    int result = scsi_not_delivered;
    if (pass_through_traced(context, request,
                            retry > 0 ? scsi_send_reason::retry : scsi_send_reason::first, retry)) {
        result = request.status;
        if (unit_attention(request)) {
            clear_answer(request);
            result =
                pass_through_traced(context, request, scsi_send_reason::unit_attention_resend, 0)
                    ? request.status
                    : scsi_not_delivered;
        }
    }
    const bool refusal_accepted =
        accept_one_byte_refusal && result == scsi_status_check_condition &&
        std::ranges::equal(one_byte_write_refusal,
                           request.sense.first(one_byte_write_refusal.size()));
    if (refusal_accepted) {
        result = scsi_status_good;
    }
    scsi_trace_result(context, result, refusal_accepted);
    return result;
}

int send_request(scsi_run_context& context, pass_through_request& request,
                 bool accept_one_byte_refusal = false) {
    const int result = deliver_request(context, request, accept_one_byte_refusal);
    if (result == scsi_status_good) {
        return result;
    }
    scsi_command_answer answer;
    answer.operation_code = request.cdb.empty() ? 0 : request.cdb[0];
    answer.delivered = result != scsi_not_delivered;
    answer.status = result;
    if (answer.delivered) {
        const auto sense = delivered_sense(request);
        answer.sense.assign(sense.begin(), sense.end());
    }
    context.scsi_last_failed_command = answer;
    return result;
}

// A length the caller's buffer and the request's data can both hold.
bool length_fits(int length, std::size_t buffer_size, int capacity) {
    return length >= 0 && length <= capacity && static_cast<std::size_t>(length) <= buffer_size;
}

command buffer_command(std::uint8_t operation, const scsi_buffer_place& place, int length) {
    command c;
    auto& cdb = c.cdb;
    cdb[0] = operation;
    cdb[1] = place.mode;
    cdb[2] = place.buffer_id;
    integer_to_raw_hex_byte(static_cast<std::uint32_t>(place.offset),
                            std::span<std::uint8_t>(cdb).subspan(3, 3), 3);
    integer_to_raw_hex_byte(static_cast<std::uint32_t>(length),
                            std::span<std::uint8_t>(cdb).subspan(6, 3), 3);
    c.cdb_length = 10;
    return c;
}

} // namespace

void scsi_port_device_name(int port_number, std::span<char, 64> name) {
    std::snprintf(name.data(), name.size(), "\\\\.\\SCSI%d:", port_number);
}

port_handle scsi_open_device(scsi_run_context& context, std::string_view device_name,
                             std::uint32_t desired_access, std::uint32_t share_mode,
                             std::uint32_t* error) {
    std::uint32_t platform_error = 0;
    auto port = platform_open_port(device_name, desired_access, share_mode, platform_error);
    if (port) {
        scsi_trace_port_opened(context, port.get(), device_name, desired_access, share_mode);
    } else {
        scsi_trace_port_not_opened(context, device_name, desired_access, share_mode,
                                   platform_error);
    }
    if (error != nullptr) {
        *error = port ? 0 : platform_error;
    }
    return port;
}

port_handle scsi_open_record_port(scsi_run_context& context, const scsi_device_scan_data& record,
                                  std::uint32_t share_mode) {
    std::array<char, 64> name{};
    scsi_port_device_name(record.port_number, name);
    return scsi_open_device(context, name.data(), generic_read | generic_write, share_mode);
}

unit_handle scsi_record_unit(platform_port& port, const scsi_device_scan_data& record) {
    return {port, {record.path_id, record.target_id, record.lun}};
}

int scsi_inquiry(scsi_run_context& context, const unit_handle& unit, transfer_direction direction,
                 std::uint8_t page_code, std::span<std::uint8_t> destination) {
    std::array<std::uint8_t, inquiry_allocation_length> page{};
    command c;
    c.cdb = {scsi_op_inquiry, 0x01, page_code, 0x00, inquiry_allocation_length, 0x00};
    c.cdb_length = 6;
    c.direction = direction;
    c.data = page;

    auto request = request_of(unit, c);
    const int result = send_request(context, request);
    if (result == scsi_status_good) {
        // The payload only: page bytes 2-3 count the bytes after the 4-byte page header, of
        // which no more than the unit delivered are taken.
        const std::size_t delivered = page.size() - std::min(request.residual, page.size());
        const std::size_t payload = delivered > 4 ? delivered - 4 : 0;
        const std::size_t page_length = std::size_t{page[2]} * 256 + page[3];
        const std::size_t count = std::min({page_length, payload, destination.size()});
        std::copy_n(page.begin() + 4, count, destination.begin());
    }
    return result;
}

int scsi_read_buffer_io(scsi_run_context& context, const unit_handle& unit,
                        const scsi_buffer_place& place, int length,
                        std::span<std::uint8_t> destination) {
    if (!length_fits(length, destination.size(), data_capacity)) {
        return scsi_not_delivered;
    }
    request_scratch scratch;
    const auto data = std::span(scratch).first(static_cast<std::size_t>(length));
    std::ranges::fill(data, std::uint8_t{0});
    command c = buffer_command(scsi_op_read_buffer, place, length);
    c.direction = transfer_direction::in;
    c.data = data;

    auto request = request_of(unit, c);
    const int result = send_request(context, request);
    if (result == scsi_status_good) {
        std::ranges::copy(data, destination.begin());
    }
    return result;
}

int scsi_read_buffer_into(scsi_run_context& context, const unit_handle& unit,
                          const scsi_buffer_place& place, int length,
                          std::span<std::uint8_t> destination) {
    if (!length_fits(length, destination.size(), data_capacity)) {
        return scsi_not_delivered;
    }
    command c = buffer_command(scsi_op_read_buffer, place, length);
    c.direction = transfer_direction::in;
    c.data = destination.first(static_cast<std::size_t>(length));

    auto request = request_of(unit, c);
    const int result = send_request(context, request);
    if (result == scsi_status_good) {
        // What the unit did not send reads as zero, as from a buffer that came zero-filled.
        std::ranges::fill(c.data.last(std::min(request.residual, c.data.size())), std::uint8_t{0});
    }
    return result;
}

int scsi_write_buffer_io(scsi_run_context& context, const unit_handle& unit,
                         const scsi_buffer_place& place, int length,
                         std::span<const std::uint8_t> source) {
    if (!length_fits(length, source.size(), data_capacity)) {
        return scsi_not_delivered;
    }
    command c = buffer_command(scsi_op_write_buffer, place, length);
    c.direction = transfer_direction::out;
    // The request points straight at the caller's bytes: a backend only reads the data of a
    // data-out request, so they are never written through this span.
    c.data = std::span(const_cast<std::uint8_t*>(source.data()), static_cast<std::size_t>(length));

    auto request = request_of(unit, c);
    return send_request(context, request, length == 1);
}

int scsi_enclosure_service_read(scsi_run_context& context, const unit_handle& unit,
                                std::uint8_t page_code, int allocation_length,
                                std::span<std::uint8_t> destination) {
    if (!length_fits(allocation_length, destination.size(), data_capacity)) {
        return scsi_not_delivered;
    }
    request_scratch scratch;
    const auto data = std::span(scratch).first(static_cast<std::size_t>(allocation_length));
    std::ranges::fill(data, std::uint8_t{0});
    command c;
    auto& cdb = c.cdb;
    cdb[0] = scsi_op_receive_diagnostic_results;
    cdb[1] = 0x01;
    cdb[2] = page_code;
    integer_to_raw_hex_byte(static_cast<std::uint32_t>(allocation_length),
                            std::span<std::uint8_t>(cdb).subspan(3, 2), 2);
    c.cdb_length = 6;
    c.direction = transfer_direction::in;
    c.data = data;

    auto request = request_of(unit, c);
    const int result = send_request(context, request);
    if (result == scsi_status_good) {
        std::ranges::copy(data, destination.begin());
    }
    return result;
}

int scsi_enclosure_service_write(scsi_run_context& context, const unit_handle& unit,
                                 std::uint8_t page_code, int parameter_length,
                                 std::span<const std::uint8_t> source) {
    if (!length_fits(parameter_length, source.size(), send_diagnostic_content_capacity)) {
        return scsi_not_delivered;
    }
    const int list_length = parameter_length + static_cast<int>(diagnostic_page_header);
    request_scratch scratch;
    command c;
    auto& cdb = c.cdb;
    cdb[0] = scsi_op_send_diagnostic;
    cdb[1] = 0x10;
    cdb[2] = 0x00;
    integer_to_raw_hex_byte(static_cast<std::uint32_t>(list_length),
                            std::span<std::uint8_t>(cdb).subspan(3, 2), 2);
    c.cdb_length = 6;
    c.direction = transfer_direction::out;
    c.data = std::span(scratch).first(static_cast<std::size_t>(list_length));

    const auto parameters = c.data;
    parameters[0] = page_code;
    parameters[1] = 0x00;
    integer_to_raw_hex_byte(static_cast<std::uint32_t>(parameter_length), parameters.subspan(2, 2),
                            2);
    std::copy_n(source.begin(), parameter_length, parameters.begin() + diagnostic_page_header);
    auto request = request_of(unit, c);
    return send_request(context, request);
}
