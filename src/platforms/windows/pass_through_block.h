// SPDX-License-Identifier: BSD-2-Clause
// Layout of the Windows pass-through request block: a 32-bit SCSI_PASS_THROUGH header, the sense
// area and the data area in one 16496-byte block, as IOCTL_SCSI_PASS_THROUGH takes it. The backend
// builds it from a pass_through_request and reads the answer back from it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platforms/windows/bus_info_listing.h"
#include "scsi/platform.h"

inline constexpr std::size_t pass_through_block_size = 16496;
inline constexpr std::size_t pass_through_header_size = 44;

// SCSI_PASS_THROUGH fields (32-bit layout, little-endian)
inline constexpr std::size_t pt_length = 0;                // 16-bit
inline constexpr std::size_t pt_scsi_status = 2;           // 8-bit
inline constexpr std::size_t pt_path_id = 3;               // 8-bit
inline constexpr std::size_t pt_target_id = 4;             // 8-bit
inline constexpr std::size_t pt_lun = 5;                   // 8-bit
inline constexpr std::size_t pt_cdb_length = 6;            // 8-bit
inline constexpr std::size_t pt_sense_info_length = 7;     // 8-bit
inline constexpr std::size_t pt_data_in = 8;               // 8-bit
inline constexpr std::size_t pt_data_transfer_length = 12; // 32-bit
inline constexpr std::size_t pt_timeout_value = 16;        // 32-bit, seconds
inline constexpr std::size_t pt_data_buffer_offset = 20;   // 32-bit
inline constexpr std::size_t pt_sense_info_offset = 24;    // 32-bit
inline constexpr std::size_t pt_cdb = 28;                  // 16 bytes
inline constexpr std::size_t pt_cdb_capacity = 16;

inline constexpr std::size_t pt_sense_area = 48;
inline constexpr std::size_t pt_sense_area_size = 64;
inline constexpr std::size_t pt_data_area = 112;
inline constexpr std::size_t pt_data_area_size = 16384;

// DataIn values (SCSI_IOCTL_DATA_OUT, SCSI_IOCTL_DATA_IN)
inline constexpr std::uint8_t scsi_ioctl_data_out = 0;
inline constexpr std::uint8_t scsi_ioctl_data_in = 1;

// The block's 32-bit fields are little-endian, as the listing's are.
inline constexpr auto& pt_read_u32 = listing_read_u32;
inline constexpr auto& pt_write_u32 = listing_write_u32;

// The sense bytes of a returned block: as many as the platform wrote back into SenseInfoLength,
// never more than the sense area holds. What lies behind them in the area was not delivered.
inline std::span<const std::uint8_t> pt_delivered_sense(std::span<const std::uint8_t> block) {
    return block.subspan(pt_sense_area,
                         std::min<std::size_t>(block[pt_sense_info_length], pt_sense_area_size));
}

// Fills the zero-filled block with the request: the SCSI_PASS_THROUGH header (Length 44, the
// unit's PathId, TargetId and Lun, the CDB, DataIn, the transfer length, the timeout, the sense
// capacity, the data area at 112 and the sense area at 48) and, for data out, the data. Returns
// false, leaving the request unsent, when its CDB, data or sense buffer is larger than the block
// holds.
bool pass_through_block_from_request(const pass_through_request& request,
                                     std::span<std::uint8_t, pass_through_block_size> block);

// Takes the driver's answer back into the request: ScsiStatus, the sense area with
// SenseInfoLength as the sense length, for data in the data area, and as residual the part of the
// transfer length that DataTransferLength says did not move.
void pass_through_block_answer(std::span<const std::uint8_t, pass_through_block_size> block,
                               pass_through_request& request);
