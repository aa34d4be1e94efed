// SPDX-License-Identifier: BSD-2-Clause
// Windows unit listings (SCSI_ADAPTER_BUS_INFO) made for tests: the inputs of the Windows
// backend's listing reader, and what the Windows port program's emulated driver answers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platforms/windows/bus_info_listing.h"

// One unit entry: its address and its INQUIRY bytes, as many as the host reports.
struct bus_info_unit {
    std::uint8_t path_id = 0;
    std::uint8_t target_id = 0;
    std::uint8_t lun = 0;
    std::vector<std::uint8_t> inquiry;
};

// A listing of 8192 bytes, or as long as its units need: one bus per element of buses, unit
// entries after the bus entries, each 8-byte aligned as the host lays them out, the entries of a
// bus chained by NextInquiryDataOffset (0 after the last one).
inline std::vector<std::uint8_t>
bus_info_bytes(const std::vector<std::vector<bus_info_unit>>& buses) {
    std::vector<std::uint8_t> listing(inquiry_listing_size, 0);
    listing[0] = static_cast<std::uint8_t>(buses.size());
    std::size_t next_free = bus_info_bus_data + bus_data_size * buses.size();
    for (std::size_t b = 0; b < buses.size(); ++b) {
        const std::size_t bus_entry = bus_info_bus_data + bus_data_size * b;
        listing[bus_entry + bus_data_number_of_logical_units] =
            static_cast<std::uint8_t>(buses[b].size());
        std::size_t previous_entry = 0;
        for (const auto& u : buses[b]) {
            next_free = (next_free + 7) & ~std::size_t{7};
            const std::size_t entry = next_free;
            const std::size_t size = unit_inquiry_data + u.inquiry.size();
            if (entry + size > listing.size()) {
                listing.resize(entry + size, 0);
            }
            listing_write_u32(listing,
                              previous_entry == 0 ? bus_entry + bus_data_inquiry_data_offset
                                                  : previous_entry + unit_next_inquiry_data_offset,
                              static_cast<std::uint32_t>(entry));
            listing[entry + unit_path_id] = u.path_id;
            listing[entry + unit_target_id] = u.target_id;
            listing[entry + unit_lun] = u.lun;
            listing_write_u32(listing, entry + unit_inquiry_data_length,
                              static_cast<std::uint32_t>(u.inquiry.size()));
            std::ranges::copy(u.inquiry, listing.begin() + static_cast<std::ptrdiff_t>(
                                                               entry + unit_inquiry_data));
            previous_entry = entry;
            next_free = entry + size;
        }
    }
    return listing;
}

// The listing of a port's units as the system gives them: one bus per path id from 0 to the
// highest, each bus's units in the order given, 36 bytes of INQUIRY data each.
inline std::vector<std::uint8_t> bus_info_bytes_of(std::span<const listed_unit> units) {
    std::vector<std::vector<bus_info_unit>> buses(1);
    for (const auto& unit : units) {
        buses.resize(std::max<std::size_t>(buses.size(), std::size_t{unit.path_id} + 1));
        buses[unit.path_id].push_back(
            {unit.path_id, unit.target_id, unit.lun, {unit.inquiry.begin(), unit.inquiry.end()}});
    }
    return bus_info_bytes(buses);
}

// Offset of the first unit entry of bus b (its InquiryDataOffset).
inline std::uint32_t bus_info_first_entry(std::span<const std::uint8_t> listing, std::size_t bus) {
    return listing_read_u32(listing,
                            bus_info_bus_data + bus_data_size * bus + bus_data_inquiry_data_offset);
}
