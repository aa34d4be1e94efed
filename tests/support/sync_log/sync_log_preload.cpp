// SPDX-License-Identifier: BSD-2-Clause
// Loaded into a program with LD_PRELOAD by the tests: appends a line for each fsync, fdatasync,
// rename and renameat the program makes to the file that MIRVOS_SYNC_LOG names, with the paths
// concerned ("fsync /dir/file", "rename /dir/a /dir/b"), so that a test sees what is synced and
// in which order. The calls themselves are passed on unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

template <typename Function> Function next_definition(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

std::string descriptor_path(int descriptor) {
    std::array<char, 4096> path{};
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    const ssize_t length = ::readlink(link.c_str(), path.data(), path.size() - 1);
    return length < 0 ? std::string("?") : std::string(path.data(), static_cast<size_t>(length));
}

std::string path_at(int folder, const char* name) {
    if (name[0] == '/') {
        return name;
    }
    if (folder == AT_FDCWD) {
        std::array<char, 4096> here{};
        return std::string(::getcwd(here.data(), here.size()) != nullptr ? here.data() : "?") +
               "/" + name;
    }
    return descriptor_path(folder) + "/" + name;
}

void log_line(const std::string& line) {
    const char* log = std::getenv("MIRVOS_SYNC_LOG");
    if (log == nullptr) {
        return;
    }
    const int descriptor = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        return;
    }
    const std::string text = line + "\n";
    if (::write(descriptor, text.data(), text.size()) < 0) {
        // Nothing to do: the test sees the line missing.
    }
    ::close(descriptor);
}

} // namespace

extern "C" {

int fsync(int descriptor) {
    static const auto real = next_definition<int (*)(int)>("fsync");
    log_line("fsync " + descriptor_path(descriptor));
    return real(descriptor);
}

int fdatasync(int descriptor) {
    static const auto real = next_definition<int (*)(int)>("fdatasync");
    log_line("fsync " + descriptor_path(descriptor));
    return real(descriptor);
}

int rename(const char* from, const char* to) {
    static const auto real = next_definition<int (*)(const char*, const char*)>("rename");
    log_line("rename " + path_at(AT_FDCWD, from) + " " + path_at(AT_FDCWD, to));
    return real(from, to);
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) {
    static const auto real =
        next_definition<int (*)(int, const char*, int, const char*)>("renameat");
    log_line("rename " + path_at(from_folder, from) + " " + path_at(to_folder, to));
    return real(from_folder, from, to_folder, to);
}

} // extern "C"
