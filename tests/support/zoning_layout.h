// SPDX-License-Identifier: BSD-2-Clause
// The layout of a zoning region and its page as the tests read it, written down independently of
// the tool's own constants so that the tests compare the tool against a second reading.
#pragma once

#include <cstddef>

namespace zoning_layout {

inline constexpr std::size_t region_size = 0x20000; // one zoning region (buffer 0x84 or 0x85)
inline constexpr std::size_t page_size = 8336;      // one zoning page, header included
inline constexpr std::size_t phy_table = 8240;      // the phy zone table's offset in the page

} // namespace zoning_layout
