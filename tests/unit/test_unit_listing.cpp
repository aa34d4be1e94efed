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
        std::size_t offset = listing_read_u32(listing, bus_entry + 4);
        for (int i = 0; i < listing[bus_entry]; ++i) {
            EXPECT_GE(offset, 12u);
            EXPECT_LE(offset + listing_unit_entry_size, listing.size());
            if (offset < 12 || offset + listing_unit_entry_size > listing.size()) {
                break;
            }
            units.push_back({bus, listing[offset], listing[offset + 1], listing[offset + 2],
                             listing_read_u32(listing, offset + 4), listing[offset + 12]});
            offset = listing_read_u32(listing, offset + 8);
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
    const std::size_t last = listing_read_u32(listing, 4 + 16 + 4);
    EXPECT_EQ(listing_read_u32(listing, last + 8), 0u);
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

TEST(UnitListing, GrowsUntilEveryUnitFits) {
    // 3 buses of 100 units: 28 + 300 * 48 bytes, far past the 8192 a listing starts with.
    std::vector<listed_unit> units;
    std::vector<walked_unit> expected;
    for (std::uint8_t path = 0; path < 3; ++path) {
        for (std::uint8_t target = 0; target < 100; ++target) {
            const std::uint8_t type = target == 99 ? 0x0D : 0x00;
            units.push_back(unit(path, target, 0, type));
            expected.push_back({path, path, target, 0, 36, type});
        }
    }
    std::vector<std::uint8_t> listing(inquiry_listing_size, 0xAA);
    ASSERT_TRUE(build_inquiry_listing(units, listing));
    EXPECT_EQ(listing.size(), 4 + 3 * 8 + 300 * listing_unit_entry_size);
    EXPECT_EQ(walk(listing), expected);

    // A short listing keeps its size, cleared past the entries.
    std::vector<std::uint8_t> short_one(inquiry_listing_size, 0xAA);
    ASSERT_TRUE(build_inquiry_listing(std::span(units).first(2), short_one));
    EXPECT_EQ(short_one.size(), inquiry_listing_size);
    EXPECT_EQ(short_one.back(), 0);

    // 255 units on one bus fit its one-byte count.
    std::vector<listed_unit> full_bus;
    for (int target = 0; target < 255; ++target) {
        full_bus.push_back(unit(0, static_cast<std::uint8_t>(target), 0, 0x00));
    }
    ASSERT_TRUE(build_inquiry_listing(full_bus, listing));
    EXPECT_EQ(walk(listing).size(), 255u);
}

// NumberOfBuses and NumberOfLogicalUnits are one byte each: a unit on path 255 (256 buses) or a
// 256th unit on one bus cannot be listed, and a listing without it would hide it. The builder
// refuses and leaves the listing alone.
TEST(UnitListing, RefusesUnitsItCannotList) {
    std::vector<listed_unit> bus_of_256;
    for (int i = 0; i < 256; ++i) {
        bus_of_256.push_back(unit(3, static_cast<std::uint8_t>(i), 1, 0x00));
    }
    const std::vector<std::vector<listed_unit>> cases = {
        {unit(0, 1, 0, 0x0D), unit(254, 2, 0, 0x00), unit(255, 3, 0, 0x0D)},
        {unit(255, 3, 0, 0x0D)},
        bus_of_256,
    };
    for (const auto& units : cases) {
        SCOPED_TRACE(units.size());
        std::vector<std::uint8_t> listing(16, 0xAA);
        EXPECT_FALSE(build_inquiry_listing(units, listing));
        EXPECT_EQ(listing, std::vector<std::uint8_t>(16, 0xAA));
    }
    // 256 units on two buses are fine.
    bus_of_256.back().path_id = 4;
    std::vector<std::uint8_t> listing;
    ASSERT_TRUE(build_inquiry_listing(bus_of_256, listing));
    EXPECT_EQ(listing[0], 5);
    EXPECT_EQ(walk(listing).size(), 256u);
}
