// SPDX-License-Identifier: BSD-2-Clause
// The unit listing that platform_list_units fills: the layout of the Windows
// SCSI_ADAPTER_BUS_INFO output, which discovery walks whatever the host. The Windows backend
// receives it from the system; the Linux and emulated backends build it here from their units.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

inline constexpr std::size_t listed_inquiry_size = 36; // standard INQUIRY data
inline constexpr std::size_t listing_unit_entry_size = unit_inquiry_data + listed_inquiry_size;
inline constexpr std::uint8_t max_listed_path_id = 254;
inline constexpr std::uint8_t listing_initiator_bus_id = 7;

// One unit of the listing: its address on the port and its standard INQUIRY data.
struct listed_unit {
    std::uint8_t path_id = 0;
    std::uint8_t target_id = 0;
    std::uint8_t lun = 0;
    std::array<std::uint8_t, listed_inquiry_size> inquiry{};
};

// Writes the listing: NumberOfBuses at 0 (highest path id + 1, at least 1), one SCSI_BUS_DATA per
// bus, then the SCSI_INQUIRY_DATA entries of bus 0, bus 1, ... chained by NextInquiryDataOffset.
// Units must come ordered by path id. The listing grows until every unit fits and keeps at least
// the size it came with, zero-filled past the entries. False, when some unit cannot be listed: one
// on path 255 (the bus count would not fit its byte) or past the 255th of a bus (nor would the
// unit count); the listing is then left as it was, since a listing without them would hide them.
inline bool build_inquiry_listing(std::span<const listed_unit> units,
                                  std::vector<std::uint8_t>& listing) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        run = i > 0 && units[i].path_id == units[i - 1].path_id ? run + 1 : 1;
        if (units[i].path_id > max_listed_path_id || run > 0xFF) {
            return false;
        }
    }
    const std::size_t bus_count = units.empty() ? 1 : std::size_t{units.back().path_id} + 1;
    const std::size_t first_entry = bus_info_bus_data + bus_count * bus_data_size;
    const std::size_t needed = first_entry + units.size() * listing_unit_entry_size;
    listing.assign(std::max(listing.size(), needed), std::uint8_t{0});
    listing[0] = static_cast<std::uint8_t>(bus_count);
    for (std::size_t bus = 0; bus < bus_count; ++bus) {
        listing[bus_info_bus_data + bus * bus_data_size + bus_data_initiator_bus_id] =
            listing_initiator_bus_id;
    }

    std::size_t offset = first_entry;
    std::size_t previous_entry = 0;
    for (const auto& unit : units) {
        const std::size_t bus = bus_info_bus_data + std::size_t{unit.path_id} * bus_data_size;
        auto& unit_count = listing[bus + bus_data_number_of_logical_units];
        listing_write_u32(listing,
                          unit_count == 0 ? bus + bus_data_inquiry_data_offset
                                          : previous_entry + unit_next_inquiry_data_offset,
                          static_cast<std::uint32_t>(offset));
        ++unit_count;
        listing[offset + unit_path_id] = unit.path_id;
        listing[offset + unit_target_id] = unit.target_id;
        listing[offset + unit_lun] = unit.lun;
        listing_write_u32(listing, offset + unit_inquiry_data_length,
                          static_cast<std::uint32_t>(unit.inquiry.size()));
        std::ranges::copy(unit.inquiry, listing.begin() + static_cast<std::ptrdiff_t>(
                                                              offset + unit_inquiry_data));
        previous_entry = offset;
        offset += listing_unit_entry_size;
    }
    return true;
}
