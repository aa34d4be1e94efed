// SPDX-License-Identifier: BSD-2-Clause
// The command trace and the record of the last failure. The one send place reports every command
// here as it completes; with a trace level set, each is written to standard error in words (unit,
// CDB, direction and length, bytes delivered, status, decoded sense, the host's own transport
// result, resends and retries, time taken). Whatever the level, the last failure of the run is
// kept, so that a run that ends in a transfer or fetch failure can name the failed command.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scsi/platform.h"

struct scsi_run_context;

// The trace level (scsi_run_context::scsi_trace_level): 0: no trace; 1: every port open and
// command; 2: also the sense bytes and the first data bytes.
inline constexpr int scsi_trace_commands = 1;
inline constexpr int scsi_trace_data = 2;
// At level 2 at most this many data bytes of a command are shown.
inline constexpr std::size_t scsi_trace_data_limit = 256;

// Why a command was sent: the first time, again by the transfer engine after a failure, or once
// more after a UNIT ATTENTION.
enum class scsi_send_reason { first, retry, unit_attention_resend };

// One command as the send place saw it complete.
struct scsi_command_report {
    std::string unit;              // "SCSI0:0,0,0"
    std::vector<std::uint8_t> cdb; //
    transfer_direction direction = transfer_direction::in;
    std::uint32_t requested = 0; // transfer length asked for
    bool delivered = false;
    std::uint8_t status = 0;         // when delivered
    std::uint32_t moved = 0;         // bytes the platform reports moved
    std::vector<std::uint8_t> sense; // as many bytes as the platform reports
    std::string transport;           // the host's own words
    scsi_send_reason reason = scsi_send_reason::first;
    int retry = 0; // retry number when reason is retry
    double milliseconds = 0;
};

// The last failure: a port that did not open, a command whose result the caller got as a failure,
// or a read-back that differed from what was written.
struct scsi_failure_report {
    enum class kind { none, port_not_opened, command_failed, read_back_differs };
    kind what = kind::none;
    std::string device_name;     // port_not_opened
    std::uint32_t error = 0;     // port_not_opened: the platform's error code
    scsi_command_report command; // command_failed
    std::uint8_t buffer_id = 0;  // read_back_differs
    std::size_t offset = 0;      // read_back_differs: first byte that differs
};

// Ports live within one transport operation and at most two are open at once, so the names of
// the last few opens are enough to name the port of any command.
inline constexpr std::size_t scsi_trace_remembered_ports = 8;

struct scsi_opened_port {
    const platform_port* port = nullptr;
    std::string device_name;
};

// What the trace keeps between commands (a member of the run's scsi_run_context): the names of
// the last ports opened, the retry number of the next command, the commands counted, the last
// command reported and the last failure.
struct scsi_trace_state {
    std::array<scsi_opened_port, scsi_trace_remembered_ports> ports;
    std::size_t next_port = 0;
    int next_retry = 0;
    int commands = 0;
    scsi_command_report last_command;
    bool last_command_fresh = false;
    scsi_failure_report failure;
};

const scsi_failure_report& scsi_last_failure(const scsi_run_context& context);

// The failure in one line: what failed and the device's answer, decoded.
std::string scsi_failure_description(const scsi_failure_report& failure);

// Called by the transport itself.
void scsi_trace_port_opened(scsi_run_context& context, const platform_port* port,
                            std::string_view device_name, std::uint32_t desired_access,
                            std::uint32_t share_mode);
void scsi_trace_port_not_opened(scsi_run_context& context, std::string_view device_name,
                                std::uint32_t desired_access, std::uint32_t share_mode,
                                std::uint32_t error);
// The transfer engine's resend of a piece: the next command sent is retry number retry (1, 2).
void scsi_trace_next_retry(scsi_run_context& context, int retry);
// The send place takes the retry number once, for the first request of a command.
int scsi_trace_take_retry(scsi_run_context& context);
// How one request was sent: why, its retry number when it is a retry, and how long it took.
struct scsi_send_attempt {
    scsi_send_reason reason = scsi_send_reason::first;
    int retry = 0;
    double milliseconds = 0;
};

// One request as the platform returned it.
void scsi_trace_command(scsi_run_context& context, const pass_through_request& request,
                        bool delivered, const platform_transport_result& transport,
                        const scsi_send_attempt& attempt);
// The result the caller gets for the command just traced; refusal_accepted when a one-byte
// WRITE BUFFER refused as the wipe expects counts as success.
void scsi_trace_result(scsi_run_context& context, int result, bool refusal_accepted);
void scsi_trace_listing_failed(const scsi_run_context& context, std::string_view device_name);
void scsi_trace_read_back_differs(scsi_run_context& context, std::uint8_t buffer_id,
                                  std::size_t offset);
// Discovery probes ports that may not exist; what failed there explains nothing later.
void scsi_trace_forget_failures(scsi_run_context& context);
