// SPDX-License-Identifier: BSD-2-Clause
// Runs of mirvos-sim that share a state directory: a run waits while another holds the
// directory's lock, runs started together keep each other's changes, and a firmware download
// killed at any moment leaves every state file whole, as it was or as it became.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulator/flash_page_chain.h"
#include "flash_write_expectations.h"
#include "support/cli/cli_runner.h"
#include "support/sim/sim_state.h"

extern char** environ;

namespace {

using bytes = std::vector<std::uint8_t>;

cli_result run_sim(const std::filesystem::path& state, const std::vector<std::string>& arguments) {
    return run_cli(MIRVOS_SIM_BINARY, {arguments, {{"MIRVOS_SIM_DIR", state.string()}}, state});
}

std::future<cli_result> start_sim(const std::filesystem::path& state,
                                  std::vector<std::string> arguments) {
    return std::async(std::launch::async, [state, arguments = std::move(arguments)] {
        return run_sim(state, arguments);
    });
}

// Vendor ID and product ID as region 3's page 255/1 holds them.
struct unit_texts {
    std::string vendor;
    std::string product;
    std::string serial;
};

unit_texts texts_in_region_3(const std::filesystem::path& state) {
    const bytes image = sim_read_region(state, "expander0", 0x83);
    unit_texts texts;
    if (const auto page = find_live_flash_page(image, 255, 1); page && page->size() >= 24) {
        texts.vendor.assign(page->begin(), page->begin() + 8);
        texts.product.assign(page->begin() + 8, page->begin() + 24);
    }
    if (const auto page = find_live_flash_page(image, 254, 2); page && page->size() >= 28) {
        texts.serial.assign(page->begin() + 4, page->begin() + 28);
    }
    return texts;
}

std::string padded(std::string text, std::size_t width) {
    text.resize(width, ' ');
    return text;
}

void create_state(const std::filesystem::path& state) {
    sim_enclosure enclosure;
    enclosure.expanders = {flash_expect::plain_expander()};
    sim_create_state(state, enclosure);
}

// Holds the state directory's lock as a run of mirvos-sim does.
struct held_lock {
    int descriptor = -1;
    explicit held_lock(const std::filesystem::path& state) {
        descriptor = ::open((state / "enclosure.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(descriptor, 0);
        EXPECT_EQ(::flock(descriptor, LOCK_EX), 0);
    }
    void release() {
        if (descriptor >= 0) {
            ::close(descriptor);
            descriptor = -1;
        }
    }
    ~held_lock() { release(); }
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;
};

} // namespace

TEST(concurrent_runs, ARunWaitsWhileAnotherHoldsTheStateDirectory) {
    sim_state_dir state;
    create_state(state.path);
    const bytes region_3 = sim_read_region(state.path, "expander0", 0x83);

    held_lock lock(state.path);
    auto product = start_sim(state.path, {"-p", "WAITING-PRODUCT"});
    auto vendor = start_sim(state.path, {"-v", "WAITVEND"});
    // Neither can load the enclosure while the lock is held; a run alone takes milliseconds.
    EXPECT_EQ(product.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    EXPECT_EQ(vendor.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_TRUE(sim_read_region(state.path, "expander0", 0x83) == region_3);

    lock.release();
    EXPECT_EQ(product.get().exit_status, 0);
    EXPECT_EQ(vendor.get().exit_status, 0);
    const unit_texts texts = texts_in_region_3(state.path);
    EXPECT_EQ(texts.product, padded("WAITING-PRODUCT", 16));
    EXPECT_EQ(texts.vendor, "WAITVEND");
}

// Two runs that rewrite region 3 at the same time, again and again: every change is kept.
TEST(concurrent_runs, RunsStartedTogetherKeepEachOthersChanges) {
    sim_state_dir state;
    create_state(state.path);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string n = std::to_string(round);
        const std::string product = "PRODUCT-" + n;
        const std::string vendor = "VEND-" + n;
        const std::string serial = "SERIAL-" + n;
        auto first = start_sim(state.path, {"-p", product});
        auto second = round % 2 == 0 ? start_sim(state.path, {"-v", vendor})
                                     : start_sim(state.path, {"-n", serial});
        EXPECT_EQ(first.get().exit_status, 0);
        EXPECT_EQ(second.get().exit_status, 0);
        const unit_texts texts = texts_in_region_3(state.path);
        EXPECT_EQ(texts.product, padded(product, 16));
        if (round % 2 == 0) {
            EXPECT_EQ(texts.vendor, padded(vendor, 8));
        } else {
            EXPECT_EQ(texts.serial, padded(serial, 24));
        }
    }
}

namespace {

// Starts mirvos-sim -f all, kills it after the delay and waits for it; true when the kill landed
// before the run ended by itself.
bool download_killed_after(const std::filesystem::path& state, const std::filesystem::path& file,
                           std::chrono::microseconds delay) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with("MIRVOS_SIM_")) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back("MIRVOS_SIM_DIR=" + state.string());
    std::vector<std::string> arguments{MIRVOS_SIM_BINARY, "-f", "all", "-d", file.string()};
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned =
        ::posix_spawn(&child, MIRVOS_SIM_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << MIRVOS_SIM_BINARY;
        return false;
    }
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status);
}

std::vector<std::filesystem::path> state_files(const std::filesystem::path& state) {
    std::vector<std::filesystem::path> files{state / "enclosure.conf"};
    for (std::uint8_t id = 0x80; id <= 0x85; ++id) {
        files.push_back(region_file_path(state, "expander0", id));
    }
    return files;
}

} // namespace

// A firmware download killed at pseudo-random moments (fixed seed): after each kill every state
// file equals, as a whole, what it held before the download or what the download makes of it,
// and the enclosure loads: -l and -i succeed.
TEST(concurrent_runs, AKilledDownloadLeavesEveryStateFileWhole) {
    const temporary_directory place;
    const auto firmware = place.path() / "full.fw";
    sim_write_file(firmware, flash_expect::firmware_file(0x180000));
    const auto pristine = place.path() / "pristine";
    create_state(pristine);

    // What each file holds before and after a download that runs to its end.
    const auto finished = place.path() / "finished";
    std::filesystem::copy(pristine, finished, std::filesystem::copy_options::recursive);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run_sim(finished, {"-f", "all", "-d", firmware.string()}).exit_status, 0);
    const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    std::vector<bytes> old_contents;
    std::vector<bytes> new_contents;
    for (const auto& file : state_files(pristine)) {
        old_contents.push_back(sim_read_file(file));
        new_contents.push_back(sim_read_file(finished / file.filename()));
    }
    ASSERT_TRUE(new_contents[1] != old_contents[1]); // region 0x80 changes

    std::mt19937 random(20261216);
    std::uniform_int_distribution<long long> delay(0, duration.count());
    const int kills = 30;
    int landed = 0;
    const auto state = place.path() / "state";
    for (int kill = 0; kill < kills; ++kill) {
        const std::chrono::microseconds after(delay(random));
        SCOPED_TRACE("kill " + std::to_string(kill) + " after " + std::to_string(after.count()) +
                     " us");
        std::filesystem::remove_all(state);
        std::filesystem::copy(pristine, state, std::filesystem::copy_options::recursive);
        landed += download_killed_after(state, firmware, after) ? 1 : 0;

        const auto files = state_files(state);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const bytes now = sim_read_file(files[i]);
            EXPECT_TRUE(now == old_contents[i] || now == new_contents[i]) << files[i].filename();
        }
        EXPECT_EQ(run_sim(state, {"-l"}).exit_status, 0);
        const cli_result information = run_sim(state, {"-i"});
        EXPECT_EQ(information.exit_status, 0);
        EXPECT_EQ(information.standard_error, "");
    }
    std::printf("%d kills, %d of them before the download ended (a clean run took %lld us)\n",
                kills, landed, static_cast<long long>(duration.count()));
}
