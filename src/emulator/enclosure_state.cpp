#include "emulator/enclosure_state.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "emulator/default_enclosure.h"

std::filesystem::path emulated_state_directory() {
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
    file_name.reserve(name.size() + 16);
    file_name += name;
    file_name += "-region-0x";
    file_name += hex_digits[buffer_id >> 4];
    file_name += hex_digits[buffer_id & 0x0F];
    file_name += ".bin";
    return directory / file_name;
}

std::filesystem::path unit_attention_file_path(const std::filesystem::path& directory,
                                               std::string_view name) {
    return directory / (std::string(name) + "-unit-attention");
}

std::optional<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path,
                                                         std::uintmax_t limit) {
    // A directory, a device or a FIFO is not opened: reading one would throw, never end or block.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > limit) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.bad() || static_cast<std::size_t>(in.gcount()) != bytes.size()) {
        return std::nullopt;
    }
    return bytes;
}

namespace {

// Writes the whole file and has it on the disk before it returns true.
bool write_durably(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::FILE* out = std::fopen(path.string().c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    bool written =
        std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && std::fflush(out) == 0;
#ifdef _WIN32
    written = written && ::_commit(::_fileno(out)) == 0;
#else
    written = written && ::fsync(::fileno(out)) == 0;
#endif
    return std::fclose(out) == 0 && written;
}

// The rename itself lasts only once the directory that holds the entry is on the disk too.
void sync_directory([[maybe_unused]] const std::filesystem::path& directory) {
#ifndef _WIN32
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
    auto temporary = path;
    temporary += ".tmp." + std::to_string(::getpid());
    if (!write_durably(temporary, bytes)) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        error = "cannot write " + temporary.string();
        return false;
    }
    std::error_code ec;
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

namespace {

// Only checks that each region file can be read: a region is read when a command first touches
// it.
bool load_regions(loaded_enclosure& loaded, std::string& error) {
    for (auto& port : loaded.enclosure.ports) {
        for (auto& unit : port.units) {
            if (unit.kind != unit_kind::expander) {
                continue;
            }
            for (int r = 0; r < region_count; ++r) {
                const auto id = static_cast<std::uint8_t>(first_region_buffer_id + r);
                if (!prepare_flash_region(unit.regions[r],
                                          region_file_path(loaded.directory, unit.name, id),
                                          default_region_size(id), error)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// A waiting unit attention: declared at power-on, or left by a reset in an earlier run.
void load_unit_attention(loaded_enclosure& loaded) {
    for (auto& port : loaded.enclosure.ports) {
        for (auto& unit : port.units) {
            if (unit.kind != unit_kind::expander) {
                continue;
            }
            std::error_code ec;
            unit.unit_attention_saved =
                std::filesystem::exists(unit_attention_file_path(loaded.directory, unit.name), ec);
            unit.unit_attention = unit.power_on_attention || unit.unit_attention_saved;
        }
    }
}

// The file exists while a reset's unit attention waits; a declared power-on condition comes back
// with every run and needs none.
bool save_unit_attention(const std::filesystem::path& directory, emulated_unit& unit,
                         std::string& error) {
    const bool waiting = unit.unit_attention && !unit.power_on_attention;
    if (unit.kind != unit_kind::expander || waiting == unit.unit_attention_saved) {
        return true;
    }
    const auto path = unit_attention_file_path(directory, unit.name);
    if (waiting) {
        if (!write_file_atomically(path, std::string_view("29/00 power on or reset occurred\n"),
                                   error)) {
            return false;
        }
    } else {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) {
            error = "cannot remove " + path.string();
            return false;
        }
    }
    unit.unit_attention_saved = waiting;
    return true;
}

} // namespace

std::optional<loaded_enclosure> load_enclosure(const std::filesystem::path& directory,
                                               std::string& error) {
    const auto conf_path = directory / enclosure_conf_name;
    std::error_code ec;
    if (!std::filesystem::exists(conf_path, ec) && !create_default_enclosure(directory, error)) {
        return std::nullopt;
    }
    const auto text = read_whole_file(conf_path);
    if (!text) {
        error = "cannot read " + conf_path.string();
        return std::nullopt;
    }
    auto loaded = parse_enclosure_conf(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), directory,
        error);
    if (!loaded || !load_regions(*loaded, error)) {
        return std::nullopt;
    }
    load_unit_attention(*loaded);
    return loaded;
}

bool save_enclosure_changes(loaded_enclosure& loaded, std::string& error) {
    bool identity_changed = false;
    for (auto& port : loaded.enclosure.ports) {
        for (auto& unit : port.units) {
            for (int r = 0; r < region_count; ++r) {
                auto& region = unit.regions[r];
                if (!region.dirty) {
                    continue;
                }
                const auto id = static_cast<std::uint8_t>(first_region_buffer_id + r);
                if (!write_file_atomically(region_file_path(loaded.directory, unit.name, id),
                                           region.bytes, error)) {
                    return false;
                }
                region.dirty = false;
                region.file_holds_all = true;
            }
            if (!save_unit_attention(loaded.directory, unit, error)) {
                return false;
            }
            identity_changed = identity_changed || unit.identity_dirty;
        }
    }
    if (identity_changed) {
        const auto text = render_enclosure_conf(loaded);
        if (!write_file_atomically(loaded.directory / enclosure_conf_name, text, error)) {
            return false;
        }
        for (auto& port : loaded.enclosure.ports) {
            for (auto& unit : port.units) {
                unit.identity_dirty = false;
            }
        }
        // Later rewrites start from what is now on disk.
        std::string reparse_error;
        if (auto reparsed = parse_enclosure_conf(text, loaded.directory, reparse_error)) {
            loaded.conf_lines = std::move(reparsed->conf_lines);
            loaded.sections = std::move(reparsed->sections);
        }
    }
    return true;
}
