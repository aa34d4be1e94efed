// SPDX-License-Identifier: BSD-2-Clause
#include "emulator/enclosure_conf_values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "emulator/hex_pages.h"

// Holds the text-level rules of the configuration format: trimming, comments, quoting, numbers,
// addresses, and the word lists that describe elements and faults. The splitting step yields
// views, which the element and fault readers then take word by word, filling the caller's
// structure and returning a message on failure. The number readers build on conf_number and refuse
// anything left over after the digits. conf_quoted_text and sas_address_text go the other way and
// produce text that the matching readers accept.
std::string_view conf_trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// The line without its comment ('#' outside double quotes).
std::string_view conf_strip_comment(std::string_view line) {
    // A shortcut for lines without '#': they need no tracking of quotes.
    if (line.find('#') == std::string_view::npos) {
        return line;
    }
    // Quoting must follow the same rules as conf_split_words, or a '#' inside a value would cut
    // it. In vendor = "a#b" # note, the first '#' is inside quotes and stays, and the text is cut
    // at the second. If a quote is never closed, no later '#' starts a comment and the splitter
    // gets to report it.
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (quoted && line[i] == '\\') {
            ++i; // escaped character
        } else if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == '#' && !quoted) {
            return line.substr(0, i);
        }
    }
    return line;
}

namespace {

// What ends a run of characters in conf_split_words: a blank ends a word, a double quote starts
// or ends quoting, a backslash starts an escape inside quotes.
enum : std::uint8_t { ends_word = 1, is_quote = 2, is_backslash = 4 };

// Built at compile time, with one entry per byte value; characters not listed have class 0 and are
// plain. The classes are single bits, so one mask test can look for several of them.
constexpr std::array<std::uint8_t, 256> split_classes = [] {
    std::array<std::uint8_t, 256> classes{};
    classes[' '] = ends_word;
    classes['\t'] = ends_word;
    classes['"'] = is_quote;
    classes['\\'] = is_backslash;
    return classes;
}();

// The cast matters where char is signed: a byte from 0x80 up would otherwise give a negative
// index.
std::uint8_t split_class(char c) {
    return split_classes[static_cast<unsigned char>(c)];
}

} // namespace

// Words separated by blanks; a double-quoted word keeps its blanks (quotes removed), and inside
// quotes \" \\ and \xHH stand for a quote, a backslash and any byte. A word without a quote, or
// one quoted run without escapes, is a view of the text; any other with quotes is unquoted into
// words.unquoted, reserved once for the whole text so that the views already taken stay valid.
// Each run of plain characters is found by a table of character classes and appended at once.
bool conf_split_words(std::string_view text, conf_words& words) {
    // Both buffers are emptied but keep their storage for the next call. Words from an earlier
    // call must not be used after this point, because they may be views of unquoted.
    words.words.clear();
    words.unquoted.clear();
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        if (split_class(text[i]) == ends_word) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        // A backslash does not stop this run, as it is an escape only inside quotes. Outside them,
        // dir\file is an ordinary word.
        while (i < size && (split_class(text[i]) & (ends_word | is_quote)) == 0) {
            ++i;
        }
        if (i == size || split_class(text[i]) == ends_word) {
            words.words.push_back(text.substr(start, i - start));
            continue;
        }
        // A word that is one quoted run without escapes is the text between its quotes.
        if (start == i) {
            // Looks ahead for the closing quote without moving i, so that the slower path can
            // start over from the opening quote when an escape appears or text follows the closing
            // quote, as in "a b"c.
            std::size_t close = i + 1;
            while (close < size && (split_class(text[close]) & (is_quote | is_backslash)) == 0) {
                ++close;
            }
            if (close < size && text[close] == '"' &&
                (close + 1 == size || split_class(text[close + 1]) == ends_word)) {
                words.words.push_back(text.substr(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
        }
        // A quote inside the word: the word is built in words.unquoted.
        if (words.unquoted.capacity() < size) {
            words.unquoted.reserve(size);
        }
        // Words share one string back to back, so the word being built begins where the last one
        // ended.
        const std::size_t first = words.unquoted.size();
        words.unquoted.append(text.data() + start, i - start);
        // The word runs to the next blank outside quotes, so plain and quoted parts that touch are
        // joined: a"b c"d becomes the single word ab cd.
        while (i < size && split_class(text[i]) != ends_word) {
            if (split_class(text[i]) != is_quote) {
                const std::size_t run = i;
                while (i < size && (split_class(text[i]) & (ends_word | is_quote)) == 0) {
                    ++i;
                }
                words.unquoted.append(text.data() + run, i - run);
                continue;
            }
            ++i;
            for (;;) {
                // The run of plain characters up to the closing quote or an escape, at once.
                const std::size_t run = i;
                while (i < size && (split_class(text[i]) & (is_quote | is_backslash)) == 0) {
                    ++i;
                }
                words.unquoted.append(text.data() + run, i - run);
                if (i >= size) {
                    return false; // no closing quote
                }
                // The run above can stop only at a quote or a backslash. The quote ends the quoted
                // part; after the backslash, i stands on the character that selects the escape.
                if (text[i++] == '"') {
                    break;
                }
                if (i < size && (text[i] == '"' || text[i] == '\\')) {
                    words.unquoted.push_back(text[i++]);
                } else if (i + 3 <= size && text[i] == 'x') {
                    unsigned value = 0;
                    const auto [end, ec] =
                        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
                    if (ec != std::errc{} || end != text.data() + i + 3) {
                        return false;
                    }
                    words.unquoted.push_back(static_cast<char>(value));
                    i += 3;
                } else {
                    return false; // unknown escape
                }
            }
        }
        words.words.push_back(
            std::string_view(words.unquoted).substr(first, words.unquoted.size() - first));
    }
    return true;
}

// Reads a decimal or 0x number with an optional minus in front, so "-0x10" is -16. The whole text
// must be used up: "12a", "+5", "0x" and an empty text all give nullopt, as does a value that does
// not fit.
std::optional<long long> conf_number(std::string_view text) {
    int base = 10;
    bool negative = false;
    if (text.starts_with('-')) {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    // from_chars takes a sign of its own: one sign only, so the value negated below never
    // overflows.
    if (text.starts_with('-')) {
        return std::nullopt;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Accepts what conf_number does, limited to 0 to 255. The range is tested before the cast, so
// "256" is refused instead of wrapping to 0.
std::optional<std::uint8_t> conf_byte(std::string_view text) {
    const auto value = conf_number(text);
    if (!value || *value < 0 || *value > 255) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(*value);
}

namespace {

// "'value' is not ...", built by appending: GCC 12 at -O3 misreads chained operator+ here.
std::string quoted(std::string_view value, std::string_view reason) {
    std::string text = "'";
    text += value;
    text += reason;
    return text;
}

// "12.05" volts in units of 10 mV.
std::optional<int> parse_volts(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
        std::fabs(value) > 327.67) {
        return std::nullopt;
    }
    // Rounded rather than truncated, because a product such as 12.05 * 100 may come out slightly
    // below 1205 in binary floating point and would lose a unit.
    return static_cast<int>(std::lround(value * 100));
}

struct named_code {
    std::string_view name;
    std::uint8_t code;
};

constexpr named_code element_type_names[] = {
    {"device_slot", 0x01},
    {"power_supply", ses_type_power_supply},
    {"cooling", ses_type_cooling},
    {"temperature", ses_type_temperature},
    {"door", 0x05},
    {"audible_alarm", 0x06},
    {"controller", ses_type_enclosure_services_controller},
    {"enclosure", ses_type_enclosure},
    {"voltage", ses_type_voltage},
    {"current", 0x13},
    {"array_device_slot", ses_type_array_device_slot},
    {"sas_expander", 0x18},
    {"sas_connector", 0x19},
};

constexpr named_code operation_names[] = {
    {"inquiry", opcode_inquiry},
    {"read_buffer", opcode_read_buffer},
    {"write_buffer", opcode_write_buffer},
    {"receive_diagnostic", opcode_receive_diagnostic_results},
    {"send_diagnostic", opcode_send_diagnostic},
};

// Tries the names first and then reads the word as a byte, so a code without a name can be given
// as a number such as 0x17. Names must match exactly, including case.
template <std::size_t N>
std::optional<std::uint8_t> code_by_name(const named_code (&table)[N], std::string_view word) {
    for (const auto& entry : table) {
        if (word == entry.name) {
            return entry.code;
        }
    }
    return conf_byte(word);
}

// Cuts the text into pairs for parse_hex_bytes: "0100A0FF" becomes "01 00 A0 FF ".
std::optional<std::array<std::uint8_t, 4>> parse_raw_status(std::string_view text) {
    std::string error;
    std::string spaced;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        spaced.append(text.substr(i, 2));
        spaced.push_back(' ');
    }
    const auto bytes = parse_hex_bytes(spaced, error);
    // The length of the text is checked as well as the number of bytes, since four groups could
    // also come from seven characters, with a single digit in the last group.
    if (text.size() != 8 || !bytes || bytes->size() != 4) {
        return std::nullopt;
    }
    return std::array<std::uint8_t, 4>{(*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]};
}

} // namespace

std::optional<std::uint8_t> conf_element_type(std::string_view word) {
    return code_by_name(element_type_names, word);
}

// The first two words are the type and the label by position; the rest are key=value words in any
// order. A repeated key replaces the earlier value, and a field whose key is absent keeps what the
// caller had in it. After a failure element may be partly filled.
std::optional<std::string> conf_element(std::span<const std::string_view> words,
                                        ses_element_description& element) {
    if (words.size() < 2) {
        return "an element needs a type and a label";
    }
    const auto type = code_by_name(element_type_names, words[0]);
    if (!type) {
        return "unknown element type " + quoted(words[0], "'");
    }
    element.element_type = *type;
    element.label.assign(words[1]);
    for (std::size_t i = 2; i < words.size(); ++i) {
        const auto equals = words[i].find('=');
        if (equals == std::string_view::npos) {
            return quoted(words[i], "' is not key=value");
        }
        const std::string_view key = words[i].substr(0, equals);
        const std::string_view value = words[i].substr(equals + 1);
        if (key == "status") {
            // "ok" is another way to write 1; other words have to be numbers from 0 to 15.
            const auto status = value == "ok" ? std::optional<long long>(1) : conf_number(value);
            if (!status || *status < 0 || *status > 15) {
                return "status must be 0 to 15 or ok";
            }
            // The range checks in this function come before the narrowing casts, so no cast here
            // changes a value.
            element.element_status = static_cast<std::uint8_t>(*status);
        } else if (key == "rpm" || key == "celsius" || key == "centivolts") {
            // These three keys share one field, and the unit in the key is not compared with the
            // element type. centivolts=1205 and volts=12.05 store the same number.
            const auto number = conf_number(value);
            if (!number || *number < -100000 || *number > 100000) {
                return quoted(value, "' is not a number");
            }
            element.value = static_cast<int>(*number);
        } else if (key == "volts") {
            const auto centivolts = parse_volts(value);
            if (!centivolts) {
                return quoted(value, "' is not a voltage");
            }
            element.value = *centivolts;
        } else if (key == "subenclosure") {
            const auto id = conf_number(value);
            if (!id || *id < 0 || *id > 255) {
                return "subenclosure must be 0 to 255";
            }
            element.subenclosure = static_cast<std::uint8_t>(*id);
        } else if (key == "raw") {
            element.raw = parse_raw_status(value);
            if (!element.raw) {
                return "raw takes the four status bytes as 8 hex digits";
            }
        } else {
            return "unknown element key '" + std::string(key) + "'";
        }
    }
    return std::nullopt;
}

// Reads a range counted from 1. "4" gives 4 to 4, "3-7" gives 3 to 7, and "5-" gives 5 to
// UINT32_MAX, which stands for no upper end, as in "all". "0", "7-3" and "-5" are refused, and
// first and last are written only on success.
bool conf_occurrences(std::string_view value, std::uint32_t& first, std::uint32_t& last) {
    if (value == "all") {
        first = 1;
        last = UINT32_MAX;
        return true;
    }
    const auto dash = value.find('-');
    // Without a dash, find returns npos and substr takes the whole value, so the same line serves
    // a single number. to then keeps its start value, equal to from.
    const auto from = conf_number(value.substr(0, dash));
    std::optional<long long> to = from;
    if (dash != std::string_view::npos) {
        to = dash + 1 == value.size() ? std::optional<long long>(UINT32_MAX)
                                      : conf_number(value.substr(dash + 1));
    }
    if (!from || !to || *from < 1 || *to < *from || *from > std::int64_t{UINT32_MAX} ||
        *to > std::int64_t{UINT32_MAX}) {
        return false;
    }
    first = static_cast<std::uint32_t>(*from);
    last = static_cast<std::uint32_t>(*to);
    return true;
}

// The first word names the operation and the others may come in any order, but one of them must be
// an effect. If several effects are given the last one holds. The caller's defaults remain for
// words that are absent.
std::optional<std::string> conf_fault(std::span<const std::string_view> words,
                                      command_fault& fault) {
    if (words.size() < 2) {
        return "a fault needs an operation and an effect";
    }
    // "any" is neither in the table nor a number, so the lookup below finds nothing for it. The
    // flag is what makes it acceptable, and the operation code is then set to 0.
    fault.any_operation = words[0] == "any";
    const auto operation = code_by_name(operation_names, words[0]);
    if (!operation && !fault.any_operation) {
        return "unknown operation " + quoted(words[0], "'");
    }
    fault.operation_code = operation.value_or(0);
    bool have_effect = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string_view word = words[i];
        const auto equals = word.find('=');
        // A word without '=' becomes the key as a whole, because substr takes everything when
        // equals is npos.
        const std::string_view key = word.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? "" : word.substr(equals + 1);
        // Effects are compared with the whole word, not the key, so busy=1 is no effect and ends
        // up as an unknown fault word.
        if (word == "not_delivered" || word == "busy" || word == "check_condition" ||
            word == "corrupt" || word == "power_cut") {
            fault.effect = word == "not_delivered" ? fault_effect::not_delivered
                           : word == "busy"        ? fault_effect::busy
                           : word == "corrupt"     ? fault_effect::corrupt
                           : word == "power_cut"   ? fault_effect::power_cut
                                                   : fault_effect::check_condition;
            have_effect = true;
        } else if (key == "buffer" || key == "page") {
            fault.selector = conf_byte(value);
            if (!fault.selector) {
                return quoted(value, "' is not a byte");
            }
        } else if (key == "calls") {
            if (!conf_occurrences(value, fault.first_call, fault.last_call)) {
                return "calls takes N, N-M, N- or all";
            }
        } else if (key == "sense") {
            std::string spaced(value);
            // Colons are used in the file because a blank would end the word; they become blanks
            // here for parse_hex_bytes. "70:00:05" is passed on as "70 00 05".
            std::replace(spaced.begin(), spaced.end(), ':', ' ');
            std::string error;
            const auto bytes = parse_hex_bytes(spaced, error);
            if (!bytes || bytes->empty() || bytes->size() > 64) {
                return "sense takes 1 to 64 hex bytes separated by colons";
            }
            fault.sense = *bytes;
        } else {
            return "unknown fault word '" + std::string(word) + "'";
        }
    }
    if (!have_effect) {
        return "a fault needs an effect: not_delivered, busy, check_condition, corrupt or "
               "power_cut";
    }
    return std::nullopt;
}

// The counterpart of the quoted form in conf_split_words: it writes only the escapes read there,
// so splitting the result gives back the same bytes. Line breaks turn into \x0A, which keeps the
// value on one line, and '#' needs no escape because it is inside quotes.
std::string conf_quoted_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Without the cast, a byte from 0x80 up could be negative where char is signed and would
        // be printed with more than two digits.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string sas_address_text(const sas_address_bytes& address) {
    // Sixteen digits and the final zero. Each call writes two digits and a zero that the next call
    // overwrites; the last one fills positions 14 to 16.
    char text[17];
    for (std::size_t i = 0; i < 8; ++i) {
        std::snprintf(text + 2 * i, 3, "%02X", address[i]);
    }
    return std::string(text, 16);
}

// Takes exactly 16 hex digits, with or without 0x in front. The digits fill the bytes from left to
// right: 0x0123456789ABCDEF gives 0x01 as the first byte and 0xEF as the last.
std::optional<sas_address_bytes> parse_sas_address_text(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
    }
    if (text.size() != 16) {
        return std::nullopt;
    }
    sas_address_bytes address{};
    for (std::size_t i = 0; i < 8; ++i) {
        const auto [end, ec] =
            std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, address[i], 16);
        // Both characters of the pair must be digits. For "5G" the conversion succeeds with 5 but
        // stops after one character, and the comparison with the end catches that.
        if (ec != std::errc{} || end != text.data() + 2 * i + 2) {
            return std::nullopt;
        }
    }
    return address;
}
