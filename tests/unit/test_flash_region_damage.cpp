// SPDX-License-Identifier: BSD-2-Clause
// What a region's own bytes say about a write that stopped half way: a firmware image against
// its header's size and checksum, a page chain against its pages' extents and checksums, a zoning
// region whose page was retired with no new one behind it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "expander/flash_region_damage.h"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t region_length = 0x180000;

// A firmware image of `size` bytes with the header layout that gives its size and checksum.
bytes firmware_image(std::uint32_t size) {
    bytes image(size, 0x00);
    image[0] = 0x5A;
    image[1] = 0xA5;
    for (int i = 0; i < 4; ++i) {
        image[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    image[8] = 0x00;
    image[9] = 0x01; // header size 256
    std::uint32_t sum = 0;
    for (std::size_t i = 256; i < size; ++i) {
        image[i] = static_cast<std::uint8_t>(i * 13);
        sum += image[i];
    }
    for (int i = 0; i < 4; ++i) {
        image[12 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    }
    return image;
}

// A signature, then pages of `sizes` data bytes (id 0x10 + index, or the zoning page id), each
// with its checksum, then erased bytes up to `length`.
bytes page_chain(const std::vector<std::size_t>& sizes, std::size_t length,
                 std::uint8_t first_marker = 0xF9, std::uint8_t page_id = 0) {
    bytes region{0xF9, 0x04, 0x20, 0x08, 0xFF, 0xFF, 0x00, 0x02};
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        const std::size_t page_size = sizes[index] + 4;
        bytes page{index == 0 ? first_marker : std::uint8_t{0xF9},
                   0,
                   0xFF,
                   0xFF,
                   static_cast<std::uint8_t>(page_size & 0xFF),
                   static_cast<std::uint8_t>(page_size >> 8),
                   0,
                   page_id != 0 ? page_id : static_cast<std::uint8_t>(0x10 + index)};
        for (std::size_t i = 0; i < sizes[index]; ++i) {
            page.push_back(static_cast<std::uint8_t>(i * 7 + index));
        }
        std::uint8_t sum = 0;
        for (std::size_t i = 4; i < page.size(); ++i) {
            sum = static_cast<std::uint8_t>(sum + page[i]);
        }
        page[1] = sum;
        region.insert(region.end(), page.begin(), page.end());
    }
    region.resize(length, 0xFF);
    return region;
}

} // namespace

TEST(FlashRegionDamage, FirmwareImageAgainstItsHeader) {
    struct firmware_case {
        std::string name;
        bytes image;
        bool damaged;
    };
    bytes whole = firmware_image(40000);
    bytes body_changed = whole;
    body_changed[30000] ^= 0x01;
    bytes too_large = whole;
    too_large[6] = 0x20; // 0x209C40 bytes
    bytes no_layout = body_changed;
    no_layout[0] = 0x00;
    bytes cut_short = whole;
    cut_short.resize(20000);
    const firmware_case cases[] = {
        {"whole", whole, false},
        {"a body byte differs", body_changed, true},
        {"size past the region", too_large, true},
        {"fewer bytes than the size", cut_short, true},
        {"header without the size and checksum", no_layout, false},
        {"erased", bytes(4096, 0xFF), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(firmware_image_damage(c.image, region_length) != nullptr, c.damaged);
    }
    EXPECT_EQ(firmware_image_declared_size(whole), 40000u);
    EXPECT_EQ(firmware_image_declared_size(no_layout), 0u);
}

TEST(FlashRegionDamage, PageChains) {
    struct chain_case {
        std::string name;
        bytes region;
        bool zoning;
        bool bytes_read_only;
        bool damaged;
    };
    bytes checksum_wrong = page_chain({20, 300, 40}, 4096);
    checksum_wrong[8 + 24 + 100] ^= 0x01; // inside the second page
    bytes runs_past = page_chain({20, 300}, 4096);
    runs_past.resize(8 + 24 + 100);
    // A zoning region whose one page is retired and whose new page has not been written.
    const bytes retired_only = page_chain({8332}, 0x4000, 0xF8, 0xBB);
    bytes retired_then_live = page_chain({8332, 8332}, 0x8000, 0xF8, 0xBB);
    const chain_case cases[] = {
        {"whole image", page_chain({20, 300, 40}, 4096), false, false, false},
        {"a page checksum differs", checksum_wrong, false, false, true},
        {"a page runs past the region", runs_past, false, false, true},
        {"a page runs past the bytes read", runs_past, false, true, false},
        {"erased", bytes(4096, 0xFF), false, false, false},
        {"zoning: retired page, no live one", retired_only, true, false, true},
        {"zoning: retired page, then the live one", retired_then_live, true, false, false},
        {"image: a retired page alone is no zoning matter", retired_only, false, false, false},
        {"zoning: region retired (E0h) with its page retired",
         [&] {
             bytes region = retired_only;
             region[0] = 0xE0;
             return region;
         }(),
         true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page_chain_damage(c.region, c.zoning, c.bytes_read_only) != nullptr, c.damaged);
    }
}
