// SPDX-License-Identifier: BSD-2-Clause
// Emulated-enclosure state directories for tests: a temporary directory that removes itself, the
// default enclosure or one described in code, region files to read back and firmware and
// manufacturing image files built with the enclosure image builders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulated_expander.h"
#include "emulator/enclosure_images.h"
#include "emulator/enclosure_state.h"

// A fresh, empty directory under the system's temporary directory, removed with its content when
// the object goes out of scope.
struct sim_state_dir {
    std::filesystem::path path;
    sim_state_dir();
    ~sim_state_dir();
    sim_state_dir(const sim_state_dir&) = delete;
    sim_state_dir& operator=(const sim_state_dir&) = delete;
};

struct sim_port {
    int number = 0;
    std::string state = "present"; // present, absent, in-use, unopenable
    bool listing_fails = false;
};

struct sim_disk {
    int port = 0;
    int path_id = 0;
    int target_id = 1;
    int lun = 0;
    std::string vendor = "SIMDISK";
    std::string product = "SAS 2TB 7K2";
};

// An expander. Its identity is the manufacturing image's; the regions are written from `mfg`
// and `firmware` unless `write_regions` is false.
struct sim_expander {
    std::string name = "expander0";
    int port = 0;
    int path_id = 0;
    int target_id = 0;
    int lun = 0;
    manufacturing_image_description mfg; // defaults to the default enclosure's
    firmware_image_description firmware; // written into regions 0 to 2
    std::string revision = "0316";
    std::string management_address = "192.168.10.20";
    std::vector<std::string> elements;    // "power_supply \"PSU 1\"", "cooling \"Fan 1\" rpm=5000"
    std::vector<std::string> faults;      // "write_buffer buffer=0x81 calls=2-3 busy"
    std::vector<std::string> extra_lines; // further "key = value" lines of the section
    bool write_regions = true;
    sim_expander();
};

struct sim_enclosure {
    std::vector<sim_port> ports;
    std::vector<sim_expander> expanders;
    std::vector<sim_disk> disks;
};

std::string sim_render_conf(const sim_enclosure& enclosure);

// Writes enclosure.conf and the region files of every expander.
void sim_create_state(const std::filesystem::path& directory, const sim_enclosure& enclosure);
// The default enclosure, as mirvos-sim creates it on first use.
void sim_create_default_state(const std::filesystem::path& directory);
void sim_write_conf(const std::filesystem::path& directory, const std::string& text);

std::vector<std::uint8_t> sim_read_region(const std::filesystem::path& directory,
                                          const std::string& expander, std::uint8_t buffer_id);
void sim_write_region(const std::filesystem::path& directory, const std::string& expander,
                      std::uint8_t buffer_id, const std::vector<std::uint8_t>& bytes);

// Files for downloads: a firmware image or a manufacturing image written to `path`.
void sim_write_firmware_file(const std::filesystem::path& path,
                             const firmware_image_description& firmware);
void sim_write_manufacturing_file(const std::filesystem::path& path,
                                  const manufacturing_image_description& mfg);
void sim_write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> sim_read_file(const std::filesystem::path& path);

// The enclosure of a state directory, loaded as mirvos-sim loads it and with every region read
// (mirvos-sim reads a region when a command first touches it); fails the test if it cannot be
// loaded.
loaded_enclosure sim_load(const std::filesystem::path& directory);
