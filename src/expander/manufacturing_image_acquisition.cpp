// SPDX-License-Identifier: BSD-2-Clause
// Reading the manufacturing image, the firmware region headers, the serial number and the
// management address of an expander into its record.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "expander/firmware_region_header.h"
#include "expander/flash_region_damage.h"
#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"
#include "scsi/flash_map.h"
#include "scsi/scsi_generic_assistance_windows.h"

namespace {

// Fills an expander's record with what its flash and its answers say: manufacturing image fields,
// firmware versions, serial number and management address. manufacturing_image_acquire hands the
// raw image to its caller, while fetch_expander_mfg_information picks fields out of it; both turn
// to find_image_in_region_0 when region 3 lacks the signature. In the record,
// mfg_in_firmware_region and mfg_valid tell where the image came from and whether it is usable,
// and they decide which fields become "NULL". platform_comparison checks an image file against a
// platform name without asking the expander.
constexpr std::size_t platform_name_end = mfg_platform_name_offset + mfg_platform_name_width;

// The length is checked first because std::equal takes its count from the signature and would read
// past a shorter span.
bool begins_with_signature(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= ptr_binary_mfg_starter.size() &&
           std::equal(ptr_binary_mfg_starter.begin(), ptr_binary_mfg_starter.end(), bytes.begin());
}

// The array's size comes from its type, so a text that is too long is cut to N - 1 characters and
// terminated.
template <std::size_t N> void store_text(std::array<char, N>& field, const char* text) {
    std::snprintf(field.data(), field.size(), "%s", text);
}

// The region-0 fallback: fills buffer with 0xFF and copies into it the bytes that follow the
// first signature found in the window of region 0. -1 when the window cannot be read, else
// whether a signature was found.
int find_image_in_region_0(scsi_run_context& context, const scsi_device_scan_data* record,
                           std::span<std::uint8_t> buffer) {
    std::vector<std::uint8_t> window(region_0_window_size);
    // Done before the read, so the bytes of region 3 are gone whatever follows. When no signature
    // is found the buffer stays 0xFF and measures as size 0.
    std::fill(buffer.begin(), buffer.end(), 0xFF);
    if (scsi_read_buffer(context, record,
                         {buffer_mode_data, flash_region_0_buffer_id, region_0_window_offset},
                         region_0_window_size, window) != 0) {
        return -1;
    }
    const auto found = std::search(window.begin(), window.end(), ptr_binary_mfg_starter.begin(),
                                   ptr_binary_mfg_starter.end());
    if (found == window.end()) {
        return 0;
    }
    // An image that starts 256 bytes before the end of the window gives 256 bytes. The rest of the
    // buffer keeps its 0xFF, which starts no page and so ends a walk there.
    const std::size_t count =
        std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(window.end() - found));
    std::copy_n(found, count, buffer.begin());
    return 1;
}

// The data offset of page (id, instance) when `field_end` data bytes of it lie inside image;
// -1 for a missing page or a field that would run past the bytes read.
int required_page(std::span<const std::uint8_t> image, std::uint32_t size, mfg_page_address page,
                  std::size_t field_end) {
    const int data = binary_address_goto(image, size, page);
    // The sign is tested before the cast, which would turn -1 into a huge offset. The lookup
    // vouches for the page, not for the field: with data at 16 and a field ending at 56, the image
    // must hold 72 bytes.
    if (data < 0 || static_cast<std::size_t>(data) + field_end > image.size()) {
        return -1;
    }
    return data;
}

// The yes-or-no form, for asking about a page before deciding whether its absence is an error.
bool page_within(std::span<const std::uint8_t> image, std::uint32_t size, mfg_page_address page,
                 std::size_t field_end) {
    return required_page(image, size, page, field_end) >= 0;
}

} // namespace

int manufacturing_image_acquire(scsi_run_context& context, const scsi_device_scan_data* record,
                                std::span<std::uint8_t> buffer, std::uint8_t buffer_id,
                                mfg_chain_end* chain_end) {
    const std::size_t bytes = buffer.size();
    const std::span<std::uint8_t> image = buffer;
    if (scsi_read_buffer(context, record, {buffer_mode_data, buffer_id, 0}, static_cast<int>(bytes),
                         image) != 0) {
        return -1;
    }
    // Only region 3 has a fallback; the bytes of another buffer ID are measured as they were read.
    if (!begins_with_signature(image) && buffer_id == mfg_region_buffer_id) {
        // Not finding a signature is no failure here: the buffer is then all 0xFF and the size
        // returned below is 0.
        if (find_image_in_region_0(context, record, image) < 0) {
            return -1;
        }
    }
    return static_cast<int>(
        manufacturing_image_size(image, static_cast<std::uint32_t>(bytes), chain_end));
}

int fetch_expander_mfg_information(scsi_run_context& context, scsi_device_scan_data* record) {
    std::vector<std::uint8_t> image(mfg_image_read_length);
    // Both flags are set before the first read, so after status_fetch_failed they say nothing
    // about the image; the status has to be looked at first.
    record->mfg_in_firmware_region = 0;
    record->mfg_valid = 1;
    if (scsi_read_buffer(context, record, {buffer_mode_data, mfg_region_buffer_id, 0},
                         mfg_image_read_length, image) != 0) {
        return status_fetch_failed;
    }
    if (!begins_with_signature(image)) {
        const int found = find_image_in_region_0(context, record, image);
        if (found < 0) {
            return status_fetch_failed;
        }
        // 1 when region 0 gave an image, 0 when it had none. In the second case the image is all
        // 0xFF, measures 0 and is marked as not valid below.
        record->mfg_in_firmware_region = found;
    }
    mfg_chain_end chain_end = mfg_chain_end::inside;
    const std::uint32_t size = manufacturing_image_size(image, mfg_image_read_length, &chain_end);
    // A chain that runs past the bytes read may reach the end of the region.
    record->mfg_image_end =
        chain_end == mfg_chain_end::cut_off ? static_cast<std::uint32_t>(mfg_region_length) : size;
    // This also takes in the sizes that stand for no pages: 0 for erased bytes and 8 for a
    // signature with nothing behind it.
    if (size < mfg_smallest_usable_image) {
        record->mfg_valid = 0;
    }
    // An image the region holds only in part (a write that stopped) is named; when it lacks the
    // pages read below it counts as no image rather than ending the run, so that the information
    // command can show it and --restore can put it back.
    const char* damage =
        record->mfg_in_firmware_region == 0
            ? page_chain_damage(std::span(image).first(mfg_image_read_length), false, true)
            : nullptr;
    std::snprintf(record->region_damage[mfg_region].data(),
                  record->region_damage[mfg_region].size(), "%s", damage != nullptr ? damage : "");
    // Applies to a damaged image alone. One without damage that lacks a page keeps mfg_valid at 1
    // and ends with status_missing_required_data further down.
    if (damage != nullptr && record->mfg_valid == 1 &&
        (!page_within(image, size, mfg_page_sas_address, mfg_usc_address_read_width) ||
         !page_within(image, size, mfg_page_platform, platform_name_end))) {
        record->mfg_valid = 0;
    }

    // Having no image is a normal result, so the status is success. The usc_sas_address field is
    // not written on this path.
    if (record->mfg_valid == 0) {
        store_text(record->mfg_version, "NULL");
        store_text(record->platform_name, "NULL");
        return status_success;
    }
    const int usc = required_page(image, size, mfg_page_sas_address, mfg_usc_address_read_width);
    if (usc < 0) {
        return status_missing_required_data;
    }
    // An image found in region 0 supplies just the platform name; the address here and the version
    // below are set to "NULL". The address page must be present all the same, or the function has
    // already returned.
    if (record->mfg_in_firmware_region == 1) {
        store_text(record->usc_sas_address, "NULL");
    } else {
        // Copies 16 raw bytes as they lie in flash, with no terminator; the address among them is
        // still in mfg_sas_address_byte_order.
        std::memcpy(record->usc_sas_address.data(), image.data() + usc, mfg_usc_address_read_width);
    }
    const int identity = required_page(image, size, mfg_page_platform, platform_name_end);
    if (identity < 0) {
        return status_missing_required_data;
    }
    if (record->mfg_in_firmware_region == 1) {
        store_text(record->mfg_version, "NULL");
    } else {
        // Two digits are the least, not the most: bytes 1 and 2 give "01.02", while a byte of 200
        // prints as three digits.
        std::snprintf(record->mfg_version.data(), record->mfg_version.size(), "%02d.%02d",
                      image[identity + mfg_version_major_offset],
                      image[identity + mfg_version_minor_offset]);
    }
    // Exactly the field's width is copied and no terminator is added. required_page has already
    // checked that the name ends inside the bytes read.
    std::memcpy(record->platform_name.data(), image.data() + identity + mfg_platform_name_offset,
                mfg_platform_name_width);
    return status_success;
}

int fetch_expander_firmware_information(scsi_run_context& context, scsi_device_scan_data* record) {
    std::vector<std::uint8_t> header(4096);
    // A view into header, not a copy: each read in the loop refills the bytes it shows, so the
    // vector must not be resized while it is in use.
    const std::span<const std::uint8_t> used = std::span(header).first(firmware_header_size);
    int empty_regions = 0;
    for (unsigned region = 0; region < firmware_region_count; ++region) {
        record->vendor_firmware = 0;
        record->firmware_present = 1;
        auto& version = record->firmware_version[static_cast<std::size_t>(region)];
        if (scsi_read_buffer(
                context, record,
                {buffer_mode_data, static_cast<std::uint8_t>(flash_region_0_buffer_id + region), 0},
                firmware_header_size, header) != 0) {
            return status_transfer_failed;
        }
        const auto erased = [](std::span<const std::uint8_t> bytes) {
            return std::all_of(bytes.begin(), bytes.end(),
                               [](std::uint8_t b) { return b == 0xFF; });
        };
        // An erased header means an empty region, which is counted and does not stop the loop; the
        // next region may still hold firmware.
        if (erased(used)) {
            ++empty_regions;
            store_text(version, "NULL");
            continue;
        }
        if (memory_search(used, firmware_maker_tag, firmware_header_size,
                          firmware_maker_tag.size()) >= 0) {
            record->vendor_firmware = 1;
        }
        // The header has content but no version. Without this case the record would show
        // 255.255.255.255.
        if (erased(used.subspan(firmware_version_offset, firmware_version_size))) {
            store_text(version, "ERROR");
        } else {
            std::snprintf(version.data(), version.size(), "%02d.%02d.%02d.%02d",
                          used[firmware_version_offset + 3], used[firmware_version_offset + 2],
                          used[firmware_version_offset + 1], used[firmware_version_offset]);
        }
    }
    // firmware_present was set to 1 in the loop and drops to 0 only when no region had a header;
    // one filled region is enough to keep it.
    if (empty_regions == static_cast<int>(firmware_region_count)) {
        record->firmware_present = 0;
    }
    return status_success;
}

int fetch_expander_eeprom_information(scsi_run_context& context, scsi_device_scan_data* record) {
    // Any nonzero result becomes the one status, so the caller does not learn why the request
    // failed.
    if (scsi_inquiry_unit_serial_number(context, record, record->serial_number) != 0) {
        return status_fetch_failed;
    }
    return status_success;
}

int fetch_expander_bmc_ip(scsi_run_context& context, scsi_device_scan_data* record) {
    if (scsi_enclosure_service_bmc_ip(context, record, record->bmc_ip) != 0) {
        return status_fetch_failed;
    }
    return status_success;
}

int platform_comparison(const char* path, const std::array<char, 32>& platform_name) {
    std::int32_t length = 0;
    // A file too large to load matches no platform; the commands check the file's size before.
    const file_data file = file_data_retrieve(path, &length);
    if (file.status != status_success) {
        return -1;
    }
    const std::span<const std::uint8_t> image(file.bytes);
    // The walk is held to the length that is read from an expander, so a longer file is measured
    // over the same stretch.
    const auto bound = static_cast<std::uint32_t>(
        std::min<std::size_t>(image.size(), static_cast<std::size_t>(mfg_image_read_length)));
    const std::uint32_t size = manufacturing_image_size(image, bound);
    // Turns away files with no image, which measure 0 or 8, and chains too short to be of use.
    if (size < 256) {
        return -1;
    }
    const int identity = binary_address_goto(image, size, mfg_page_platform);
    if (identity < 0) {
        return -1;
    }
    const std::size_t name = static_cast<std::size_t>(identity) + mfg_platform_name_offset;
    // The lookup promises that the page lies inside the image, not that the page is long enough
    // for the name. With data at 272 the name starts at 308 and needs 328 bytes.
    if (name + mfg_platform_name_width > image.size()) {
        return -1;
    }
    // Compares the whole width, padding included, so the same name padded with spaces in one place
    // and zeros in the other does not match.
    return std::memcmp(image.data() + name, platform_name.data(), mfg_platform_name_width) == 0
               ? 0
               : -1;
}
