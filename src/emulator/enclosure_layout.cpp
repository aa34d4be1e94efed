// SPDX-License-Identifier: BSD-2-Clause
#include "emulator/enclosure_layout.h"

#include <stdexcept>

namespace {
// The phy description page counts its entries plus 3 in one byte.
constexpr int max_phy_count = 252;
constexpr int max_connector_count = 4;
} // namespace

void check_enclosure_layout(const manufacturing_image_description& desc) {
    // With the default counts, 24 bays and 4 connectors take 24 + 4 * 4 = 40 of the 48 phys, which
    // leaves 8 vacant. A sum equal to phy_count is accepted and leaves none.
    if (desc.phy_count < 1 || desc.phy_count > max_phy_count || desc.bay_count < 0 ||
        desc.connector_count < 0 || desc.connector_count > max_connector_count ||
        desc.bay_count + 4 * desc.connector_count > desc.phy_count) {
        throw std::invalid_argument("enclosure phy layout does not fit");
    }
}

phy_role enclosure_phy_role(const manufacturing_image_description& desc, int phy) {
    if (phy < desc.bay_count) {
        return phy_role::bay;
    }
    if (phy < desc.bay_count + 4 * desc.connector_count) {
        return phy_role::connector;
    }
    return phy_role::vacant;
}

int enclosure_phy_connector(const manufacturing_image_description& desc, int phy) {
    // Meaningful for connector phys only: with 24 bays, phy 29 gives 5 / 4 = 1, connector B, but
    // bay phy 23 would give -1 / 4 = 0 and pass for connector A.
    return (phy - desc.bay_count) / 4;
}

int enclosure_connector_first_phy(const manufacturing_image_description& desc, int connector) {
    return desc.bay_count + 4 * connector;
}
