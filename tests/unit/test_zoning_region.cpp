// SPDX-License-Identifier: BSD-2-Clause
// The default zoning page, the comparison of a zoning page's fixed part, and the search for the
// current zoning page in the two zoning regions, through the scripted platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "general/program_general_usage.h"
#include "support/image_pages.h"
#include "support/scripted/scripted_expander.h"
#include "support/zoning_layout.h"
#include "zoning/mirvos_zoning_function.h"

namespace {
// The run's context, as main holds it for a run.
zoning_run_context context;
} // namespace

namespace {

using bytes = std::vector<std::uint8_t>;

using namespace zoning_layout;
constexpr std::size_t row_size = 32;
constexpr std::size_t permission_table = 48;

// The zone groups of row `group` of a page's permission table.
std::set<int> reached_groups(std::span<const std::uint8_t> page, int group) {
    std::set<int> reached;
    for (int target = 0; target < 256; ++target) {
        const std::uint8_t byte = page[permission_table + row_size * group + target / 8];
        if ((byte >> (target % 8)) & 1) {
            reached.insert(target);
        }
    }
    return reached;
}

std::uint8_t page_checksum(std::span<const std::uint8_t> page) {
    return static_cast<std::uint8_t>(std::accumulate(page.begin() + 4, page.end(), 0u));
}

TEST(default_zoning_page, HeaderChecksumAndPhyTable) {
    const bytes header(context.ptr_zone_page.begin(), context.ptr_zone_page.begin() + 8);
    EXPECT_EQ(header, (bytes{0xF9, 0x69, 0xFF, 0xFF, 0x8C, 0x20, 0x00, 0xBB}));
    // 0x69 is the checksum of the page with an all-zero phy zone table.
    bytes zero_table(context.ptr_zone_page.begin(), context.ptr_zone_page.end());
    std::fill(zero_table.begin() + 8240, zero_table.end(), 0);
    EXPECT_EQ(page_checksum(zero_table), 0x69);
    bytes preamble(40, 0);
    preamble[4] = 0x01;
    EXPECT_EQ(bytes(context.ptr_zone_page.begin() + 8, context.ptr_zone_page.begin() + 48),
              preamble);
    for (std::size_t phy = 0; phy < 48; ++phy) {
        EXPECT_EQ(ptr_zone_configuration(context)[2 * phy], 1) << phy;
        EXPECT_EQ(ptr_zone_configuration(context)[2 * phy + 1], 0x10) << phy;
    }
    EXPECT_EQ(ptr_zone_configuration(context).data(), context.ptr_zone_page.data() + 8240);
}

// The permission rows follow from the connector sets of the bay groups: a connector group (8 to
// 11, A to D) and a bay group reach each other when the bay's set holds the connector; a bay
// group reaches the single-letter bay groups of its set. Every group reaches group 1.
TEST(default_zoning_page, PermissionRowsFollowTheConnectorSets) {
    const std::map<int, int> group_of_set{{1, 16},  {2, 17},  {3, 20},  {4, 18},  {5, 21},
                                          {6, 23},  {7, 26},  {8, 19},  {9, 22},  {10, 24},
                                          {11, 27}, {12, 25}, {13, 28}, {14, 29}, {15, 30}};
    std::map<int, std::set<int>> expected;
    for (int group = 0; group < 256; ++group) {
        expected[group] = {1};
    }
    for (int group = 0; group < 256; ++group) {
        expected[1].insert(group);
    }
    for (const auto& [set, group] : group_of_set) {
        expected[group].insert(group);
        for (int connector = 0; connector < 4; ++connector) {
            if (set & (1 << connector)) {
                expected[group].insert(8 + connector);
                expected[group].insert(group_of_set.at(1 << connector));
                expected[8 + connector].insert(group);
            }
        }
    }
    for (int connector = 0; connector < 4; ++connector) {
        expected[8 + connector].insert(8 + connector);
    }
    expected[3].insert(10);
    expected[10].insert(3);
    for (int group = 0; group < 256; ++group) {
        EXPECT_EQ(reached_groups(context.ptr_zone_page, group), expected[group]) << "row " << group;
    }
}

// Body offsets (page offset - 8) of single changed bytes and whether the comparison sees them.
struct comparison_case {
    std::size_t body_offset;
    int status;
};

TEST(zone_parameter_comparison, FixedPartBoundaries) {
    const comparison_case cases[] = {
        {0, 224},       // preamble
        {4, 224},       // the preamble's 0x01
        {40, 224},      // row 0
        {511, 224},     // row 14 byte 23
        {512, 224},     // row 14 byte 24
        {513, 224},     // row 14 byte 25
        {514, 0},       // row 14 byte 26
        {519, 0},       // row 14 byte 31
        {520, 0},       // row 15 byte 0
        {543, 0},       // row 15 byte 23
        {544, 224},     // row 15 byte 24
        {993, 224},     // row 29 byte 25
        {994, 0},       // row 29 byte 26
        {1000 + 24, 0}, // row 30 byte 24
        {8191 + 40, 0}, // row 255 byte 31
        {8232, 0},      // phy zone table
        {8327, 0},      // last byte of the page
    };
    const std::span<const std::uint8_t> reference =
        std::span<const std::uint8_t>(context.ptr_zone_page).subspan(8);
    bytes page(reference.begin(), reference.end());
    EXPECT_EQ(zone_parameter_comparison(reference, page), 0);
    for (const auto& c : cases) {
        bytes changed = page;
        changed[c.body_offset] ^= 0x40;
        EXPECT_EQ(zone_parameter_comparison(reference, changed), c.status) << c.body_offset;
    }
    // Too short to hold the fixed part: refused, never read past.
    EXPECT_EQ(zone_parameter_comparison(reference, std::span(page).first(993)), 224);
}

// Region images.
bytes zoning_page(std::uint8_t marker, std::uint8_t bay_zero_group = 1) {
    bytes page(context.ptr_zone_page.begin(), context.ptr_zone_page.end());
    page[0] = marker;
    page[8240] = bay_zero_group;
    return page;
}

bytes region(std::uint8_t state, const std::vector<bytes>& pages) {
    bytes image(zone_region_signature.begin(), zone_region_signature.end());
    image[0] = state;
    for (const auto& page : pages) {
        image.insert(image.end(), page.begin(), page.end());
    }
    image.resize(region_size, 0xFF);
    return image;
}

const bytes erased(region_size, 0xFF);

// Filler pages up to 8 bytes before the region's end, then a live zoning page whose size field
// says 4 (an 8-byte header): 8336 bytes from it would pass the end of the region.
bytes short_zoning_page_at_the_end() {
    bytes image = region(0xF9, {});
    const std::size_t zoning_at = region_size - 8;
    bytes chain(image.begin(), image.begin() + 8);
    image_pages::append_filler_pages(chain, zoning_at);
    std::copy(chain.begin(), chain.end(), image.begin());
    const bytes zoning{0xF9, 0, 0xFF, 0xFF, 4, 0, 0, 0xBB};
    std::copy(zoning.begin(), zoning.end(), image.begin() + zoning_at);
    return image;
}

struct location_case {
    std::string name;
    bytes primary;
    bytes secondary;
    std::vector<std::uint8_t> failing_reads;
    int status;
    std::uint8_t region;
    std::uint32_t page_offset;
    int image_size;
};

class ZoningLocation : public scripted::expander_test {
  protected:
    ZoningLocation() : expander_test(0) {}
    std::map<std::uint8_t, bytes> buffers;
};

TEST_F(ZoningLocation, RegionStates) {
    const bytes live = zoning_page(0xF9);
    const bytes retired = zoning_page(0xF8, 30);
    const location_case cases[] = {
        {"both erased", erased, erased, {}, 17, 0x84, 0, 0},
        {"signature only", region(0xF9, {}), erased, {}, 17, 0x84, 0, 8},
        {"one page", region(0xF9, {live}), erased, {}, 0, 0x84, 8, 8344},
        {"two retired, one live",
         region(0xF9, {retired, retired, live}),
         erased,
         {},
         0,
         0x84,
         8 + 2 * page_size,
         8 + 3 * page_size},
        {"two live", region(0xF9, {zoning_page(0xF9, 30), live}), erased, {}, 0, 0x84, 8344, 16680},
        {"retired pages only", region(0xF9, {retired}), erased, {}, 17, 0x84, 0, 8344},
        {"0x84 retired, 0x85 in use",
         region(0xE0, {live}),
         region(0xF9, {retired, live}),
         {},
         0,
         0x85,
         8344,
         16680},
        {"0x84 retired, 0x85 erased", region(0xE0, {live}), erased, {}, 16, 0x85, 0, 0},
        {"0x84 erased, 0x85 in use", erased, region(0xF9, {live}), {}, 0, 0x85, 8, 8344},
        {"0x84 erased, 0x85 retired", erased, region(0xE0, {live}), {}, 0, 0x85, 8, 8344},
        {"0x84 erased, 0x85 signature only", erased, region(0xF9, {}), {}, 17, 0x85, 0, 8},
        {"0x84 unreadable, 0x85 erased", region(0xF9, {live}), erased, {0x84}, 17, 0x84, 0, -1},
        {"0x84 unreadable, 0x85 retired",
         region(0xF9, {live}),
         region(0xE0, {live}),
         {0x84},
         17,
         0x84,
         0,
         -1},
        {"0x84 unreadable, 0x85 in use",
         region(0xF9, {live}),
         region(0xF9, {live}),
         {0x84},
         0,
         0x85,
         8,
         8344},
        {"0x84 unreadable, 0x85 in use without a page",
         region(0xF9, {live}),
         region(0xF9, {}),
         {0x84},
         17,
         0x85,
         0,
         -1},
        {"0x84 retired, 0x85 unreadable",
         region(0xE0, {live}),
         region(0xF9, {live}),
         {0x85},
         16,
         0x85,
         0,
         -1},
        {"0x84 erased, 0x85 unreadable", erased, region(0xF9, {live}), {0x85}, 17, 0x84, 0, -1},
        {"zoning page too short for its place",
         short_zoning_page_at_the_end(),
         erased,
         {},
         17,
         0x84,
         0,
         0x20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffers = {{0x84, c.primary}, {0x85, c.secondary}};
        scripted::set_handler(
            [failing = c.failing_reads,
             device = scripted::buffer_device(buffers)](const scripted::request& r) {
                const bool failing_read =
                    r.cdb_bytes[0] == 0x3C &&
                    std::find(failing.begin(), failing.end(), r.cdb_bytes[2]) != failing.end();
                return failing_read ? scripted::status(2) : device(r);
            });
        bytes image(region_size, 0);
        zoning_page_location location{0, 99, 99, false};
        EXPECT_EQ(expander_current_zonging_configuration(context, &record, image, location),
                  c.status);
        const std::uint8_t found_region = location.region;
        const std::uint32_t page_offset = location.page_offset;
        const int image_size = location.image_size;
        EXPECT_EQ(found_region, c.region);
        EXPECT_EQ(page_offset, c.page_offset);
        EXPECT_EQ(image_size, c.image_size);
        if (c.image_size >= 0) {
            const bytes& expected = c.region == 0x84 ? c.primary : c.secondary;
            EXPECT_TRUE(image == expected) << "the image is not that of the region named";
        }
    }
}

} // namespace
