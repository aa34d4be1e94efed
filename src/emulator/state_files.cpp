// SPDX-License-Identifier: BSD-2-Clause
#include "emulator/state_files.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

// Finds the files of an emulated expander's state directory and reads them whole or replaces them
// in one step. Names are built in two ways, as path objects and as plain text, and both must give
// the same name for the same input, or a file written through one would not be found through the
// other. The readers refuse anything but a regular file and return nothing rather than a part of
// it. Both write overloads end in one routine that fills and flushes a temporary file, renames it
// over the target and then flushes the directory.
std::filesystem::path emulated_state_directory() {
    // An empty variable counts as unset; it would otherwise give an empty path, and the files
    // would land in the working directory.
    if (const char* dir = std::getenv("MIRVOS_SIM_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : ".") / ".mirvos-sim";
}

std::filesystem::path region_file_path(const std::filesystem::path& directory,
                                       std::string_view name, std::uint8_t buffer_id) {
    // "<name>-region-0xNN.bin", NN in upper-case hex (built by hand: this runs six times per
    // expander on every load).
    constexpr std::string_view hex_digits = "0123456789ABCDEF";
    std::string file_name;
    // The 16 covers "-region-0x" (10), two hex digits and ".bin" (4).
    file_name.reserve(name.size() + 16);
    file_name += name;
    file_name += "-region-0x";
    // High nibble first: 0x8A gives '8', then 'A'.
    file_name += hex_digits[buffer_id >> 4];
    file_name += hex_digits[buffer_id & 0x0F];
    file_name += ".bin";
    return directory / file_name;
}

namespace {

// directory/name + suffix as path's operator/ joins a relative name: a separator unless the
// directory is empty or already ends with one.
std::string joined_text(std::string_view directory, std::string_view name, std::string_view suffix,
                        std::size_t room) {
    constexpr char separator = std::filesystem::path::preferred_separator;
    // On Windows the preferred separator is a backslash, but a directory may end in '/' as well.
    // "state" and "state/" therefore give the same text, and an empty directory gives the bare
    // name.
    const bool joined =
        !directory.empty() && directory.back() != separator && directory.back() != '/';
    std::string text;
    // room is what the caller still appends, so that its own appends need no second allocation.
    text.reserve(directory.size() + 1 + name.size() + suffix.size() + room);
    text += directory;
    if (joined) {
        text += separator;
    }
    text += name;
    text += suffix;
    return text;
}

} // namespace

std::string region_file_text(std::string_view directory, std::string_view name,
                             std::uint8_t buffer_id) {
    constexpr std::string_view hex_digits = "0123456789ABCDEF";
    auto text = joined_text(directory, name, "-region-0x", 6);
    text += hex_digits[buffer_id >> 4];
    text += hex_digits[buffer_id & 0x0F];
    text += ".bin";
    return text;
}

std::string unit_attention_file_text(std::string_view directory, std::string_view name) {
    return joined_text(directory, name, "-unit-attention", 0);
}

bool path_exists(const std::string& path) {
#ifndef _WIN32
    struct stat status {};
    // stat follows links, so a link whose target is gone counts as absent.
    return ::stat(path.c_str(), &status) == 0;
#else
    std::error_code ec;
    return std::filesystem::exists(path, ec);
#endif
}

std::filesystem::path unit_attention_file_path(const std::filesystem::path& directory,
                                               std::string_view name) {
    return directory / (std::string(name) + "-unit-attention");
}

std::optional<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path,
                                                         std::uintmax_t limit) {
    // A directory, a device or a FIFO is not opened: reading one would throw, never end or block.
    std::error_code ec;
    // A missing path or a failed query gives false here too, so ec needs no test of its own.
    if (!std::filesystem::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const auto size = std::filesystem::file_size(path, ec);
    // A failed file_size returns the largest uintmax_t, which the default limit would let through,
    // so ec is tested as well. A file of exactly limit bytes is accepted.
    if (ec || size > limit) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that shrank after its size was taken is refused; one that grew is cut at that size.
    // An empty file gives an empty vector, not nullopt.
    if (in.bad() || static_cast<std::size_t>(in.gcount()) != bytes.size()) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> read_whole_text(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        return std::nullopt;
    }
    std::FILE* const in = std::fopen(path.string().c_str(), "rb");
    if (in == nullptr) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    const bool whole = std::fread(text.data(), 1, text.size(), in) == text.size();
    std::fclose(in);
    if (!whole) {
        return std::nullopt;
    }
    return text;
}

namespace {

// Writes the whole file and has it on the disk before it returns true: one write call for all
// its bytes (a regular file takes them at once; a short write, as on a full disk, is continued).
bool write_durably(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
#ifdef _WIN32
    const int out =
        ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
#endif
    if (out < 0) {
        return false;
    }
    bool written = true;
    std::size_t done = 0;
    // Each pass goes on behind the bytes already taken: if 6 of 10 are written, done is 6 and rest
    // is 4. A result of 0 or less ends the loop as a failure. Empty input skips the loop and
    // leaves an empty file.
    while (written && done < bytes.size()) {
        const std::size_t rest = bytes.size() - done;
#ifdef _WIN32
        // _write returns an int, so one pass is capped at INT_MAX and the remainder goes into
        // further passes.
        const auto n = ::_write(out, bytes.data() + done,
                                static_cast<unsigned>(std::min<std::size_t>(rest, INT_MAX)));
#else
        const auto n = ::write(out, bytes.data() + done, rest);
#endif
        written = n > 0;
        done += written ? static_cast<std::size_t>(n) : 0;
    }
#ifdef _WIN32
    written = written && ::_commit(out) == 0;
    return ::_close(out) == 0 && written;
#else
    // The data must be on the disk before the caller renames, or a power loss could leave the
    // final name on an incomplete file.
    written = written && ::fsync(out) == 0;
    // close comes first in the condition so that the descriptor is released even when an earlier
    // step failed.
    return ::close(out) == 0 && written;
#endif
}

// The rename itself lasts only once the directory that holds the entry is on the disk too.
void sync_directory([[maybe_unused]] const std::filesystem::path& directory) {
#ifndef _WIN32
    // The parent path of a bare file name is empty, which open would refuse, so "." stands in for
    // it.
    const int descriptor = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY);
    if (descriptor >= 0) {
        ::fsync(descriptor);
        ::close(descriptor);
    }
#endif
}

} // namespace

bool write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                           std::string& error) {
    // The temporary lies beside the target because a rename cannot cross file systems. The process
    // ID keeps two processes apart: "a.bin" in process 42 uses "a.bin.tmp.42". Within one process,
    // writes to the same path must not overlap, as they would share that name.
    auto temporary = path;
    temporary += ".tmp." + std::to_string(::getpid());
    if (!write_durably(temporary, bytes)) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        error = "cannot write " + temporary.string();
        return false;
    }
    std::error_code ec;
    // Until this succeeds the old file at path is untouched, so both failure returns leave it as
    // it was.
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        error = "cannot replace " + path.string();
        return false;
    }
    sync_directory(path.parent_path());
    return true;
}

bool write_file_atomically(const std::filesystem::path& path, std::string_view text,
                           std::string& error) {
    return write_file_atomically(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), error);
}
