// SPDX-License-Identifier: BSD-2-Clause
// The zoning pattern writer: a phy zone table as connector and bay lines.
#include <array>
#include <cstdio>
#include <string>

#include "general/program_general_usage.h"
#include "zoning/zoning_pattern_configuration.h"

namespace {

constexpr std::size_t connector_lines = 4;
constexpr char letters[] = "ABCD";

struct phy_zoning {
    std::uint8_t group;
    std::uint8_t flags;
};

phy_zoning zoning_of(std::span<const std::uint8_t, zone_phy_table_size> table, std::uint8_t phy) {
    return {table[2 * phy], table[2 * phy + 1]};
}

// The letter of a connector whose four phys share the zone group, or 0 when it has no letter.
char connector_letter(std::span<const std::uint8_t, zone_phy_table_size> table,
                      const std::array<std::uint8_t, 4>& phys) {
    const phy_zoning first = zoning_of(table, phys[0]);
    for (const std::uint8_t phy : phys) {
        if (zoning_of(table, phy).group != first.group) {
            return 0;
        }
    }
    if (first.group >= zone_group_connector_a && first.group < zone_group_connector_a + 4) {
        return letters[first.group - zone_group_connector_a];
    }
    if (first.group == zone_group_common && first.flags == zone_flags_internal) {
        return 'I';
    }
    if (first.group == zone_group_common && first.flags == zone_flags_vacant) {
        return 'X';
    }
    return 0;
}

// The letters of a bay's zone group, A to D in that order, or an empty text when it has none.
std::string bay_letters(phy_zoning zoning) {
    if (zoning.group == zone_group_common) {
        return zoning.flags == zone_flags_vacant ? "X" : "";
    }
    for (std::size_t set = 1; set < zone_bay_group_of_set.size(); ++set) {
        if (zone_bay_group_of_set[set] != zoning.group) {
            continue;
        }
        std::string text;
        for (std::size_t letter = 0; letter < 4; ++letter) {
            if ((set >> letter) & 1U) {
                text += letters[letter];
            }
        }
        return text;
    }
    return "";
}

} // namespace

int zone_pattern_output(scsi_run_context& context, scsi_device_scan_data* record, std::FILE* file,
                        std::span<std::uint8_t, zone_phy_table_size> table) {
    if (const int checked = zone_firmware_check(context, record); checked != status_success) {
        return checked;
    }
    zone_platform_description platform;
    if (const int status = zone_platform_configuration(context, record, platform, table);
        status != 0) {
        return status;
    }

    std::fputs("[EXTERNALPORT]\n", file);
    // Always four lines: a connector the image does not describe reads phy 0 four times.
    for (std::size_t connector = 0; connector < connector_lines; ++connector) {
        const char letter = connector_letter(table, platform.connector_phys[connector]);
        if (letter == 0) {
            return status_zone_pattern_error;
        }
        std::fprintf(file, "%02d=%c\n", static_cast<int>(connector + 1), letter);
    }
    std::fputs("[BAYSETTING]\n", file);
    for (std::uint8_t bay = 0; bay < platform.bay_count; ++bay) {
        const std::string text = bay_letters(zoning_of(table, platform.bay_to_phy[bay]));
        if (text.empty()) {
            return status_zone_pattern_error;
        }
        std::fprintf(file, "%02d=%s\n", bay, text.c_str());
    }
    return status_success;
}
