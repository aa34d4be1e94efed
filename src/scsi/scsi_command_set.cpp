// SPDX-License-Identifier: BSD-2-Clause
// The single-command layer: the pass-through request block, the five CDBs the tool sends and the
// result convention (-1 not delivered, else the SCSI status byte; data copied only on GOOD). Every
// command goes through send_request, which also resends a command that met a UNIT ATTENTION and
// reports every request to the command trace.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>

#include "general/program_general_usage.h"
#include "scsi/pass_through_request.h"
#include "scsi/scsi_command_trace.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "scsi/scsi_sense_decoding.h"

std::optional<scsi_command_answer> scsi_last_failed_command;

namespace {

using request_block = std::array<std::uint8_t, pass_through_block_size>;

constexpr std::uint16_t pass_through_header_length = pass_through_header_size;
constexpr std::uint32_t timeout_seconds = 60;
constexpr std::uint8_t sense_capacity = pt_sense_area_size;
constexpr int data_area_capacity = pt_data_area_size;

constexpr std::uint8_t op_inquiry = 0x12;
constexpr std::uint8_t op_receive_diagnostic_results = 0x1C;
constexpr std::uint8_t op_send_diagnostic = 0x1D;
constexpr std::uint8_t op_write_buffer = 0x3B;
constexpr std::uint8_t op_read_buffer = 0x3C;

constexpr std::uint8_t inquiry_allocation_length = 252;
constexpr std::size_t diagnostic_page_header = 4;
constexpr int send_diagnostic_content_capacity = data_area_capacity - diagnostic_page_header;

// The sense key of a unit attention condition.
constexpr std::uint8_t sense_key_unit_attention = 0x06;

// Fixed-format sense of ILLEGAL REQUEST / INVALID FIELD IN CDB: the expander's answer to a
// one-byte WRITE BUFFER, which the region wipe counts as accepted.
constexpr std::array<std::uint8_t, 16> one_byte_write_refusal = {
    0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00};

struct command {
    std::array<std::uint8_t, pt_cdb_capacity> cdb{};
    std::uint8_t cdb_length = 0;
    std::uint8_t data_in = scsi_ioctl_data_in;
    std::uint32_t transfer_length = 0;
};

void fill_header(request_block& block, std::uint8_t path_id, std::uint8_t target_id,
                 std::uint8_t lun, const command& c) {
    block[pt_length] = static_cast<std::uint8_t>(pass_through_header_length);
    block[pt_length + 1] = static_cast<std::uint8_t>(pass_through_header_length >> 8);
    block[pt_path_id] = path_id;
    block[pt_target_id] = target_id;
    block[pt_lun] = lun;
    block[pt_cdb_length] = c.cdb_length;
    block[pt_sense_info_length] = sense_capacity;
    block[pt_data_in] = c.data_in;
    pt_write_u32(block, pt_data_transfer_length, c.transfer_length);
    pt_write_u32(block, pt_timeout_value, timeout_seconds);
    pt_write_u32(block, pt_data_buffer_offset, pt_data_area);
    pt_write_u32(block, pt_sense_info_offset, pt_sense_area);
    std::copy_n(c.cdb.begin(), c.cdb_length, block.begin() + pt_cdb);
}

// CHECK CONDITION with current sense data, fixed (70h) or descriptor (72h) format, whose sense
// key is UNIT ATTENTION: the unit was reset or powered on (or changed its parameters) since this
// host last spoke to it, and did not carry the command out.
bool unit_attention(const request_block& block) {
    if (block[pt_scsi_status] != scsi_status_check_condition) {
        return false;
    }
    const scsi_sense_data sense = scsi_sense_decode(pt_delivered_sense(block));
    return sense.recognised && !sense.deferred && sense.sense_key == sense_key_unit_attention;
}

// One request through the platform, timed and reported to the trace.
bool pass_through_traced(platform_port& port, request_block& block, scsi_send_reason reason,
                         int retry) {
    const std::uint32_t requested = pt_read_u32(block, pt_data_transfer_length);
    platform_transport_result transport;
    const auto start = std::chrono::steady_clock::now();
    const bool delivered = platform_pass_through(port, block, transport);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    scsi_trace_command(port, block, requested, delivered, transport, reason, retry, took.count());
    return delivered;
}

// Sends the filled block; -1 when the platform did not deliver it, else the SCSI status. A
// command that ends in UNIT ATTENTION is sent once more as it was built (the platform writes the
// status, the sense, lengths and data-in back into the block), before any caller sees the result.
// For a one-byte WRITE BUFFER (accept_one_byte_refusal) the refusal the wipe expects counts as
// GOOD.
int deliver_request(platform_port& port, request_block& block, bool accept_one_byte_refusal) {
    std::array<std::uint8_t, pt_data_area> header_and_sense{};
    std::copy_n(block.begin(), header_and_sense.size(), header_and_sense.begin());
    const int retry = scsi_trace_take_retry();
    int result = scsi_not_delivered;
    if (pass_through_traced(port, block,
                            retry > 0 ? scsi_send_reason::retry : scsi_send_reason::first, retry)) {
        result = block[pt_scsi_status];
        if (unit_attention(block)) {
            std::copy(header_and_sense.begin(), header_and_sense.end(), block.begin());
            if (block[pt_data_in] == scsi_ioctl_data_in) {
                std::fill_n(block.begin() + pt_data_area, pt_data_area_size, std::uint8_t{0});
            }
            result = pass_through_traced(port, block, scsi_send_reason::unit_attention_resend, 0)
                         ? block[pt_scsi_status]
                         : scsi_not_delivered;
        }
    }
    const bool refusal_accepted =
        accept_one_byte_refusal && result == scsi_status_check_condition &&
        std::equal(one_byte_write_refusal.begin(), one_byte_write_refusal.end(),
                   block.begin() + pt_sense_area);
    if (refusal_accepted) {
        result = scsi_status_good;
    }
    scsi_trace_result(result, refusal_accepted);
    return result;
}

int send_request(platform_port& port, request_block& block, bool accept_one_byte_refusal = false) {
    const int result = deliver_request(port, block, accept_one_byte_refusal);
    if (result == scsi_status_good) {
        return result;
    }
    scsi_command_answer answer;
    answer.operation_code = block[pt_cdb];
    answer.delivered = result != scsi_not_delivered;
    answer.status = result;
    if (answer.delivered) {
        const auto sense = pt_delivered_sense(block);
        answer.sense.assign(sense.begin(), sense.end());
    }
    scsi_last_failed_command = answer;
    return result;
}

std::span<std::uint8_t> data_area(request_block& block) {
    return std::span<std::uint8_t>(block).subspan(pt_data_area, pt_data_area_size);
}

// A length the caller's buffer and the data area can both hold.
bool length_fits(int length, std::size_t buffer_size, int capacity) {
    return length >= 0 && length <= capacity && static_cast<std::size_t>(length) <= buffer_size;
}

command buffer_command(std::uint8_t operation, std::uint8_t mode, std::uint8_t buffer_id,
                       int length, int buffer_offset) {
    command c;
    c.cdb[0] = operation;
    c.cdb[1] = mode;
    c.cdb[2] = buffer_id;
    integer_to_raw_hex_byte(static_cast<std::uint32_t>(buffer_offset),
                            std::span<std::uint8_t>(c.cdb).subspan(3, 3), 3);
    integer_to_raw_hex_byte(static_cast<std::uint32_t>(length),
                            std::span<std::uint8_t>(c.cdb).subspan(6, 3), 3);
    c.cdb_length = 10;
    c.transfer_length = static_cast<std::uint32_t>(length);
    return c;
}

} // namespace

void scsi_port_device_name(int port_number, std::span<char, 64> name) {
    std::snprintf(name.data(), name.size(), "\\\\.\\SCSI%d:", port_number);
}

port_handle scsi_open_device(std::string_view device_name, std::uint32_t desired_access,
                             std::uint32_t share_mode, std::uint32_t* error) {
    std::uint32_t platform_error = 0;
    auto port = platform_open_port(device_name, desired_access, share_mode, platform_error);
    if (port) {
        scsi_trace_port_opened(port.get(), device_name, desired_access, share_mode);
    } else {
        scsi_trace_port_not_opened(device_name, desired_access, share_mode, platform_error);
    }
    if (error != nullptr) {
        *error = port ? 0 : platform_error;
    }
    return port;
}

int scsi_inquiry(platform_port& port, std::uint8_t path_id, std::uint8_t target_id,
                 std::uint8_t lun, std::uint8_t direction, std::uint8_t page_code,
                 std::span<std::uint8_t> destination) {
    command c;
    c.cdb = {op_inquiry, 0x01, page_code, 0x00, inquiry_allocation_length, 0x00};
    c.cdb_length = 6;
    c.data_in = direction;
    c.transfer_length = inquiry_allocation_length;

    auto block = std::make_unique<request_block>(); // zero-filled
    fill_header(*block, path_id, target_id, lun, c);
    const int result = send_request(port, *block);
    if (result == scsi_status_good) {
        // The payload only: page bytes 2-3 count the bytes after the 4-byte page header, of
        // which no more than the unit delivered are taken.
        const auto page = data_area(*block);
        const std::size_t delivered = std::min<std::size_t>(
            pt_read_u32(*block, pt_data_transfer_length), inquiry_allocation_length);
        const std::size_t payload = delivered > 4 ? delivered - 4 : 0;
        const std::size_t page_length = std::size_t{page[2]} * 256 + page[3];
        const std::size_t count = std::min({page_length, payload, destination.size()});
        std::copy_n(page.begin() + 4, count, destination.begin());
    }
    return result;
}

int scsi_read_buffer_io(platform_port& port, std::uint8_t path_id, std::uint8_t target_id,
                        std::uint8_t lun, std::uint8_t mode, std::uint8_t buffer_id, int length,
                        int buffer_offset, std::span<std::uint8_t> destination) {
    if (!length_fits(length, destination.size(), data_area_capacity)) {
        return scsi_not_delivered;
    }
    command c = buffer_command(op_read_buffer, mode, buffer_id, length, buffer_offset);
    c.data_in = scsi_ioctl_data_in;

    auto block = std::make_unique<request_block>(); // zero-filled
    fill_header(*block, path_id, target_id, lun, c);
    const int result = send_request(port, *block);
    if (result == scsi_status_good) {
        std::copy_n(data_area(*block).begin(), length, destination.begin());
    }
    return result;
}

int scsi_write_buffer_io(platform_port& port, std::uint8_t path_id, std::uint8_t target_id,
                         std::uint8_t lun, std::uint8_t mode, std::uint8_t buffer_id, int length,
                         int buffer_offset, std::span<const std::uint8_t> source) {
    if (!length_fits(length, source.size(), data_area_capacity)) {
        return scsi_not_delivered;
    }
    command c = buffer_command(op_write_buffer, mode, buffer_id, length, buffer_offset);
    c.data_in = scsi_ioctl_data_out;

    auto block = std::make_unique<request_block>(); // zero-filled
    fill_header(*block, path_id, target_id, lun, c);
    std::copy_n(source.begin(), length, data_area(*block).begin());
    return send_request(port, *block, length == 1);
}

int scsi_enclosure_service_read(platform_port& port, std::uint8_t path_id, std::uint8_t target_id,
                                std::uint8_t lun, std::uint8_t page_code, int allocation_length,
                                std::span<std::uint8_t> destination) {
    if (!length_fits(allocation_length, destination.size(), data_area_capacity)) {
        return scsi_not_delivered;
    }
    command c;
    c.cdb = {op_receive_diagnostic_results, 0x01, page_code};
    integer_to_raw_hex_byte(static_cast<std::uint32_t>(allocation_length),
                            std::span<std::uint8_t>(c.cdb).subspan(3, 2), 2);
    c.cdb_length = 6;
    c.data_in = scsi_ioctl_data_in;
    c.transfer_length = static_cast<std::uint32_t>(allocation_length);

    auto block = std::make_unique<request_block>(); // zero-filled
    fill_header(*block, path_id, target_id, lun, c);
    const int result = send_request(port, *block);
    if (result == scsi_status_good) {
        std::copy_n(data_area(*block).begin(), allocation_length, destination.begin());
    }
    return result;
}

int scsi_enclosure_service_write(platform_port& port, std::uint8_t path_id, std::uint8_t target_id,
                                 std::uint8_t lun, std::uint8_t page_code, int parameter_length,
                                 std::span<const std::uint8_t> source) {
    if (!length_fits(parameter_length, source.size(), send_diagnostic_content_capacity)) {
        return scsi_not_delivered;
    }
    const int list_length = parameter_length + static_cast<int>(diagnostic_page_header);
    command c;
    c.cdb = {op_send_diagnostic, 0x10, 0x00};
    integer_to_raw_hex_byte(static_cast<std::uint32_t>(list_length),
                            std::span<std::uint8_t>(c.cdb).subspan(3, 2), 2);
    c.cdb_length = 6;
    c.data_in = scsi_ioctl_data_out;
    c.transfer_length = static_cast<std::uint32_t>(list_length);

    auto block = std::make_unique<request_block>(); // zero-filled
    fill_header(*block, path_id, target_id, lun, c);
    const auto parameters = data_area(*block);
    parameters[0] = page_code;
    parameters[1] = 0x00;
    integer_to_raw_hex_byte(static_cast<std::uint32_t>(parameter_length), parameters.subspan(2, 2),
                            2);
    std::copy_n(source.begin(), parameter_length, parameters.begin() + diagnostic_page_header);
    return send_request(port, *block);
}
