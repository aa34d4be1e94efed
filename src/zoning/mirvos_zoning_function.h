// SPDX-License-Identifier: BSD-2-Clause
// Zoning: the zoning regions (buffer IDs 0x84 and 0x85), the default zoning page, the zoning
// command (-z), the zoning upload (expander to pattern file) and the zoning download and
// initialisation (pattern file to expander).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "expander/expander_assistance.h"
#include "expander/expander_run_context.h"
#include "expander/manufacturing_image.h" // zone_page_id, zone_page_instance
#include "scsi/flash_map.h"
#include "zoning/zoning_pattern_configuration.h"

inline constexpr std::array<std::uint8_t, 8> zone_region_signature{0xF9, 0x04, 0x20, 0x08,
                                                                   0xFF, 0xFF, 0x00, 0x02};
inline constexpr std::size_t zone_page_size = 8336;
inline constexpr std::size_t zone_page_body_offset = 8;
inline constexpr std::size_t zone_phy_table_offset = 8240;
// The checksum of the default page with an all-zero phy zone table: a page's checksum is this
// plus the sum of its 96 phy zone table bytes.
inline constexpr std::uint8_t zone_page_base_checksum = 0x69;

// The default zoning page: the factory zone permission table, every phy in zone group 1 with the
// zoning flags 0x10.
std::array<std::uint8_t, zone_page_size> default_zoning_page();

// The zoning subsystem's part of the run's state: the expander layer's part and the working
// zoning page. main owns the whole context (front/run_context.h).
struct zoning_run_context : expander_run_context {
    // The default zoning page (8336 bytes), the working table of the zoning subsystem: a
    // configuration is copied or read into its phy zone table.
    std::array<std::uint8_t, zone_page_size> ptr_zone_page = default_zoning_page();
};

// The phy zone table of the context's zoning page (page offset 8240, 48 entries of zone group
// and zoning flags).
inline std::span<std::uint8_t, zone_phy_table_size>
ptr_zone_configuration(zoning_run_context& context) {
    return std::span(context.ptr_zone_page).subspan<zone_phy_table_offset, zone_phy_table_size>();
}

// -z PAR: "up" uploads into the file `path`, "down" downloads the pattern file `path`, "init"
// initialises the zoning regions (no path needed). Any other PAR, and "up" or "down" without a
// path, is status_invalid_syntax.
int mirvos_zoning_interface_function(zoning_run_context& context, scsi_device_scan_data* target,
                                     const char* function, const char* path);
int mirvos_upload_zoning_function(zoning_run_context& context, scsi_device_scan_data* target,
                                  const char* path);

// Where expander_current_zonging_configuration found the current zoning page: the region whose
// image it left in `image`, the page's header offset (0 when none), the length of that region's
// page chain (-1 when a failed READ BUFFER leaves no page), and whether a READ BUFFER of a zoning
// region failed on the way, also when the other region's page was found.
struct zoning_page_location {
    std::uint8_t region = 0;
    std::uint32_t page_offset = 0;
    int image_size = 0;
    bool read_failed = false;
};

// Finds the current zoning page: status_success, or status_zoning_region_unresolved /
// status_zoning_missing. `image` must hold 0x20000 bytes. A region whose READ BUFFER fails
// counts as not in use.
int expander_current_zonging_configuration(scsi_run_context& context,
                                           const scsi_device_scan_data* record,
                                           std::span<std::uint8_t> image,
                                           zoning_page_location& location);
// Both spans start at page offset 8 of a zoning page. status_success when the fixed part is
// equal, else status_zone_pattern_error.
int zone_parameter_comparison(std::span<const std::uint8_t> reference,
                              std::span<const std::uint8_t> page);

int mirvos_download_zoning_function(zoning_run_context& context, scsi_device_scan_data* target,
                                    const char* path);
int mirvos_initial_zoning_function(expander_run_context& context, scsi_device_scan_data* target);
