// SPDX-License-Identifier: BSD-2-Clause
#include "emulator/hex_pages.h"

#include <cctype>
#include <cstdio>

namespace {

// Turns hex text into bytes and cuts those bytes into whole pages. parse_hex_bytes scans the text
// once, using is_separator to bound a token and hex_digit to value it. split_pages then takes the
// bytes and walks them from one length field to the next. Both stop at the first problem, put the
// reason in error and return nullopt; on success error is left untouched.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == '\r';
}

} // namespace

std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text,
                                                         std::string& error) {
    std::vector<std::uint8_t> bytes;
    int line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (c == '#') {
            // Stops in front of the newline, so the branch above still counts the line and error
            // messages keep the right number.
            while (i < text.size() && text[i] != '\n') {
                ++i;
            }
        } else if (is_separator(c)) {
            ++i;
        } else {
            std::size_t end = i;
            while (end < text.size() && !is_separator(text[end]) && text[end] != '\n' &&
                   text[end] != '#') {
                ++end;
            }
            const auto token = text.substr(i, end - i);
            int value = 0;
            // The token has at least one character, since the one at i is neither a separator, a
            // newline nor '#'. "1F" gives 1 * 16 + 15 = 31, and "7" alone gives 7.
            bool good = token.size() <= 2;
            // Only a token of one or two digits is summed up: a longer one would overflow.
            for (std::size_t k = 0; good && k < token.size(); ++k) {
                const int digit = hex_digit(token[k]);
                good = digit >= 0;
                value = value * 16 + (good ? digit : 0);
            }
            if (!good) {
                error = "line " + std::to_string(line) + ": '" + std::string(token) +
                        "' is not a hex byte";
                return std::nullopt;
            }
            bytes.push_back(static_cast<std::uint8_t>(value));
            i = end;
        }
    }
    return bytes;
}

std::optional<std::map<std::uint8_t, std::vector<std::uint8_t>>>
split_pages(const std::vector<std::uint8_t>& bytes, page_family family, std::string& error) {
    std::map<std::uint8_t, std::vector<std::uint8_t>> pages;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // The length field ends at byte 3, so four bytes must be there before it is read.
        if (bytes.size() - offset < 4) {
            error = "a page header is cut short at byte " + std::to_string(offset);
            return std::nullopt;
        }
        const std::uint8_t code = family == page_family::vpd ? bytes[offset + 1] : bytes[offset];
        const std::size_t length =
            4 + (static_cast<std::size_t>(bytes[offset + 2]) << 8 | bytes[offset + 3]);
        // Compares with the bytes that remain. The length is at least 4, so a page that passes
        // always moves offset forward.
        if (length > bytes.size() - offset) {
            char text[64];
            std::snprintf(text, sizeof text, "page 0x%02X needs %zu bytes, %zu given", code, length,
                          bytes.size() - offset);
            error = text;
            return std::nullopt;
        }
        // Checked first because emplace would silently keep the earlier page and drop this one.
        if (pages.contains(code)) {
            char text[64];
            std::snprintf(text, sizeof text, "page 0x%02X is given twice", code);
            error = text;
            return std::nullopt;
        }
        // The stored copy includes the four header bytes: a length field of 00 10 stores 20 bytes.
        pages.emplace(code, std::vector<std::uint8_t>(
                                bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)));
        offset += length;
    }
    return pages;
}
