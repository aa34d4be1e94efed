// SPDX-License-Identifier: BSD-2-Clause
// Where the bays, connectors and vacant phys of an emulated enclosure sit among its phys, shared
// by the manufacturing image and the zoning region builders.
#pragma once

#include "emulator/enclosure_images.h"

enum class phy_role { bay, connector, vacant };

// Throws std::invalid_argument when the counts of the description do not fit.
void check_enclosure_layout(const manufacturing_image_description& desc);

phy_role enclosure_phy_role(const manufacturing_image_description& desc, int phy);
// The connector (0 for A .. 3 for D) of a connector phy.
int enclosure_phy_connector(const manufacturing_image_description& desc, int phy);
int enclosure_connector_first_phy(const manufacturing_image_description& desc, int connector);
