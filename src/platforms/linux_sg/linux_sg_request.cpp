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
// Indexed by value, so the order must stay: DRIVER_SENSE, the last entry, is 8.
constexpr std::array<std::string_view, 9> driver_status_names = {
    "DRIVER_OK",      "DRIVER_BUSY",    "DRIVER_SOFT", "DRIVER_MEDIA", "DRIVER_ERROR",
    "DRIVER_INVALID", "DRIVER_TIMEOUT", "DRIVER_HARD", "DRIVER_SENSE",
};

std::string_view name_of(std::span<const std::string_view> names, unsigned value) {
    return value < names.size() ? names[value] : std::string_view("unknown");
}

} // namespace

std::optional<sg_io_hdr> request_to_sg_io(pass_through_request& request) {
    // The sense length field of sg_io_hdr is an unsigned char, so at most 255 bytes can be
    // announced.
    constexpr std::size_t largest_sense =
        std::numeric_limits<decltype(sg_io_hdr::mx_sb_len)>::max();
    if (request.cdb.empty() || request.cdb.size() > request_cdb_capacity ||
        request.data.size() > request_data_capacity || request.sense.size() > largest_sense) {
        return std::nullopt;
    }
    // Zeroing matters for the fields skipped below: a request without data or sense keeps null
    // pointers and zero lengths.
    sg_io_hdr io{};
    io.interface_id = sg_interface_id;
    // sg only reads the CDB; its header has no const pointer for it.
    io.cmdp = const_cast<unsigned char*>(request.cdb.data());
    io.cmd_len = static_cast<unsigned char>(request.cdb.size());
    // An empty buffer decides the direction here, whatever request.direction says.
    if (request.data.empty()) {
        io.dxfer_direction = SG_DXFER_NONE;
    } else {
        io.dxfer_direction =
            request.direction == transfer_direction::in ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
        io.dxferp = request.data.data();
        io.dxfer_len = static_cast<unsigned>(request.data.size());
    }
    if (!request.sense.empty()) {
        io.sbp = request.sense.data();
        io.mx_sb_len = static_cast<unsigned char>(request.sense.size());
    }
    // The product is formed in 64 bits and capped at what the header field holds. 5,000,000
    // seconds would be 5,000,000,000 ms, above the 32-bit maximum of 4,294,967,295, and becomes
    // that maximum instead of wrapping to a much shorter timeout.
    constexpr std::uint64_t max_timeout = std::numeric_limits<decltype(io.timeout)>::max();
    io.timeout = static_cast<decltype(io.timeout)>(std::min<std::uint64_t>(
        std::uint64_t{request.timeout_seconds} * sg_timeout_ms_per_second, max_timeout));
    return io;
}

bool sg_io_answered(const sg_io_hdr& io) {
    // A driver_status of 0x18 masks to 0x08 and counts as answered. The SCSI status plays no part
    // here, so a unit that answers with CHECK CONDITION has answered too.
    const unsigned driver = io.driver_status & driver_status_mask;
    return io.host_status == 0 && (driver == driver_ok || driver == driver_sense);
}

bool request_from_sg_io(const sg_io_hdr& io, pass_through_request& request) {
    if (!sg_io_answered(io)) {
        return false;
    }
    request.status = io.status;
    // resid is signed and dxfer_len unsigned, so the difference is taken in 64 bits. For 512 bytes
    // asked and resid 500, 12 bytes moved. A negative resid counts as everything moved, and one
    // above the length as nothing moved.
    const auto moved = static_cast<std::size_t>(
        std::clamp<std::int64_t>(std::int64_t{io.dxfer_len} - io.resid, 0, io.dxfer_len));
    // Capping moved at the buffer size keeps this unsigned subtraction from wrapping.
    request.residual = request.data.size() - std::min(moved, request.data.size());
    // sg may copy its whole bounce buffer back, stale bytes included; what the unit did not send
    // must read as zero, as the buffer came.
    if (io.dxfer_direction == SG_DXFER_FROM_DEV && moved < request.data.size()) {
        std::fill(request.data.begin() + static_cast<std::ptrdiff_t>(moved), request.data.end(),
                  std::uint8_t{0});
    }
    // Never reports more sense bytes than the buffer was announced to hold.
    request.sense_length = std::min(io.sb_len_wr, io.mx_sb_len);
    return true;
}

void describe_sg_io(const sg_io_hdr& io, platform_transport_result& transport) {
    const std::string_view host = name_of(host_status_names, io.host_status);
    // Only the name lookup uses the masked value; the number printed is the raw one, so 0x18 reads
    // as "0x18 (DRIVER_SENSE)".
    const std::string_view driver =
        name_of(driver_status_names, io.driver_status & driver_status_mask);
    // The names are string views, so they are printed with an explicit length instead of relying
    // on a terminator. Text too long for the result is cut off by snprintf.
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
