// SPDX-License-Identifier: BSD-2-Clause
// Reading and rewriting enclosure.conf.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_set>

#include "emulator/enclosure_conf_values.h"
#include "emulator/enclosure_state.h"
#include "emulator/hex_pages.h"
#include "emulator/ses_pages.h"

namespace {

// Turns the line-based description of an emulated enclosure into ports and units, and writes it
// back with changed unit identities. Each line loses its comment and outer blanks; a bracketed
// line then opens a section in conf_reading, and a key line goes to the port or unit opened last.
// Units wait in a pending list until the last line is read, since their port and address are keys
// like the others, and place_units then moves them onto ports. Helpers return an optional message
// in which nullopt means success, and the first message stops the reading. Line numbers kept per
// section let render_enclosure_conf replace or add single lines and leave the rest of the text
// alone.
struct conf_failure {
    std::size_t line = 0; // 0-based
    std::string message;
};

// Reads one hex dump into pages, a map by page code that can already hold pages from earlier
// replay lines of the same unit. The merge comes after reading, parsing and splitting have all
// succeeded, so a failing file leaves the map as it was.
std::optional<std::string> load_replay(const std::filesystem::path& directory,
                                       std::string_view file, page_family family,
                                       std::map<std::uint8_t, std::vector<std::uint8_t>>& pages) {
    // A relative file name is taken from the given directory, not from the working directory of
    // the process.
    const auto path =
        std::filesystem::path(file).is_absolute() ? std::filesystem::path(file) : directory / file;
    const auto bytes = read_whole_file(path, replay_file_limit);
    if (!bytes) {
        return "cannot read " + path.string() + " (a regular file of up to " +
               std::to_string(replay_file_limit) + " bytes)";
    }
    std::string error;
    const auto parsed = parse_hex_bytes(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), error);
    if (!parsed) {
        return path.string() + ": " + error;
    }
    const auto split = split_pages(*parsed, family, error);
    if (!split) {
        return path.string() + ": " + error;
    }
    for (const auto& [code, page] : *split) {
        pages[code] = page; // a later file overrides an earlier one
    }
    return std::nullopt;
}

// A unit whose section is still being read. Port and address may come in either order, or not at
// all, so whether both were given is checked by place_units, which reports a gap at header_line
// (0-based) because there is no key line to blame.
struct pending_unit {
    emulated_unit unit;
    std::optional<int> port;
    bool have_address = false;
    std::size_t header_line = 0;
    unit_section section;
};

// Reads three comma-separated bytes; blanks around each part are allowed. The unit is written only
// after all three parts have passed, so a failure leaves its address unchanged.
std::optional<std::string> parse_address(std::string_view value, emulated_unit& unit) {
    std::array<std::uint8_t, 3> parts{};
    std::size_t start = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto comma = value.find(',', start);
        // The first two parts must be followed by a comma and the third must not. "0,5" fails at i
        // = 1 because no comma is found, and "0,5,1,2" fails at i = 2 because one is.
        if ((i < 2) == (comma == std::string_view::npos)) {
            return "address takes path,target,lun";
        }
        // For the third part comma is npos, so the length is huge and substr clips it to the end
        // of the value.
        const auto part = conf_byte(conf_trim(value.substr(start, comma - start)));
        if (!part) {
            return "address takes path,target,lun";
        }
        parts[i] = *part;
        start = comma + 1;
    }
    // The port's unit listing counts buses in one byte: path 255 would make it 256 buses.
    if (parts[0] == 255) {
        return std::string("the path id is 0 to 254");
    }
    unit.path_id = parts[0];
    unit.target_id = parts[1];
    unit.lun = parts[2];
    return std::nullopt;
}

// One key line of a unit section: the key, its value and the value split into words. The words
// are split for the keys that read them and for every value with a double quote (which the split
// checks); otherwise words is empty.
struct unit_key_line {
    std::string_view key;
    std::string_view value;
    std::span<const std::string_view> words;
    bool split;
    pending_unit& pending;
    const std::filesystem::path& directory;
};

// Stores a value that must be exactly one word. A B without quotes is refused, while "A B" in
// double quotes arrives as one word. An empty value needs its quotes too: split gives one empty
// word for them, but an unquoted empty value counts as no word. On failure target keeps its old
// content.
std::optional<std::string> single_value(const unit_key_line& line, std::string& target) {
    // Without a quote the value is one word when it has no blank (conf_trim took the outer ones).
    const bool one_word = line.split ? line.words.size() == 1
                                     : !line.value.empty() && line.value.find_first_of(" \t") ==
                                                                  std::string_view::npos;
    if (!one_word) {
        std::string error(1, '\'');
        error += line.key;
        return error + "' takes one value (use double quotes for blanks)";
    }
    if (line.split) {
        target.assign(line.words.front());
    } else {
        target.assign(line.value);
    }
    return std::nullopt;
}

// The upper bound matches the port section header, whose numbers index the 64 entries of
// port_declared. The port need not have a section of its own; place_units creates it when there is
// none.
std::optional<std::string> unit_port(const unit_key_line& line) {
    const auto number = conf_number(line.value);
    if (!number || *number < 0 || *number > 63) {
        return std::string("port must be 0 to 63");
    }
    line.pending.port = static_cast<int>(*number);
    return std::nullopt;
}

// The flag is set before the value is checked. That does no harm, because a failure ends the whole
// parse and the pending unit is dropped with it.
std::optional<std::string> unit_address(const unit_key_line& line) {
    line.pending.have_address = true;
    return parse_address(line.value, line.pending.unit);
}

// Serves both sas_address and enclosure_id, and picks the field to write by the key. Another key
// routed here would end up in enclosure_id.
std::optional<std::string> unit_identity_address(const unit_key_line& line) {
    const auto address = parse_sas_address_text(line.value);
    if (!address) {
        return std::string(line.key) + " takes 16 hex digits";
    }
    auto& unit = line.pending.unit;
    (line.key == "sas_address" ? unit.sas_address : unit.enclosure_id) = *address;
    return std::nullopt;
}

// The length is checked after the value has been stored, because it is the unquoted text that
// counts: \x41 takes four characters in the file but one byte here.
std::optional<std::string> unit_t10_vendor_id(const unit_key_line& line) {
    auto& unit = line.pending.unit;
    if (auto failure = single_value(line, unit.t10_vendor_id)) {
        return failure;
    }
    if (unit.t10_vendor_id.size() > 255) {
        return std::string("t10_vendor_id is a designator of at most 255 bytes");
    }
    return std::nullopt;
}

std::optional<std::string> unit_attention(const unit_key_line& line) {
    if (line.value != "power_on" && line.value != "none") {
        return std::string("unit_attention is power_on or none");
    }
    line.pending.unit.power_on_attention = line.value == "power_on";
    return std::nullopt;
}

// The element is built in a local and appended only when all its words were accepted, so elements
// keep the order of their lines and a half-read one is not added.
std::optional<std::string> unit_element(const unit_key_line& line) {
    ses_element_description element;
    if (auto failure = conf_element(line.words, element)) {
        return failure;
    }
    line.pending.unit.elements.push_back(std::move(element));
    return std::nullopt;
}

// Needs exactly two words, so a label with blanks must be quoted. The count is tested before
// words[0] is touched, and a wrong count gives the same message as an unknown type.
std::optional<std::string> unit_type_label(const unit_key_line& line) {
    const auto type = line.words.size() == 2 ? conf_element_type(line.words[0]) : std::nullopt;
    if (!type) {
        return std::string("type_label takes an element type and a label");
    }
    line.pending.unit.type_labels.push_back({*type, std::string(line.words[1])});
    return std::nullopt;
}

// Faults accumulate in file order; a second fault line adds to the first instead of replacing it.
std::optional<std::string> unit_fault(const unit_key_line& line) {
    command_fault fault;
    if (auto failure = conf_fault(line.words, fault)) {
        return failure;
    }
    line.pending.unit.faults.push_back(std::move(fault));
    return std::nullopt;
}

// Serves both replay keys; the key selects the page family used for splitting and the map that
// receives the pages, so equal page codes of the two families don't overwrite each other. The key
// may be repeated to merge several files.
std::optional<std::string> unit_replay(const unit_key_line& line) {
    if (line.words.size() != 1) {
        return std::string(line.key) + " takes one file name";
    }
    auto& unit = line.pending.unit;
    const bool vpd = line.key == "replay_vpd";
    return load_replay(line.directory, line.words.front(),
                       vpd ? page_family::vpd : page_family::diagnostic,
                       vpd ? unit.replay_vpd : unit.replay_diagnostic);
}

// One row of the key table. reads_words must be true for a handler that uses line.words, since
// otherwise the words are empty unless the value happens to hold a double quote. apply is a plain
// function pointer, so a lambda in the table cannot capture anything.
struct unit_key_handler {
    std::string_view key;
    bool expander_only;
    bool reads_words;
    std::optional<std::string> (*apply)(const unit_key_line&);
};

// The keys of a unit section; a disk knows the first ones only.
constexpr unit_key_handler unit_key_handlers[] = {
    {"port", false, false, unit_port},
    {"address", false, false, unit_address},
    {"vendor", false, false,
     [](const unit_key_line& line) { return single_value(line, line.pending.unit.vendor_id); }},
    {"product", false, false,
     [](const unit_key_line& line) { return single_value(line, line.pending.unit.product_id); }},
    {"revision", false, false,
     [](const unit_key_line& line) { return single_value(line, line.pending.unit.revision); }},
    {"serial_number", false, false,
     [](const unit_key_line& line) { return single_value(line, line.pending.unit.serial_number); }},
    {"sas_address", false, false, unit_identity_address},
    {"enclosure_id", false, false, unit_identity_address},
    {"management_address", true, false,
     [](const unit_key_line& line) {
         return single_value(line, line.pending.unit.management_address);
     }},
    {"t10_vendor_id", true, false, unit_t10_vendor_id},
    {"unit_attention", true, false, unit_attention},
    {"element", true, true, unit_element},
    {"type_label", true, true, unit_type_label},
    {"fault", true, true, unit_fault},
    {"replay_diagnostic", true, true, unit_replay},
    {"replay_vpd", true, true, unit_replay},
};

// Finds the key in the table, splits the value when needed and calls the handler. The order of the
// checks decides which message the user sees: bad quoting first, then a key that a disk does not
// have, then a key that is unknown altogether.
std::optional<std::string> apply_unit_key(std::string_view key, std::string_view value,
                                          pending_unit& pending, conf_words& words,
                                          const std::filesystem::path& directory) {
    // Compared by length first: most keys differ there.
    const auto handler = std::ranges::find_if(unit_key_handlers, [key](const unit_key_handler& h) {
        return h.key.size() == key.size() && std::memcmp(h.key.data(), key.data(), key.size()) == 0;
    });
    // The search yields the end of the table for an unknown key, so handler may be dereferenced
    // only where known is true.
    const bool known = handler != std::ranges::end(unit_key_handlers);
    // A value without a double quote always splits; with one, an unmatched quote is the first
    // complaint, whatever the key.
    const bool split = value.find('"') != std::string_view::npos || (known && handler->reads_words);
    // The word storage is shared by all lines. Without this, a handler whose value was not split
    // would see the words of an earlier line.
    words.words.clear();
    if (split && !conf_split_words(value, words)) {
        return std::string("unmatched double quote");
    }
    // Keys common to both kinds are handled before the kind is looked at. What remains is for
    // expanders, so "element" in a disk section is reported as unknown for a disk although the
    // table has it.
    if (known && !handler->expander_only) {
        return handler->apply({key, value, words.words, split, pending, directory});
    }
    if (pending.unit.kind != unit_kind::expander) {
        return "unknown key '" + std::string(key) + "' for a disk";
    }
    if (known) {
        return handler->apply({key, value, words.words, split, pending, directory});
    }
    return "unknown key '" + std::string(key) + "'";
}

// Port values are compared as they stand, without splitting or unquoting, so a quoted "present" is
// refused. A repeated key replaces the earlier setting.
std::optional<std::string> apply_port_key(std::string_view key, std::string_view value,
                                          emulated_port& port) {
    if (key == "state") {
        if (value == "present") {
            port.state = port_state::present;
        } else if (value == "absent") {
            port.state = port_state::absent;
        } else if (value == "in-use") {
            port.state = port_state::in_use;
        } else if (value == "unopenable") {
            port.state = port_state::unopenable;
        } else {
            return std::string("state is present, absent, in-use or unopenable");
        }
        return std::nullopt;
    }
    if (key == "listing") {
        if (value != "ok" && value != "fails") {
            return std::string("listing is ok or fails");
        }
        port.listing_fails = value == "fails";
        return std::nullopt;
    }
    if (key == "opens") {
        // The two bounds are handed over directly, because conf_occurrences writes them only when
        // the whole value is valid.
        if (!conf_occurrences(value, port.first_open, port.last_open)) {
            return std::string("opens takes N, N-M, N- or all");
        }
        return std::nullopt;
    }
    return "unknown key '" + std::string(key) + "' for a port";
}

// Letters are tested by ASCII ranges rather than by the locale-dependent character functions, so
// the accepted set is the same on every system.
bool valid_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// The sections read so far, and the one that the key lines go to.
struct conf_reading {
    std::vector<pending_unit> units;
    std::vector<emulated_port> ports;
    std::unordered_set<std::string> expander_names;
    conf_words words; // the words of the line at hand, their storage kept from line to line
    std::array<bool, 64> port_declared{};
    emulated_port* current_port = nullptr;
    pending_unit* current_unit = nullptr;
};

// A "[...]" line (line n): starts a port or unit section.
std::optional<std::string> open_section(std::string_view text, std::size_t n,
                                        conf_reading& reading) {
    // The caller passes a line that is not empty. A lone "[" fails here, so the text is at least
    // two characters long below and size() - 2 cannot wrap around.
    if (text.back() != ']') {
        return std::string("a section header ends with ']'");
    }
    auto& words = reading.words.words;
    if (!conf_split_words(text.substr(1, text.size() - 2), reading.words) || words.empty()) {
        return std::string("empty section header");
    }
    reading.current_port = nullptr;
    reading.current_unit = nullptr;
    // This word is a view whose storage is reused by the next split. It is used only within this
    // call; names that must last are copied into strings.
    const auto kind = words.front();
    if (kind == "port" && words.size() == 2) {
        const auto number = conf_number(words[1]);
        if (!number || *number < 0 || *number > 63) {
            return std::string("port must be 0 to 63");
        }
        // The range check above must come first, as the number is the array index here. The set of
        // declared ports is kept apart from the units, so a unit that names a port before its
        // section does not make that section a duplicate.
        if (reading.port_declared[static_cast<std::size_t>(*number)]) {
            return "port " + std::string(words[1]) + " is declared twice";
        }
        reading.port_declared[static_cast<std::size_t>(*number)] = true;
        reading.ports.push_back(
            emulated_port{static_cast<int>(*number), port_state::present, false, {}});
        reading.current_port = &reading.ports.back();
        return std::nullopt;
    }
    // An expander needs a name, and the name must be valid and unique. A disk may have one or go
    // without, and its name is not checked.
    if ((kind == "expander" && words.size() == 2 && valid_name(words[1])) ||
        (kind == "disk" && words.size() <= 2)) {
        auto& units = reading.units;
        auto& current = units.emplace_back();
        reading.current_unit = &current;
        current.unit.kind = kind == "disk" ? unit_kind::disk : unit_kind::expander;
        current.unit.name = words.size() == 2 ? words[1] : std::string_view();
        current.header_line = n;
        // The index of the line after the section's last key line, which so far is the line after
        // the header. apply_key_line moves it down, and render_enclosure_conf inserts missing keys
        // there, ahead of blank or comment lines that trail the section.
        current.section.end_line = n + 1;
        if (current.unit.kind == unit_kind::expander &&
            !reading.expander_names.insert(current.unit.name).second) {
            return "expander " + current.unit.name + " is declared twice";
        }
        return std::nullopt;
    }
    return std::string("sections are [port N], [expander NAME] or [disk]");
}

// The keys render_enclosure_conf rewrites when a unit's identity changes.
constexpr std::string_view rewritable_keys[] = {"vendor", "product", "serial_number", "sas_address",
                                                "enclosure_id"};

bool rewritable_key(std::string_view key) {
    // The first letters are compared first: "element", the key of most lines, is as long as
    // "product".
    return std::ranges::any_of(rewritable_keys, [key](std::string_view name) {
        return !key.empty() && key.front() == name.front() && key == name;
    });
}

// A "key = value" line (line n) of the current section.
std::optional<std::string> apply_key_line(std::string_view text, std::size_t n,
                                          conf_reading& reading,
                                          const std::filesystem::path& directory) {
    // Only the first '=' separates, so the value may hold more of them: "element = cooling fan
    // rpm=3000" has the key "element" and the value "cooling fan rpm=3000".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        return std::string("expected key = value");
    }
    const auto key = conf_trim(text.substr(0, equals));
    const auto value = conf_trim(text.substr(equals + 1));
    if (reading.current_port != nullptr) {
        return apply_port_key(key, value, *reading.current_port);
    }
    if (reading.current_unit != nullptr) {
        auto failure = apply_unit_key(key, value, *reading.current_unit, reading.words, directory);
        // Records where each identity key stands, including repeats, so that the line can be
        // replaced later. The key is copied because the reading keeps only views of the text.
        if (rewritable_key(key)) {
            reading.current_unit->section.key_lines.emplace_back(std::string(key), n);
        }
        reading.current_unit->section.end_line = n + 1;
        return failure;
    }
    // Reached when neither pointer is set, that is, for a key line before the first section
    // header.
    return std::string("a key outside any section");
}

// Puts every unit read on its port (declared or not) and adds the declared ports without units.
std::optional<conf_failure> place_units(conf_reading& reading, loaded_enclosure& loaded) {
    for (auto& pending : reading.units) {
        if (!pending.port || !pending.have_address) {
            return conf_failure{pending.header_line, "a unit needs port and address"};
        }
        // Looked up again for each unit, since appending a port below may move the ports and leave
        // an older pointer dangling.
        auto* port = enclosure_port(loaded.enclosure, *pending.port);
        if (port == nullptr) {
            auto declared =
                std::find_if(reading.ports.begin(), reading.ports.end(),
                             [&](const emulated_port& p) { return p.number == *pending.port; });
            loaded.enclosure.ports.push_back(
                declared != reading.ports.end()
                    ? *declared
                    : emulated_port{*pending.port, port_state::present, false, {}});
            port = &loaded.enclosure.ports.back();
        }
        const auto& u = pending.unit;
        if (u.kind == unit_kind::expander) {
            if (auto problem = ses_elements_problem(u)) {
                return conf_failure{pending.header_line, *problem};
            }
        }
        // The same address may occur on different ports; it must be unique within one. The check
        // has to come before the unit is appended, or the unit would find itself.
        if (port_unit(*port, u.path_id, u.target_id, u.lun) != nullptr) {
            return conf_failure{pending.header_line, "two units share one address on a port"};
        }
        // The index is the size before the append, which is the place the unit is about to take:
        // with two units already there, the new one gets index 2. The port is remembered by
        // number, so the sort below does not disturb it.
        pending.section.port_number = port->number;
        pending.section.unit_index = port->units.size();
        port->units.push_back(std::move(pending.unit));
        loaded.sections.push_back(std::move(pending.section));
    }
    // Ports that received a unit are already in the enclosure as copies of their declaration, so
    // only the ones still absent are added.
    for (const auto& port : reading.ports) {
        if (enclosure_port(loaded.enclosure, port.number) == nullptr) {
            loaded.enclosure.ports.push_back(port);
        }
    }
    std::sort(loaded.enclosure.ports.begin(), loaded.enclosure.ports.end(),
              [](const emulated_port& a, const emulated_port& b) { return a.number < b.number; });
    // Units were assigned by index before sorting; indices within a port are unaffected.
    return std::nullopt;
}

// The lines of the description: split at '\n', each without a '\r' before it; a last line
// without '\n' counts, an empty one after the last '\n' does not.
template <typename Visit> void for_each_line(std::string_view text, Visit visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!visit(line)) {
            return;
        }
        // For a last line without '\n' this is one past the size, which ends the loop. "a\r\nb"
        // gives "a" and then "b".
        start = end + 1;
    }
}

// Goes through the text once and stops at the first problem. The conf_text of loaded must be set
// and stay unchanged meanwhile, because lines, keys and values are views of it.
std::optional<conf_failure> parse_lines(loaded_enclosure& loaded) {
    conf_reading reading;
    std::optional<conf_failure> failure;
    std::size_t n = 0;
    for_each_line(loaded.conf_text, [&](std::string_view line) {
        // The comment goes first, because the blanks in front of '#' become trailing blanks only
        // after the cut. A line that held only a comment is then empty and skipped, but still
        // counted.
        const auto text = conf_trim(conf_strip_comment(line));
        if (!text.empty()) {
            auto problem = text.front() == '[' ? open_section(text, n, reading)
                                               : apply_key_line(text, n, reading, loaded.directory);
            if (problem) {
                failure = conf_failure{n, std::move(*problem)};
                return false;
            }
        }
        ++n;
        return true;
    });
    if (failure) {
        return failure;
    }
    return place_units(reading, loaded);
}

} // namespace

std::optional<loaded_enclosure> parse_enclosure_conf(std::string_view text,
                                                     const std::filesystem::path& directory,
                                                     std::string& error) {
    return parse_enclosure_conf_text(std::string(text), directory, error);
}

// Takes over the text instead of copying it. On failure error holds the file name, the 1-based
// line and the message; on success error is not touched.
std::optional<loaded_enclosure> parse_enclosure_conf_text(std::string text,
                                                          const std::filesystem::path& directory,
                                                          std::string& error) {
    loaded_enclosure loaded;
    loaded.directory = directory;
    // Must precede parse_lines, which reads the text from loaded and resolves replay files against
    // its directory.
    loaded.conf_text = std::move(text);
    if (const auto failure = parse_lines(loaded)) {
        error = std::string(enclosure_conf_name) + ":" + std::to_string(failure->line + 1) + ": " +
                failure->message;
        return std::nullopt;
    }
    return loaded;
}

// Starts from the stored text and changes only lines that carry the identity of units marked
// dirty. The enclosure and the stored text are left as they are. Every line of the result ends in
// '\n', including a last line that had none, and a '\r' before a line end is dropped.
std::string render_enclosure_conf(const loaded_enclosure& loaded) {
    std::vector<std::string> lines;
    for_each_line(loaded.conf_text, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    std::vector<std::pair<std::size_t, std::string>> insertions;
    for (const auto& section : loaded.sections) {
        // The cast is there because enclosure_port takes a modifiable enclosure; the result is
        // held as a pointer to const and only read.
        const auto* port =
            enclosure_port(const_cast<emulated_enclosure&>(loaded.enclosure), section.port_number);
        // The enclosure may have changed since it was read, so a section whose port or unit is no
        // longer found is passed over and its lines stay.
        if (port == nullptr || section.unit_index >= port->units.size()) {
            continue;
        }
        const auto& unit = port->units[section.unit_index];
        // Only a unit whose identity changed is written: a disk has no identity to reset, and
        // its section keeps its lines as they were.
        if (!unit.identity_dirty) {
            continue;
        }
        const std::pair<const char*, std::string> values[] = {
            {"vendor", conf_quoted_text(unit.vendor_id)},
            {"product", conf_quoted_text(unit.product_id)},
            {"serial_number", conf_quoted_text(unit.serial_number)},
            {"sas_address", sas_address_text(unit.sas_address)},
            {"enclosure_id", sas_address_text(unit.enclosure_id)},
        };
        for (const auto& [key, value] : values) {
            const std::string line = std::string(key) + " = " + value;
            // Earlier assignments of the same key are left in the text, as they had no effect when
            // it was read.
            std::optional<std::size_t> last;
            for (const auto& [name, index] : section.key_lines) {
                if (name == key) {
                    last = index; // the last assignment is the one that counts
                }
            }
            if (last) {
                // A comment at the end of the line stays with the new value.
                const std::string_view original = lines[*last];
                // A copy is needed: original is a view of the very line that is assigned next. For
                // the line vendor = "A"  # rack, the copy is "# rack", and it goes after the new
                // value with one blank between.
                std::string comment(original.substr(conf_strip_comment(original).size()));
                lines[*last] = comment.empty() ? line : line + " " + comment;
            } else {
                // Only noted for now. Inserting at once would shift the lines below, and the
                // indices stored in the sections would no longer fit.
                insertions.emplace_back(section.end_line, line);
            }
        }
    }
    // Insert from the bottom so that earlier indices stay valid.
    std::map<std::size_t, std::vector<std::string>, std::greater<>> by_line;
    for (const auto& [at, line] : insertions) {
        by_line[at].push_back(line);
    }
    for (const auto& [at, group] : by_line) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), group.begin(), group.end());
    }
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}
