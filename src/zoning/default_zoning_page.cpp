// SPDX-License-Identifier: BSD-2-Clause
// The default zoning page: the factory zone permission table, and every phy in zone group 1 with
// the zoning flags 0x10 until a configuration is copied or read into its phy zone table.
#include <cstddef>

#include "zoning/mirvos_zoning_function.h"

namespace {

constexpr std::size_t preamble_flag_offset = 12;
constexpr std::size_t permission_table_offset = 48;
constexpr std::size_t permission_row_size = 32;
constexpr std::size_t permission_row_count = 256;
constexpr std::uint8_t zone_group_open = 1;
constexpr std::uint8_t flags_open = 0x10;

struct permission_row {
    std::uint8_t zone_group;
    std::array<std::uint8_t, 11> reaches; // zone groups; unused places repeat zone group 1
};

// Rows other than "zone group 1 only"; row 1 reaches every zone group. Zone groups 8 to 11 are
// the external connectors A to D, 16 to 30 the bay groups.
constexpr permission_row factory_rows[] = {
    {3, {1, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    {8, {1, 8, 16, 20, 21, 22, 26, 27, 28, 30, 1}},
    {9, {1, 9, 17, 20, 23, 24, 26, 27, 29, 30, 1}},
    {10, {1, 3, 10, 18, 21, 23, 25, 26, 28, 29, 30}},
    {11, {1, 11, 19, 22, 24, 25, 27, 28, 29, 30, 1}},
    {16, {1, 8, 16, 1, 1, 1, 1, 1, 1, 1, 1}},
    {17, {1, 9, 17, 1, 1, 1, 1, 1, 1, 1, 1}},
    {18, {1, 10, 18, 1, 1, 1, 1, 1, 1, 1, 1}},
    {19, {1, 11, 19, 1, 1, 1, 1, 1, 1, 1, 1}},
    {20, {1, 8, 9, 16, 17, 20, 1, 1, 1, 1, 1}},
    {21, {1, 8, 10, 16, 18, 21, 1, 1, 1, 1, 1}},
    {22, {1, 8, 11, 16, 19, 22, 1, 1, 1, 1, 1}},
    {23, {1, 9, 10, 17, 18, 23, 1, 1, 1, 1, 1}},
    {24, {1, 9, 11, 17, 19, 24, 1, 1, 1, 1, 1}},
    {25, {1, 10, 11, 18, 19, 25, 1, 1, 1, 1, 1}},
    {26, {1, 8, 9, 10, 16, 17, 18, 26, 1, 1, 1}},
    {27, {1, 8, 9, 11, 16, 17, 19, 27, 1, 1, 1}},
    {28, {1, 8, 10, 11, 16, 18, 19, 28, 1, 1, 1}},
    {29, {1, 9, 10, 11, 17, 18, 19, 29, 1, 1, 1}},
    {30, {1, 8, 9, 10, 11, 16, 17, 18, 19, 30, 1}},
};

constexpr std::array<std::uint8_t, zone_page_size> build_default_zoning_page() {
    std::array<std::uint8_t, zone_page_size> page{};
    page[0] = 0xF9;
    page[2] = 0xFF;
    page[3] = 0xFF;
    page[4] = static_cast<std::uint8_t>((zone_page_size - 4) & 0xFF);
    page[5] = static_cast<std::uint8_t>((zone_page_size - 4) >> 8);
    page[6] = zone_page_instance;
    page[7] = zone_page_id;
    page[preamble_flag_offset] = 0x01;
    for (std::size_t row = 0; row < permission_row_count; ++row) {
        page[permission_table_offset + row * permission_row_size] = 1u << zone_group_open;
    }
    for (std::size_t b = 0; b < permission_row_size; ++b) {
        page[permission_table_offset + zone_group_open * permission_row_size + b] = 0xFF;
    }
    for (const permission_row& row : factory_rows) {
        const std::size_t start = permission_table_offset + row.zone_group * permission_row_size;
        for (const std::uint8_t group : row.reaches) {
            page[start + group / 8] |= static_cast<std::uint8_t>(1u << (group % 8));
        }
    }
    // The checksum of the page with an all-zero phy zone table.
    std::uint8_t sum = 0;
    for (std::size_t i = 4; i < zone_phy_table_offset; ++i) {
        sum = static_cast<std::uint8_t>(sum + page[i]);
    }
    page[1] = sum;
    for (std::size_t phy = 0; phy < zone_table_phy_count; ++phy) {
        page[zone_phy_table_offset + 2 * phy] = zone_group_open;
        page[zone_phy_table_offset + 2 * phy + 1] = flags_open;
    }
    return page;
}

constexpr std::array<std::uint8_t, zone_page_size> default_page = build_default_zoning_page();
static_assert(default_page[1] == zone_page_base_checksum);

} // namespace

std::array<std::uint8_t, zone_page_size> default_zoning_page() {
    return default_page;
}
