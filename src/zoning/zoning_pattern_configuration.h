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

// Reads the platform description from region 3 and marks vacant phys in table (flags 0x04).
// 0, or 224 when the image describes more than the 48-entry tables can hold.
int zone_platform_configuration(const scsi_device_scan_data* record,
                                zone_platform_description& platform,
                                std::span<std::uint8_t, zone_phy_table_size> table);

// 0, 224 or 227.
int zone_pattern_output(scsi_device_scan_data* record, std::FILE* file,
                        std::span<std::uint8_t, zone_phy_table_size> table);
int zone_pattern_input(scsi_device_scan_data* record, std::FILE* file,
                       std::span<std::uint8_t, zone_phy_table_size> table);
