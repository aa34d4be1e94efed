// SPDX-License-Identifier: BSD-2-Clause
// The header at the start of a firmware region and of a firmware image file (".fw"). Multi-byte
// fields are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t firmware_header_size = 256;

// Bytes 0-1 are 5Ah A5h, and bytes 8-9 hold the header size, when the header gives the image
// size (bytes 4-7) and the 32-bit sum of the image's bytes behind the header (bytes 12-15).
inline constexpr std::array<std::uint8_t, 2> firmware_header_magic{0x5A, 0xA5};
inline constexpr std::size_t firmware_header_image_size_offset = 4;
inline constexpr std::size_t firmware_header_size_offset = 8;
inline constexpr std::size_t firmware_header_checksum_offset = 12;

// The firmware version, least significant part first: shown as bytes 39.38.37.36; all FFh when
// the image has none.
inline constexpr std::size_t firmware_version_offset = 36;
inline constexpr std::size_t firmware_version_size = 4;

// Found anywhere in the header of the maker's own firmware.
inline constexpr std::array<std::uint8_t, 3> firmware_maker_tag{'T', 'V', 'X'};
