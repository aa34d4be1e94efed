// The manufacturing image that the carry-over download writes: the ".bin" file's image with the
// expander's unit-specific configuration in place of the file's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "expander/expander_assistance.h"

struct mfg_carry_image {
    std::vector<std::uint8_t> bytes; // the whole file, edited
    std::uint32_t size = 0;          // the measured image: the bytes to write
};

// Loads the file and carries the SAS address and enclosure logical ID (and, with
// carry_vendor_product, the vendor and product ID) of the record into its image.
// status_success, status_incorrect_directory when the file cannot be loaded,
// status_missing_required_data when the page chain runs past the end of the file. A page missing
// from the image ends the run with status_missing_required_data.
int mfg_carry_image_build(const scsi_device_scan_data* target, const char* path,
                          bool carry_vendor_product, mfg_carry_image& image);
