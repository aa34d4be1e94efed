// SPDX-License-Identifier: BSD-2-Clause
#include "platforms/linux_sg/linux_sg_request.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

// Low nibble of sg_io_hdr.driver_status (the upper nibble holds suggestions).
constexpr unsigned driver_status_mask = 0x0F;
constexpr unsigned driver_ok = 0x00;
constexpr unsigned driver_sense = 0x08;

// The Linux names of sg_io_hdr.host_status values (DID_*) and of the low nibble of
// driver_status (DRIVER_*).
constexpr std::array<std::string_view, 21> host_status_names = {
    "DID_OK",
    "DID_NO_CONNECT",
    "DID_BUS_BUSY",
    "DID_TIME_OUT",
    "DID_BAD_TARGET",
    "DID_ABORT",
    "DID_PARITY",
    "DID_ERROR",
    "DID_RESET",
    "DID_BAD_INTR",
    "DID_PASSTHROUGH",
    "DID_SOFT_ERROR",
    "DID_IMM_RETRY",
    "DID_REQUEUE",
    "DID_TRANSPORT_DISRUPTED",
    "DID_TRANSPORT_FAILFAST",
    "DID_TARGET_FAILURE",
    "DID_NEXUS_FAILURE",
    "DID_ALLOC_FAILURE",
    "DID_MEDIUM_ERROR",
    "DID_TRANSPORT_MARGINAL",
};
constexpr std::array<std::string_view, 9> driver_status_names = {
    "DRIVER_OK",      "DRIVER_BUSY",    "DRIVER_SOFT", "DRIVER_MEDIA", "DRIVER_ERROR",
    "DRIVER_INVALID", "DRIVER_TIMEOUT", "DRIVER_HARD", "DRIVER_SENSE",
};

std::string_view name_of(std::span<const std::string_view> names, unsigned value) {
    return value < names.size() ? names[value] : std::string_view("unknown");
}

bool area_inside_block(std::uint64_t offset, std::uint64_t length) {
    return offset + length <= pass_through_block_size;
}

} // namespace

block_unit_address pass_through_unit(pass_through_block block) {
    return {block[pt_path_id], block[pt_target_id], block[pt_lun]};
}

std::optional<sg_io_hdr> pass_through_to_sg_io(pass_through_block block) {
    const std::uint8_t cdb_length = block[pt_cdb_length];
    const std::uint8_t sense_length = block[pt_sense_info_length];
    const std::uint8_t data_in = block[pt_data_in];
    const std::uint32_t data_length = pt_read_u32(block, pt_data_transfer_length);
    const std::uint32_t data_offset = pt_read_u32(block, pt_data_buffer_offset);
    const std::uint32_t sense_offset = pt_read_u32(block, pt_sense_info_offset);
    const std::uint32_t timeout_seconds = pt_read_u32(block, pt_timeout_value);

    if (cdb_length == 0 || cdb_length > pt_cdb_capacity) {
        return std::nullopt;
    }
    if (!area_inside_block(sense_offset, sense_length) ||
        !area_inside_block(data_offset, data_length)) {
        return std::nullopt;
    }
    if (data_length != 0 && data_in != scsi_ioctl_data_in && data_in != scsi_ioctl_data_out) {
        return std::nullopt;
    }

    sg_io_hdr io{};
    io.interface_id = sg_interface_id;
    io.cmdp = block.data() + pt_cdb;
    io.cmd_len = cdb_length;
    if (data_length == 0) {
        io.dxfer_direction = SG_DXFER_NONE;
    } else {
        io.dxfer_direction = data_in == scsi_ioctl_data_in ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
        io.dxferp = block.data() + data_offset;
        io.dxfer_len = data_length;
    }
    if (sense_length != 0) {
        io.sbp = block.data() + sense_offset;
        io.mx_sb_len = sense_length;
    }
    constexpr std::uint64_t max_timeout = std::numeric_limits<decltype(io.timeout)>::max();
    io.timeout = static_cast<decltype(io.timeout)>(std::min<std::uint64_t>(
        std::uint64_t{timeout_seconds} * sg_timeout_ms_per_second, max_timeout));
    return io;
}

bool sg_io_answered(const sg_io_hdr& io) {
    const unsigned driver = io.driver_status & driver_status_mask;
    return io.host_status == 0 && (driver == driver_ok || driver == driver_sense);
}

bool pass_through_from_sg_io(const sg_io_hdr& io, pass_through_block block) {
    if (!sg_io_answered(io)) {
        return false;
    }
    block[pt_scsi_status] = io.status;
    const auto moved = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(std::int64_t{io.dxfer_len} - io.resid, 0, io.dxfer_len));
    pt_write_u32(block, pt_data_transfer_length, moved);
    // sg may copy its whole bounce buffer back, stale bytes included; what the unit did not send
    // must read as zero, as the block came.
    const std::uint32_t data_offset = pt_read_u32(block, pt_data_buffer_offset);
    if (io.dxfer_direction == SG_DXFER_FROM_DEV && area_inside_block(data_offset, io.dxfer_len)) {
        std::fill(block.begin() + data_offset + moved, block.begin() + data_offset + io.dxfer_len,
                  std::uint8_t{0});
    }
    block[pt_sense_info_length] = std::min(io.sb_len_wr, io.mx_sb_len);
    return true;
}

void describe_sg_io(const sg_io_hdr& io, platform_transport_result& transport) {
    const std::string_view host = name_of(host_status_names, io.host_status);
    const std::string_view driver =
        name_of(driver_status_names, io.driver_status & driver_status_mask);
    std::snprintf(transport.text.data(), transport.text.size(),
                  "SG_IO: errno 0, host_status 0x%02X (%.*s), driver_status 0x%02X (%.*s)",
                  io.host_status, static_cast<int>(host.size()), host.data(), io.driver_status,
                  static_cast<int>(driver.size()), driver.data());
}

void describe_sg_io_error(int error_number, platform_transport_result& transport) {
    std::snprintf(transport.text.data(), transport.text.size(), "SG_IO: errno %d (%s)",
                  error_number, std::strerror(error_number));
}

void describe_sg_refusal(const char* why, platform_transport_result& transport) {
    std::snprintf(transport.text.data(), transport.text.size(), "sg: %s", why);
}
