// SPDX-License-Identifier: BSD-2-Clause
// The unit listing that platform_list_units returns: a port's units with their address and
// standard INQUIRY data, in the order discovery takes them, and whether the port could be listed
// whole. Every backend fills it in its own terms (the Windows backend reads it out of the
// system's SCSI_ADAPTER_BUS_INFO, platforms/windows/bus_info_listing.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

inline constexpr std::size_t listed_inquiry_size = 36; // standard INQUIRY data

// One unit of the listing: its address on the port and its standard INQUIRY data (bytes the host
// did not report are zero).
struct listed_unit {
    std::uint8_t path_id = 0;
    std::uint8_t target_id = 0;
    std::uint8_t lun = 0;
    std::array<std::uint8_t, listed_inquiry_size> inquiry{};
};

enum class unit_listing_result {
    whole,      // every unit of the port is in the listing
    failed,     // the listing cannot be fetched
    incomplete, // the port has units the listing cannot hold
};

// A port's listing. Its units count only when the result is whole; otherwise there are none.
struct unit_listing {
    unit_listing_result result = unit_listing_result::failed;
    std::vector<listed_unit> units;
};

// A listing carries a port's units by path id with one-byte counts: at most 255 paths (0 to 254)
// and at most 255 units on one path.
inline constexpr std::uint8_t max_listed_path_id = 254;
inline constexpr std::size_t max_units_per_path = 255;

// The listing of a host's units: ordered by path id, each path's units in the order given. It is
// incomplete, and holds no unit, when some unit cannot be carried (on path 255, or past the 255th
// of its path), since a listing without them would hide them.
inline unit_listing whole_listing_of(std::vector<listed_unit> units) {
    std::ranges::stable_sort(units, {}, &listed_unit::path_id);
    std::size_t run = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        run = i > 0 && units[i].path_id == units[i - 1].path_id ? run + 1 : 1;
        if (units[i].path_id > max_listed_path_id || run > max_units_per_path) {
            return {unit_listing_result::incomplete, {}};
        }
    }
    return {unit_listing_result::whole, std::move(units)};
}
