// SPDX-License-Identifier: BSD-2-Clause
// The zoning command (-z) and the zoning upload: the expander's current zoning configuration
// saved as a zoning pattern file.
#include <cstdio>
#include <string_view>
#include <vector>

#include "general/program_general_usage.h"
#include "zoning/mirvos_zoning_function.h"

namespace {} // namespace

int mirvos_zoning_interface_function(zoning_run_context& context, scsi_device_scan_data* target,
                                     const char* function, const char* path) {
    if (function == nullptr) {
        return status_invalid_syntax;
    }
    const std::string_view selected(function);
    if (selected == "up" && path != nullptr) {
        return mirvos_upload_zoning_function(context, target, path);
    }
    if (selected == "down" && path != nullptr) {
        return mirvos_download_zoning_function(context, target, path);
    }
    if (selected == "init") {
        return mirvos_initial_zoning_function(context, target);
    }
    return status_invalid_syntax;
}

int mirvos_upload_zoning_function(zoning_run_context& context, scsi_device_scan_data* target,
                                  const char* path) {
    if (platform_bundle(target->platform_name) != 0) {
        return status_incompatible_platform;
    }
    // The pattern goes to a file beside the target, which it replaces only when complete: a
    // failed upload leaves the target as it was.
    replacement_file output;
    if (!replacement_file_open(output, path, "w")) {
        return status_incorrect_directory;
    }

    std::vector<std::uint8_t> image(zone_region_size);
    zoning_page_location location;
    const int located = expander_current_zonging_configuration(context, target, image, location);
    std::fflush(stdout);
    if (located != status_success) {
        return status_zoning_missing;
    }
    // A page found in region 0x85 after the READ BUFFER of region 0x84 failed may not be the
    // current configuration: the upload does not report it as one.
    if (location.read_failed) {
        return status_fetch_failed;
    }
    const std::span<const std::uint8_t> page(image.data() + location.page_offset, zone_page_size);
    const int compared = zone_parameter_comparison(
        std::span<const std::uint8_t>(context.ptr_zone_page).subspan(zone_page_body_offset),
        page.subspan(zone_page_body_offset));
    const auto table = page.subspan(zone_phy_table_offset, zone_phy_table_size);
    std::copy(table.begin(), table.end(), ptr_zone_configuration(context).begin());

    int result = status_zone_pattern_error;
    if (compared == status_success) {
        result = zone_pattern_output(context, target, output.file, ptr_zone_configuration(context));
    }
    if (result != status_success) {
        return result;
    }
    if (!replacement_file_commit(output)) {
        return status_incorrect_directory;
    }
    std::printf("\rZone pattern is updated\n");
    return status_success;
}
