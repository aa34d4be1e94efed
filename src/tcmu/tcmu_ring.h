// SPDX-License-Identifier: BSD-2-Clause
// One unit's TCMU command ring: every entry the kernel queued between the tail and the head is
// handed to the unit's model and answered in place, then the tail is moved past it. A unit that
// lost its power (a power_cut fault) answers nothing: the tail stays in front of the command that
// cut it, and of every later one. Nothing is read or written outside the mapped area, whatever
// the mailbox or an entry says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "emulator/emulated_expander.h"

// The ring gives no data direction: it follows from the operation code.
data_direction tcmu_data_direction(std::uint8_t operation_code);

// The CDB length of an operation code's group (6, 10, 12 or 16 bytes; 0 for the reserved and
// variable-length groups).
std::size_t tcmu_cdb_length(std::uint8_t operation_code);

// A command the model did not deliver is answered with this status: the kernel's SCSI layer
// turns it into a host error, so the initiator sees a failed request rather than a SCSI status.
inline constexpr std::uint8_t tcmu_not_delivered_status = 0x18; // RESERVATION CONFLICT

struct tcmu_ring_pass {
    bool ok = true;
    std::size_t commands = 0; // command entries answered
    // The unit has no power: the entry at the tail is left for the kernel to time out (its
    // backstore's cmd_time_out), and so is every entry behind it.
    bool unanswered = false;
    std::string error; // what made the ring unusable
};

tcmu_ring_pass tcmu_serve_ring(std::span<std::uint8_t> map, emulated_unit& unit);
