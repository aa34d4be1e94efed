// SPDX-License-Identifier: BSD-2-Clause
// The files of a state directory: where the description, the region files and the unit
// attention files lie, and how a file is read whole or replaced atomically (temporary file,
// rename).
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view enclosure_conf_name = "enclosure.conf";

// MIRVOS_SIM_DIR when set and not empty, otherwise $HOME/.mirvos-sim.
std::filesystem::path emulated_state_directory();

// The file that holds region `buffer_id` of the expander named `name`.
std::filesystem::path region_file_path(const std::filesystem::path& directory,
                                       std::string_view name, std::uint8_t buffer_id);

// The same file's path as text, from the directory's path as text, built without a path object
// (this runs for every region of every expander at load).
std::string region_file_text(std::string_view directory, std::string_view name,
                             std::uint8_t buffer_id);

// The file whose presence says that a UNIT ATTENTION waits for the next command of the expander
// named `name` (it was reset, and no command has met the condition since).
std::filesystem::path unit_attention_file_path(const std::filesystem::path& directory,
                                               std::string_view name);

// The same file's path as text, from the directory's path as text.
std::string unit_attention_file_text(std::string_view directory, std::string_view name);

// Whether anything is at the path given as text (std::filesystem::exists without a path object:
// a path stat cannot reach is not there).
bool path_exists(const std::string& path);

// Writes the bytes to a temporary file beside `path`, then renames it over `path`.
bool write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                           std::string& error);
bool write_file_atomically(const std::filesystem::path& path, std::string_view text,
                           std::string& error);

// The bytes of a regular file; nullopt when the path names anything else, holds more than
// `limit` bytes or cannot be read.
std::optional<std::vector<std::uint8_t>>
read_whole_file(const std::filesystem::path& path,
                std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max());

// The same as text, read with one fread into the string that is returned.
std::optional<std::string> read_whole_text(const std::filesystem::path& path);

// The largest replay file read: the hex text of several 64 KiB pages, with room for comments.
inline constexpr std::uintmax_t replay_file_limit = 4 * 1024 * 1024;
