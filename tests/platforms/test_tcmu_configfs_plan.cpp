// SPDX-License-Identifier: BSD-2-Clause
// What mirvos-tcmu plans to create for an enclosure, and the enclosures it refuses.
#include <gtest/gtest.h>

#include <string>

#include "tcmu/tcmu_configfs_plan.h"

namespace {

// Sets only the kind, name and address. Everything else, including the list of faults, keeps its
// default, so a test adds just what it is about.
emulated_unit unit_at(unit_kind kind, std::string name, std::uint8_t path, std::uint8_t target,
                      std::uint8_t lun) {
    emulated_unit unit;
    unit.kind = kind;
    unit.name = std::move(name);
    unit.path_id = path;
    unit.target_id = target;
    unit.lun = lun;
    return unit;
}

emulated_port port_with(int number, std::vector<emulated_unit> units) {
    emulated_port port;
    port.number = number;
    port.units = std::move(units);
    return port;
}

} // namespace

TEST(TcmuConfigfsPlan, PortsTargetsAndLunsInAscendingOrderWithTheirBackstores) {
    emulated_enclosure enclosure;
    // The ports are added as 9, 4, 0 and the units of port 9 as 5/2, 3/0, 5/1, so neither list is
    // in order. Port 9 must come out as target 3 with LUN 0, then target 5 with LUNs 1 and 2.
    enclosure.ports.push_back(port_with(9, {unit_at(unit_kind::disk, "", 0, 5, 2),
                                            unit_at(unit_kind::expander, "exp9", 0, 3, 0),
                                            unit_at(unit_kind::disk, "", 0, 5, 1)}));
    enclosure.ports.push_back(port_with(4, {})); // an empty port is not served
    enclosure.ports.push_back(port_with(0, {unit_at(unit_kind::expander, "expander0", 0, 0, 0)}));
    std::string error;

    const auto plan = tcmu_configfs_plan(enclosure, error);

    ASSERT_TRUE(plan) << error;
    ASSERT_EQ(plan->size(), 2u);
    EXPECT_EQ((*plan)[0].port_number, 0);
    // The index is the position in enclosure.ports, not in the sorted plan: port 0 was added
    // third, so it is 2. It leads from a plan entry back to the port it was made from.
    EXPECT_EQ((*plan)[0].port_index, 2u);
    const auto& port9 = (*plan)[1];
    EXPECT_EQ(port9.port_number, 9);
    ASSERT_EQ(port9.portal_groups.size(), 2u);
    EXPECT_EQ(port9.portal_groups[0].target_id, 3);
    // The backstore name is built from port, target and LUN, which keeps it distinct for each unit
    // of the enclosure.
    EXPECT_EQ(port9.portal_groups[0].luns[0].backstore, "mirvos-9-3-0");
    EXPECT_EQ(port9.portal_groups[0].luns[0].dev_config, "mirvos/exp9");
    const auto& disks = port9.portal_groups[1];
    EXPECT_EQ(disks.target_id, 5);
    ASSERT_EQ(disks.luns.size(), 2u);
    EXPECT_EQ(disks.luns[0].lun, 1);
    // LUN 1 was the third unit given to port 9, so sorting must carry its original index 2 along.
    EXPECT_EQ(disks.luns[0].unit_index, 2u);
    EXPECT_EQ(disks.luns[1].backstore, "mirvos-9-5-2");
    // The disks here have no name, so the word disk takes its place in the configuration string.
    EXPECT_EQ(disks.luns[1].dev_config, "mirvos/disk");
}

// Only a unit that a power_cut fault will silence gets the short command time-out; the others
// keep the kernel's.
TEST(TcmuConfigfsPlan, AUnitWithAPowerCutFaultGetsTheShortCommandTimeOut) {
    auto cut = unit_at(unit_kind::expander, "cut", 0, 0, 0);
    auto busy = unit_at(unit_kind::expander, "busy", 0, 1, 0);
    command_fault fault;
    fault.effect = fault_effect::busy;
    busy.faults.push_back(fault);
    // The busy fault goes in ahead of the power cut, so the plan has to look through the whole
    // list and not just at its first fault.
    cut.faults.push_back(fault);
    fault.effect = fault_effect::power_cut;
    cut.faults.push_back(fault);
    emulated_enclosure enclosure;
    enclosure.ports.push_back(port_with(0, {cut, busy, unit_at(unit_kind::disk, "", 0, 2, 0)}));
    std::string error;

    const auto plan = tcmu_configfs_plan(enclosure, error);

    ASSERT_TRUE(plan) << error;
    // Groups follow the target ids 0, 1 and 2, which makes them the cut unit, the busy unit and
    // the disk. A value of 0 means that no time-out is set for the unit.
    const auto& groups = (*plan)[0].portal_groups;
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].luns[0].cmd_time_out_seconds, tcmu_power_cut_time_out_seconds);
    EXPECT_EQ(groups[1].luns[0].cmd_time_out_seconds, 0u);
    EXPECT_EQ(groups[2].luns[0].cmd_time_out_seconds, 0u);
}

TEST(TcmuConfigfsPlan, WhatTheLoopbackFabricCannotShowIsRefused) {
    struct refused_case {
        const char* name;
        emulated_enclosure enclosure;
        const char* reason;
    };
    // Both ports hold a unit that could be served, so the refusal can only come from the state or
    // the listing fault.
    emulated_port in_use = port_with(1, {unit_at(unit_kind::expander, "e", 0, 0, 0)});
    in_use.state = port_state::in_use;
    emulated_port listing = port_with(1, {unit_at(unit_kind::expander, "e", 0, 0, 0)});
    listing.listing_fails = true;
    // Target 32 is the first id past the range. The port without units in the last row is skipped
    // rather than refused, and the error arises because nothing is left to serve.
    const refused_case cases[] = {
        {"path 1",
         {{port_with(0, {unit_at(unit_kind::expander, "e", 1, 0, 0)})}},
         "port 0, address 1,0,0: the loopback fabric has only path (channel) 0"},
        {"target 32",
         {{port_with(2, {unit_at(unit_kind::disk, "", 0, 32, 0)})}},
         "port 2, address 0,32,0: the loopback fabric has target ids 0 to 31"},
        {"port in use",
         {{in_use}},
         "port 1: a port state or listing fault cannot be served through the kernel"},
        {"listing fails",
         {{listing}},
         "port 1: a port state or listing fault cannot be served through the kernel"},
        {"no units", {{port_with(3, {})}}, "the enclosure has no unit to serve"},
    };
    for (const auto& c : cases) {
        // A fresh string for each case keeps one message from passing for the next.
        std::string error;
        EXPECT_FALSE(tcmu_configfs_plan(c.enclosure, error)) << c.name;
        EXPECT_EQ(error, c.reason) << c.name;
    }
}
