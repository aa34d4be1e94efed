// SPDX-License-Identifier: BSD-2-Clause
// Setting up and taking down the kernel's target configuration. Everything created is recorded
// in a journal, and taking down undoes the journal from its end, so a setup that fails half way
// leaves nothing behind either.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tcmu/tcmu_configfs_plan.h"

inline constexpr const char* tcmu_configfs_mount = "/sys/kernel/config";

enum class tcmu_created_kind { directory, link, nexus, device_node };

struct tcmu_created {
    tcmu_created_kind kind = tcmu_created_kind::directory;
    std::filesystem::path path;
};

struct tcmu_journal {
    std::vector<tcmu_created> items;
};

// Empty when configfs is mounted and the kernel modules are loaded; otherwise what is missing.
std::string tcmu_kernel_refusal();

// Creates one loopback target per planned port, each with its portal groups, so that the kernel
// gives it the SCSI host number of the port. Targets made only to fill the host numbers below a
// port are removed again once every port is placed. Fills `targets` (one directory per port).
bool tcmu_place_targets(const std::vector<tcmu_port_plan>& plan, tcmu_journal& journal,
                        std::vector<std::filesystem::path>& targets, std::string& error);

// Creates and enables the user backstore of a LUN; returns the path of its /dev/uioN.
std::optional<std::filesystem::path>
tcmu_create_backstore(const tcmu_lun_plan& lun, tcmu_journal& journal, std::string& error);

// Gives a portal group its nexus and links the LUN's backstore into it; the kernel then scans
// the unit, so its backstore must already be served.
bool tcmu_link_lun(const std::filesystem::path& target, std::uint8_t target_id,
                   const tcmu_lun_plan& lun, tcmu_journal& journal, std::string& error);

// Undoes the journal from its end down to its first `keep` items; reports on standard error what
// could not be undone.
bool tcmu_take_down(tcmu_journal& journal, std::size_t keep = 0);
