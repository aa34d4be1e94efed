// SPDX-License-Identifier: BSD-2-Clause
// The page framing shared by the manufacturing image and the zoning regions, as the expander's
// own firmware writes and reads it:
//   byte 0 marker (0xF9 live, 0xF8 retired), byte 1 checksum, bytes 2-3 0xFF 0xFF,
//   bytes 4-5 page size (little-endian, counted from byte 4), byte 6 instance, byte 7 id, data.
// The checksum is the low 8 bits of the sum of the page-size bytes that begin at byte 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

inline constexpr std::uint8_t flash_page_live = 0xF9;
inline constexpr std::uint8_t flash_page_retired = 0xF8;
inline constexpr std::size_t flash_page_header_size = 8;
inline constexpr std::size_t flash_page_max_data = 0xFFFF - 4;

// Appends one live page with the given data and a correct checksum. The data must not exceed
// flash_page_max_data bytes.
void append_flash_page(std::vector<std::uint8_t>& image, std::uint8_t page_id,
                       std::uint8_t page_instance, std::span<const std::uint8_t> data);

// Recomputes the checksum of the page whose header starts at `page_offset`; the whole page must
// lie inside the image.
void update_flash_page_checksum(std::span<std::uint8_t> image, std::size_t page_offset);

// The data of the first live page with that id and instance in the chain that starts at offset 8,
// or nullopt. The walk ends at a marker that is neither live nor retired, at bytes 2-3 that are
// not 0xFF 0xFF, or at a header or page that does not fit in the image.
std::optional<std::span<const std::uint8_t>>
find_live_flash_page(std::span<const std::uint8_t> image, std::uint8_t page_id,
                     std::uint8_t page_instance);
