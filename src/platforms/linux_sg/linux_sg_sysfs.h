// SPDX-License-Identifier: BSD-2-Clause
// What sysfs says about the SCSI hosts and their sg devices. The sysfs root is a parameter so that
// the scan can run on a prepared directory tree.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A Linux SCSI device address as lsscsi shows it: host:channel:target:lun.
struct scsi_hctl {
    std::uint32_t host = 0;
    std::uint32_t channel = 0;
    std::uint32_t target = 0;
    std::uint64_t lun = 0;
};

inline constexpr std::size_t standard_inquiry_size = 36;
using standard_inquiry = std::array<std::uint8_t, standard_inquiry_size>;

// One sg device of a host: its name under /dev ("sg3"), its address and, when sysfs keeps it, the
// first 36 bytes of its standard INQUIRY data (zero-padded when the kernel kept fewer).
struct sg_unit {
    std::string sg_name;
    scsi_hctl address;
    std::optional<standard_inquiry> inquiry;
};

// Parses "H:C:T:L" (decimal fields, nothing else).
std::optional<scsi_hctl> parse_hctl(std::string_view text);

// Whether <sysfs_root>/class/scsi_host/host<N> exists.
bool scsi_host_present(const std::filesystem::path& sysfs_root, std::uint32_t host);

// The sg devices whose address has the given host, ordered by channel, target and lun.
// <sysfs_root>/class/scsi_generic/sgX/device links to a directory named H:C:T:L; the INQUIRY data
// come from the device's "inquiry" attribute, which the kernel fills when it scans the unit.
std::vector<sg_unit> sg_units_of_host(const std::filesystem::path& sysfs_root, std::uint32_t host);
