// SPDX-License-Identifier: BSD-2-Clause
// The manufacturing image that the carry-over download writes: the ".bin" file's image with the
// expander's unit-specific configuration in place of the file's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "expander/expander_assistance.h"

struct mfg_carry_image {
    std::vector<std::uint8_t> bytes; // the whole file, edited
    std::uint32_t size = 0;          // the measured image
};

// The bytes to write into region 3: the measured image, then erased bytes (0xFF) up to where the
// chain of the image in region 3 reached when the run began, so that no page of the old image
// is left behind a shorter new one to extend its chain.
std::vector<std::uint8_t> mfg_carry_region_bytes(const scsi_device_scan_data* target,
                                                 const mfg_carry_image& image);

// 6 when the file holds a damaged image (its page chain, or its signature, is cut off by the end
// of the file), else 0. Run before the platform test, so that a damaged file gets this status
// whichever page the damage hides; 13 for a file larger than the loader accepts. A file that cannot
// be loaded otherwise is left to the later steps.
int mfg_carry_file_check(const char* path);

// Loads the file and carries the SAS address and enclosure logical ID (and, with
// carry_vendor_product, the vendor and product ID) of the record into its image.
// status_success, status_incorrect_directory when the file cannot be loaded,
// status_file_oversize when it is larger than the loader accepts, status_missing_required_data
// when the page chain runs past the end of the file or a page the carry edits is missing, and
// status_incorrect_target when the record's SAS address is no address.
int mfg_carry_image_build(const scsi_device_scan_data* target, const char* path,
                          bool carry_vendor_product, mfg_carry_image& image);
