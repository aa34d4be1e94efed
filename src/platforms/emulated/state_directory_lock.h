// SPDX-License-Identifier: BSD-2-Clause
// One run of mirvos-sim at a time per state directory: a run takes an exclusive lock on a lock
// file in the directory before it loads the enclosure and keeps it until the process ends, after
// its last save. Another run waits for it, so neither loses the changes of the other.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

inline constexpr std::string_view state_lock_name = "enclosure.lock";

struct state_directory_lock {
#ifdef _WIN32
    void* handle = nullptr;
#else
    int descriptor = -1;
#endif
    state_directory_lock() = default;
    state_directory_lock(const state_directory_lock&) = delete;
    state_directory_lock& operator=(const state_directory_lock&) = delete;
    ~state_directory_lock();
};

// Creates the directory when it does not exist, then waits until the lock is free and takes it.
// On failure sets error to the reason.
bool lock_state_directory(state_directory_lock& lock, const std::filesystem::path& directory,
                          std::string& error);

void unlock_state_directory(state_directory_lock& lock);
