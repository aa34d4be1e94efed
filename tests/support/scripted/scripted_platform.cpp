// SPDX-License-Identifier: BSD-2-Clause
#include "support/scripted/scripted_platform.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>

// Implements the platform calls for opening, closing, listing and passing commands through on top
// of one in-memory script instead of real hardware. Tests first declare ports and queue answers or
// set a handler; the platform functions then look ports up by number, log each open and each
// command, and copy the chosen answer into the caller's request. Both halves meet in the single
// object behind state(), so whatever a test leaves there stays until reset(). An open port carries
// just its number and name; its listing is looked up in the script at the time of the call.
struct platform_port {
    int number = -1;
    std::string device_name;
};

namespace scripted {
namespace {

// in_use takes effect at the open; the other kinds all open and differ only in what
// platform_list_units returns.
enum class port_kind { present, in_use, no_listing, incomplete_listing };

// The listing is handed out only for the kind present; the other kinds are stored with an empty
// one.
struct port_script {
    port_kind kind = port_kind::present;
    unit_listing listing;
};

// The two logs grow in call order, while answers shrinks from the front as commands consume it.
struct script_state {
    std::map<int, port_script> ports;
    std::deque<answer> answers;
    std::function<answer(const request&)> handler;
    std::vector<request> requests;
    std::vector<open_attempt> opens;
    int open_handles = 0;
};

// The function-local static is built on first use, so no initialization order between source files
// matters.
script_state& state() {
    static script_state s;
    return s;
}

// An empty span counts as zero, so a command without a data or sense buffer can still be recorded
// as clean.
bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

} // namespace

// Text longer than its field is cut and shorter text padded: vendor "ABC" fills bytes 8-10 and
// leaves blanks in 11-15. Bytes 1-7 and 32-35 stay zero.
std::vector<std::uint8_t> inquiry_bytes(std::uint8_t peripheral, const std::string& vendor,
                                        const std::string& product) {
    std::vector<std::uint8_t> bytes(36, 0);
    bytes[0] = peripheral;
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[8 + i] = i < vendor.size() ? static_cast<std::uint8_t>(vendor[i]) : ' ';
    }
    for (std::size_t i = 0; i < 16; ++i) {
        bytes[16 + i] = i < product.size() ? static_cast<std::uint8_t>(product[i]) : ' ';
    }
    return bytes;
}

void add_port(int port, const std::vector<std::vector<unit>>& buses) {
    unit_listing listing{unit_listing_result::whole, {}};
    for (const auto& bus : buses) {
        for (const auto& u : bus) {
            // The empty braces zero the inquiry array first, so an INQUIRY shorter than the array
            // keeps zeros behind the copied bytes.
            listed_unit listed{u.path_id, u.target_id, u.lun, {}};
            std::copy_n(u.inquiry.begin(), std::min(u.inquiry.size(), listed.inquiry.size()),
                        listed.inquiry.begin());
            listing.units.push_back(listed);
        }
    }
    add_port_with_listing(port, std::move(listing));
}

// Assigning through the map's index means that declaring a number again replaces its earlier kind
// and listing.
void add_port_with_listing(int port, unit_listing listing) {
    state().ports[port] = port_script{port_kind::present, std::move(listing)};
}

void add_port_in_use(int port) {
    state().ports[port] = port_script{port_kind::in_use, {}};
}

void add_port_without_listing(int port) {
    state().ports[port] = port_script{port_kind::no_listing, {}};
}

void add_port_with_incomplete_listing(int port) {
    state().ports[port] = port_script{port_kind::incomplete_listing, {}};
}

void queue_answer(answer a) {
    state().answers.push_back(std::move(a));
}

// Each turn queues its own copy; a count of zero or less queues nothing.
void queue_answers(int count, const answer& a) {
    for (int i = 0; i < count; ++i) {
        queue_answer(a);
    }
}

void set_handler(std::function<answer(const request&)> handler) {
    state().handler = std::move(handler);
}

// This is the live log, not a snapshot: later commands append to it and reset() empties it, so
// copy an element that must outlast either.
const std::vector<request>& requests() {
    return state().requests;
}
const std::vector<open_attempt>& opens() {
    return state().opens;
}
int open_handles() {
    return state().open_handles;
}

// Replaces the whole state, the open count included. Close ports before calling it: one closed
// afterwards would take the count from 0 to -1.
void reset() {
    state() = script_state{};
}

// The bytes are big-endian: 0x01, 0x02, 0x03 give 0x010203.
std::uint32_t buffer_offset(const request& r) {
    return static_cast<std::uint32_t>(r.cdb_bytes[3]) << 16 |
           static_cast<std::uint32_t>(r.cdb_bytes[4]) << 8 | r.cdb_bytes[5];
}

std::uint32_t buffer_length(const request& r) {
    return static_cast<std::uint32_t>(r.cdb_bytes[6]) << 16 |
           static_cast<std::uint32_t>(r.cdb_bytes[7]) << 8 | r.cdb_bytes[8];
}

std::function<answer(const request&)>
buffer_device(std::map<std::uint8_t, std::vector<std::uint8_t>>& buffers) {
    return [&buffers](const request& r) {
        constexpr std::uint8_t write_buffer = 0x3B;
        constexpr std::uint8_t read_buffer = 0x3C;
        const std::size_t offset = buffer_offset(r);
        // Indexing creates a missing buffer, and this happens before the operation code is
        // examined, so a read of an unused ID also leaves an empty entry in the map.
        auto& buffer = buffers[r.cdb_bytes[2]];
        answer a;
        if (r.cdb_bytes[0] == write_buffer) {
            // Grows but never shrinks: 16 bytes written at offset 0x100 to an empty buffer make it
            // 0x110 bytes long, with the gap zeroed.
            if (buffer.size() < offset + r.data_out.size()) {
                buffer.resize(offset + r.data_out.size(), 0);
            }
            std::copy(r.data_out.begin(), r.data_out.end(),
                      buffer.begin() + static_cast<std::ptrdiff_t>(offset));
        } else if (r.cdb_bytes[0] == read_buffer) {
            // The answer always has the full requested length. With 10 bytes stored, a read of 4
            // at offset 8 returns bytes 8 and 9, then two zeros.
            a.data.assign(buffer_length(r), 0);
            for (std::size_t i = 0; i < a.data.size() && offset + i < buffer.size(); ++i) {
                a.data[i] = buffer[offset + i];
            }
        }
        return a;
    };
}

answer vpd_page(std::uint8_t page_code, const std::vector<std::uint8_t>& payload) {
    // Sized once and filled in place: inserting behind a 4-byte initializer list trips GCC 12's
    // array-bounds warning at -O2.
    answer a;
    a.data.resize(4 + payload.size());
    a.data[0] = 0x0D;
    a.data[1] = page_code;
    // The payload length excludes the 4-byte header and is stored high byte first: 300 bytes give
    // 0x01, 0x2C.
    a.data[2] = static_cast<std::uint8_t>(payload.size() >> 8);
    a.data[3] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), a.data.begin() + 4);
    return a;
}

answer data(std::vector<std::uint8_t> bytes) {
    answer a;
    a.data = std::move(bytes);
    return a;
}

answer status(std::uint8_t status, std::vector<std::uint8_t> sense) {
    answer a;
    a.status = status;
    a.sense = std::move(sense);
    return a;
}

answer not_delivered() {
    answer a;
    a.delivered = false;
    return a;
}

} // namespace scripted

using scripted::state;

// A null port is ignored, so the count drops only for a port that was really opened. The
// unique_ptr takes the object back and frees it.
void platform_close_port(platform_port* port) noexcept {
    if (port != nullptr) {
        std::unique_ptr<platform_port> owned(port);
        --state().open_handles;
    }
}

port_handle platform_open_port(std::string_view device_name, std::uint32_t desired_access,
                               std::uint32_t share_mode, std::uint32_t& error) {
    auto& s = state();
    // Logged before the lookup, with opened still false, so that failed opens show up in the log
    // too.
    s.opens.push_back({std::string(device_name), desired_access, share_mode, false});
    const auto number = port_number_from_device_name(device_name);
    const auto found = number ? s.ports.find(*number) : s.ports.end();
    if (found == s.ports.end()) {
        error = error_file_not_found;
        return {};
    }
    if (found->second.kind == scripted::port_kind::in_use) {
        error = error_sharing_violation;
        return {};
    }
    // The last entry is still the one added above, since nothing else is logged in between.
    s.opens.back().opened = true;
    ++s.open_handles;
    auto port = std::make_unique<platform_port>();
    port->number = *number;
    port->device_name = std::string(device_name);
    return port_handle(port.release());
}

unit_listing platform_list_units(platform_port& port) {
    // at() throws std::out_of_range if the port's number has left the script since the open, as
    // after a reset without a new declaration.
    const auto& script = state().ports.at(port.number);
    if (script.kind == scripted::port_kind::incomplete_listing) {
        return {unit_listing_result::incomplete, {}};
    }
    if (script.kind != scripted::port_kind::present) {
        return {unit_listing_result::failed, {}};
    }
    return script.listing;
}

bool platform_pass_through(pass_through_request& request, platform_transport_result& transport) {
    auto& s = state();
    scripted::request r;
    const platform_port& port = request.unit.port;
    r.port = port.number;
    r.device_name = port.device_name;
    r.path_id = request.unit.address.path_id;
    r.target_id = request.unit.address.target_id;
    r.lun = request.unit.address.lun;
    // The length is capped at the capacity of cdb_bytes, which keeps the copy below within the
    // array.
    r.cdb_length = static_cast<std::uint8_t>(std::min(request.cdb.size(), request_cdb_capacity));
    r.sense_info_length = static_cast<std::uint8_t>(request.sense.size());
    r.data_in = static_cast<std::uint8_t>(request.direction);
    r.data_transfer_length = static_cast<std::uint32_t>(request.data.size());
    r.timeout_value = request.timeout_seconds;
    std::copy_n(request.cdb.begin(), r.cdb_length, r.cdb_bytes.begin());
    const bool data_in = request.direction == transfer_direction::in;
    if (!data_in) {
        r.data_out.assign(request.data.begin(), request.data.end());
    }
    // Must be computed before the answer is written, as that overwrites these same fields.
    // Outgoing data is exempt because it is meant to hold bytes.
    r.block_was_clean = request.status == 0 && request.sense_length == 0 && request.residual == 0 &&
                        scripted::all_zero(request.sense) &&
                        (!data_in || scripted::all_zero(request.data));
    // Logged before the answer is chosen, so undelivered commands are recorded and a handler
    // calling requests() already finds the current one last.
    s.requests.push_back(r);

    // With neither a queued answer nor a handler, the defaults of answer stand: delivered, status
    // 0, no data.
    scripted::answer a;
    if (!s.answers.empty()) {
        a = std::move(s.answers.front());
        s.answers.pop_front();
    } else if (s.handler) {
        a = s.handler(r);
    }
    std::snprintf(transport.text.data(), transport.text.size(), "scripted: %s",
                  a.delivered ? "delivered" : "not delivered");
    // Returns before status, sense, data or residual are touched; only the transport text tells of
    // the attempt.
    if (!a.delivered) {
        return false;
    }
    request.status = a.status;
    std::copy_n(a.sense.begin(), std::min(a.sense.size(), request.sense.size()),
                request.sense.begin());
    // The whole sense buffer counts as delivered, as a driver that reports its full length.
    request.sense_length = request.sense.size();
    if (data_in) {
        // Surplus answer bytes are dropped, and buffer bytes beyond a short answer keep their
        // value. With a 96-byte buffer and 36 bytes answered, the residual is 60 if the answer
        // reports one.
        const std::size_t count = std::min(a.data.size(), request.data.size());
        std::copy_n(a.data.begin(), count, request.data.begin());
        if (a.reports_residual) {
            request.residual = request.data.size() - count;
        }
    }
    return true;
}
