// SPDX-License-Identifier: BSD-2-Clause
// The zoning pattern reader: connector, bay and remap lines into a phy zone table.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "general/program_general_usage.h"
#include "zoning/zoning_pattern_configuration.h"

namespace {

constexpr std::size_t line_capacity = 255;

struct reader_state {
    bool external_port = false;
    bool bay_setting = false;
    bool port_phy = false;
    std::size_t bay_lines = 0;
    std::array<int, zone_table_phy_count> bay_named{}; // bay lines per bay number
    std::size_t connector_lines = 0;
    std::array<std::uint8_t, zone_connector_slots> remapped{}; // phys given to each connector
    std::size_t remap_phase = 0;                               // remap lines so far, modulo 4
};

struct assignment {
    long number;
    std::uint8_t letters; // the letter set
};

enum class line_read { line, end, too_long };

bool is_white(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Skips white space (blank lines included), then takes the characters up to the next line feed
// or the end of the file; a carriage return before the line feed is not part of the line.
line_read next_line(std::FILE* file, std::string& line) {
    line.clear();
    int c = std::getc(file);
    while (c != EOF && is_white(c)) {
        c = std::getc(file);
    }
    if (c == EOF) {
        return line_read::end;
    }
    for (; c != EOF && c != '\n'; c = std::getc(file)) {
        if (line.size() > line_capacity) { // 255 characters and a carriage return at most
            return line_read::too_long;
        }
        line.push_back(static_cast<char>(c));
    }
    if (line.back() == '\r') {
        line.pop_back();
    }
    return line.size() > line_capacity ? line_read::too_long : line_read::line;
}

std::uint8_t letter_bit(char letter) {
    switch (letter) {
    case 'A':
    case 'a':
        return 0x01;
    case 'B':
    case 'b':
        return 0x02;
    case 'C':
    case 'c':
        return 0x04;
    case 'D':
    case 'd':
        return 0x08;
    case 'I':
    case 'i':
        return zone_letter_i;
    case 'X':
    case 'x':
        return zone_letter_x;
    default:
        return 0;
    }
}

// NN=LETTERS: whatever comes before the first "=" is read as a decimal number (-1 is no number);
// every character behind it must be a letter.
std::optional<assignment> parse_assignment(std::string_view line) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string before(line.substr(0, equals));
    char* end = nullptr;
    const long number = std::strtol(before.c_str(), &end, 10);
    if (end == before.c_str() || number == -1) {
        return std::nullopt;
    }
    std::uint8_t letters = 0;
    for (const char letter : line.substr(equals + 1)) {
        const std::uint8_t bit = letter_bit(letter);
        if (bit == 0) {
            return std::nullopt;
        }
        letters |= bit;
    }
    if (letters == 0) {
        return std::nullopt;
    }
    return assignment{number, letters};
}

// The connector (0 for A to 3 for D) of a set holding exactly one of A to D, else -1.
int single_connector(std::uint8_t letters) {
    for (int connector = 0; connector < 4; ++connector) {
        if (letters == (1U << connector)) {
            return connector;
        }
    }
    return -1;
}

void set_phy(std::span<std::uint8_t, zone_phy_table_size> table, std::uint8_t phy,
             std::uint8_t group, std::uint8_t flags) {
    table[2 * static_cast<std::size_t>(phy)] = group;
    table[2 * static_cast<std::size_t>(phy) + 1] = flags;
}

int read_section_header(scsi_run_context& context, scsi_device_scan_data* record,
                        std::string_view name, reader_state& state,
                        zone_platform_description& platform) {
    if (name.starts_with("EXTERNALPORT")) {
        if (!state.external_port) {
            if (const int checked = zone_firmware_check(context, record);
                checked != status_success) {
                return checked;
            }
        }
        state.external_port = true;
        return status_success;
    }
    if (name.starts_with("BAYSETTING")) {
        state.bay_setting = true;
        return status_success;
    }
    if (name.starts_with("PORTPHY")) {
        if (state.external_port) {
            return status_zone_pattern_error;
        }
        std::fputs("After PHYs of connector remapped, zoning patterns can't backtracking\n",
                   stdout);
        state.port_phy = true;
        platform.connector_count = 0; // the remap lines define the connectors again
        return status_success;
    }
    return status_zone_pattern_error;
}

int read_bay_line(const assignment& line, reader_state& state,
                  const zone_platform_description& platform,
                  std::span<std::uint8_t, zone_phy_table_size> table) {
    if (line.number < 0 || line.number >= platform.bay_count) {
        return status_zone_pattern_error;
    }
    std::uint8_t group = 0;
    if (line.letters == zone_letter_x) {
        group = zone_group_common;
    } else if (line.letters < zone_bay_group_of_set.size()) {
        group = zone_bay_group_of_set[line.letters];
    } else {
        return status_zone_pattern_error;
    }
    ++state.bay_lines;
    ++state.bay_named[static_cast<std::size_t>(line.number)];
    set_phy(table, platform.bay_to_phy[static_cast<std::size_t>(line.number)], group,
            zone_flags_none);
    return status_success;
}

int read_connector_line(const assignment& line, reader_state& state,
                        const zone_platform_description& platform,
                        std::span<std::uint8_t, zone_phy_table_size> table) {
    if (line.number < 1 || line.number > platform.connector_count ||
        line.number > static_cast<long>(zone_connector_slots)) {
        return status_zone_pattern_error;
    }
    if (state.remap_phase != 0) {
        return status_zone_pattern_error;
    }
    std::uint8_t group = zone_group_common;
    std::uint8_t flags = zone_flags_none;
    if (const int connector = single_connector(line.letters); connector >= 0) {
        group = static_cast<std::uint8_t>(zone_group_connector_a + connector);
    } else if (line.letters == zone_letter_i) {
        flags = zone_flags_internal;
    } else if (line.letters == zone_letter_x) {
        flags = zone_flags_vacant;
    } else {
        return status_zone_pattern_error;
    }
    ++state.connector_lines;
    for (const std::uint8_t phy :
         platform.connector_phys[static_cast<std::size_t>(line.number - 1)]) {
        set_phy(table, phy, group, flags);
    }
    return status_success;
}

int read_remap_line(const assignment& line, reader_state& state,
                    zone_platform_description& platform) {
    const int connector = single_connector(line.letters);
    if (connector < 0) {
        return status_zone_pattern_error;
    }
    auto& given = state.remapped[static_cast<std::size_t>(connector)];
    if (given == 4 || line.number < 0 || line.number >= static_cast<long>(zone_table_phy_count)) {
        return status_zone_pattern_error;
    }
    platform.connector_phys[static_cast<std::size_t>(connector)][given] =
        static_cast<std::uint8_t>(line.number);
    if (++given == 4) {
        ++platform.connector_count;
    }
    state.remap_phase = (state.remap_phase + 1) % 4;
    return status_success;
}

// The counts of lines match, but a bay named twice leaves another bay unnamed: says so on standard
// error, with what the unnamed bay gets (the table's entry as it was before the file).
void warn_about_repeated_bays(const reader_state& state, const zone_platform_description& platform,
                              std::span<const std::uint8_t, zone_phy_table_size> table) {
    const auto bays = std::min<std::size_t>(platform.bay_count, state.bay_named.size());
    for (std::size_t bay = 0; bay < bays; ++bay) {
        if (state.bay_named[bay] > 1) {
            std::fprintf(stderr,
                         "Warning, bay %02u is named %d times in the zone pattern file: its last "
                         "line counts\n",
                         static_cast<unsigned>(bay), state.bay_named[bay]);
        }
    }
    for (std::size_t bay = 0; bay < bays; ++bay) {
        if (state.bay_named[bay] == 0) {
            const std::size_t phy = platform.bay_to_phy[bay];
            std::fprintf(stderr,
                         "Warning, bay %02u is not named in the zone pattern file: it gets zone "
                         "group %d with zoning flags 0x%02X\n",
                         static_cast<unsigned>(bay), table[2 * phy], table[2 * phy + 1]);
        }
    }
}

} // namespace

int zone_pattern_input(scsi_run_context& context, scsi_device_scan_data* record, std::FILE* file,
                       std::span<std::uint8_t, zone_phy_table_size> table) {
    zone_platform_description platform;
    if (const int status = zone_platform_configuration(context, record, platform, table);
        status != 0) {
        return status;
    }
    reader_state state;
    std::string text;
    for (line_read read = next_line(file, text); read != line_read::end;
         read = next_line(file, text)) {
        if (read == line_read::too_long) {
            return status_zone_pattern_error;
        }
        const std::string_view line = text;
        if (line.front() == '#') {
            continue;
        }
        int status = status_success;
        if (line.front() == '[') {
            status = read_section_header(context, record, line.substr(1), state, platform);
        } else if (const auto assigned = parse_assignment(line); !assigned) {
            status = status_zone_pattern_error;
        } else if (state.bay_setting) {
            status = read_bay_line(*assigned, state, platform, table);
        } else if (state.external_port) {
            status = read_connector_line(*assigned, state, platform, table);
        } else if (state.port_phy) {
            status = read_remap_line(*assigned, state, platform);
        } else {
            std::fputs("unexpacted parameter inside the file\n", stdout);
            status = status_zone_pattern_error;
        }
        if (status != status_success) {
            return status;
        }
    }
    if (std::ferror(file) != 0) {
        return status_zone_pattern_error; // a file that could not be read to its end
    }
    if (state.connector_lines != platform.connector_count ||
        state.bay_lines != platform.bay_count) {
        return status_zone_pattern_error;
    }
    warn_about_repeated_bays(state, platform, table);
    return status_success;
}
