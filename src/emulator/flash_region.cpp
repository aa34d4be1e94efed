#include "emulator/flash_region.h"

#include <algorithm>
#include <fstream>
#include <span>

bool prepare_flash_region(flash_region& region, const std::filesystem::path& file,
                          std::size_t default_size, std::string& error) {
    region = flash_region{};
    region.loaded = false;
    region.size = default_size;
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (!std::filesystem::exists(status)) {
        return true; // erased
    }
    // A directory, a device or a FIFO is not opened: reading one would throw, never end or block.
    const auto size = ec || !std::filesystem::is_regular_file(status)
                          ? std::uintmax_t{0}
                          : std::filesystem::file_size(file, ec);
    if (ec || !std::filesystem::is_regular_file(status) || !std::ifstream(file, std::ios::binary)) {
        error = "cannot read " + file.string();
        return false;
    }
    // A shorter file is the start of the region; a longer one makes the region longer.
    region.size = std::max<std::size_t>(default_size, static_cast<std::size_t>(size));
    region.file = file;
    region.file_holds_all = size == region.size;
    return true;
}

std::size_t flash_region_size(const flash_region& region) {
    return region.loaded ? region.bytes.size() : region.size;
}

namespace {

// Fills `bytes` with the file's bytes from `offset`; what lies beyond the file's end reads as
// erased flash.
bool read_file_piece(const std::filesystem::path& file, std::size_t offset,
                     std::span<std::uint8_t> bytes) {
    std::fill(bytes.begin(), bytes.end(), 0xFF);
    if (file.empty() || bytes.empty()) {
        return true;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(offset))) {
        return false;
    }
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) {
        return false;
    }
    const auto read = static_cast<std::size_t>(in.gcount());
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(read), bytes.end(), 0xFF);
    return true;
}

} // namespace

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

bool load_flash_region(flash_region& region) {
    if (region.loaded) {
        return true;
    }
    std::vector<std::uint8_t> bytes(region.size);
    if (!read_file_piece(region.file, 0, bytes)) {
        return false;
    }
    region.bytes = std::move(bytes);
    region.loaded = true;
    region.file.clear();
    return true;
}
