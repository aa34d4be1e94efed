// SPDX-License-Identifier: BSD-2-Clause
// The unit listing the Linux and emulated backends make of their units for discovery.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scsi/unit_listing.h"

namespace {

listed_unit unit(std::uint8_t path, std::uint8_t target, std::uint8_t lun = 0) {
    listed_unit u{path, target, lun, {}};
    u.inquiry[0] = 0x0D;
    u.inquiry[35] = target;
    return u;
}

std::vector<std::string> addresses(const unit_listing& listing) {
    std::vector<std::string> names;
    for (const auto& u : listing.units) {
        names.push_back(std::to_string(u.path_id) + "," + std::to_string(u.target_id) + "," +
                        std::to_string(u.lun));
    }
    return names;
}

std::vector<listed_unit> path_of(std::uint8_t path, int count) {
    std::vector<listed_unit> units;
    for (int i = 0; i < count; ++i) {
        units.push_back(unit(path, static_cast<std::uint8_t>(i), 1));
    }
    return units;
}

} // namespace

TEST(UnitListing, OrdersUnitsByPathKeepingEachPathsOrder) {
    const unit_listing listing =
        whole_listing_of({unit(2, 9, 3), unit(0, 5, 1), unit(1, 0), unit(0, 5, 0), unit(2, 1)});
    ASSERT_EQ(listing.result, unit_listing_result::whole);
    EXPECT_EQ(addresses(listing),
              (std::vector<std::string>{"0,5,1", "0,5,0", "1,0,0", "2,9,3", "2,1,0"}));
    EXPECT_EQ(listing.units[3].inquiry[35], 9) << "each unit keeps its INQUIRY data";
    EXPECT_EQ(whole_listing_of({}).result, unit_listing_result::whole);
}

// A listing carries paths and units with one-byte counts: a unit on path 255 or a 256th unit on
// one path cannot be listed, and a listing without it would hide it, so none is listed.
TEST(UnitListing, AUnitThatCannotBeCarriedMakesTheListingIncomplete) {
    auto bus_of_256 = path_of(3, 256);
    auto two_paths = path_of(3, 255);
    two_paths.push_back(unit(4, 0)); // the 256th unit, on a path of its own
    auto interleaved = path_of(0, 255);
    interleaved.insert(interleaved.begin() + 100, unit(1, 7));
    interleaved.push_back(unit(0, 200, 2)); // the 256th of path 0, behind a unit of path 1
    struct listing_case {
        const char* name;
        std::vector<listed_unit> units;
        unit_listing_result result;
        std::size_t listed;
    };
    const listing_case cases[] = {
        {"a unit on path 255 among others",
         {unit(0, 1), unit(254, 2), unit(255, 3)},
         unit_listing_result::incomplete,
         0},
        {"path 255 alone", {unit(255, 3)}, unit_listing_result::incomplete, 0},
        {"256 units on one path", bus_of_256, unit_listing_result::incomplete, 0},
        {"256 units on one path, given apart", interleaved, unit_listing_result::incomplete, 0},
        {"255 units on one path", path_of(0, 255), unit_listing_result::whole, 255},
        {"256 units on two paths", two_paths, unit_listing_result::whole, 256},
        {"path 254", {unit(254, 1)}, unit_listing_result::whole, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unit_listing listing = whole_listing_of(c.units);
        EXPECT_EQ(listing.result, c.result);
        EXPECT_EQ(listing.units.size(), c.listed);
    }
}
