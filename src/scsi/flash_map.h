// SPDX-License-Identifier: BSD-2-Clause
// The expander's flash as READ BUFFER and WRITE BUFFER address it: the modes, the buffer IDs of
// the flash regions and of the reset, the region sizes, and the progress display modes of the
// transfer engine (scsi_write_present_flag). Flash region n is buffer ID 0x80 + n.
#pragma once

#include <cstdint>

// READ BUFFER / WRITE BUFFER modes: every flash region is read and written in data mode; the
// reset is a vendor-specific write.
inline constexpr std::uint8_t buffer_mode_data = 2;
inline constexpr std::uint8_t buffer_mode_vendor_specific = 1;

// Region numbers. Regions 0-2 hold firmware images, region 3 the manufacturing image, regions 4
// and 5 the zoning configuration.
inline constexpr unsigned firmware_region_count = 3;
inline constexpr unsigned last_firmware_region = firmware_region_count - 1;
inline constexpr unsigned mfg_region = 3;
inline constexpr unsigned first_zoning_region = 4;
inline constexpr unsigned flash_region_count = 6;
inline constexpr unsigned last_flash_region = flash_region_count - 1;

// Buffer IDs.
inline constexpr std::uint8_t flash_region_0_buffer_id = 0x80;
inline constexpr std::uint8_t mfg_region_buffer_id = flash_region_0_buffer_id + mfg_region;
inline constexpr std::uint8_t zone_region_primary = flash_region_0_buffer_id + first_zoning_region;
inline constexpr std::uint8_t zone_region_secondary = zone_region_primary + 1;
inline constexpr std::uint8_t expander_reset_buffer_id = 0xE9;

// Region sizes, and the lengths read from them.
inline constexpr int firmware_region_length = 0x180000;
inline constexpr int mfg_region_length = 0x20000;
inline constexpr int zone_region_size = 0x20000;
inline constexpr int mfg_image_read_length = 0x10000;
// The window of region 0 searched for a manufacturing image when region 3 holds none.
inline constexpr int region_0_window_offset = 0x20000;
inline constexpr int region_0_window_size = 0x60000;

// Values of scsi_write_present_flag: what scsi_write_buffer shows while it writes. Any value but
// dots and percentage shows nothing.
inline constexpr std::uint8_t progress_display_none = 0;
inline constexpr std::uint8_t progress_display_dots = 1;
inline constexpr std::uint8_t progress_display_percentage = 2;
