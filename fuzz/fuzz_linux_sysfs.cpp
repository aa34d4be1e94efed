// SPDX-License-Identifier: BSD-2-Clause
// The Linux backend's address parser and unit listing: arbitrary "H:C:T:L" lines (as the names of
// sysfs device directories), the addressable ones ordered as the sysfs scan orders them, made
// into the port's listing; a whole listing, laid out as Windows lays it out in a buffer of the
// given size, reads back the same through the Windows backend's reader. Input: buffer size (16
// bits, 0 for the real 8192 bytes), the INQUIRY bytes of the units (a chunk, cycled), then the
// lines.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platforms/linux_sg/linux_sg_sysfs.h"
#include "scsi/platform.h"
#include "tests/support/bus_info_layout.h"

namespace {

bool same_unit(const listed_unit& a, const listed_unit& b) {
    return a.path_id == b.path_id && a.target_id == b.target_id && a.lun == b.lun &&
           a.inquiry == b.inquiry;
}

// A whole listing holds every unit given, ordered by path id, each path's units in the order
// given; an incomplete one holds none, and some unit could not be carried.
void check_listing(const unit_listing& listing, const std::vector<listed_unit>& units) {
    std::map<std::uint8_t, std::size_t> per_path;
    for (const auto& unit : units) {
        ++per_path[unit.path_id];
    }
    const bool carried = std::ranges::all_of(per_path, [](const auto& path) {
        return path.first <= max_listed_path_id && path.second <= max_units_per_path;
    });
    if (!carried) {
        fuzz_require(listing.result == unit_listing_result::incomplete && listing.units.empty());
        return;
    }
    fuzz_require(listing.result == unit_listing_result::whole);
    fuzz_require(listing.units.size() == units.size());
    std::vector<listed_unit> expected = units;
    std::ranges::stable_sort(expected, {}, &listed_unit::path_id);
    fuzz_require(std::ranges::equal(listing.units, expected, same_unit));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_reader reader{{data, size}};
    std::size_t buffer_size = fuzz_take_u16(reader);
    if (buffer_size == 0) {
        buffer_size = inquiry_listing_size;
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

    const unit_listing listing = whole_listing_of(units);
    check_listing(listing, units);
    if (listing.result == unit_listing_result::whole) {
        auto buffer = bus_info_bytes_of(listing.units);
        buffer.resize(std::max(buffer.size(), buffer_size), 0);
        const unit_listing read = read_bus_info_listing(buffer);
        fuzz_require(read.result == unit_listing_result::whole);
        fuzz_require(std::ranges::equal(read.units, listing.units, same_unit));
    }
    return 0;
}
