// SPDX-License-Identifier: BSD-2-Clause
#include "sim_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "emulator/default_enclosure.h"

namespace {

// Builds the on-disk state of an emulated enclosure for tests and reads it back. A state is a conf
// text naming ports, expanders and disks, plus six region files for an expander that has
// write_regions set. sim_create_state writes the regions first and the conf last, all through
// sim_write_file, which creates missing parent directories and throws on failure. sim_load goes
// the other way and reports trouble as a test failure instead of throwing.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

} // namespace

sim_state_dir::sim_state_dir() {
    // Shared by all objects of the process, so two directories of one test differ by number; the
    // process id keeps test programs running side by side apart.
    static std::atomic<int> counter{0};
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / ("mirvos-sim-test-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter++));
        // Returns false when the directory already exists, for example one left behind under the
        // same process id; the loop then tries the next number. Other errors throw and so end the
        // loop.
        if (std::filesystem::create_directory(candidate)) {
            path = candidate;
            return;
        }
    }
}

sim_state_dir::~sim_state_dir() {
    // With an error code the removal reports failure through it instead of throwing a filesystem
    // error out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

sim_expander::sim_expander() : mfg(default_manufacturing_description()) {
    firmware.version = {3, 16, 2, 1};
    // Each entry is the text after "element = " and carries its own quotes, because
    // sim_render_conf copies it unchanged.
    elements = {"power_supply \"PSU 1\"", "cooling \"Fan 1\" rpm=8420",
                "temperature \"Ambient\" celsius=24", "voltage \"12V Rail\" volts=12.05"};
}

std::string sim_render_conf(const sim_enclosure& enclosure) {
    std::string text;
    for (const auto& port : enclosure.ports) {
        text += "[port " + std::to_string(port.number) + "]\nstate = " + port.state + "\n";
        if (port.listing_fails) {
            text += "listing = fails\n";
        }
        text += "\n";
    }
    for (const auto& e : enclosure.expanders) {
        text += "[expander " + e.name + "]\n";
        text += "port = " + std::to_string(e.port) + "\n";
        text += "address = " + std::to_string(e.path_id) + "," + std::to_string(e.target_id) + "," +
                std::to_string(e.lun) + "\n";
        text += "vendor = " + quoted(e.mfg.vendor_id) + "\n";
        text += "product = " + quoted(e.mfg.product_id) + "\n";
        text += "revision = " + quoted(e.revision) + "\n";
        text += "serial_number = " + quoted(e.mfg.serial_number) + "\n";
        text += "sas_address = " + sas_address_text(e.mfg.sas_address) + "\n";
        text += "enclosure_id = " + sas_address_text(e.mfg.enclosure_id) + "\n";
        // An empty address leaves the key out altogether rather than writing it without a value.
        if (!e.management_address.empty()) {
            text += "management_address = " + e.management_address + "\n";
        }
        for (const auto& element : e.elements) {
            text += "element = " + element + "\n";
        }
        for (const auto& fault : e.faults) {
            text += "fault = " + fault + "\n";
        }
        // Copied as they stand before the blank line that closes the section, so they still belong
        // to this expander.
        for (const auto& line : e.extra_lines) {
            text += line + "\n";
        }
        text += "\n";
    }
    for (const auto& d : enclosure.disks) {
        text += "[disk]\nport = " + std::to_string(d.port) + "\n";
        text += "address = " + std::to_string(d.path_id) + "," + std::to_string(d.target_id) + "," +
                std::to_string(d.lun) + "\n";
        text += "vendor = " + quoted(d.vendor) + "\nproduct = " + quoted(d.product) + "\n\n";
    }
    return text;
}

void sim_write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::string error;
    // A bare file name has an empty parent path, which names no directory to create.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    if (!write_file_atomically(path, bytes, error)) {
        throw std::runtime_error(error);
    }
}

std::vector<std::uint8_t> sim_read_file(const std::filesystem::path& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return *bytes;
}

void sim_write_conf(const std::filesystem::path& directory, const std::string& text) {
    sim_write_file(directory / enclosure_conf_name,
                   std::vector<std::uint8_t>(text.begin(), text.end()));
}

void sim_create_state(const std::filesystem::path& directory, const sim_enclosure& enclosure) {
    for (const auto& e : enclosure.expanders) {
        // The expander still gets its section in the conf, so a test can describe one whose region
        // files were not written here.
        if (!e.write_regions) {
            continue;
        }
        auto firmware = build_firmware_image(e.firmware);
        // Fills the rest of the region with 0xFF; resize would also cut an image longer than the
        // region.
        firmware.resize(firmware_region_size, 0xFF);
        // The three firmware regions start out with identical content.
        for (std::uint8_t id = 0x80; id <= 0x82; ++id) {
            sim_write_region(directory, e.name, id, firmware);
        }
        auto mfg = build_manufacturing_image(e.mfg);
        mfg.resize(small_region_size, 0xFF);
        sim_write_region(directory, e.name, 0x83, mfg);
        // The builder is given the region size, so no padding step follows as it does for the
        // manufacturing image.
        sim_write_region(directory, e.name, 0x84, build_zoning_region(e.mfg, small_region_size));
        sim_write_region(directory, e.name, 0x85,
                         std::vector<std::uint8_t>(small_region_size, 0xFF));
    }
    sim_write_conf(directory, sim_render_conf(enclosure));
}

void sim_create_default_state(const std::filesystem::path& directory) {
    std::string error;
    if (!create_default_enclosure(directory, error)) {
        throw std::runtime_error(error);
    }
}

std::vector<std::uint8_t> sim_read_region(const std::filesystem::path& directory,
                                          const std::string& expander, std::uint8_t buffer_id) {
    return sim_read_file(region_file_path(directory, expander, buffer_id));
}

void sim_write_region(const std::filesystem::path& directory, const std::string& expander,
                      std::uint8_t buffer_id, const std::vector<std::uint8_t>& bytes) {
    sim_write_file(region_file_path(directory, expander, buffer_id), bytes);
}

void sim_write_firmware_file(const std::filesystem::path& path,
                             const firmware_image_description& firmware) {
    sim_write_file(path, build_firmware_image(firmware));
}

void sim_write_manufacturing_file(const std::filesystem::path& path,
                                  const manufacturing_image_description& mfg) {
    sim_write_file(path, build_manufacturing_image(mfg));
}

loaded_enclosure sim_load(const std::filesystem::path& directory) {
    std::string error;
    auto loaded = load_enclosure(directory, error);
    if (!loaded) {
        ADD_FAILURE() << "cannot load " << directory << ": " << error;
        // The caller goes on with an enclosure that was not loaded, so it has to check for ports
        // and units before indexing them, as sim_write_ses_pages does.
        return loaded_enclosure{};
    }
    // The loops go by reference so that the region bytes end up in the enclosure that is returned,
    // not in copies.
    for (auto& port : loaded->enclosure.ports) {
        for (auto& unit : port.units) {
            for (auto& region : unit.regions) {
                // An unreadable region is recorded and the loop continues, so one run names all of
                // them.
                if (!load_flash_region(region)) {
                    ADD_FAILURE() << "cannot read " << region.file;
                }
            }
        }
    }
    return std::move(*loaded);
}
