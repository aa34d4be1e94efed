// SPDX-License-Identifier: BSD-2-Clause
// Writing a new file that is on stable storage, with its folder entry, before the call returns.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <io.h>
#endif

#include "general/program_general_usage.h"

namespace {

#ifndef O_BINARY
constexpr int O_BINARY = 0;
#endif

int sync_descriptor(int descriptor) {
#ifdef _WIN32
    return ::_commit(descriptor);
#else
    return ::fsync(descriptor);
#endif
}

// The new entry lasts only once its folder is synced too (POSIX); a file system that cannot sync
// a folder says so with EINVAL, which leaves nothing to do.
int sync_parent_folder(const char* path) {
#ifdef _WIN32
    (void)path;
    return 0;
#else
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (descriptor < 0) {
        return errno;
    }
    const int error = ::fsync(descriptor) == 0 || errno == EINVAL ? 0 : errno;
    ::close(descriptor);
    return error;
#endif
}

} // namespace

int new_file_write_synced(const char* path, std::span<const std::uint8_t> bytes) {
    const int descriptor = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0666);
    if (descriptor < 0) {
        return errno;
    }
    int error = 0;
    std::size_t done = 0;
    while (error == 0 && done < bytes.size()) {
        const auto written = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno != EINTR) {
            error = errno;
        } else if (written > 0) {
            done += static_cast<std::size_t>(written);
        }
    }
    if (error == 0 && sync_descriptor(descriptor) != 0) {
        error = errno;
    }
    if (::close(descriptor) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        error = sync_parent_folder(path);
    }
    if (error != 0) {
        std::remove(path);
    }
    return error;
}
