// SPDX-License-Identifier: BSD-2-Clause
#include "platforms/emulated/state_directory_lock.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

state_directory_lock::~state_directory_lock() {
    unlock_state_directory(*this);
}

bool lock_state_directory(state_directory_lock& lock, const std::filesystem::path& directory,
                          std::string& error) {
    // Drops a lock this object already holds. A second open of the file would otherwise wait for
    // the first one in the same process, without end.
    unlock_state_directory(lock);
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        error = "cannot create the directory: " + ec.message();
        return false;
    }
    const auto path = directory / state_lock_name;
#ifdef _WIN32
    // The share flags let other runs open the file while it is locked, so they wait in LockFileEx
    // instead of failing here.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = "cannot open " + path.string() + ": " +
                std::system_category().message(static_cast<int>(GetLastError()));
        return false;
    }
    // A zeroed OVERLAPPED starts the locked range at offset 0. Without LOCKFILE_FAIL_IMMEDIATELY
    // the call waits for the current holder.
    OVERLAPPED whole_file{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole_file)) {
        error = "cannot lock " + path.string() + ": " +
                std::system_category().message(static_cast<int>(GetLastError()));
        CloseHandle(handle);
        return false;
    }
    lock.handle = handle;
#else
    // O_CLOEXEC keeps the descriptor out of programs this process executes; an inherited copy
    // would hold the lock after this run closed its own.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    int result = 0;
    do {
        // A signal can interrupt the wait with EINTR, which is no failure, so the wait starts
        // again.
        result = ::flock(descriptor, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // The text is built before close, which may overwrite errno.
        error = "cannot lock " + path.string() + ": " + std::strerror(errno);
        ::close(descriptor);
        return false;
    }
    lock.descriptor = descriptor;
#endif
    return true;
}

void unlock_state_directory(state_directory_lock& lock) {
#ifdef _WIN32
    // Resetting the member makes a repeated call do nothing.
    if (lock.handle != nullptr) {
        CloseHandle(static_cast<HANDLE>(lock.handle)); // releases the lock
        lock.handle = nullptr;
    }
#else
    if (lock.descriptor >= 0) {
        ::close(lock.descriptor); // releases the lock
        lock.descriptor = -1;
    }
#endif
}
