// SPDX-License-Identifier: BSD-2-Clause
#include "scsi/scsi_command_trace.h"

#include <algorithm>
#include <cstdio>

#include "scsi/scsi_run_context.h"
#include "scsi/scsi_sense_decoding.h"

namespace {

// Keeps a run's diagnostic state in context.trace and prints lines from it when the trace level
// asks for them. An open stores the port's address and name in a small ring, where a later command
// looks up the name of its port. A completed request becomes last_command and takes the next
// number; scsi_trace_result then decides whether that report is copied into the failure record.
// State is updated before the level is looked at, so scsi_failure_description works in a silent
// run too. The calls have to come in that order: open, command, result.
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        std::array<char, 4> digits{};
        std::snprintf(digits.data(), digits.size(), "%02X", byte);
        if (!text.empty()) {
            text += ' ';
        }
        text += digits.data();
    }
    return text;
}

// Standard output first, so that both streams read in order when they go to one place.
void trace_line(const std::string& line) {
    std::fflush(stdout);
    std::fprintf(stderr, "scsi-trace: %s\n", line.c_str());
}

std::string open_error_text(std::uint32_t error) {
    // The number goes in front before the switch, so a code that has no words here still shows as
    // plain "error N".
    std::string text = "error " + std::to_string(error);
    switch (error) {
    case error_file_not_found:
        return text + " (no such port)";
    case error_access_denied:
        return text + " (access denied)";
    case error_sharing_violation:
        return text + " (in use by another process)";
    default:
        return text;
    }
}

// Only the write bit of desired_access is tested, so a mask without it reads as "read". A
// read-write open with both share bits gives "read/write, share read/write".
std::string access_text(std::uint32_t desired_access, std::uint32_t share_mode) {
    std::string text = (desired_access & generic_write) != 0 ? "read/write" : "read";
    text += ", share ";
    // Without this return the three pieces below would all be empty and the text would end in
    // "share " with nothing after it.
    if ((share_mode & (file_share_read | file_share_write)) == 0) {
        return text + "none";
    }
    text += (share_mode & file_share_read) != 0 ? "read" : "";
    text += (share_mode & file_share_read) != 0 && (share_mode & file_share_write) != 0 ? "/" : "";
    text += (share_mode & file_share_write) != 0 ? "write" : "";
    return text;
}

std::string unit_name(const scsi_trace_state& s, const unit_handle& unit) {
    // A freed port's address comes back for a later open, so the newest open with this address
    // is the one that names it.
    std::string port_text = "SCSI?";
    // next_port is the slot to be written next, so back = 1 is the newest open and back = 8 the
    // oldest. Adding the ring size first keeps the unsigned subtraction from wrapping: with
    // next_port 0 and back 1 the slot is (0 + 8 - 1) % 8 = 7.
    for (std::size_t back = 1; back <= scsi_trace_remembered_ports; ++back) {
        const auto& opened = s.ports[(s.next_port + scsi_trace_remembered_ports - back) %
                                     scsi_trace_remembered_ports];
        // Only addresses are compared; the stored pointer is never dereferenced, since its port
        // may be closed by now. A slot not yet used holds null and cannot match.
        if (opened.port == &unit.port) {
            const auto number = port_number_from_device_name(opened.device_name);
            // A device name that yields no port number is shown as it stands.
            port_text = number ? "SCSI" + std::to_string(*number) : opened.device_name;
            break;
        }
    }
    return port_text + ":" + std::to_string(unit.address.path_id) + "," +
           std::to_string(unit.address.target_id) + "," + std::to_string(unit.address.lun);
}

std::string direction_text(const scsi_command_report& command) {
    // A zero length hides the direction, which is set even for a command that moves nothing.
    if (command.requested == 0) {
        return "no data";
    }
    return std::string(command.direction == transfer_direction::in ? "data in " : "data out ") +
           std::to_string(command.requested);
}

std::string command_text(const scsi_command_report& command) {
    // The empty test has to come first, because cdb[0] does not exist in an empty CDB.
    const std::string name =
        command.cdb.empty() ? std::string("empty CDB") : scsi_operation_name(command.cdb[0]);
    return command.unit + " " + name + " [" + hex_bytes(command.cdb) + "] " +
           direction_text(command);
}

// The texts bring their own leading blank, so a first send, which gets an empty string, leaves no
// gap before the colon.
std::string reason_text(const scsi_command_report& command) {
    switch (command.reason) {
    case scsi_send_reason::retry:
        return " (retry " + std::to_string(command.retry) + " of 2)";
    case scsi_send_reason::unit_attention_resend:
        return " (resent after UNIT ATTENTION)";
    default:
        return {};
    }
}

// CHECK CONDITION (02h) counts even when no sense bytes came with it; with another status the
// sense must hold a nonzero byte. An undelivered command has no answer to show.
bool sense_worth_showing(const scsi_command_report& command) {
    return command.delivered &&
           (command.status == 0x02 || std::any_of(command.sense.begin(), command.sense.end(),
                                                  [](std::uint8_t byte) { return byte != 0; }));
}

// Rows hold 16 bytes and the last one what is left: 20 bytes give row 0000 with 16 bytes and row
// 0010 with 4. Empty input prints nothing.
void dump_rows(int number, std::span<const std::uint8_t> bytes) {
    for (std::size_t row = 0; row < bytes.size(); row += 16) {
        std::array<char, 12> offset{};
        std::snprintf(offset.data(), offset.size(), "%04X", static_cast<unsigned>(row));
        trace_line("#" + std::to_string(number) + "     " + offset.data() + ": " +
                   hex_bytes(bytes.subspan(row, std::min<std::size_t>(16, bytes.size() - row))));
    }
}

// Does not check for level 1 itself: the caller must have done so. The number repeats on every
// line so that the lines of one command can be matched up.
void trace_command(int level, int number, const scsi_command_report& command,
                   std::span<const std::uint8_t> data) {
    char milliseconds[32];
    std::snprintf(milliseconds, sizeof milliseconds, "%.3f ms", command.milliseconds);
    std::string line =
        "#" + std::to_string(number) + " " + command_text(command) + reason_text(command) + ": ";
    if (command.delivered) {
        line += scsi_status_name(command.status) + ", " + std::to_string(command.moved) +
                " bytes delivered, ";
    } else {
        line += "not delivered, ";
    }
    trace_line(line + command.transport + ", " + milliseconds);
    if (sense_worth_showing(command)) {
        trace_line("#" + std::to_string(number) +
                   "   sense: " + scsi_sense_description(command.sense));
    }
    if (level < scsi_trace_data) {
        return;
    }
    if (sense_worth_showing(command)) {
        trace_line("#" + std::to_string(number) + "   sense bytes: " + hex_bytes(command.sense));
    }
    // The limit cuts only what is printed, and the heading keeps the full count: 1000 bytes read
    // give "data in, first 256 of 1000 bytes:", 100 bytes give "data in, 100 bytes:".
    if (!data.empty()) {
        const auto shown = data.first(std::min(data.size(), scsi_trace_data_limit));
        trace_line("#" + std::to_string(number) + "   " +
                   (command.direction == transfer_direction::in ? "data in" : "data out") +
                   (shown.size() < data.size() ? ", first " + std::to_string(shown.size()) + " of "
                                               : ", ") +
                   std::to_string(data.size()) + " bytes:");
        dump_rows(number, shown);
    }
}

} // namespace

// The reference points into the context, so its contents change with the next recorded failure or
// when failures are forgotten. Copy the report to keep it.
const scsi_failure_report& scsi_last_failure(const scsi_run_context& context) {
    return context.trace.failure;
}

std::string scsi_failure_description(const scsi_failure_report& failure) {
    switch (failure.what) {
    case scsi_failure_report::kind::port_not_opened:
        return "opening " + failure.device_name + " failed with " + open_error_text(failure.error);
    case scsi_failure_report::kind::read_back_differs: {
        // Room for the longest case: 70 characters around the offset, 20 digits for a 64-bit
        // offset and the terminator make 91.
        char text[96];
        std::snprintf(
            text, sizeof text,
            "buffer %02Xh read back differently from what was written, first at byte %llu",
            failure.buffer_id, static_cast<unsigned long long>(failure.offset));
        return text;
    }
    case scsi_failure_report::kind::command_failed: {
        const auto& command = failure.command;
        std::string text = "last failed command: " + command_text(command) + ": ";
        // Status and sense keep their defaults when nothing was delivered, and a status of 0 would
        // read as success, so the host's transport text is given instead.
        if (!command.delivered) {
            return text + "not delivered (" + command.transport + ")";
        }
        text += scsi_status_name(command.status);
        if (command.status == 0x02) {
            text += ", " + scsi_sense_description(command.sense);
        }
        return text;
    }
    default:
        return "no command failed after the scan";
    }
}

void scsi_trace_port_opened(scsi_run_context& context, const platform_port* port,
                            std::string_view device_name, std::uint32_t desired_access,
                            std::uint32_t share_mode) {
    // The ring is filled at any trace level, because unit_name also serves the failure record. The
    // name is copied, and once eight opens are held the oldest is overwritten.
    auto& s = context.trace;
    s.ports[s.next_port] = {port, std::string(device_name)};
    s.next_port = (s.next_port + 1) % scsi_trace_remembered_ports;
    if (context.scsi_trace_level >= scsi_trace_commands) {
        trace_line("open " + std::string(device_name) + " (" +
                   access_text(desired_access, share_mode) + "): ok");
    }
}

void scsi_trace_port_not_opened(scsi_run_context& context, std::string_view device_name,
                                std::uint32_t desired_access, std::uint32_t share_mode,
                                std::uint32_t error) {
    auto& failure = context.trace.failure;
    // Clearing first keeps fields of an earlier failure of another kind, such as its command
    // report, out of this one.
    failure = {};
    failure.what = scsi_failure_report::kind::port_not_opened;
    failure.device_name = device_name;
    failure.error = error;
    if (context.scsi_trace_level >= scsi_trace_commands) {
        trace_line("open " + std::string(device_name) + " (" +
                   access_text(desired_access, share_mode) + "): " + open_error_text(error));
    }
}

void scsi_trace_next_retry(scsi_run_context& context, int retry) {
    context.trace.next_retry = retry;
}

// Reading also resets the number to 0, so one announced retry labels one command and the next one
// is not taken for a retry.
int scsi_trace_take_retry(scsi_run_context& context) {
    const int retry = context.trace.next_retry;
    context.trace.next_retry = 0;
    return retry;
}

void scsi_trace_command(scsi_run_context& context, const pass_through_request& request,
                        bool delivered, const platform_transport_result& transport,
                        const scsi_send_attempt& attempt) {
    auto& s = context.trace;
    scsi_command_report& command = s.last_command;
    // Starting from an empty report matters for an undelivered request: status, moved and sense
    // are not set below and must not show the previous command's values.
    command = {};
    // Finds a name only if scsi_trace_port_opened was called for this port and fewer than eight
    // opens followed; otherwise the port shows as "SCSI?".
    command.unit = unit_name(s, request.unit);
    command.cdb.assign(request.cdb.begin(),
                       request.cdb.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                 request.cdb.size(), request_cdb_capacity)));
    command.direction = request.direction;
    const std::size_t requested = request.data.size();
    command.requested = static_cast<std::uint32_t>(requested);
    command.delivered = delivered;
    command.reason = attempt.reason;
    command.retry = attempt.retry;
    command.milliseconds = attempt.milliseconds;
    // Assigned from a plain pointer, so the transport text must end in a zero byte.
    command.transport = transport.text.data();
    if (delivered) {
        command.status = request.status;
        // The residual is what was not moved: 512 requested with a residual of 500 gives 12.
        // Capping it at the requested length gives 0 for a larger residual instead of an unsigned
        // wrap.
        command.moved =
            static_cast<std::uint32_t>(requested - std::min(request.residual, requested));
        const auto sense =
            request.sense.first(std::min(request.sense_length, request.sense.size()));
        command.sense.assign(sense.begin(), sense.end());
    }
    // Marks the report as waiting for its result; scsi_trace_result acts only while this is set.
    s.last_command_fresh = true;
    ++s.commands;
    if (context.scsi_trace_level >= scsi_trace_commands) {
        // Data out is shown even when not delivered, since the caller supplied it. Data in is
        // limited to the bytes reported moved, as the rest of the buffer did not come from the
        // device.
        std::span<const std::uint8_t> data;
        if (command.direction == transfer_direction::out) {
            data = request.data.first(std::min(requested, request_data_capacity));
        } else if (delivered) {
            data = request.data.first(std::min<std::size_t>(command.moved, request_data_capacity));
        }
        trace_command(context.scsi_trace_level, s.commands, command, data);
    }
}

void scsi_trace_result(scsi_run_context& context, int result, bool refusal_accepted) {
    auto& s = context.trace;
    // A result with no new command behind it is ignored; otherwise an old command would be
    // recorded as the failure. If several requests were traced before the result, it applies to
    // the newest.
    if (!s.last_command_fresh) {
        return;
    }
    s.last_command_fresh = false;
    if (refusal_accepted && context.scsi_trace_level >= scsi_trace_commands) {
        trace_line("#" + std::to_string(s.commands) +
                   "   counted as success: a one-byte WRITE BUFFER refused with INVALID FIELD IN "
                   "CDB is what erasing a buffer expects");
    }
    // The report is copied because the next command overwrites last_command. A zero result leaves
    // an earlier failure in place, so a later success does not erase it.
    if (result != 0) {
        s.failure = {};
        s.failure.what = scsi_failure_report::kind::command_failed;
        s.failure.command = s.last_command;
    }
}

// Prints only; a failed listing does not enter the failure record.
void scsi_trace_listing_failed(const scsi_run_context& context, std::string_view device_name) {
    if (context.scsi_trace_level >= scsi_trace_commands) {
        trace_line("list units of " + std::string(device_name) + ": failed");
    }
}

// Replaces a command failure recorded earlier, so the description then names the differing byte
// and no longer a command.
void scsi_trace_read_back_differs(scsi_run_context& context, std::uint8_t buffer_id,
                                  std::size_t offset) {
    auto& failure = context.trace.failure;
    failure = {};
    failure.what = scsi_failure_report::kind::read_back_differs;
    failure.buffer_id = buffer_id;
    failure.offset = offset;
    if (context.scsi_trace_level >= scsi_trace_commands) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "read-back of buffer %02Xh differs from what was written, first at byte %llu",
                      buffer_id, static_cast<unsigned long long>(offset));
        trace_line(text);
    }
}

// Resets the failure alone: the port ring, the command count and a pending retry number stay as
// they are.
void scsi_trace_forget_failures(scsi_run_context& context) {
    context.trace.failure = {};
}
