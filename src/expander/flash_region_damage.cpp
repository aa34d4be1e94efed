// SPDX-License-Identifier: BSD-2-Clause
#include "expander/flash_region_damage.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "expander/firmware_region_header.h"
#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"
#include "scsi/flash_map.h"
#include "scsi/scsi_generic_assistance_windows.h"

namespace {

// Judges from the bytes of each flash region whether a write to it stopped part way, and keeps the
// reason as text in the record's region_damage. read_flash_region_damage goes through the firmware
// regions, then region 3, then the two zoning regions, and stops at the first read that fails. The
// reading helpers fetch the bytes, while firmware_image_damage and page_chain_damage work on
// memory alone and return a literal reason or nullptr. print_region_damage shows what was kept, so
// the record has to be filled before it is called.
constexpr std::uint32_t chain_start = 8;

// Goes from the highest byte down, shifting what it has by 8 bits: bytes 00 01 with count 2 give
// 1, then 0x100 = 256. Nothing is checked against the span, so the caller must know that at +
// count bytes are there.
std::uint32_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    }
    return value;
}

// True for an empty span as well, so a caller that needs real bytes checks the length first.
bool erased(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// nullptr is stored as an empty text, which also clears a reason left by an earlier reading. A
// reason longer than the field is cut and still terminated.
void keep_damage(scsi_device_scan_data* target, std::size_t region, const char* damage) {
    std::snprintf(target->region_damage[region].data(), target->region_damage[region].size(), "%s",
                  damage != nullptr ? damage : "");
}

// Reads twice: the header first, to learn how long the image is, then that many bytes from the
// start of the region.
int firmware_region_damage(scsi_run_context& context, scsi_device_scan_data* target,
                           unsigned region) {
    const auto buffer_id = static_cast<std::uint8_t>(flash_region_0_buffer_id + region);
    std::vector<std::uint8_t> header(firmware_header_size);
    if (scsi_read_buffer(context, target, {buffer_mode_data, buffer_id, 0}, firmware_header_size,
                         header) != 0) {
        return status_transfer_failed;
    }
    const std::uint32_t size = firmware_image_declared_size(header);
    // No second read is made for a size that cannot be right. Size 0 (no known header) makes
    // firmware_image_damage return nullptr and clears the text; a declared size of 100, less than
    // the header itself, gives the reason about the image size.
    if (size < firmware_header_size || size > static_cast<std::uint32_t>(firmware_region_length)) {
        keep_damage(target, region, firmware_image_damage(header, firmware_region_length));
        return status_success;
    }
    // The size was checked against the region length above, so the header cannot ask for a larger
    // buffer than that. The header is read again as part of the image because the offsets in
    // firmware_image_damage count from the start of the region.
    std::vector<std::uint8_t> image(size);
    if (scsi_read_buffer(context, target, {buffer_mode_data, buffer_id, 0}, static_cast<int>(size),
                         image) != 0) {
        return status_transfer_failed;
    }
    keep_damage(target, region, firmware_image_damage(image, firmware_region_length));
    return status_success;
}

// The caller passes in `failure`, the status for a read that fails, since region 3 and the zoning
// regions report different ones.
int chain_region_damage(scsi_run_context& context, scsi_device_scan_data* target,
                        std::uint8_t buffer_id, int failure) {
    const int length = buffer_id == mfg_region_buffer_id ? mfg_region_length : zone_region_size;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (scsi_read_buffer(context, target, {buffer_mode_data, buffer_id, 0}, length, bytes) != 0) {
        return failure;
    }
    const bool zoning = buffer_id != mfg_region_buffer_id;
    const bool signature =
        std::equal(ptr_binary_mfg_starter.begin(), ptr_binary_mfg_starter.end(), bytes.begin());
    // Region 3 without the signature holds no image here (the information command then looks
    // into region 0); a zoning region is walked whatever its first byte says (E0h: retired).
    const char* damage = (zoning || signature) ? page_chain_damage(bytes, zoning) : nullptr;
    // The buffer ID less that of region 0 is the index in region_damage: 0x83 gives 3, 0x84 gives
    // 4.
    keep_damage(target, buffer_id - flash_region_0_buffer_id, damage);
    return status_success;
}

} // namespace

// The length is tested first, so a short span returns 0 before a byte is looked at. The size is
// passed on as the header gives it; checking it against the region is left to the callers.
std::uint32_t firmware_image_declared_size(std::span<const std::uint8_t> header) {
    if (header.size() < firmware_header_size || header[0] != firmware_header_magic[0] ||
        header[1] != firmware_header_magic[1] ||
        little_endian(header, firmware_header_size_offset, 2) != firmware_header_size) {
        return 0;
    }
    return little_endian(header, firmware_header_image_size_offset, 4);
}

const char* firmware_image_damage(std::span<const std::uint8_t> image,
                                  std::uint32_t region_length) {
    const std::uint32_t size = firmware_image_declared_size(image);
    if (size == 0) {
        return nullptr;
    }
    // Tested before the length of the span, so that a caller holding just the header still gets
    // this reason for an impossible size.
    if (size < firmware_header_size || size > region_length) {
        return "its header gives an image size the region cannot hold";
    }
    if (image.size() < size) {
        return "its image ends before the size its header gives";
    }
    // The sum wraps at 32 bits like the header's field. It starts behind the header, which holds
    // the checksum itself, and ends at the declared size, so bytes behind the image do not count.
    std::uint32_t sum = 0;
    for (std::size_t i = firmware_header_size; i < size; ++i) {
        sum += image[i];
    }
    return sum == little_endian(image, firmware_header_checksum_offset, 4)
               ? nullptr
               : "its image does not match its header's checksum";
}

const char* page_chain_damage(std::span<const std::uint8_t> region, bool zoning,
                              bool bytes_read_only) {
    // The length test comes first because first() needs that many bytes to be there.
    if (region.size() < chain_start || erased(region.first(chain_start))) {
        return nullptr;
    }
    const auto bound = static_cast<std::uint32_t>(region.size());
    bool retired_page = false;
    bool live_zoning_page = false;
    std::uint32_t offset = chain_start;
    // Fewer than 8 bytes left cannot hold a page header, so the walk ends there without calling it
    // damage.
    while (offset + mfg_page_header_size <= bound) {
        const std::uint8_t marker = region[offset];
        if ((marker != mfg_page_live && marker != mfg_page_retired) || region[offset + 2] != 0xFF ||
            region[offset + 3] != 0xFF) {
            break;
        }
        // The size counts from page offset 4, so a page at 8 with size 36 ends at 8 + 4 + 36 = 48.
        // Even size 0 moves the walk on by 4 bytes, so it comes to an end.
        const std::uint32_t size = binary_page_size(region, offset + 4);
        if (offset + 4 + size > bound) {
            return bytes_read_only ? nullptr : "a page runs past the end of the region";
        }
        // Kept to 8 bits at each step: F0h + 20h leaves 10h. The extent test above must come
        // first, as it keeps this loop inside the region.
        std::uint8_t sum = 0;
        for (std::uint32_t i = offset + 4; i < offset + 4 + size; ++i) {
            sum = static_cast<std::uint8_t>(sum + region[i]);
        }
        if (sum != region[offset + 1]) {
            return "a page checksum differs";
        }
        retired_page = retired_page || marker == mfg_page_retired;
        // A retired page counts whatever its id, but only a live page with the zoning id answers
        // for it.
        live_zoning_page =
            live_zoning_page || (marker == mfg_page_live && region[offset + 7] == zone_page_id);
        offset += 4 + size;
    }
    // A zoning region in use gets its new page behind the one it retires: a retired page with no
    // live one behind it is a write that stopped between the two.
    if (zoning && region[0] == mfg_page_live && retired_page && !live_zoning_page) {
        return "its zoning page was retired and no new one follows";
    }
    return nullptr;
}

// When a read fails, that region and those after it keep the text they had in the record.
int read_flash_region_damage(scsi_run_context& context, scsi_device_scan_data* target) {
    for (unsigned region = 0; region <= last_firmware_region; ++region) {
        if (const int status = firmware_region_damage(context, target, region);
            status != status_success) {
            return status;
        }
    }
    if (const int status =
            chain_region_damage(context, target, mfg_region_buffer_id, status_fetch_failed);
        status != status_success) {
        return status;
    }
    for (const std::uint8_t zoning : {zone_region_primary, zone_region_secondary}) {
        if (const int status = chain_region_damage(context, target, zoning, status_zoning_missing);
            status != status_success) {
            return status;
        }
    }
    return status_success;
}

void print_region_damage(const scsi_device_scan_data* target, std::size_t region) {
    const auto& damage = target->region_damage[region];
    if (damage[0] == '\0') {
        return;
    }
    // The carriage return starts the text at the beginning of the current line. The precision
    // keeps printf inside the field even if it held no terminator.
    std::printf("\rFlash region %u is damaged: %.*s; put its saved copy back with --restore\n",
                static_cast<unsigned>(region), static_cast<int>(damage.size()), damage.data());
    std::fflush(stdout);
}
