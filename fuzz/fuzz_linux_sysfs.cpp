// SPDX-License-Identifier: BSD-2-Clause
// The Linux backend's address parser and unit listing builder: arbitrary "H:C:T:L" lines (as the
// names of sysfs device directories), the addressable ones ordered as the sysfs scan orders them,
// built into a listing that is then walked as discovery walks it. Input: listing size (16 bits, 0
// for the real 8192 bytes), the INQUIRY bytes of the units (a chunk, cycled), then the lines.
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platforms/linux_sg/linux_sg_sysfs.h"
#include "scsi/platform.h"
#include "scsi/unit_listing.h"

namespace {

// Every unit entry the listing's buses chain lies inside it, sits on its own bus, and every unit
// given is chained, once.
void walk_listing(std::span<const std::uint8_t> listing, std::size_t unit_count) {
    const std::size_t buses = listing[0];
    fuzz_require(buses >= 1 && 4 + buses * bus_data_size <= listing.size());
    std::size_t entries = 0;
    for (std::size_t b = 0; b < buses; ++b) {
        const std::size_t bus = 4 + b * bus_data_size;
        std::size_t offset = listing_read_u32(listing, bus + 4);
        for (std::size_t u = 0; u < listing[bus]; ++u) {
            fuzz_require(offset >= 4 + buses * bus_data_size &&
                         offset + listing_unit_entry_size <= listing.size());
            fuzz_require(listing[offset] == b);
            offset = listing_read_u32(listing, offset + 8);
            ++entries;
        }
    }
    fuzz_require(entries == unit_count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_reader reader{{data, size}};
    std::size_t listing_size = fuzz_take_u16(reader);
    if (listing_size == 0) {
        listing_size = inquiry_listing_size;
    }
    const auto inquiry_bytes = fuzz_take_chunk(reader);
    std::string_view text(reinterpret_cast<const char*>(reader.rest.data()), reader.rest.size());

    std::vector<scsi_hctl> addresses;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        if (const auto address = parse_hctl(text.substr(0, end))) {
            if (address->channel <= 0xFF && address->target <= 0xFF && address->lun <= 0xFF) {
                addresses.push_back(*address);
            }
        }
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    std::ranges::sort(addresses, [](const scsi_hctl& a, const scsi_hctl& b) {
        return std::tie(a.channel, a.target, a.lun) < std::tie(b.channel, b.target, b.lun);
    });
    std::vector<listed_unit> units;
    std::size_t cursor = 0;
    for (const auto& address : addresses) {
        listed_unit unit{static_cast<std::uint8_t>(address.channel),
                         static_cast<std::uint8_t>(address.target),
                         static_cast<std::uint8_t>(address.lun),
                         {}};
        for (auto& byte : unit.inquiry) {
            byte = inquiry_bytes.empty() ? 0 : inquiry_bytes[cursor++ % inquiry_bytes.size()];
        }
        units.push_back(unit);
    }

    std::vector<std::uint8_t> listing(listing_size, 0xA5);
    if (build_inquiry_listing(units, listing)) {
        fuzz_require(listing.size() >= listing_size);
        walk_listing(listing, units.size());
    }
    return 0;
}
