// SPDX-License-Identifier: BSD-2-Clause
// What mirvos-tcmu creates in the kernel's target configfs for an emulated enclosure: per port
// one loopback target (one SCSI host), per unit target id one target portal group with a nexus,
// per unit a user backstore linked as the LUN the unit declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulated_expander.h"

inline constexpr const char* tcmu_handler_name = "mirvos";
// The loopback fabric has one channel and at most this many portal groups per target.
inline constexpr int tcmu_loop_portal_groups = 32;
// Size announced for each backstore; the units have no medium, so it is only a formality.
inline constexpr std::uint64_t tcmu_backstore_size = 1024 * 1024;

// How long the kernel waits for the answer to a command of a unit that a power_cut fault will
// strike, before it gives up on it. That unit stops answering, as an expander without power
// does. The initiator's own time-out would end such a command only after the 60 s mirvos gives
// each command, and then through the host's error handling. The backstore's time-out
// (attrib/cmd_time_out, 30 s by default) ends it first: the target then fails the command itself.
// Two seconds keep the three tries of the cut piece short, and stay far above the milliseconds an
// answer takes under emulation, so that no command before the cut times out; the other units
// keep the kernel's default.
inline constexpr unsigned tcmu_power_cut_time_out_seconds = 2;

struct tcmu_lun_plan {
    std::size_t unit_index = 0; // in the port's units
    std::uint8_t lun = 0;
    std::string backstore;             // the directory under target/core/user_0
    std::string dev_config;            // written as dev_config=...
    unsigned cmd_time_out_seconds = 0; // written to attrib/cmd_time_out; 0 keeps the default
};

struct tcmu_portal_group_plan {
    std::uint8_t target_id = 0; // the portal group tag, the target number the kernel reports
    std::vector<tcmu_lun_plan> luns;
};

struct tcmu_port_plan {
    int port_number = 0; // the SCSI host number the loopback target must get
    std::size_t port_index = 0;
    std::vector<tcmu_portal_group_plan> portal_groups;
};

// Ports in ascending order, each with its portal groups and LUNs in ascending order. Refuses
// (nullopt, error set) what the loopback fabric cannot show: a unit on a path other than 0, a
// target id of 32 or more, a port whose state is not present or whose listing fails, and an
// enclosure without units.
std::optional<std::vector<tcmu_port_plan>> tcmu_configfs_plan(const emulated_enclosure& enclosure,
                                                              std::string& error);
