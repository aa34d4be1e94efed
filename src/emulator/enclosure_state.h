// SPDX-License-Identifier: BSD-2-Clause
// The state directory of an emulated enclosure: the description file enclosure.conf and one
// binary file per flash region of each expander. Loading builds the enclosure model; saving
// writes back what commands changed, each file replaced atomically (temporary file, rename).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulated_expander.h"
#include "emulator/enclosure_conf_values.h"
#include "emulator/state_files.h"

// Where a unit's section lies in the description, so that changed identity values can be
// written back in place, keeping the rest of the file (comments included) as it was.
struct unit_section {
    int port_number = 0;
    std::size_t unit_index = 0;
    std::size_t end_line = 0; // one past the section's last non-blank line
    std::vector<std::pair<std::string, std::size_t>> key_lines; // the identity keys' lines only
};

struct loaded_enclosure {
    std::filesystem::path directory;
    emulated_enclosure enclosure;
    std::string conf_text; // the description as read
    std::vector<unit_section> sections;
};

// The description with the current identity values of every unit whose identity changed written
// into its section.
std::string render_enclosure_conf(const loaded_enclosure& loaded);

// Parses a description. Paths of replay files are taken relative to `directory`. Region files
// are not read here. On failure returns nullopt and sets error to "enclosure.conf:LINE: reason".
std::optional<loaded_enclosure> parse_enclosure_conf(std::string_view text,
                                                     const std::filesystem::path& directory,
                                                     std::string& error);

// The same, taking the text over rather than copying it.
std::optional<loaded_enclosure> parse_enclosure_conf_text(std::string text,
                                                          const std::filesystem::path& directory,
                                                          std::string& error);

// Loads the state directory, creating it with the default enclosure when it has no
// enclosure.conf. Region files that do not exist read as erased regions; the others are checked
// here and read when a command first touches their region (load_flash_region).
std::optional<loaded_enclosure> load_enclosure(const std::filesystem::path& directory,
                                               std::string& error);

// Writes every changed region file, the unit attention files that changed and, when an identity
// changed, enclosure.conf.
bool save_enclosure_changes(loaded_enclosure& loaded, std::string& error);
