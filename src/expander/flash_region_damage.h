// SPDX-License-Identifier: BSD-2-Clause
// What a flash region's own bytes tell about a write that did not finish (a power cut, a reset in
// the middle of a download): a firmware image whose bytes do not match the size and checksum its
// header gives, a page chain (manufacturing image, zoning region) with a page that runs past the
// region or whose checksum differs, a zoning region in use without a live zoning page. A region
// that shows none of these is taken as whole; an erased region is empty, not damaged.
#pragma once

#include <cstdint>
#include <span>

#include "expander/expander_assistance.h"

// The size of the image a firmware region header describes, when the header has the layout
// that gives one (bytes 0-1 5Ah A5h, the header size 256 at bytes 8-9, the image size at 4-7,
// the 32-bit sum of the bytes behind the header at 12-15, all little-endian); 0 otherwise.
std::uint32_t firmware_image_declared_size(std::span<const std::uint8_t> header);

// The image's bytes (at least the declared size of them, from the region's start) against its
// header: nullptr when they match or the header gives no size, else why they do not.
const char* firmware_image_damage(std::span<const std::uint8_t> image, std::uint32_t region_length);

// A page chain after the 8-byte signature of a manufacturing image or zoning region, walked
// inside `region`: nullptr when every page fits and has its checksum (and, for a zoning region
// in use, a live zoning page follows any retired one), else why not. `bytes_read_only` says that
// `region` holds only the start of the region, so a page that runs past it is not a fault.
const char* page_chain_damage(std::span<const std::uint8_t> region, bool zoning,
                              bool bytes_read_only = false);

// Reads every region and keeps in target->region_damage why a region is damaged (empty when it
// is not). A firmware region is read as far as its header's image size, the other regions
// whole. 4 when a firmware region cannot be read, 5 for region 3, 17 for a zoning region.
int read_flash_region_damage(scsi_run_context& context, scsi_device_scan_data* target);

// The line that names a damaged region before a command refuses or rewrites it:
// "Flash region N is damaged: REASON; put its saved copy back with --restore". Nothing when the
// region shows no damage.
void print_region_damage(const scsi_device_scan_data* target, std::size_t region);
