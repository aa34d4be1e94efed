// SPDX-License-Identifier: BSD-2-Clause
// The layout of the Windows SCSI_ADAPTER_BUS_INFO structure, which IOCTL_SCSI_GET_INQUIRY_DATA
// writes, and its reading into the neutral unit listing. Plain byte reading, so that the tests
// and the fuzz harnesses run it on any host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "scsi/unit_listing.h"

// Little-endian 32-bit fields of the listing (the Windows request block reads its own with them).
inline std::uint32_t listing_read_u32(std::span<const std::uint8_t> listing, std::size_t offset) {
    return static_cast<std::uint32_t>(listing[offset]) |
           static_cast<std::uint32_t>(listing[offset + 1]) << 8 |
           static_cast<std::uint32_t>(listing[offset + 2]) << 16 |
           static_cast<std::uint32_t>(listing[offset + 3]) << 24;
}

inline void listing_write_u32(std::span<std::uint8_t> listing, std::size_t offset,
                              std::uint32_t value) {
    listing[offset] = static_cast<std::uint8_t>(value);
    listing[offset + 1] = static_cast<std::uint8_t>(value >> 8);
    listing[offset + 2] = static_cast<std::uint8_t>(value >> 16);
    listing[offset + 3] = static_cast<std::uint8_t>(value >> 24);
}

// Size of the buffer that receives a port's listing at first; a port with more units gets a
// longer one. A listing that would need more than the largest size cannot be had whole.
inline constexpr std::size_t inquiry_listing_size = 8192;
inline constexpr std::size_t largest_inquiry_listing_size = std::size_t{1} << 24;

// SCSI_ADAPTER_BUS_INFO: NumberOfBuses (one byte) at 0, one SCSI_BUS_DATA per bus from 4.
inline constexpr std::size_t bus_info_bus_data = 4;
inline constexpr std::size_t bus_data_size = 8;
// SCSI_BUS_DATA
inline constexpr std::size_t bus_data_number_of_logical_units = 0; // 8-bit
inline constexpr std::size_t bus_data_initiator_bus_id = 1;        // 8-bit
inline constexpr std::size_t bus_data_inquiry_data_offset = 4;     // 32-bit, 0 without units
// SCSI_INQUIRY_DATA: one unit, chained to the next unit of its bus (0 after the last).
inline constexpr std::size_t unit_path_id = 0;                  // 8-bit
inline constexpr std::size_t unit_target_id = 1;                // 8-bit
inline constexpr std::size_t unit_lun = 2;                      // 8-bit
inline constexpr std::size_t unit_device_claimed = 3;           // 8-bit
inline constexpr std::size_t unit_inquiry_data_length = 4;      // 32-bit
inline constexpr std::size_t unit_next_inquiry_data_offset = 8; // 32-bit
inline constexpr std::size_t unit_inquiry_data = 12;

// The units of a listing, bus by bus, each bus's units in the order of its chain: at most
// NumberOfLogicalUnits entries a bus, a bus's walk ending at the first entry whose 12-byte header
// and inquiry bytes 0-31 do not lie inside the buffer (offset below 12, or in a buffer of 8192
// bytes above 8148); an entry the chain leads to again is listed again. Inquiry bytes 32-35 are
// taken when InquiryDataLength and the buffer hold them, and are zero otherwise. A buffer shorter
// than inquiry_listing_size is no listing (failed).
unit_listing read_bus_info_listing(std::span<const std::uint8_t> buffer);
