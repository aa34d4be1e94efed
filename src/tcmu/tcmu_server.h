// SPDX-License-Identifier: BSD-2-Clause
// Serving the units' command rings: one thread waits on every unit's uio device, answers what
// the kernel queued and tells the kernel so. Changes are saved to the state directory once the
// units have been idle for a moment, and again when serving stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "emulator/emulated_expander.h"
#include "emulator/enclosure_state.h"

// An open uio device with its mapped area; closed and unmapped when it goes.
struct tcmu_mapped_device {
    int fd = -1;
    std::uint8_t* map = nullptr;
    std::size_t size = 0;

    tcmu_mapped_device() = default;
    tcmu_mapped_device(const tcmu_mapped_device&) = delete;
    tcmu_mapped_device& operator=(const tcmu_mapped_device&) = delete;
    ~tcmu_mapped_device();
};

bool tcmu_map_device(const std::filesystem::path& node, tcmu_mapped_device& device,
                     std::string& error);

struct tcmu_served_unit {
    emulated_unit* unit = nullptr;
    tcmu_mapped_device* device = nullptr;
};

// How long the units stay idle before changes are saved.
inline constexpr int tcmu_save_delay_ms = 50;

// Serves until `stop_fd` becomes readable. Returns false (with error) when a ring is unusable.
bool tcmu_serve(std::span<tcmu_served_unit> units, loaded_enclosure& loaded, int stop_fd,
                std::string& error);
