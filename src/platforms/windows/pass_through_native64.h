// SPDX-License-Identifier: BSD-2-Clause
// A 64-bit Windows build sends SCSI_PASS_THROUGH in its native 56-byte form (DataBufferOffset is
// pointer-sized there), while the request block always holds the 32-bit 44-byte header. These
// functions copy a block into a native buffer and the answer back. They only move bytes, so they
// build and are checked on any host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platforms/windows/pass_through_block.h"

// Offsets of the native 64-bit SCSI_PASS_THROUGH fields that differ from the 32-bit layout.
inline constexpr std::size_t native64_header_size = 56;
inline constexpr std::size_t native64_data_buffer_offset = 24; // 64-bit
inline constexpr std::size_t native64_sense_info_offset = 32;  // 32-bit
inline constexpr std::size_t native64_cdb = 36;

// Everything behind the 44-byte header (sense and data areas) moves this far, so the native
// data area stays on a 16-byte boundary as in the block (112 becomes 128).
inline constexpr std::size_t native64_shift = 16;
inline constexpr std::size_t native64_buffer_size = pass_through_block_size + native64_shift;

using native64_buffer = std::span<std::uint8_t, native64_buffer_size>;

// Fills native from block. Returns false, leaving the request unsent, when the block's sense or
// data area starts inside its header or leaves the block.
bool pass_through_to_native64(std::span<const std::uint8_t, pass_through_block_size> block,
                              native64_buffer native);

// Copies ScsiStatus, SenseInfoLength, DataTransferLength and the sense and data areas back.
void pass_through_from_native64(std::span<const std::uint8_t, native64_buffer_size> native,
                                std::span<std::uint8_t, pass_through_block_size> block);
