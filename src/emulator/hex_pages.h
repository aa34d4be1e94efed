// SPDX-License-Identifier: BSD-2-Clause
// Pages in the hex text form that sg3_utils prints with -HHHH and reads with --inhex: hex bytes
// separated by blanks, tabs or commas, '#' starting a comment to the end of the line. A text may
// hold several whole pages one after another; each is split off by its own length field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The bytes of the text, or nullopt (with a reason) when a token is not a one- or two-digit hex
// number.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text, std::string& error);

enum class page_family {
    diagnostic, // page code at byte 0, length at bytes 2-3
    vpd,        // page code at byte 1, length at bytes 2-3
};

// Splits the bytes into whole pages, keyed by page code. A page that runs past the end of the
// bytes, or a second page with the same code, is an error.
std::optional<std::map<std::uint8_t, std::vector<std::uint8_t>>>
split_pages(const std::vector<std::uint8_t>& bytes, page_family family, std::string& error);
