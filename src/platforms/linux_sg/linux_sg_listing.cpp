/*
 * Lays out a port's units in a caller's buffer in one pass: a bus table first, then the unit
 * entries behind it. The table size follows from the last unit's path id, which is why the input
 * must be ordered by path. Each bus's count byte also tells whether an entry starts that bus's
 * chain or is linked from the entry before it.
 */
#include "platforms/linux_sg/linux_sg_listing.h"

#include <algorithm>

#include "scsi/pass_through_request.h"

bool build_inquiry_listing(std::span<const listed_unit> units, std::span<std::uint8_t> listing) {
    // NumberOfBuses is one byte: a unit on the last path would need 256 buses.
    const auto listable = std::ranges::find_if(
        units, [](const listed_unit& unit) { return unit.path_id == max_listed_path_id + 1; });
    units = units.first(static_cast<std::size_t>(listable - units.begin()));
    // Units on paths 0 and 2 give 3 buses, so entries start at 4 + 3 * 8 = 28; bus 1 keeps a zero
    // count.
    const std::size_t bus_count = units.empty() ? 1 : std::size_t{units.back().path_id} + 1;
    const std::size_t first_entry = 4 + bus_count * listing_bus_entry_size;
    if (listing.size() < first_entry) {
        return false;
    }
    std::ranges::fill(listing, std::uint8_t{0});
    listing[0] = static_cast<std::uint8_t>(bus_count);

    std::size_t offset = first_entry;
    std::size_t previous_entry = 0;
    for (const auto& unit : units) {
        if (offset + listing_unit_entry_size > listing.size()) {
            break;
        }
        const std::size_t bus = 4 + std::size_t{unit.path_id} * listing_bus_entry_size;
        if (listing[bus] == 0xFF) {
            continue; // NumberOfLogicalUnits is one byte
        }
        if (listing[bus] == 0) {
            pt_write_u32(listing, bus + 4, static_cast<std::uint32_t>(offset));
        } else {
            // Path order guarantees that the previous entry is on the same bus.
            pt_write_u32(listing, previous_entry + 8, static_cast<std::uint32_t>(offset));
        }
        ++listing[bus];
        listing[offset + 0] = unit.path_id;
        listing[offset + 1] = unit.target_id;
        listing[offset + 2] = unit.lun;
        pt_write_u32(listing, offset + 4, static_cast<std::uint32_t>(unit.inquiry.size()));
        std::ranges::copy(unit.inquiry, listing.begin() + offset + listing_unit_header_size);
        previous_entry = offset;
        offset += listing_unit_entry_size;
    }
    return true;
}
