// SPDX-License-Identifier: BSD-2-Clause
// The value syntax of enclosure.conf: words with double quotes and escapes, numbers, element
// and fault descriptions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulated_expander.h"

std::string_view conf_trim(std::string_view text);
std::string_view conf_strip_comment(std::string_view line);
// The words of a value; a word unquoted with escapes or several runs lies in `unquoted`, the
// others in the text.
struct conf_words {
    std::vector<std::string_view> words;
    std::string unquoted;
};

// Splits the text into words (see conf_split_words in the .cpp for the quoting); false on an
// unmatched double quote or an unknown escape. The words stay valid while the text and `words`
// are unchanged; a reused conf_words keeps its storage.
bool conf_split_words(std::string_view text, conf_words& words);
std::string conf_quoted_text(std::string_view text);
std::optional<long long> conf_number(std::string_view text);
std::optional<std::uint8_t> conf_byte(std::string_view text);
std::optional<std::uint8_t> conf_element_type(std::string_view word);

// Which occurrences in a run: "N", "N-M", "N-" (the N-th and every later one) or "all".
bool conf_occurrences(std::string_view value, std::uint32_t& first, std::uint32_t& last);

// Each returns the reason when the words do not describe an element or a fault.
std::optional<std::string> conf_element(std::span<const std::string_view> words,
                                        ses_element_description& element);
std::optional<std::string> conf_fault(std::span<const std::string_view> words,
                                      command_fault& fault);

// The text form of a SAS address or enclosure logical ID: 16 upper-case hex digits.
std::string sas_address_text(const sas_address_bytes& address);
std::optional<sas_address_bytes> parse_sas_address_text(std::string_view text);
