// SPDX-License-Identifier: BSD-2-Clause
// The zoning region of the emulated expander: the region signature and one live zoning page with
// the factory zone permission table and a phy zone table that fits the enclosure's phys.
#include <algorithm>
#include <initializer_list>
#include <stdexcept>

#include "emulator/enclosure_images.h"
#include "emulator/enclosure_layout.h"
#include "emulator/flash_page_chain.h"

namespace {

constexpr std::uint8_t page_zoning = 0xBB;
constexpr std::size_t preamble_offset = 8;
constexpr std::size_t permission_table_offset = 48;
constexpr std::size_t permission_row_size = 32;
constexpr std::size_t permission_row_count = 256;
constexpr std::size_t phy_table_offset = 8240;

// Zone groups: 1 reaches everything, 8 to 11 are the external connectors A to D, 16 to 30 the
// bay groups (one per non-empty set of connectors the bay may reach).
constexpr std::uint8_t zone_group_open = 1;
constexpr std::uint8_t zone_group_connector_a = 8;
constexpr std::uint8_t zoning_flags_vacant = 0x04;

struct permission_row {
    int zone_group;
    std::initializer_list<int> reaches;
};

// Rows that differ from the factory default "zone group 1 only"; row 1 reaches all groups.
const permission_row factory_permission_rows[] = {
    {3, {1, 10}},
    {8, {1, 8, 16, 20, 21, 22, 26, 27, 28, 30}},
    {9, {1, 9, 17, 20, 23, 24, 26, 27, 29, 30}},
    {10, {1, 3, 10, 18, 21, 23, 25, 26, 28, 29, 30}},
    {11, {1, 11, 19, 22, 24, 25, 27, 28, 29, 30}},
    {16, {1, 8, 16}},
    {17, {1, 9, 17}},
    {18, {1, 10, 18}},
    {19, {1, 11, 19}},
    {20, {1, 8, 9, 16, 17, 20}},
    {21, {1, 8, 10, 16, 18, 21}},
    {22, {1, 8, 11, 16, 19, 22}},
    {23, {1, 9, 10, 17, 18, 23}},
    {24, {1, 9, 11, 17, 19, 24}},
    {25, {1, 10, 11, 18, 19, 25}},
    {26, {1, 8, 9, 10, 16, 17, 18, 26}},
    {27, {1, 8, 9, 11, 16, 17, 19, 27}},
    {28, {1, 8, 10, 11, 16, 18, 19, 28}},
    {29, {1, 9, 10, 11, 17, 18, 19, 29}},
    {30, {1, 8, 9, 10, 11, 16, 17, 18, 19, 30}},
};

// Bay zone groups in the order of their connector sets A, B, AB, C, AC, BC, ABC, D ... ABCD, so
// that consecutive bays show every set.
constexpr std::uint8_t bay_zone_groups[15] = {16, 17, 20, 18, 21, 23, 26, 19,
                                              22, 24, 27, 25, 28, 29, 30};

void write_permission_table(std::span<std::uint8_t> table) {
    for (std::size_t row = 0; row < permission_row_count; ++row) {
        table[row * permission_row_size] = 1u << zone_group_open;
    }
    std::fill_n(table.begin() + zone_group_open * permission_row_size, permission_row_size, 0xFF);
    for (const auto& row : factory_permission_rows) {
        const auto bytes = table.subspan(row.zone_group * permission_row_size, permission_row_size);
        for (const int group : row.reaches) {
            bytes[group / 8] |= static_cast<std::uint8_t>(1u << (group % 8));
        }
    }
}

void write_phy_zone_table(std::span<std::uint8_t> table,
                          const manufacturing_image_description& desc) {
    for (std::size_t phy = 0; phy < zoning_phy_count; ++phy) {
        const int p = static_cast<int>(phy);
        std::uint8_t group = zone_group_open;
        std::uint8_t flags = zoning_flags_vacant;
        if (p < desc.phy_count) {
            switch (enclosure_phy_role(desc, p)) {
            case phy_role::bay:
                group = bay_zone_groups[p % 15];
                flags = 0x00;
                break;
            case phy_role::connector:
                group = static_cast<std::uint8_t>(zone_group_connector_a +
                                                  enclosure_phy_connector(desc, p));
                flags = 0x00;
                break;
            case phy_role::vacant:
                break;
            }
        }
        table[2 * phy] = group;
        table[2 * phy + 1] = flags;
    }
}

} // namespace

std::vector<std::uint8_t> build_zoning_region(const manufacturing_image_description& desc,
                                              std::size_t region_size) {
    check_enclosure_layout(desc);
    if (region_size < zoning_region_signature.size() + zoning_page_size) {
        throw std::invalid_argument("zoning region too small for a zoning page");
    }
    std::vector<std::uint8_t> page_data(zoning_page_size - flash_page_header_size, 0x00);
    const std::span<std::uint8_t> page_body(page_data);
    page_body[12 - preamble_offset] = 0x01;
    write_permission_table(page_body.subspan(permission_table_offset - preamble_offset,
                                             permission_row_count * permission_row_size));
    write_phy_zone_table(
        page_body.subspan(phy_table_offset - preamble_offset, 2 * zoning_phy_count), desc);

    std::vector<std::uint8_t> region(zoning_region_signature.begin(),
                                     zoning_region_signature.end());
    append_flash_page(region, page_zoning, 0, page_data);
    region.resize(region_size, 0xFF);
    return region;
}
