// SPDX-License-Identifier: BSD-2-Clause
// Output files that replace their target only once they are complete.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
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

// A name beside the target that no entry has yet: "<target>.tmp", "<target>.tmp1", ...
std::string unused_temporary_name(const char* target) {
    const std::string base = std::string(target) + ".tmp";
    for (int n = 0; n < temporary_name_attempts; ++n) {
        std::string candidate = n == 0 ? base : base + std::to_string(n);
        std::error_code error;
        if (fs::symlink_status(candidate, error).type() == fs::file_type::not_found) {
            return candidate;
        }
    }
    return {};
}

// The file the target names: a symbolic link is followed (a relative one from the link's folder),
// so that the file it names is replaced and the link stays.
std::string followed_target(const char* target) {
    fs::path path(target);
    for (int hop = 0; hop < symbolic_link_hops; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(path, error))) {
            break;
        }
        const fs::path link = fs::read_symlink(path, error);
        if (error) {
            break;
        }
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return path.string();
}

// The new file gets the permission bits of the file it replaces (before anything is written to
// it); a new target keeps those the process creates files with.
void keep_permissions(std::FILE* file, const std::string& target) {
#ifdef _WIN32
    (void)file;
    (void)target;
#else
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        ::fchmod(::fileno(file), existing.st_mode & 07777);
    }
#endif
}

// Has the written bytes on the disk, so that the file the rename puts in place is whole even
// after a power loss.
bool flush_to_disk(std::FILE* file) {
    if (std::fflush(file) != 0) {
        return false;
    }
#ifdef _WIN32
    return ::_commit(::_fileno(file)) == 0;
#else
    return ::fsync(::fileno(file)) == 0;
#endif
}

} // namespace

replacement_file::~replacement_file() {
    replacement_file_discard(*this);
}

bool replacement_file_open(replacement_file& output, const char* target, const char* mode) {
    replacement_file_discard(output);
    std::string followed = followed_target(target);
    std::string temporary = unused_temporary_name(followed.c_str());
    if (temporary.empty()) {
        return false;
    }
    output.file = std::fopen(temporary.c_str(), mode);
    if (output.file == nullptr) {
        return false;
    }
    keep_permissions(output.file, followed);
    output.target = std::move(followed);
    output.temporary = std::move(temporary);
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
    std::error_code error;
    if (written && closed) {
        // Unlike std::rename, this replaces an existing target on Windows too.
        fs::rename(output.temporary, output.target, error);
    }
    if (!written || !closed || error) {
        replacement_file_discard(output);
        return false;
    }
    output.temporary.clear();
    forget(output);
    return true;
}

void replacement_file_discard(replacement_file& output) {
    if (output.file != nullptr) {
        std::fclose(output.file);
        output.file = nullptr;
    }
    if (!output.temporary.empty()) {
        std::error_code ignored;
        fs::remove(output.temporary, ignored);
        output.temporary.clear();
    }
    forget(output);
}
