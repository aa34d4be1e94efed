// SPDX-License-Identifier: BSD-2-Clause
#include "platforms/windows/bus_info_listing.h"

#include <algorithm>

namespace {

// What is read of every unit entry: its header and inquiry bytes 0-31.
constexpr std::size_t unit_entry_read_size = unit_inquiry_data + 32;
// The bus table starts at 4 and its first entry takes 8 bytes, so no unit entry can begin before
// 12. The 0 that marks an empty bus or the end of a chain falls below this limit and ends the
// walk.
constexpr std::size_t lowest_unit_offset = 12;
constexpr std::size_t revision_end = 36;

listed_unit unit_at(std::span<const std::uint8_t> buffer, std::size_t offset) {
    listed_unit unit;
    unit.path_id = buffer[offset + unit_path_id];
    unit.target_id = buffer[offset + unit_target_id];
    unit.lun = buffer[offset + unit_lun];
    const auto inquiry = buffer.subspan(offset + unit_inquiry_data);
    // A unit entry at the highest accepted offset, 8148 in an 8192-byte buffer, has its inquiry
    // data at 8160 and only 32 bytes left, so 32 are copied instead of 36.
    const bool revision_held =
        listing_read_u32(buffer, offset + unit_inquiry_data_length) >= revision_end &&
        inquiry.size() >= revision_end;
    std::copy_n(inquiry.begin(),
                revision_held ? revision_end : unit_entry_read_size - unit_inquiry_data,
                unit.inquiry.begin());
    return unit;
}

} // namespace

unit_listing read_bus_info_listing(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < inquiry_listing_size) {
        return {};
    }
    unit_listing listing{unit_listing_result::whole, {}};
    // The size check above keeps this subtraction from wrapping.
    const std::size_t highest_unit_offset = buffer.size() - unit_entry_read_size;
    const std::size_t buses = buffer[0];
    for (std::size_t b = 0; b < buses; ++b) {
        // The bus count is one byte, so the last possible entry ends at 4 + 8 * 255 = 2044, well
        // inside the smallest accepted buffer.
        const std::size_t bus = bus_info_bus_data + bus_data_size * b;
        const std::size_t units = buffer[bus + bus_data_number_of_logical_units];
        std::size_t offset = listing_read_u32(buffer, bus + bus_data_inquiry_data_offset);
        // The unit count bounds the walk, so a chain that loops back on itself still ends after at
        // most 255 entries.
        for (std::size_t u = 0; u < units; ++u) {
            if (offset < lowest_unit_offset || offset > highest_unit_offset) {
                break;
            }
            listing.units.push_back(unit_at(buffer, offset));
            offset = listing_read_u32(buffer, offset + unit_next_inquiry_data_offset);
        }
    }
    return listing;
}
