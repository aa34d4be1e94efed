// SPDX-License-Identifier: BSD-2-Clause
// The four host operations the transport needs: open a SCSI port, list the units behind it with
// their inquiry data, pass one request through to a unit, close the port. Each backend
// (Windows pass-through, Linux SG_IO, emulated enclosure, test script) implements them in a file
// of its own; nothing above this header knows which one is linked.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "scsi/unit_listing.h"

struct platform_port;

void platform_close_port(platform_port* port) noexcept;

struct platform_port_closer {
    void operator()(platform_port* port) const noexcept { platform_close_port(port); }
};

// An open port; closing happens when the handle goes out of scope.
using port_handle = std::unique_ptr<platform_port, platform_port_closer>;

// Desired access and share modes, with the values of the Windows constants.
inline constexpr std::uint32_t generic_read = 0x80000000u;
inline constexpr std::uint32_t generic_write = 0x40000000u;
inline constexpr std::uint32_t file_share_read = 0x00000001u;
inline constexpr std::uint32_t file_share_write = 0x00000002u;

// Error codes reported by platform_open_port. Every backend reports another process holding the
// port as error_sharing_violation (the Windows value), so discovery can say so.
inline constexpr std::uint32_t error_file_not_found = 2;
inline constexpr std::uint32_t error_access_denied = 5;
inline constexpr std::uint32_t error_sharing_violation = 32;

// Opens the port named "\\.\SCSI<N>:". On failure returns an empty handle and sets error.
port_handle platform_open_port(std::string_view device_name, std::uint32_t desired_access,
                               std::uint32_t share_mode, std::uint32_t& error);

// The port's units with their standard INQUIRY data, whole or not at all (scsi/unit_listing.h).
unit_listing platform_list_units(platform_port& port);

// The host's own account of one pass-through call, for the command trace: every backend writes
// one short line in its own terms (Linux: errno and the sg host and driver status; Windows: what
// DeviceIoControl returned and its error code; the emulated enclosure: what the model did).
// Nothing above the backends reads meaning into it.
struct platform_transport_result {
    std::array<char, 112> text{};
};

// A unit behind a port: path id (bus), target id and lun.
struct unit_address {
    std::uint8_t path_id = 0;
    std::uint8_t target_id = 0;
    std::uint8_t lun = 0;
    bool operator==(const unit_address&) const = default;
};

// A unit on an open port: what every command is sent to.
struct unit_handle {
    platform_port& port;
    unit_address address;
};

// Which way the data of a request move, with the values of the Windows DataIn constants.
enum class transfer_direction : std::uint8_t { out = 0, in = 1 };

// At most this many CDB bytes, data bytes and sense bytes travel in one request.
inline constexpr std::size_t request_cdb_capacity = 16;
inline constexpr std::size_t request_data_capacity = 16384;
inline constexpr std::size_t request_sense_capacity = 64;

// One command for a unit, as every backend takes it. The caller fills the first part; the
// backend fills the answer: the SCSI status, the sense bytes it wrote at the start of sense (their
// number in sense_length) and, for data in, the data. data.size() is the transfer length; the
// residual is the part of it the unit did not move. The data of a data-out request are only read
// (the caller may point them at bytes it holds as const).
struct pass_through_request {
    unit_handle unit;
    std::span<const std::uint8_t> cdb;
    transfer_direction direction = transfer_direction::in;
    std::span<std::uint8_t> data;
    std::uint32_t timeout_seconds = 0;
    std::span<std::uint8_t> sense;

    std::uint8_t status = 0;
    std::size_t sense_length = 0;
    std::size_t residual = 0;
};

// Sends the request to its unit and fills in the answer. Returns false when the request was not
// delivered. Describes the outcome in transport either way.
bool platform_pass_through(pass_through_request& request, platform_transport_result& transport);

// The port number N of a name "\\.\SCSI<N>:", for backends that do not open by name.
inline std::optional<int> port_number_from_device_name(std::string_view device_name) {
    constexpr std::string_view prefix = "\\\\.\\SCSI";
    if (!device_name.starts_with(prefix) || !device_name.ends_with(':')) {
        return std::nullopt;
    }
    const auto digits = device_name.substr(prefix.size(), device_name.size() - prefix.size() - 1);
    int number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}
