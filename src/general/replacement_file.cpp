// SPDX-License-Identifier: BSD-2-Clause
// Output files that replace their target only once they are complete.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "general/program_general_usage.h"

namespace {

namespace fs = std::filesystem;

constexpr int temporary_name_attempts = 100;
constexpr int symbolic_link_hops = 40;

// The replacement files still open. The run can end inside a command (error_message ends the
// process), which skips the destructors of the command's own objects but not this one's.
struct open_replacement_files {
    std::vector<replacement_file*> files;
    open_replacement_files() = default;
    open_replacement_files(const open_replacement_files&) = delete;
    open_replacement_files& operator=(const open_replacement_files&) = delete;
    ~open_replacement_files() {
        while (!files.empty()) {
            replacement_file_discard(*files.back());
        }
    }
};

open_replacement_files& open_files() {
    static open_replacement_files registry;
    return registry;
}

void forget(replacement_file& output) {
    auto& files = open_files().files;
    files.erase(std::remove(files.begin(), files.end(), &output), files.end());
}

std::string temporary_candidate(const std::string& name, int attempt) {
    return attempt == 0 ? name + ".tmp" : name + ".tmp" + std::to_string(attempt);
}

#ifdef _WIN32

// A name beside the target that no entry has yet: "<target>.tmp", "<target>.tmp1", ...
std::string unused_temporary_name(const std::string& target) {
    for (int n = 0; n < temporary_name_attempts; ++n) {
        std::string candidate = temporary_candidate(target, n);
        std::error_code error;
        if (fs::symlink_status(candidate, error).type() == fs::file_type::not_found) {
            return candidate;
        }
    }
    return {};
}

bool open_temporary(replacement_file& output, const char* target, const char* mode) {
    std::string temporary = unused_temporary_name(target);
    if (temporary.empty()) {
        return false;
    }
    output.file = std::fopen(temporary.c_str(), mode);
    if (output.file == nullptr) {
        return false;
    }
    output.target = target;
    output.temporary = std::move(temporary);
    return true;
}

bool flush_to_disk(std::FILE* file) {
    return std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0;
}

bool move_over_target(replacement_file& output) {
    // Unlike std::rename, this replaces an existing target on Windows too.
    std::error_code error;
    fs::rename(output.temporary, output.target, error);
    return !error;
}

void remove_temporary(replacement_file& output) {
    std::error_code ignored;
    fs::remove(output.temporary, ignored);
}

#else

std::string folder_of(const fs::path& path) {
    const fs::path parent = path.parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// The kernel's protected_symlinks rule: a link in a sticky, world-writable folder is followed
// only by its owner, or when the folder's owner owns it too.
bool link_may_be_followed(const struct stat& link, const std::string& folder) {
    struct stat parent {};
    if (::stat(folder.c_str(), &parent) != 0) {
        return true; // the open that follows fails on its own
    }
    const bool shared_folder = (parent.st_mode & S_ISVTX) != 0 && (parent.st_mode & S_IWOTH) != 0;
    return !shared_folder || link.st_uid == ::geteuid() || link.st_uid == parent.st_uid;
}

void print_refusal(const char* target, const std::string& link, const char* reason) {
    std::fprintf(stderr, "Refusing to follow the symbolic link %s", target);
    if (link != target) {
        std::fprintf(stderr, " (through %s)", link.c_str());
    }
    std::fprintf(stderr, ": %s\n", reason);
}

// The file the target names: each symbolic link is followed (a relative one from the link's
// folder) if the kernel would follow it, so that the file it names is replaced and the link stays.
// False, with a message, when a link is refused.
bool followed_target(const char* target, std::string& followed) {
    std::string path = target;
    for (int hop = 0; hop <= symbolic_link_hops; ++hop) {
        struct stat link {};
        if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            break;
        }
        if (hop == symbolic_link_hops) {
            print_refusal(target, path, std::strerror(ELOOP));
            return false;
        }
        const std::string folder = folder_of(path);
        if (!link_may_be_followed(link, folder)) {
            print_refusal(target, path,
                          "it is in a sticky world-writable folder and owned by neither this user "
                          "nor the folder's owner");
            return false;
        }
        std::error_code error;
        const fs::path next = fs::read_symlink(path, error);
        if (error) {
            break;
        }
        path = next.is_absolute() ? next.string() : (fs::path(folder) / next).string();
    }
#ifdef O_PATH
    // The kernel follows the links once more by its own rules (fs.protected_symlinks among them);
    // only a link to nothing yet may fail, with ENOENT.
    struct stat given {};
    if (::lstat(target, &given) == 0 && S_ISLNK(given.st_mode)) {
        const int descriptor = ::open(target, O_PATH | O_CLOEXEC);
        if (descriptor >= 0) {
            ::close(descriptor);
        } else if (errno != ENOENT) {
            print_refusal(target, target, std::strerror(errno));
            return false;
        }
    }
#endif
    followed = std::move(path);
    return true;
}

// The temporary file, created new in the target's folder (opened as output.folder) with the
// permission bits of the regular file it will replace. False when the target exists and is not a
// regular file, or no temporary file can be created.
bool create_temporary(replacement_file& output, const std::string& name, const char* mode) {
    struct stat existing {};
    const bool replaces =
        ::fstatat(output.folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (replaces && !S_ISREG(existing.st_mode)) {
        return false;
    }
    const mode_t bits = replaces ? (existing.st_mode & 0777) : 0666;
    for (int n = 0; n < temporary_name_attempts; ++n) {
        const std::string candidate = temporary_candidate(name, n);
        const int descriptor =
            ::openat(output.folder, candidate.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, replaces ? 0600 : bits);
        if (descriptor < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return false;
        }
        output.temporary = (fs::path(folder_of(output.target)) / candidate).string();
        // The replaced file's bits, whatever the umask, before anything is written.
        if (replaces) {
            ::fchmod(descriptor, bits);
        }
        output.file = ::fdopen(descriptor, mode);
        if (output.file == nullptr) {
            ::close(descriptor);
            return false;
        }
        return true;
    }
    return false;
}

bool open_temporary(replacement_file& output, const char* target, const char* mode) {
    std::string followed;
    if (!followed_target(target, followed)) {
        output.refused_link = true;
        return false;
    }
    const std::string name = fs::path(followed).filename().string();
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    output.folder = ::open(folder_of(followed).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (output.folder < 0) {
        return false;
    }
    output.target = std::move(followed);
    return create_temporary(output, name, mode);
}

bool flush_to_disk(std::FILE* file) {
    return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
}

// Within the folder opened before, whatever happens to the path that named it meanwhile; then
// the folder is synced, so that the new entry lasts (EINVAL: a file system that cannot sync a
// folder).
bool move_over_target(replacement_file& output) {
    const std::string from = fs::path(output.temporary).filename().string();
    const std::string to = fs::path(output.target).filename().string();
    if (::renameat(output.folder, from.c_str(), output.folder, to.c_str()) != 0) {
        return false;
    }
    output.temporary.clear();
    return ::fsync(output.folder) == 0 || errno == EINVAL;
}

void remove_temporary(replacement_file& output) {
    ::unlinkat(output.folder, fs::path(output.temporary).filename().c_str(), 0);
}

#endif

void close_folder(replacement_file& output) {
#ifndef _WIN32
    if (output.folder >= 0) {
        ::close(output.folder);
    }
#endif
    output.folder = -1;
}

} // namespace

replacement_file::~replacement_file() {
    replacement_file_discard(*this);
}

bool replacement_file_open(replacement_file& output, const char* target, const char* mode) {
    replacement_file_discard(output);
    output.refused_link = false;
    if (!open_temporary(output, target, mode)) {
        replacement_file_discard(output);
        return false;
    }
    open_files().files.push_back(&output);
    return true;
}

bool replacement_file_commit(replacement_file& output) {
    if (output.file == nullptr) {
        return false;
    }
    const bool written = std::ferror(output.file) == 0 && flush_to_disk(output.file);
    const bool closed = std::fclose(output.file) == 0;
    output.file = nullptr;
    const bool moved = written && closed && move_over_target(output);
    replacement_file_discard(output);
    return moved;
}

void replacement_file_discard(replacement_file& output) {
    if (output.file != nullptr) {
        std::fclose(output.file);
        output.file = nullptr;
    }
    if (!output.temporary.empty()) {
        remove_temporary(output);
        output.temporary.clear();
    }
    close_folder(output);
    forget(output);
}
