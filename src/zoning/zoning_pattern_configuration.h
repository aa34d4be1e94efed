// SPDX-License-Identifier: BSD-2-Clause
// The zoning pattern file: the enclosure's zoning as connector and bay lines, written from and
// read into a phy zone table (48 entries of zone group and zoning flags).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

#include "expander/expander_assistance.h"

inline constexpr std::size_t zone_table_phy_count = 48;
inline constexpr std::size_t zone_phy_table_size = 2 * zone_table_phy_count;
inline constexpr std::size_t zone_connector_slots = 4;

// What the manufacturing image says about the enclosure's bays and connectors.
struct zone_platform_description {
    std::uint8_t bay_count = 0;
    std::array<std::uint8_t, zone_table_phy_count> bay_to_phy{};
    std::uint8_t connector_count = 0;
    std::array<std::array<std::uint8_t, 4>, zone_connector_slots> connector_phys{};
};

// Reads the platform description from region 3 (or the image found in firmware region 0) and
// marks vacant phys in table (flags 0x04); no image, or a region that cannot be read, describes
// no bays and no connectors. status_success, or status_zone_pattern_error when the image
// describes more than the 48-entry tables can hold (more than 48 phy entries, a data byte 0 below
// 3, entries beyond the page, a bay or connector phy above 47, more than four connectors); the
// table is then left as it was.
int zone_platform_configuration(scsi_run_context& context, const scsi_device_scan_data* record,
                                zone_platform_description& platform,
                                std::span<std::uint8_t, zone_phy_table_size> table);

// status_success, status_zone_pattern_error or status_zoning_firmware_too_old.
int zone_pattern_output(scsi_run_context& context, scsi_device_scan_data* record, std::FILE* file,
                        std::span<std::uint8_t, zone_phy_table_size> table);
int zone_pattern_input(scsi_run_context& context, scsi_device_scan_data* record, std::FILE* file,
                       std::span<std::uint8_t, zone_phy_table_size> table);

// Shared by the writer and the reader.

// Refreshes the firmware versions of the record and checks that the region-0 firmware knows
// zoning (the version text from its fourth character on must read as a number above 15):
// status_success, status_zoning_firmware_too_old, or status_transfer_failed when a region header
// cannot be read.
int zone_firmware_check(scsi_run_context& context, scsi_device_scan_data* record);

// Letters as a set: A 0x01, B 0x02, C 0x04, D 0x08, I 0x10, X 0x20.
inline constexpr std::uint8_t zone_letter_i = 0x10;
inline constexpr std::uint8_t zone_letter_x = 0x20;

inline constexpr std::uint8_t zone_flags_none = 0x00;
inline constexpr std::uint8_t zone_flags_vacant = 0x04; // also a connector or bay written as X
inline constexpr std::uint8_t zone_flags_internal = 0x10;
inline constexpr std::uint8_t zone_group_common = 1;
inline constexpr std::uint8_t zone_group_connector_a = 8; // A to D: 8 to 11

// The zone group of a bay letter set of A to D (index 1 to 15; index 0 unused).
inline constexpr std::array<std::uint8_t, 16> zone_bay_group_of_set{0,  16, 17, 20, 18, 21, 23, 26,
                                                                    19, 22, 24, 27, 25, 28, 29, 30};
