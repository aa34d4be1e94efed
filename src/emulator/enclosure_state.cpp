// SPDX-License-Identifier: BSD-2-Clause
#include "emulator/enclosure_state.h"

#include <cstdio>

#include "emulator/default_enclosure.h"
#include "emulator/state_files.h"

namespace {

// Only checks that each region file can be read: a region is read when a command first touches
// it.
bool load_regions(loaded_enclosure& loaded, std::string& error) {
    const std::string directory = loaded.directory.string();
    for (auto& port : loaded.enclosure.ports) {
        for (auto& unit : port.units) {
            if (unit.kind != unit_kind::expander) {
                continue;
            }
            for (int r = 0; r < region_count; ++r) {
                // Region r belongs to buffer id first_region_buffer_id + r. save_enclosure_changes
                // uses the same mapping, so a region is written back to the file it was loaded
                // from.
                const auto id = static_cast<std::uint8_t>(first_region_buffer_id + r);
                if (!prepare_flash_region(unit.regions[r],
                                          region_file_text(directory, unit.name, id),
                                          default_region_size(id), error)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// A waiting unit attention: declared at power-on, or left by a reset in an earlier run.
void load_unit_attention(loaded_enclosure& loaded) {
    const std::string directory = loaded.directory.string();
    for (auto& port : loaded.enclosure.ports) {
        for (auto& unit : port.units) {
            if (unit.kind != unit_kind::expander) {
                continue;
            }
            // Whether the file exists is kept apart from the condition itself, so that a save can
            // compare the two and touch the disk only when they differ.
            unit.unit_attention_saved = path_exists(unit_attention_file_text(directory, unit.name));
            unit.unit_attention = unit.power_on_attention || unit.unit_attention_saved;
        }
    }
}

// The file exists while a reset's unit attention waits; a declared power-on condition comes back
// with every run and needs none.
bool save_unit_attention(const std::filesystem::path& directory, emulated_unit& unit,
                         std::string& error) {
    // A unit with power_on_attention set therefore never counts as waiting here, and a file left
    // for it by an earlier run is removed at the next save.
    const bool waiting = unit.unit_attention && !unit.power_on_attention;
    if (unit.kind != unit_kind::expander || waiting == unit.unit_attention_saved) {
        return true;
    }
    const auto path = unit_attention_file_path(directory, unit.name);
    if (waiting) {
        if (!write_file_atomically(path, std::string_view("29/00 power on or reset occurred\n"),
                                   error)) {
            return false;
        }
    } else {
        // A file that is already gone is no error for remove: it returns false and leaves ec
        // clear, so only a real failure ends the save.
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) {
            error = "cannot remove " + path.string();
            return false;
        }
    }
    // Reached only once the disk matches. After a failure the old value stays, and the next save
    // tries again.
    unit.unit_attention_saved = waiting;
    return true;
}

} // namespace

std::optional<loaded_enclosure> load_enclosure(const std::filesystem::path& directory,
                                               std::string& error) {
    const auto conf_path = directory / enclosure_conf_name;
    std::error_code ec;
    // A new default enclosure goes to disk first and is then read back below, so a first run takes
    // the same path through the parser as every later one.
    if (!std::filesystem::exists(conf_path, ec) && !create_default_enclosure(directory, error)) {
        return std::nullopt;
    }
    auto text = read_whole_text(conf_path);
    if (!text) {
        error = "cannot read " + conf_path.string();
        return std::nullopt;
    }
    auto loaded = parse_enclosure_conf_text(std::move(*text), directory, error);
    if (!loaded || !load_regions(*loaded, error)) {
        return std::nullopt;
    }
    load_unit_attention(*loaded);
    return loaded;
}

// Region and unit attention files are written first, enclosure.conf last. The first failure stops
// the save, but files already written keep their cleared flags, so a repeated call continues with
// what is still outstanding.
bool save_enclosure_changes(loaded_enclosure& loaded, std::string& error) {
    bool identity_changed = false;
    for (auto& port : loaded.enclosure.ports) {
        for (auto& unit : port.units) {
            for (int r = 0; r < region_count; ++r) {
                auto& region = unit.regions[r];
                if (!region.dirty) {
                    continue;
                }
                const auto id = static_cast<std::uint8_t>(first_region_buffer_id + r);
                if (!write_file_atomically(region_file_path(loaded.directory, unit.name, id),
                                           region.bytes, error)) {
                    return false;
                }
                // Cleared per region, directly after its own write, so a later failure does not
                // cause this one to be written again. The file now holds the complete bytes.
                region.dirty = false;
                region.file_holds_all = true;
            }
            if (!save_unit_attention(loaded.directory, unit, error)) {
                return false;
            }
            // Only collected here: enclosure.conf describes all units, so one rewrite after the
            // loop covers every changed identity.
            identity_changed = identity_changed || unit.identity_dirty;
        }
    }
    if (identity_changed) {
        // Must run while the identity_dirty flags are still set, since they tell which units'
        // values go into the text. They are cleared only after the write succeeds, so a failed
        // write leaves the change pending.
        const auto text = render_enclosure_conf(loaded);
        if (!write_file_atomically(loaded.directory / enclosure_conf_name, text, error)) {
            return false;
        }
        for (auto& port : loaded.enclosure.ports) {
            for (auto& unit : port.units) {
                unit.identity_dirty = false;
            }
        }
        // Later rewrites start from what is now on disk.
        std::string reparse_error;
        // The sections hold line positions within conf_text, so both are replaced together; new
        // text with old positions would put later values on the wrong lines. Only these two are
        // taken from the reparsed result, and the live enclosure keeps its state.
        if (auto reparsed = parse_enclosure_conf(text, loaded.directory, reparse_error)) {
            loaded.conf_text = std::move(reparsed->conf_text);
            loaded.sections = std::move(reparsed->sections);
        }
    }
    return true;
}
