// SPDX-License-Identifier: BSD-2-Clause
// mirvos-tcmu: serves the units of a mirvos-sim state directory to the running kernel through
// its SCSI target (user backstores, loopback fabric) until SIGINT or SIGTERM, then removes
// everything it created and saves the state.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "emulator/enclosure_state.h"
#include "tcmu/tcmu_configfs.h"
#include "tcmu/tcmu_configfs_plan.h"
#include "tcmu/tcmu_server.h"

namespace {

constexpr const char* usage_text =
    "Usage: mirvos-tcmu\n"
    "Serves the expanders and disks of the emulated enclosure in $MIRVOS_SIM_DIR (default\n"
    "~/.mirvos-sim) to this kernel as SCSI devices, until SIGINT or SIGTERM. Needs root,\n"
    "configfs and the kernel modules target_core_user and tcm_loop.\n";

int refuse(const std::string& message) {
    std::fprintf(stderr, "mirvos-tcmu: %s\n", message.c_str());
    return 1;
}

struct server_thread {
    std::thread thread;
    int stop_pipe[2] = {-1, -1};
    std::string error;
    bool failed = false;
};

// Stops the server and waits for it; the thread saves the state before it ends.
void stop_server(server_thread& server) {
    if (!server.thread.joinable()) {
        return;
    }
    const char stop = 1;
    if (::write(server.stop_pipe[1], &stop, 1) != 1) {
        std::perror("mirvos-tcmu: stop");
    }
    server.thread.join();
}

std::string unit_label(const emulated_unit& unit) {
    return unit.kind == unit_kind::expander ? unit.name : std::string("disk");
}

// What a run sets up, recorded so that it can come down in order.
struct served_enclosure {
    tcmu_journal journal;
    std::vector<std::filesystem::path> targets;
    std::vector<std::unique_ptr<tcmu_mapped_device>> devices;
    std::vector<tcmu_served_unit> served;
    server_thread server;
    std::size_t backstores_end = 0; // journal items up to here are targets and backstores
};

// Creates the targets and the backstores, starts the server and links the LUNs, printing each
// LUN. False at the first step that fails, with error set; what was done is in the journal.
bool set_up(const std::vector<tcmu_port_plan>& plan, loaded_enclosure& loaded,
            served_enclosure& run, std::string& error) {
    bool ok = tcmu_place_targets(plan, run.journal, run.targets, error);
    for (std::size_t p = 0; ok && p < plan.size(); ++p) {
        auto& port = loaded.enclosure.ports[plan[p].port_index];
        for (const auto& group : plan[p].portal_groups) {
            for (const auto& lun : group.luns) {
                const auto node = tcmu_create_backstore(lun, run.journal, error);
                run.devices.push_back(std::make_unique<tcmu_mapped_device>());
                if (!node || !tcmu_map_device(*node, *run.devices.back(), error)) {
                    ok = false;
                    break;
                }
                run.served.push_back({&port.units[lun.unit_index], run.devices.back().get()});
            }
        }
    }
    run.backstores_end = run.journal.items.size();
    auto& server = run.server;
    if (ok && ::pipe(server.stop_pipe) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        ok = false;
    }
    if (ok) {
        server.thread = std::thread([&server, &served = run.served, &loaded] {
            if (!tcmu_serve(served, loaded, server.stop_pipe[0], server.error)) {
                server.failed = true;
                ::kill(::getpid(), SIGTERM);
            }
        });
    }
    for (std::size_t p = 0; ok && p < plan.size(); ++p) {
        const auto& port = loaded.enclosure.ports[plan[p].port_index];
        for (const auto& group : plan[p].portal_groups) {
            for (const auto& lun : group.luns) {
                if (!tcmu_link_lun(run.targets[p], group.target_id, lun, run.journal, error)) {
                    ok = false;
                    break;
                }
                std::printf("mirvos-tcmu: [%d:0:%u:%u] %s\n", port.number, group.target_id, lun.lun,
                            unit_label(port.units[lun.unit_index]).c_str());
            }
        }
    }
    return ok;
}

// Serves until SIGINT or SIGTERM, which main blocks in every thread.
void serve(const std::filesystem::path& directory, const sigset_t& stop_signals) {
    std::printf("mirvos-tcmu: serving %s until SIGINT or SIGTERM\n", directory.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
}

// Removes what the run created and saves the state. False when something could not be removed
// or saved (said on stderr).
bool take_down(served_enclosure& run, loaded_enclosure& loaded) {
    // The LUNs go first, while their backstores are still served; then the backstores.
    bool clean = tcmu_take_down(run.journal, run.backstores_end);
    stop_server(run.server);
    run.devices.clear();
    clean = tcmu_take_down(run.journal) && clean;
    // The server saves when it stops; this saves what it could not (a failed ring).
    std::string error;
    if (!save_enclosure_changes(loaded, error)) {
        std::fprintf(stderr, "mirvos-tcmu: %s\n", error.c_str());
        clean = false;
    }
    if (run.server.failed) {
        std::fprintf(stderr, "mirvos-tcmu: %s\n", run.server.error.c_str());
    }
    for (const int fd : run.server.stop_pipe) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return clean;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
        std::fputs(usage_text, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    if (::geteuid() != 0) {
        return refuse("must be run as root (it changes the kernel's target configuration)");
    }
    const auto directory = emulated_state_directory();
    std::string error;
    auto loaded = load_enclosure(directory, error);
    if (!loaded) {
        return refuse(directory.string() + ": " + error);
    }
    const auto plan = tcmu_configfs_plan(loaded->enclosure, error);
    if (!plan) {
        return refuse(directory.string() + ": " + error);
    }
    if (const auto refusal = tcmu_kernel_refusal(); !refusal.empty()) {
        return refuse(refusal);
    }

    // Only the main thread takes the stop signals, and only once everything is set up.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    served_enclosure run;
    const bool ok = set_up(*plan, *loaded, run, error);
    if (ok) {
        serve(directory, stop_signals);
    } else {
        std::fprintf(stderr, "mirvos-tcmu: %s\n", error.c_str());
    }
    const bool clean = take_down(run, *loaded);
    return ok && clean && !run.server.failed ? 0 : 1;
}
