// SPDX-License-Identifier: BSD-2-Clause
#include "tcmu/tcmu_configfs_plan.h"

#include <algorithm>
#include <cstdio>

namespace {

// Turns an emulated enclosure into the list of targets, portal groups and LUNs to create, without
// touching the kernel. Units are checked one by one and gathered into groups by target id, and the
// first one that cannot be shown ends the planning with an error that gives its address. Sorting
// comes last, so the plan keeps the original port and unit indices as the way back to the
// enclosure.
std::string unit_place(int port, const emulated_unit& unit) {
    char text[64];
    std::snprintf(text, sizeof text, "port %d, address %u,%u,%u", port, unit.path_id,
                  unit.target_id, unit.lun);
    return text;
}

} // namespace

std::optional<std::vector<tcmu_port_plan>> tcmu_configfs_plan(const emulated_enclosure& enclosure,
                                                              std::string& error) {
    std::vector<tcmu_port_plan> plan;
    for (std::size_t p = 0; p < enclosure.ports.size(); ++p) {
        const auto& port = enclosure.ports[p];
        // Tested before the port's state, so a port without units is left out even if its state or
        // listing would be refused.
        if (port.units.empty()) {
            continue;
        }
        if (port.state != port_state::present || port.listing_fails) {
            error = "port " + std::to_string(port.number) +
                    ": a port state or listing fault cannot be served through the kernel";
            return std::nullopt;
        }
        tcmu_port_plan port_plan;
        port_plan.port_number = port.number;
        // Position in the enclosure, which skipping and sorting separate from the position in the
        // plan: ports numbered 4 and 2 are planned as port 2 with index 1, then port 4 with index
        // 0.
        port_plan.port_index = p;
        for (std::size_t u = 0; u < port.units.size(); ++u) {
            const auto& unit = port.units[u];
            if (unit.path_id != 0) {
                error = unit_place(port.number, unit) +
                        ": the loopback fabric has only path (channel) 0";
                return std::nullopt;
            }
            if (unit.target_id >= tcmu_loop_portal_groups) {
                error = unit_place(port.number, unit) +
                        ": the loopback fabric has target ids 0 to " +
                        std::to_string(tcmu_loop_portal_groups - 1);
                return std::nullopt;
            }
            auto group = std::find_if(
                port_plan.portal_groups.begin(), port_plan.portal_groups.end(),
                [&unit](const tcmu_portal_group_plan& g) { return g.target_id == unit.target_id; });
            if (group == port_plan.portal_groups.end()) {
                port_plan.portal_groups.push_back({unit.target_id, {}});
                // push_back can move the elements and invalidate iterators, so the new group is
                // looked up again from the end.
                group = std::prev(port_plan.portal_groups.end());
            }
            char name[64];
            // Port 3, target 1, LUN 0 gives mirvos-3-1-0. Units with the same address are not
            // caught here; they would share this name, and creating the second backstore directory
            // then fails.
            std::snprintf(name, sizeof name, "mirvos-%d-%u-%u", port.number, unit.target_id,
                          unit.lun);
            const std::string label =
                unit.kind == unit_kind::expander && !unit.name.empty() ? unit.name : "disk";
            const bool power_cut =
                std::any_of(unit.faults.begin(), unit.faults.end(), [](const command_fault& f) {
                    return f.effect == fault_effect::power_cut;
                });
            // The label ends up in dev_config, for example mirvos/disk. A time-out of 0 means that
            // the attribute is not written at all.
            group->luns.push_back({u, unit.lun, name, std::string(tcmu_handler_name) + "/" + label,
                                   power_cut ? tcmu_power_cut_time_out_seconds : 0});
        }
        // Groups and LUNs were collected in the order of the units; pointers or iterators into
        // them must not be kept across these sorts.
        std::sort(port_plan.portal_groups.begin(), port_plan.portal_groups.end(),
                  [](const auto& a, const auto& b) { return a.target_id < b.target_id; });
        for (auto& group : port_plan.portal_groups) {
            std::sort(group.luns.begin(), group.luns.end(),
                      [](const auto& a, const auto& b) { return a.lun < b.lun; });
        }
        plan.push_back(std::move(port_plan));
    }
    if (plan.empty()) {
        error = "the enclosure has no unit to serve";
        return std::nullopt;
    }
    // tcmu_place_targets needs this order, because it can only move up through the host numbers.
    std::sort(plan.begin(), plan.end(),
              [](const auto& a, const auto& b) { return a.port_number < b.port_number; });
    return plan;
}
