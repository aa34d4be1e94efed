// SPDX-License-Identifier: BSD-2-Clause
// How the automatic update names the files it found in a directory.
#pragma once

#include <string>
#include <string_view>

#ifdef _WIN32
inline constexpr char automation_path_separator = '\\';
#else
inline constexpr char automation_path_separator = '/';
#endif

// The directory text, the native separator unless the text already ends in one, the entry name.
std::string automation_entry_path(std::string_view directory, std::string_view name);
