// Reading and rewriting enclosure.conf.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "emulator/enclosure_state.h"
#include "emulator/hex_pages.h"

namespace {

struct conf_failure {
    std::size_t line = 0; // 0-based
    std::string message;
};

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// The line without its comment ('#' outside double quotes).
std::string_view strip_comment(std::string_view line) {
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

// Words separated by blanks; a double-quoted word keeps its blanks (quotes removed), and inside
// quotes \" \\ and \xHH stand for a quote, a backslash and any byte.
std::optional<std::vector<std::string>> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        std::string word;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
            if (text[i] != '"') {
                word.push_back(text[i++]);
                continue;
            }
            ++i;
            for (;;) {
                if (i >= text.size()) {
                    return std::nullopt; // no closing quote
                }
                const char c = text[i++];
                if (c == '"') {
                    break;
                }
                if (c != '\\') {
                    word.push_back(c);
                    continue;
                }
                if (i < text.size() && (text[i] == '"' || text[i] == '\\')) {
                    word.push_back(text[i++]);
                } else if (i + 3 <= text.size() && text[i] == 'x') {
                    unsigned value = 0;
                    const auto [end, ec] =
                        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
                    if (ec != std::errc{} || end != text.data() + i + 3) {
                        return std::nullopt;
                    }
                    word.push_back(static_cast<char>(value));
                    i += 3;
                } else {
                    return std::nullopt; // unknown escape
                }
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

std::optional<long> parse_number(std::string_view text) {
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
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<std::uint8_t> parse_byte(std::string_view text) {
    const auto value = parse_number(text);
    if (!value || *value < 0 || *value > 255) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(*value);
}

// "12.05" volts in units of 10 mV.
std::optional<int> parse_volts(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
        std::fabs(value) > 327.67) {
        return std::nullopt;
    }
    return static_cast<int>(std::lround(value * 100));
}

struct named_code {
    const char* name;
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

template <std::size_t N>
std::optional<std::uint8_t> code_by_name(const named_code (&table)[N], std::string_view word) {
    for (const auto& entry : table) {
        if (word == entry.name) {
            return entry.code;
        }
    }
    return parse_byte(word);
}

std::optional<std::array<std::uint8_t, 4>> parse_raw_status(std::string_view text) {
    std::string error;
    std::string spaced;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        spaced.append(text.substr(i, 2));
        spaced.push_back(' ');
    }
    const auto bytes = parse_hex_bytes(spaced, error);
    if (text.size() != 8 || !bytes || bytes->size() != 4) {
        return std::nullopt;
    }
    return std::array<std::uint8_t, 4>{(*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]};
}

std::optional<std::string> parse_element(const std::vector<std::string>& words,
                                         ses_element_description& element) {
    if (words.size() < 2) {
        return "an element needs a type and a label";
    }
    const auto type = code_by_name(element_type_names, words[0]);
    if (!type) {
        return "unknown element type '" + words[0] + "'";
    }
    element.element_type = *type;
    element.label = words[1];
    for (std::size_t i = 2; i < words.size(); ++i) {
        const auto equals = words[i].find('=');
        if (equals == std::string::npos) {
            return "'" + words[i] + "' is not key=value";
        }
        const std::string_view key = std::string_view(words[i]).substr(0, equals);
        const std::string_view value = std::string_view(words[i]).substr(equals + 1);
        if (key == "status") {
            const auto status = value == "ok" ? std::optional<long>(1) : parse_number(value);
            if (!status || *status < 0 || *status > 15) {
                return "status must be 0 to 15 or ok";
            }
            element.element_status = static_cast<std::uint8_t>(*status);
        } else if (key == "rpm" || key == "celsius" || key == "centivolts") {
            const auto number = parse_number(value);
            if (!number || *number < -100000 || *number > 100000) {
                return "'" + std::string(value) + "' is not a number";
            }
            element.value = static_cast<int>(*number);
        } else if (key == "volts") {
            const auto centivolts = parse_volts(value);
            if (!centivolts) {
                return "'" + std::string(value) + "' is not a voltage";
            }
            element.value = *centivolts;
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

std::optional<std::string> parse_fault(const std::vector<std::string>& words,
                                       command_fault& fault) {
    if (words.size() < 2) {
        return "a fault needs an operation and an effect";
    }
    const auto operation = code_by_name(operation_names, words[0]);
    if (!operation) {
        return "unknown operation '" + words[0] + "'";
    }
    fault.operation_code = *operation;
    bool have_effect = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string_view word = words[i];
        const auto equals = word.find('=');
        const std::string_view key = word.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? "" : word.substr(equals + 1);
        if (word == "not_delivered" || word == "busy" || word == "check_condition" ||
            word == "corrupt") {
            fault.effect = word == "not_delivered" ? fault_effect::not_delivered
                           : word == "busy"        ? fault_effect::busy
                           : word == "corrupt"     ? fault_effect::corrupt
                                                   : fault_effect::check_condition;
            have_effect = true;
        } else if (key == "buffer" || key == "page") {
            fault.selector = parse_byte(value);
            if (!fault.selector) {
                return "'" + std::string(value) + "' is not a byte";
            }
        } else if (key == "calls") {
            // N, N-M, or N- (from the N-th on); "all" for every call
            if (value == "all") {
                fault.first_call = 1;
                fault.last_call = UINT32_MAX;
                continue;
            }
            const auto dash = value.find('-');
            const auto first = parse_number(value.substr(0, dash));
            std::optional<long> last = first;
            if (dash != std::string_view::npos) {
                last = dash + 1 == value.size() ? std::optional<long>(UINT32_MAX)
                                                : parse_number(value.substr(dash + 1));
            }
            if (!first || !last || *first < 1 || *last < *first) {
                return "calls takes N, N-M, N- or all";
            }
            fault.first_call = static_cast<std::uint32_t>(*first);
            fault.last_call = static_cast<std::uint32_t>(std::min<long>(*last, UINT32_MAX));
        } else if (key == "sense") {
            std::string spaced(value);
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
        return "a fault needs an effect: not_delivered, busy, check_condition or corrupt";
    }
    return std::nullopt;
}

std::optional<std::string> load_replay(const std::filesystem::path& directory,
                                       std::string_view file, page_family family,
                                       std::map<std::uint8_t, std::vector<std::uint8_t>>& pages) {
    const auto path =
        std::filesystem::path(file).is_absolute() ? std::filesystem::path(file) : directory / file;
    const auto bytes = read_whole_file(path);
    if (!bytes) {
        return "cannot read " + path.string();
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

struct pending_unit {
    emulated_unit unit;
    std::optional<int> port;
    bool have_address = false;
    std::size_t header_line = 0;
    unit_section section;
};

std::optional<std::string> parse_address(std::string_view value, emulated_unit& unit) {
    std::array<std::uint8_t, 3> parts{};
    std::size_t start = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto comma = value.find(',', start);
        if ((i < 2) == (comma == std::string_view::npos)) {
            return "address takes path,target,lun";
        }
        const auto part = parse_byte(trim(value.substr(start, comma - start)));
        if (!part) {
            return "address takes path,target,lun";
        }
        parts[i] = *part;
        start = comma + 1;
    }
    unit.path_id = parts[0];
    unit.target_id = parts[1];
    unit.lun = parts[2];
    return std::nullopt;
}

std::optional<std::string> apply_unit_key(std::string_view key, std::string_view value,
                                          pending_unit& pending,
                                          const std::filesystem::path& directory) {
    auto& unit = pending.unit;
    const auto words = split_words(value);
    if (!words) {
        return std::string("unmatched double quote");
    }
    auto single = [&](std::string& target) -> std::optional<std::string> {
        if (words->size() != 1) {
            return "'" + std::string(key) + "' takes one value (use double quotes for blanks)";
        }
        target = words->front();
        return std::nullopt;
    };
    if (key == "port") {
        const auto number = parse_number(value);
        if (!number || *number < 0 || *number > 63) {
            return std::string("port must be 0 to 63");
        }
        pending.port = static_cast<int>(*number);
        return std::nullopt;
    }
    if (key == "address") {
        pending.have_address = true;
        return parse_address(value, unit);
    }
    if (key == "vendor") {
        return single(unit.vendor_id);
    }
    if (key == "product") {
        return single(unit.product_id);
    }
    if (key == "revision") {
        return single(unit.revision);
    }
    if (key == "serial_number") {
        return single(unit.serial_number);
    }
    if (key == "sas_address" || key == "enclosure_id") {
        const auto address = parse_sas_address_text(value);
        if (!address) {
            return std::string(key) + " takes 16 hex digits";
        }
        (key == "sas_address" ? unit.sas_address : unit.enclosure_id) = *address;
        return std::nullopt;
    }
    if (unit.kind != unit_kind::expander) {
        return "unknown key '" + std::string(key) + "' for a disk";
    }
    if (key == "management_address") {
        return single(unit.management_address);
    }
    if (key == "element") {
        ses_element_description element;
        if (auto failure = parse_element(*words, element)) {
            return failure;
        }
        unit.elements.push_back(std::move(element));
        return std::nullopt;
    }
    if (key == "type_label") {
        const auto type =
            words->size() == 2 ? code_by_name(element_type_names, (*words)[0]) : std::nullopt;
        if (!type) {
            return std::string("type_label takes an element type and a label");
        }
        unit.type_labels.push_back({*type, (*words)[1]});
        return std::nullopt;
    }
    if (key == "fault") {
        command_fault fault;
        if (auto failure = parse_fault(*words, fault)) {
            return failure;
        }
        unit.faults.push_back(std::move(fault));
        return std::nullopt;
    }
    if (key == "replay_diagnostic" || key == "replay_vpd") {
        if (words->size() != 1) {
            return std::string(key) + " takes one file name";
        }
        return load_replay(directory, words->front(),
                           key == "replay_vpd" ? page_family::vpd : page_family::diagnostic,
                           key == "replay_vpd" ? unit.replay_vpd : unit.replay_diagnostic);
    }
    return "unknown key '" + std::string(key) + "'";
}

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
    return "unknown key '" + std::string(key) + "' for a port";
}

bool valid_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

std::optional<conf_failure> parse_lines(loaded_enclosure& loaded) {
    std::vector<pending_unit> units;
    std::vector<emulated_port> ports;
    emulated_port* current_port = nullptr;
    pending_unit* current_unit = nullptr;
    const auto& lines = loaded.conf_lines;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const auto text = trim(strip_comment(lines[n]));
        if (text.empty()) {
            continue;
        }
        if (text.front() == '[') {
            if (text.back() != ']') {
                return conf_failure{n, "a section header ends with ']'"};
            }
            const auto words = split_words(text.substr(1, text.size() - 2));
            if (!words || words->empty()) {
                return conf_failure{n, "empty section header"};
            }
            current_port = nullptr;
            current_unit = nullptr;
            const auto& kind = words->front();
            if (kind == "port" && words->size() == 2) {
                const auto number = parse_number((*words)[1]);
                if (!number || *number < 0 || *number > 63) {
                    return conf_failure{n, "port must be 0 to 63"};
                }
                for (const auto& port : ports) {
                    if (port.number == *number) {
                        return conf_failure{n, "port " + (*words)[1] + " is declared twice"};
                    }
                }
                ports.push_back(
                    emulated_port{static_cast<int>(*number), port_state::present, false, {}});
                current_port = &ports.back();
            } else if ((kind == "expander" && words->size() == 2 && valid_name((*words)[1])) ||
                       (kind == "disk" && words->size() <= 2)) {
                units.emplace_back();
                current_unit = &units.back();
                current_unit->unit.kind = kind == "disk" ? unit_kind::disk : unit_kind::expander;
                current_unit->unit.name = words->size() == 2 ? (*words)[1] : "";
                current_unit->header_line = n;
                current_unit->section.end_line = n + 1;
                for (std::size_t i = 0; i + 1 < units.size(); ++i) {
                    if (current_unit->unit.kind == unit_kind::expander &&
                        units[i].unit.kind == unit_kind::expander &&
                        units[i].unit.name == current_unit->unit.name) {
                        return conf_failure{n, "expander " + current_unit->unit.name +
                                                   " is declared twice"};
                    }
                }
            } else {
                return conf_failure{n, "sections are [port N], [expander NAME] or [disk]"};
            }
            continue;
        }
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) {
            return conf_failure{n, "expected key = value"};
        }
        const auto key = trim(text.substr(0, equals));
        const auto value = trim(text.substr(equals + 1));
        std::optional<std::string> failure;
        if (current_port != nullptr) {
            failure = apply_port_key(key, value, *current_port);
        } else if (current_unit != nullptr) {
            failure = apply_unit_key(key, value, *current_unit, loaded.directory);
            current_unit->section.key_lines.emplace_back(std::string(key), n);
            current_unit->section.end_line = n + 1;
        } else {
            failure = "a key outside any section";
        }
        if (failure) {
            return conf_failure{n, *failure};
        }
    }
    for (auto& pending : units) {
        if (!pending.port || !pending.have_address) {
            return conf_failure{pending.header_line, "a unit needs port and address"};
        }
        auto* port = enclosure_port(loaded.enclosure, *pending.port);
        if (port == nullptr) {
            auto declared = std::find_if(ports.begin(), ports.end(), [&](const emulated_port& p) {
                return p.number == *pending.port;
            });
            loaded.enclosure.ports.push_back(
                declared != ports.end()
                    ? *declared
                    : emulated_port{*pending.port, port_state::present, false, {}});
            port = &loaded.enclosure.ports.back();
        }
        const auto& u = pending.unit;
        if (port_unit(*port, u.path_id, u.target_id, u.lun) != nullptr) {
            return conf_failure{pending.header_line, "two units share one address on a port"};
        }
        pending.section.port_number = port->number;
        pending.section.unit_index = port->units.size();
        port->units.push_back(std::move(pending.unit));
        loaded.sections.push_back(std::move(pending.section));
    }
    for (const auto& port : ports) {
        if (enclosure_port(loaded.enclosure, port.number) == nullptr) {
            loaded.enclosure.ports.push_back(port);
        }
    }
    std::sort(loaded.enclosure.ports.begin(), loaded.enclosure.ports.end(),
              [](const emulated_port& a, const emulated_port& b) { return a.number < b.number; });
    // Units were assigned by index before sorting; indices within a port are unaffected.
    return std::nullopt;
}

// A value in double quotes, with the escapes split_words reads.
std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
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

} // namespace

std::string sas_address_text(const sas_address_bytes& address) {
    char text[17];
    for (std::size_t i = 0; i < 8; ++i) {
        std::snprintf(text + 2 * i, 3, "%02X", address[i]);
    }
    return std::string(text, 16);
}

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
        if (ec != std::errc{} || end != text.data() + 2 * i + 2) {
            return std::nullopt;
        }
    }
    return address;
}

std::optional<loaded_enclosure> parse_enclosure_conf(std::string_view text,
                                                     const std::filesystem::path& directory,
                                                     std::string& error) {
    loaded_enclosure loaded;
    loaded.directory = directory;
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
        loaded.conf_lines.emplace_back(line);
        start = end + 1;
    }
    if (const auto failure = parse_lines(loaded)) {
        error = std::string(enclosure_conf_name) + ":" + std::to_string(failure->line + 1) + ": " +
                failure->message;
        return std::nullopt;
    }
    return loaded;
}

std::string render_enclosure_conf(const loaded_enclosure& loaded) {
    auto lines = loaded.conf_lines;
    std::vector<std::pair<std::size_t, std::string>> insertions;
    for (const auto& section : loaded.sections) {
        const auto* port =
            enclosure_port(const_cast<emulated_enclosure&>(loaded.enclosure), section.port_number);
        if (port == nullptr || section.unit_index >= port->units.size()) {
            continue;
        }
        const auto& unit = port->units[section.unit_index];
        const std::pair<const char*, std::string> values[] = {
            {"vendor", quoted_text(unit.vendor_id)},
            {"product", quoted_text(unit.product_id)},
            {"serial_number", quoted_text(unit.serial_number)},
            {"sas_address", sas_address_text(unit.sas_address)},
            {"enclosure_id", sas_address_text(unit.enclosure_id)},
        };
        for (const auto& [key, value] : values) {
            const std::string line = std::string(key) + " = " + value;
            std::optional<std::size_t> last;
            for (const auto& [name, index] : section.key_lines) {
                if (name == key) {
                    last = index; // the last assignment is the one that counts
                }
            }
            if (last) {
                lines[*last] = line;
            } else {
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
