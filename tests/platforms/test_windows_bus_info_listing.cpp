// SPDX-License-Identifier: BSD-2-Clause
// The Windows backend's reading of SCSI_ADAPTER_BUS_INFO into the port's unit listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platforms/windows/bus_info_listing.h"
#include "support/bus_info_layout.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes inquiry(std::uint8_t peripheral, std::size_t length = 36) {
    bytes data(length, 0);
    for (std::size_t i = 1; i < length; ++i) {
        data[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    data[0] = peripheral;
    return data;
}

bus_info_unit unit(std::uint8_t path, std::uint8_t target, std::uint8_t lun = 0) {
    return {path, target, lun, inquiry(0x0D)};
}

// The listed units as "path,target,lun".
std::vector<std::string> addresses(const unit_listing& listing) {
    std::vector<std::string> names;
    for (const auto& u : listing.units) {
        names.push_back(std::to_string(u.path_id) + "," + std::to_string(u.target_id) + "," +
                        std::to_string(u.lun));
    }
    return names;
}

TEST(BusInfoListing, ListsEveryBusInOrderWithTheEntriesAddressesAndInquiryData) {
    const auto buffer =
        bus_info_bytes({{unit(0, 1)}, {{1, 0, 0, inquiry(0x00)}, unit(1, 2, 3)}, {}, {unit(3, 4)}});
    const unit_listing listing = read_bus_info_listing(buffer);
    ASSERT_EQ(listing.result, unit_listing_result::whole);
    EXPECT_EQ(addresses(listing), (std::vector<std::string>{"0,1,0", "1,0,0", "1,2,3", "3,4,0"}));
    const bytes expected = inquiry(0x0D);
    EXPECT_EQ(bytes(listing.units[2].inquiry.begin(), listing.units[2].inquiry.end()), expected);
    EXPECT_EQ(listing.units[1].inquiry[0], 0x00);
}

TEST(BusInfoListing, ABufferShorterThanTheRequestedSizeIsNoListing) {
    auto buffer = bus_info_bytes({{unit(0, 1)}});
    buffer.resize(inquiry_listing_size - 1);
    EXPECT_EQ(read_bus_info_listing(buffer).result, unit_listing_result::failed);
    EXPECT_EQ(read_bus_info_listing({}).result, unit_listing_result::failed);
    buffer.resize(inquiry_listing_size);
    EXPECT_EQ(read_bus_info_listing(buffer).units.size(), 1u);
}

TEST(BusInfoListing, AUnitOffsetOutsideTheBufferEndsTheBusWalk) {
    // One bus with one unit whose entry is moved to the offset (as much of it as fits), in a
    // buffer of 8192 bytes or in a longer one, as a port with many units has. An entry is read
    // when its header and inquiry bytes 0-31 (44 bytes) lie inside the buffer.
    struct offset_case {
        std::size_t buffer_size;
        std::uint32_t offset;
        bool listed;
    };
    const offset_case cases[] = {
        {8192, 0, false},      {8192, 8, false},      {8192, 11, false},
        {8192, 12, true},      {8192, 8148, true},    {8192, 8149, false},
        {8192, 8160, false},   {20000, 8160, true},   {20000, 19956, true},
        {20000, 19957, false}, {20000, 20000, false}, {8192, 0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.buffer_size) + " " + std::to_string(c.offset));
        auto buffer = bus_info_bytes({{unit(0, 1)}});
        buffer.resize(c.buffer_size);
        const std::uint32_t built_at = bus_info_first_entry(buffer, 0);
        const bytes entry(buffer.begin() + built_at, buffer.begin() + built_at + 48);
        std::fill(buffer.begin() + built_at, buffer.begin() + built_at + 48, 0);
        if (c.offset >= 12 && c.offset < buffer.size()) {
            const std::size_t fits = std::min<std::size_t>(entry.size(), buffer.size() - c.offset);
            std::copy_n(entry.begin(), fits, buffer.begin() + c.offset);
        }
        listing_write_u32(buffer, bus_info_bus_data + bus_data_inquiry_data_offset, c.offset);
        const unit_listing listing = read_bus_info_listing(buffer);
        EXPECT_EQ(listing.result, unit_listing_result::whole);
        EXPECT_EQ(addresses(listing),
                  c.listed ? std::vector<std::string>{"0,1,0"} : std::vector<std::string>{});
    }
}

TEST(BusInfoListing, ABrokenBusDoesNotStopTheOthers) {
    // Bus 0 points below the entries; bus 1's chain leads to 8160 after one unit.
    auto buffer =
        bus_info_bytes({{unit(0, 1), unit(0, 2)}, {unit(1, 3), unit(1, 4)}, {unit(2, 5)}});
    listing_write_u32(buffer, bus_info_bus_data + bus_data_inquiry_data_offset, 8);
    listing_write_u32(buffer, bus_info_first_entry(buffer, 1) + unit_next_inquiry_data_offset,
                      8160);
    EXPECT_EQ(addresses(read_bus_info_listing(buffer)),
              (std::vector<std::string>{"1,3,0", "2,5,0"}));
}

TEST(BusInfoListing, TheUnitCountBoundsAChainThatLoops) {
    // The second entry leads back to the first: the bus's unit count (5) ends the walk.
    auto buffer = bus_info_bytes({{unit(0, 1), unit(0, 2)}});
    buffer[bus_info_bus_data + bus_data_number_of_logical_units] = 5;
    const std::uint32_t first = bus_info_first_entry(buffer, 0);
    const std::uint32_t second = listing_read_u32(buffer, first + unit_next_inquiry_data_offset);
    listing_write_u32(buffer, second + unit_next_inquiry_data_offset, first);
    EXPECT_EQ(addresses(read_bus_info_listing(buffer)),
              (std::vector<std::string>{"0,1,0", "0,2,0", "0,1,0", "0,2,0", "0,1,0"}));
    // A count below the chain's length ends it early.
    buffer[bus_info_bus_data + bus_data_number_of_logical_units] = 1;
    EXPECT_EQ(addresses(read_bus_info_listing(buffer)), (std::vector<std::string>{"0,1,0"}));
}

TEST(BusInfoListing, FindsEveryUnitOfALongListing) {
    // Three 80-bay enclosures in a chain on bus 0, the last entries past 11000 bytes; bus 1 holds
    // a fourth expander behind 100 disks.
    std::vector<bus_info_unit> chain;
    for (std::uint8_t target = 0; target < 243; ++target) {
        chain.push_back({0, target, 0, inquiry(target % 81 == 80 ? 0x0D : 0x00)});
    }
    std::vector<bus_info_unit> second_bus;
    for (std::uint8_t target = 0; target < 100; ++target) {
        second_bus.push_back({1, target, 0, inquiry(0x00)});
    }
    second_bus.push_back(unit(1, 200));
    const auto buffer = bus_info_bytes({chain, second_bus});
    ASSERT_GT(bus_info_first_entry(buffer, 1), 11000u);
    const unit_listing listing = read_bus_info_listing(buffer);
    ASSERT_EQ(listing.units.size(), 344u);
    EXPECT_EQ(listing.units[242].target_id, 242);
    EXPECT_EQ(listing.units[242].inquiry[0], 0x0D);
    EXPECT_EQ(listing.units[343].path_id, 1);
    EXPECT_EQ(listing.units[343].target_id, 200);
}

TEST(BusInfoListing, TheRevisionIsTakenOnlyWhenTheEntryAndTheBufferHoldIt) {
    // Inquiry bytes 32-35 need an InquiryDataLength of at least 36 and the buffer to hold them;
    // bytes 0-31 are read either way.
    struct revision_case {
        const char* name;
        std::size_t inquiry_length;
        bool at_the_end; // the entry moved so that the buffer ends inside its revision
        bool revision;
    };
    const revision_case cases[] = {
        {"36 bytes", 36, false, true},
        {"more than 36 bytes", 56, false, true},
        {"35 bytes", 35, false, false},
        {"32 bytes", 32, false, false},
        {"the buffer ends after byte 33", 36, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = bus_info_bytes({{{0, 1, 0, inquiry(0x0D, c.inquiry_length)}}});
        if (c.at_the_end) {
            // The entry's header and 34 bytes of its inquiry data end the buffer.
            const std::uint32_t built_at = bus_info_first_entry(buffer, 0);
            const std::size_t moved_to = buffer.size() - 12 - 34;
            std::copy_n(
                bytes(buffer.begin() + built_at, buffer.begin() + built_at + 12 + 34).begin(),
                12 + 34, buffer.begin() + static_cast<std::ptrdiff_t>(moved_to));
            listing_write_u32(buffer, bus_info_bus_data + bus_data_inquiry_data_offset,
                              static_cast<std::uint32_t>(moved_to));
        }
        const unit_listing listing = read_bus_info_listing(buffer);
        ASSERT_EQ(listing.units.size(), 1u);
        const auto& data = listing.units[0].inquiry;
        EXPECT_EQ(data[31], 0x40 + 31);
        const bytes revision(data.begin() + 32, data.end());
        EXPECT_EQ(revision, c.revision ? bytes({0x60, 0x61, 0x62, 0x63}) : bytes(4, 0));
    }
}

} // namespace
