// SPDX-License-Identifier: BSD-2-Clause
// The unit listing the Linux and emulated backends build for discovery.
#include <gtest/gtest.h>

#include <vector>

#include "scsi/platform.h"
#include "scsi/unit_listing.h"

namespace {

struct walked_unit {
    int bus;
    std::uint8_t path_id, target_id, lun;
    std::uint32_t inquiry_length;
    std::uint8_t type;
    bool operator==(const walked_unit&) const = default;
};

// Reads a listing the way discovery does: every bus, at most NumberOfLogicalUnits entries,
// following NextInquiryDataOffset, every entry inside the buffer.
std::vector<walked_unit> walk(std::span<const std::uint8_t> listing) {
    std::vector<walked_unit> units;
    for (int bus = 0; bus < listing[0]; ++bus) {
        const std::size_t bus_entry = 4 + 8 * static_cast<std::size_t>(bus);
        std::size_t offset = pt_read_u32(listing, bus_entry + 4);
        for (int i = 0; i < listing[bus_entry]; ++i) {
            EXPECT_GE(offset, 12u);
            EXPECT_LE(offset + listing_unit_entry_size, listing.size());
            if (offset < 12 || offset + listing_unit_entry_size > listing.size()) {
                break;
            }
            units.push_back({bus, listing[offset], listing[offset + 1], listing[offset + 2],
                             pt_read_u32(listing, offset + 4), listing[offset + 12]});
            offset = pt_read_u32(listing, offset + 8);
        }
    }
    return units;
}

listed_unit unit(std::uint8_t path, std::uint8_t target, std::uint8_t lun, std::uint8_t type) {
    listed_unit u{path, target, lun, {}};
    u.inquiry[0] = type;
    u.inquiry[8] = 'V';
    u.inquiry[35] = target;
    return u;
}

} // namespace

TEST(UnitListing, DiscoveryWalksEveryUnitOnItsBus) {
    const std::vector<listed_unit> units = {unit(0, 0, 0, 0x00), unit(0, 5, 0, 0x0D),
                                            unit(0, 5, 1, 0x00), unit(2, 9, 3, 0x0D)};
    std::vector<std::uint8_t> listing(inquiry_listing_size, 0xAA);
    ASSERT_TRUE(build_inquiry_listing(units, listing));

    EXPECT_EQ(listing[0], 3) << "buses 0 to the highest path id";
    EXPECT_EQ(listing[4 + 8], 0) << "bus 1 has no units";
    for (int bus = 0; bus < 3; ++bus) {
        EXPECT_EQ(listing[4 + 8 * bus + 1], 7) << "initiator bus id of bus " << bus;
    }
    const std::vector<walked_unit> expected = {{0, 0, 0, 0, 36, 0x00},
                                               {0, 0, 5, 0, 36, 0x0D},
                                               {0, 0, 5, 1, 36, 0x00},
                                               {2, 2, 9, 3, 36, 0x0D}};
    EXPECT_EQ(walk(listing), expected);

    // Each entry carries the unit's whole INQUIRY data, and a bus's chain ends with 0.
    const std::size_t last = pt_read_u32(listing, 4 + 16 + 4);
    EXPECT_EQ(pt_read_u32(listing, last + 8), 0u);
    EXPECT_EQ(listing[last + 12 + 8], 'V');
    EXPECT_EQ(listing[last + 12 + 35], 9);
    EXPECT_EQ(listing.back(), 0) << "the rest of the buffer is cleared";
}

TEST(UnitListing, PortWithoutUnitsListsOneEmptyBus) {
    std::vector<std::uint8_t> listing(inquiry_listing_size, 0xAA);
    ASSERT_TRUE(build_inquiry_listing({}, listing));
    EXPECT_EQ(listing[0], 1);
    EXPECT_EQ(listing[4], 0);
    EXPECT_TRUE(walk(listing).empty());
}

TEST(UnitListing, LeavesOutUnitsThatDoNotFit) {
    const std::vector<listed_unit> units = {unit(0, 1, 0, 0x0D), unit(0, 2, 0, 0x0D),
                                            unit(1, 3, 0, 0x0D)};
    // Room for the two bus entries and two unit entries, with a few bytes to spare.
    std::vector<std::uint8_t> listing(4 + 2 * 8 + 2 * listing_unit_entry_size + 40);
    ASSERT_TRUE(build_inquiry_listing(units, listing));
    const std::vector<walked_unit> expected = {{0, 0, 1, 0, 36, 0x0D}, {0, 0, 2, 0, 36, 0x0D}};
    EXPECT_EQ(walk(listing), expected);
    EXPECT_EQ(listing[4 + 8], 0) << "bus 1's unit did not fit";

    std::vector<std::uint8_t> too_small(4 + 8);
    EXPECT_FALSE(build_inquiry_listing(units, too_small)) << "no room for the bus table";
}

// NumberOfBuses is one byte: a unit on path 255 would make 256 buses, written as 0, and hide every
// unit of the port. Such a unit is left out; the others are listed.
TEST(UnitListing, LeavesOutUnitsOnAPathTheBusCountCannotReach) {
    const std::vector<listed_unit> units = {unit(0, 1, 0, 0x0D), unit(254, 2, 0, 0x00),
                                            unit(255, 3, 0, 0x0D)};
    std::vector<std::uint8_t> listing(inquiry_listing_size, 0xAA);
    ASSERT_TRUE(build_inquiry_listing(units, listing));
    EXPECT_EQ(listing[0], 255);
    const std::vector<walked_unit> expected = {{0, 0, 1, 0, 36, 0x0D}, {254, 254, 2, 0, 36, 0x00}};
    EXPECT_EQ(walk(listing), expected);

    const std::vector<listed_unit> only_255 = {unit(255, 3, 0, 0x0D)};
    ASSERT_TRUE(build_inquiry_listing(only_255, listing));
    EXPECT_EQ(listing[0], 1);
    EXPECT_TRUE(walk(listing).empty());
}
