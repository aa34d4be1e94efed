// SPDX-License-Identifier: BSD-2-Clause
// Finding the current zoning page in the zoning regions, and comparing a zoning page with the
// default page in the part of it that the pattern file does not describe.
#include <algorithm>

#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"
#include "zoning/mirvos_zoning_function.h"

namespace {

constexpr std::uint8_t region_in_use = 0xF9;
constexpr std::uint8_t region_erased = 0xFF;

// Page body bytes 0-511 (preamble, permission rows 0-13 and the first 24 bytes of row 14), then
// bytes 24 and 25 of rows 14 to 29.
constexpr std::size_t fixed_head_size = 512;
constexpr std::size_t fixed_pair_count = 16;
constexpr std::size_t fixed_pair_stride = 32;
constexpr std::size_t fixed_part_end =
    fixed_head_size + fixed_pair_stride * (fixed_pair_count - 1) + 2;

// Reads a zoning region; the image size, or -1 when the read failed.
int read_zoning_region(scsi_run_context& context, const scsi_device_scan_data* record,
                       std::span<std::uint8_t> image, std::uint8_t buffer_id) {
    return manufacturing_image_acquire(context, record, image.first(zone_region_size), buffer_id);
}

// A region that could not be read counts as not in use, whatever its buffer holds.
bool read_as_in_use(int image_size, std::span<const std::uint8_t> image) {
    return image_size >= 0 && image[0] == region_in_use;
}

// The header offset of the last live zoning page of the chain, or -1. Each search after a find
// starts one whole zoning page behind it; a page whose 8336 bytes would pass the end of the
// image is not taken.
std::int64_t last_live_zoning_page(std::span<const std::uint8_t> image, int image_size) {
    if (image_size <= 0) {
        return -1;
    }
    const std::size_t bound =
        std::min<std::size_t>(static_cast<std::size_t>(image_size), image.size());
    std::int64_t found = -1;
    std::size_t base = 0;
    while (base < bound) {
        const int data =
            binary_address_goto(image.subspan(base), static_cast<std::uint32_t>(bound - base),
                                zone_page_id, zone_page_instance);
        if (data < 0) {
            break;
        }
        const std::size_t page = base + static_cast<std::size_t>(data) - zone_page_body_offset;
        if (page + zone_page_size > image.size()) {
            break;
        }
        found = static_cast<std::int64_t>(page);
        base = page + zone_page_size - zone_page_body_offset;
    }
    return found;
}

} // namespace

int expander_current_zonging_configuration(scsi_run_context& context,
                                           const scsi_device_scan_data* record,
                                           std::span<std::uint8_t> image,
                                           zoning_page_location& location) {
    std::uint8_t* region = &location.region;
    std::uint32_t* page_offset = &location.page_offset;
    int* image_size = &location.image_size;
    bool* read_failed = &location.read_failed;
    *read_failed = false;
    *region = zone_region_primary;
    *page_offset = 0;
    if (image.size() < static_cast<std::size_t>(zone_region_size)) {
        *image_size = -1;
        return status_zoning_missing;
    }
    *image_size = read_zoning_region(context, record, image, zone_region_primary);
    const bool primary_failed = *image_size < 0;
    *read_failed = primary_failed;
    if (!read_as_in_use(*image_size, image)) {
        const bool primary_erased = !primary_failed && image[0] == region_erased;
        *region = zone_region_secondary;
        *image_size = read_zoning_region(context, record, image, zone_region_secondary);
        const bool secondary_failed = *image_size < 0;
        *read_failed = primary_failed || secondary_failed;
        if (primary_erased) {
            if (secondary_failed || image[0] == region_erased) {
                // Neither region is in use; the image size stays -1 after a failed read.
                *region = zone_region_primary;
                return status_zoning_missing;
            }
        } else if (!read_as_in_use(*image_size, image)) {
            if (!primary_failed) {
                return status_zoning_region_unresolved;
            }
            *region = zone_region_primary;
            *image_size = -1;
            return status_zoning_missing;
        }
    }
    const std::int64_t page = last_live_zoning_page(image, *image_size);
    if (page < 0) {
        if (primary_failed) {
            // Region 0x85 in use without a page, region 0x84 unknown.
            *image_size = -1;
        }
        return status_zoning_missing;
    }
    *page_offset = static_cast<std::uint32_t>(page);
    return status_success;
}

int zone_parameter_comparison(std::span<const std::uint8_t> reference,
                              std::span<const std::uint8_t> page) {
    if (reference.size() < fixed_part_end || page.size() < fixed_part_end) {
        return status_zone_pattern_error;
    }
    if (!std::equal(reference.begin(), reference.begin() + fixed_head_size, page.begin())) {
        return status_zone_pattern_error;
    }
    for (std::size_t i = 0; i < fixed_pair_count; ++i) {
        const std::size_t at = fixed_head_size + fixed_pair_stride * i;
        if (reference[at] != page[at] || reference[at + 1] != page[at + 1]) {
            return status_zone_pattern_error;
        }
    }
    return status_success;
}
