// SPDX-License-Identifier: BSD-2-Clause
#include "tcmu/tcmu_server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tcmu/tcmu_ring.h"

namespace fs = std::filesystem;

// Maps uio devices and runs the loop that answers their command rings. tcmu_map_device fills a
// device, whose destructor releases whatever was acquired, even after a half-finished mapping.
// tcmu_serve makes one pass over each ring, then sleeps in poll; an event leads to another pass
// through serve_unit, which notifies the kernel when commands were answered. A single `unsaved`
// flag, set by those passes, turns the poll timeout into the idle timer for saving.
tcmu_mapped_device::~tcmu_mapped_device() {
    if (map != nullptr) {
        ::munmap(map, size);
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

bool tcmu_map_device(const fs::path& node, tcmu_mapped_device& device, std::string& error) {
    std::ifstream in(fs::path("/sys/class/uio") / node.filename() / "maps" / "map0" / "size");
    std::string text;
    unsigned long long size = 0;
    // sysfs gives the size in hexadecimal: "0x1000" is 4096 bytes.
    if (!in || !std::getline(in, text) || std::sscanf(text.c_str(), "%llx", &size) != 1 ||
        size == 0) {
        error = "cannot read the mapping size of " + node.string();
        return false;
    }
    device.fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (device.fd < 0) {
        error = "cannot open " + node.string() + ": " + std::strerror(errno);
        return false;
    }
    // For uio the mmap offset selects the mapping, and 0 is map0, whose size was read above. On
    // failure the open descriptor stays in `device` for its destructor.
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, device.fd, 0);
    if (map == MAP_FAILED) {
        error = "cannot map " + node.string() + ": " + std::strerror(errno);
        return false;
    }
    device.map = static_cast<std::uint8_t*>(map);
    device.size = static_cast<std::size_t>(size);
    return true;
}

namespace {

bool serve_unit(tcmu_served_unit& served, bool& changed, std::string& error) {
    const auto pass =
        tcmu_serve_ring(std::span(served.device->map, served.device->size), *served.unit);
    if (!pass.ok) {
        error = "unit " + served.unit->name + ": " + pass.error;
        return false;
    }
    // The command that cut the power may have written half its data.
    changed = changed || pass.commands > 0 || pass.unanswered;
    // Writing a 32-bit value to the uio device is what makes the kernel look at the moved tail.
    if (pass.commands > 0) {
        const std::uint32_t kick = 1;
        if (::write(served.device->fd, &kick, sizeof kick) != sizeof kick) {
            error = std::string("cannot notify the kernel: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// A failed save is printed rather than returned, so serving goes on.
void save(loaded_enclosure& loaded) {
    std::string error;
    if (!save_enclosure_changes(loaded, error)) {
        std::fprintf(stderr, "mirvos-tcmu: %s\n", error.c_str());
    }
}

} // namespace

bool tcmu_serve(std::span<tcmu_served_unit> units, loaded_enclosure& loaded, int stop_fd,
                std::string& error) {
    std::vector<pollfd> waits(units.size() + 1);
    for (std::size_t i = 0; i < units.size(); ++i) {
        waits[i] = {units[i].device->fd, POLLIN, 0};
    }
    // The stop descriptor comes last, so waits[i] belongs to units[i].
    waits.back() = {stop_fd, POLLIN, 0};
    bool unsaved = false;
    // Commands queued before the thread started are answered first.
    for (auto& served : units) {
        if (!serve_unit(served, unsaved, error)) {
            return false;
        }
    }
    for (;;) {
        // Each wake-up restarts the delay, so steady traffic postpones the save; with nothing to
        // save the wait has no limit.
        const int ready = ::poll(waits.data(), waits.size(), unsaved ? tcmu_save_delay_ms : -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        if (ready == 0) {
            save(loaded);
            unsaved = false;
            continue;
        }
        // Checked before the units, so a stop request wins over events that arrived with it.
        if (waits.back().revents != 0) {
            save(loaded);
            return true;
        }
        for (std::size_t i = 0; i < units.size(); ++i) {
            if (waits[i].revents == 0) {
                continue;
            }
            std::uint32_t events = 0;
            // Reading consumes the event, or poll would return at once again. It comes before the
            // pass, so a command queued during the pass raises a new event.
            if (::read(waits[i].fd, &events, sizeof events) < 0 && errno != EAGAIN) {
                error = std::string("cannot read a uio event: ") + std::strerror(errno);
                return false;
            }
            if (!serve_unit(units[i], unsaved, error)) {
                return false;
            }
        }
    }
}
