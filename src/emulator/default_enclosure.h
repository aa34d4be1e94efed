// SPDX-License-Identifier: BSD-2-Clause
// The enclosure that mirvos-sim creates in an empty state directory: one expander with firmware
// in regions 0 to 2, a manufacturing image, a zoning region and a set of sensors, two disks
// beside it, and sample firmware and manufacturing image files for the same platform.
#pragma once

#include <filesystem>
#include <string>

#include "emulator/enclosure_images.h"

// The identity of the default expander, as its manufacturing image holds it.
manufacturing_image_description default_manufacturing_description();

// The description file of the default enclosure.
std::string default_enclosure_conf();

// Files of the sample downloads, relative to the state directory.
inline constexpr const char* sample_firmware_file = "files/sim2u24-03.17.00.05.fw";
inline constexpr const char* sample_manufacturing_file = "files/sim2u24-mfg-16.02.bin";

// Writes the region files, the sample files and, last, enclosure.conf into the directory
// (created when missing). Files of the same names are replaced.
bool create_default_enclosure(const std::filesystem::path& directory, std::string& error);
