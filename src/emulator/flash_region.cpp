// SPDX-License-Identifier: BSD-2-Clause
#include "emulator/flash_region.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <filesystem>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace {

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using open_file = std::unique_ptr<std::FILE, file_closer>;

open_file open_for_reading(const std::string& file) {
    return open_file(std::fopen(file.c_str(), "rb"));
}

// Fills `bytes` with the file's bytes from `offset`; what lies beyond the file's end reads as
// erased flash. Only that part is filled: the file's bytes are written once.
bool read_file_piece(const std::string& file, std::size_t offset, std::span<std::uint8_t> bytes) {
    if (file.empty() || bytes.empty()) {
        std::fill(bytes.begin(), bytes.end(), 0xFF);
        return true;
    }
    const auto in = open_for_reading(file);
    if (!in || std::fseek(in.get(), static_cast<long>(offset), SEEK_SET) != 0) {
        return false;
    }
    const std::size_t read = std::fread(bytes.data(), 1, bytes.size(), in.get());
    if (std::ferror(in.get()) != 0) {
        return false;
    }
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(read), bytes.end(), 0xFF);
    return true;
}

#ifndef _WIN32
// The kind and size of the file, with one stat call: this runs for every region at load.
struct file_facts {
    bool exists = false;
    bool regular = false;
    std::size_t size = 0;
};

file_facts facts_of(const std::string& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        return {}; // as std::filesystem::exists has it: a file stat cannot reach is not there
    }
    return {true, S_ISREG(status.st_mode), static_cast<std::size_t>(status.st_size)};
}

// Whether the file opens for reading (only a regular file is opened: it never blocks).
bool readable(const std::string& file) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    ::close(descriptor);
    return true;
}
#else
struct file_facts {
    bool exists = false;
    bool regular = false;
    std::size_t size = 0;
};

file_facts facts_of(const std::string& file) {
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (!std::filesystem::exists(status)) {
        return {};
    }
    const bool regular = !ec && std::filesystem::is_regular_file(status);
    const auto size = regular ? std::filesystem::file_size(file, ec) : std::uintmax_t{0};
    return {true, regular && !ec, static_cast<std::size_t>(size)};
}

bool readable(const std::string& file) {
    return open_for_reading(file) != nullptr;
}
#endif

} // namespace

bool prepare_flash_region(flash_region& region, std::string file, std::size_t default_size,
                          std::string& error) {
    region = flash_region{};
    region.loaded = false;
    region.size = default_size;
    const auto facts = facts_of(file);
    if (!facts.exists) {
        return true; // erased
    }
    // A directory, a device or a FIFO is not opened: reading one would throw, never end or block.
    if (!facts.regular || !readable(file)) {
        error = "cannot read " + file;
        return false;
    }
    // A shorter file is the start of the region; a longer one makes the region longer.
    region.size = std::max(default_size, facts.size);
    region.file = std::move(file);
    region.file_holds_all = facts.size == region.size;
    return true;
}

std::size_t flash_region_size(const flash_region& region) {
    return region.loaded ? region.bytes.size() : region.size;
}

std::optional<std::vector<std::uint8_t>> read_flash_region(const flash_region& region,
                                                           std::size_t offset, std::size_t length) {
    if (region.loaded) {
        const auto first = region.bytes.begin() + static_cast<std::ptrdiff_t>(offset);
        return std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(length));
    }
    std::vector<std::uint8_t> bytes(length);
    if (!read_file_piece(region.file, offset, bytes)) {
        return std::nullopt;
    }
    return bytes;
}

bool read_flash_region_into(const flash_region& region, std::size_t offset,
                            std::span<std::uint8_t> bytes) {
    if (region.loaded) {
        std::copy_n(region.bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.size(),
                    bytes.begin());
        return true;
    }
    return read_file_piece(region.file, offset, bytes);
}

std::optional<bool> flash_file_holds(const flash_region& region, std::size_t offset,
                                     std::span<const std::uint8_t> data) {
    if (region.loaded || !region.file_holds_all) {
        return false;
    }
    if (data.empty()) {
        return true;
    }
    const auto in = open_for_reading(region.file);
    if (!in || std::fseek(in.get(), static_cast<long>(offset), SEEK_SET) != 0) {
        return std::nullopt;
    }
    std::setvbuf(in.get(), nullptr, _IONBF, 0); // each piece straight from the file
    std::array<std::uint8_t, 16384> piece;      // filled before it is read
    while (!data.empty()) {
        const std::size_t count = std::min(data.size(), piece.size());
        const std::size_t read = std::fread(piece.data(), 1, count, in.get());
        if (std::ferror(in.get()) != 0) {
            return std::nullopt;
        }
        if (read != count || std::memcmp(piece.data(), data.data(), count) != 0) {
            return false;
        }
        data = data.subspan(count);
    }
    return true;
}

bool load_flash_region(flash_region& region) {
    if (region.loaded) {
        return true;
    }
    flash_region_buffer bytes(region.size); // every byte written by read_file_piece
    if (!read_file_piece(region.file, 0, bytes)) {
        return false;
    }
    region.bytes = std::move(bytes);
    region.loaded = true;
    region.file.clear();
    return true;
}
