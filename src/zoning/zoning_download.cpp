// SPDX-License-Identifier: BSD-2-Clause
// The zoning download (a pattern file stored as a new zoning page in the zoning regions) and the
// zoning initialisation.
#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>
#include <vector>

#include "expander/flash_region_backup.h"
#include "expander/flash_region_damage.h"
#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"
#include "scsi/flash_map.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "zoning/mirvos_zoning_function.h"

namespace {

constexpr std::uint8_t region_retired = 0xE0;
constexpr auto region_bytes = static_cast<std::size_t>(zone_region_size);
// Saved, with --backup, before either operation writes.
constexpr std::array<std::uint8_t, 2> zone_regions{zone_region_primary, zone_region_secondary};

// Reads the pattern file into the phy zone table of the default page and brings the page's
// checksum up to date.
int read_pattern_into_default_page(zoning_run_context& context, scsi_device_scan_data* target,
                                   const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return status_memory_allocation_failed;
    }
    const auto table = ptr_zone_configuration(context);
    const int parsed = zone_pattern_input(context, target, file, table);
    context.ptr_zone_page[1] = static_cast<std::uint8_t>(std::accumulate(
        table.begin(), table.end(), static_cast<unsigned>(zone_page_base_checksum)));
    std::fclose(file);
    return parsed;
}

bool fits_behind_chain(std::size_t image_size) {
    return region_bytes - image_size >= zone_page_size;
}

void place_new_page(const zoning_run_context& context, std::span<std::uint8_t> image,
                    std::size_t offset) {
    std::copy(context.ptr_zone_page.begin(), context.ptr_zone_page.end(), image.begin() + offset);
}

std::uint8_t other_region(std::uint8_t region) {
    return region == zone_region_primary ? zone_region_secondary : zone_region_primary;
}

// Writes a whole zoning region and reads it back: 0 when it reads back equal.
int write_region_verified(scsi_run_context& context, const scsi_device_scan_data* target,
                          std::uint8_t region, std::span<const std::uint8_t> bytes) {
    if (scsi_write_buffer(context, target, {buffer_mode_data, region, 0}, zone_region_size,
                          bytes) != 0) {
        return -1;
    }
    return scsi_write_buffer_verification(context, target, region, zone_region_size, bytes);
}

// The other region's new content: the signature, the current page retired and the new page,
// erased up to the end of the region so that no page of an earlier use of that region follows
// the new chain.
int compact_into_other_region(zoning_run_context& context, const scsi_device_scan_data* target,
                              std::uint8_t region, std::span<std::uint8_t> image,
                              std::size_t page_offset) {
    std::vector<std::uint8_t> compaction(region_bytes, 0xFF);
    std::copy(zone_region_signature.begin(), zone_region_signature.end(), compaction.begin());
    const auto current = image.subspan(page_offset, zone_page_size);
    const std::size_t retired_offset = zone_region_signature.size();
    std::copy(current.begin(), current.end(), compaction.begin() + retired_offset);
    compaction[retired_offset] = mfg_page_retired;
    std::copy(context.ptr_zone_page.begin(), context.ptr_zone_page.end(),
              compaction.begin() + retired_offset + zone_page_size);
    image[0] = region_retired;
    return write_region_verified(context, target, other_region(region), compaction);
}

} // namespace

int mirvos_download_zoning_function(zoning_run_context& context, scsi_device_scan_data* target,
                                    const char* path) {
    if (directory_file_verification(path, nullptr) == nullptr) {
        return status_incorrect_directory;
    }
    if (platform_bundle(target->platform_name) != 0) {
        return status_incompatible_platform;
    }
    const int parsed = read_pattern_into_default_page(context, target, path);
    if (parsed != status_success) {
        return parsed;
    }

    std::vector<std::uint8_t> image(region_bytes, 0x00);
    zoning_page_location location;
    const int located = expander_current_zonging_configuration(context, target, image, location);
    const std::uint8_t region = location.region;
    const std::uint32_t page_offset = location.page_offset;
    const int image_size = location.image_size;
    // After a failed read the region's content is unknown; a chain that runs past the end of the
    // region cannot be appended to.
    if (image_size < 0) {
        return status_zoning_region_unresolved;
    }
    mfg_chain_end chain_end = mfg_chain_end::inside;
    manufacturing_image_size(image, zone_region_size, &chain_end);
    if (chain_end == mfg_chain_end::cut_off) {
        return status_zoning_region_unresolved;
    }
    // A region whose pages show a write that stopped is named; the new page written behind its
    // chain becomes the live one, and its saved copy (--restore) puts the old state back.
    if (image_size > 0) {
        const std::size_t index = region - flash_region_0_buffer_id;
        const char* damage = page_chain_damage(image, true);
        if (damage != nullptr && index < target->region_damage.size()) {
            std::snprintf(target->region_damage[index].data(), target->region_damage[index].size(),
                          "%s", damage);
            print_region_damage(target, index);
        }
    }
    auto size = static_cast<std::size_t>(image_size);

    bool compact = false;
    if (located == status_zoning_missing) {
        if (size == 0) {
            std::copy(zone_region_signature.begin(), zone_region_signature.end(), image.begin());
            size = zone_region_signature.size();
        }
        if (!fits_behind_chain(size)) {
            return status_zoning_region_unresolved;
        }
        place_new_page(context, image, size);
    } else if (located != status_success) {
        return status_zoning_region_unresolved;
    } else if (fits_behind_chain(size)) {
        image[page_offset] = mfg_page_retired;
        place_new_page(context, image, size);
    } else {
        compact = true;
    }
    if (const int saved = flash_region_backup_before_write(context, target, zone_regions);
        saved != status_success) {
        return saved;
    }
    if (compact && compact_into_other_region(context, target, region, image, page_offset) != 0) {
        return status_transfer_failed;
    }
    if (write_region_verified(context, target, region, image) != 0) {
        return status_transfer_failed;
    }
    return status_success;
}

int mirvos_initial_zoning_function(expander_run_context& context, scsi_device_scan_data* target) {
    if (platform_bundle(target->platform_name) != 0) {
        return status_incompatible_platform;
    }
    if (const int saved = flash_region_backup_before_write(context, target, zone_regions);
        saved != status_success) {
        return saved;
    }
    // Each region is read back before the next is written, as every other write does.
    std::vector<std::uint8_t> image(region_bytes, 0xFF);
    if (write_region_verified(context, target, zone_region_secondary, image) != 0) {
        return status_transfer_failed;
    }
    std::copy(zone_region_signature.begin(), zone_region_signature.end(), image.begin());
    if (write_region_verified(context, target, zone_region_primary, image) != 0) {
        return status_transfer_failed;
    }
    return status_success;
}
