// SPDX-License-Identifier: BSD-2-Clause
// Reading what a run of the command line left behind: a file's exact bytes, the names in a folder,
// and the line ends of a text file the tool writes in text mode.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The exact bytes of the file (empty when it cannot be read).
inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names of the folder's entries, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A file written in text mode has its lines end with CR LF on Windows.
inline std::string with_text_line_ends(const std::string& text) {
#ifdef _WIN32
    std::string converted;
    for (const char c : text) {
        converted += c == '\n' ? "\r\n" : std::string(1, c);
    }
    return converted;
#else
    return text;
#endif
}
