// SPDX-License-Identifier: BSD-2-Clause
// The sensor command: power supplies, fans, temperatures and voltages as the enclosure-services
// processor reports them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "commands/enclosure_element_status.h"
#include "commands/mirvos_expander_control_function.h"
#include "general/program_general_usage.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "scsi/scsi_page_codes.h"

namespace {

constexpr std::size_t page_header_size = 8;
// Configuration page header: NUMBER OF SECONDARY SUBENCLOSURES.
constexpr std::size_t secondary_subenclosure_count_byte = 1;
// Enclosure descriptor: NUMBER OF TYPE DESCRIPTOR HEADERS, ENCLOSURE DESCRIPTOR LENGTH (the
// bytes after the first four).
constexpr std::size_t enclosure_descriptor_type_count = 2;
constexpr std::size_t enclosure_descriptor_length = 3;
constexpr std::size_t enclosure_descriptor_header_size = 4;
// Type descriptor header: ELEMENT TYPE, NUMBER OF POSSIBLE ELEMENTS, SUBENCLOSURE IDENTIFIER.
constexpr std::size_t type_header_element_type = 0;
constexpr std::size_t type_header_possible_elements = 1;
constexpr std::size_t type_header_subenclosure = 2;
constexpr std::size_t element_size = 4; // status element and type descriptor header
// Element descriptor: DESCRIPTOR LENGTH (bytes 2-3), then the text.
constexpr std::size_t descriptor_length_msb = 2;
constexpr std::size_t descriptor_length_lsb = 3;
constexpr std::size_t descriptor_header_size = 4;

using page_buffer = std::array<std::uint8_t, enclosure_page_buffer_size>;

// The descriptor text at cursor, moving the cursor past it; none when the descriptor header or
// its text runs past the buffer.
std::optional<std::string> take_descriptor(const page_buffer& page, std::size_t& cursor) {
    if (cursor + descriptor_header_size > page.size()) {
        return std::nullopt;
    }
    const std::size_t length = std::size_t{page[cursor + descriptor_length_msb]} * 256 +
                               page[cursor + descriptor_length_lsb];
    const std::size_t text_start = cursor + descriptor_header_size;
    if (text_start + length > page.size()) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(page.data() + text_start), length);
    cursor = text_start + length;
    return text;
}

// The type descriptor headers follow the enclosure descriptors of the primary and of every
// secondary subenclosure, each descriptor counting its own subenclosure's headers. Gives the
// offset of the first header and the number of headers.
std::pair<std::size_t, std::size_t> locate_type_headers(const page_buffer& configuration) {
    const std::size_t enclosures =
        std::size_t{configuration[secondary_subenclosure_count_byte]} + 1;
    std::size_t cursor = page_header_size;
    std::size_t type_count = 0;
    for (std::size_t e = 0;
         e < enclosures && cursor + enclosure_descriptor_header_size <= configuration.size(); ++e) {
        type_count += configuration[cursor + enclosure_descriptor_type_count];
        cursor += std::size_t{configuration[cursor + enclosure_descriptor_length]} +
                  enclosure_descriptor_header_size;
    }
    return {cursor, type_count};
}

void walk_elements(const page_buffer& configuration, const page_buffer& status,
                   const page_buffer& descriptors, enclosure_element_status_list& list) {
    auto [header_cursor, type_count] = locate_type_headers(configuration);
    std::size_t status_cursor = page_header_size;
    std::size_t descriptor_cursor = page_header_size;
    list.type_count = static_cast<std::uint16_t>(type_count);
    list.types.reserve(std::min(type_count, configuration.size() / element_size));
    for (std::size_t i = 0; i < type_count; ++i) {
        if (header_cursor + element_size > configuration.size()) {
            return;
        }
        enclosure_type_entry type;
        type.element_type = configuration[header_cursor + type_header_element_type];
        type.element_count = configuration[header_cursor + type_header_possible_elements];
        type.subenclosure = configuration[header_cursor + type_header_subenclosure];
        header_cursor += element_size;
        if (status_cursor + element_size > status.size()) {
            return;
        }
        status_cursor += element_size; // the overall status element is not used
        auto type_label = take_descriptor(descriptors, descriptor_cursor);
        if (!type_label) {
            return;
        }
        type.label = std::move(*type_label);
        enclosure_type_entry& entry = list.types.emplace_back(std::move(type));
        entry.elements.reserve(entry.element_count);
        for (int j = 0; j < entry.element_count; ++j) {
            if (status_cursor + element_size > status.size()) {
                return;
            }
            enclosure_element_entry element;
            std::copy_n(status.begin() + static_cast<std::ptrdiff_t>(status_cursor), element_size,
                        element.status.begin());
            status_cursor += element_size;
            auto label = take_descriptor(descriptors, descriptor_cursor);
            if (!label) {
                return;
            }
            element.label = std::move(*label);
            entry.elements.push_back(std::move(element));
        }
    }
}

int label_length(const std::string& label) {
    return static_cast<int>(label.size());
}

// The label as the report prints it: up to its first zero byte (where devices end their texts),
// a control byte (a line feed, an escape) as \xNN, so that one element stays one line and the
// terminal takes no orders from the device; every other byte as it is.
std::string printable_label(const std::string& label) {
    std::string text;
    for (const char c : std::string_view(label).substr(0, label.find('\0'))) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            std::array<char, 5> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\x%02X", byte);
            text += escaped.data();
        } else {
            text += c;
        }
    }
    return text;
}

} // namespace

int scsi_inquiry_enclosure_status(scsi_run_context& context, const scsi_device_scan_data* record,
                                  enclosure_element_status_list& list) {
    if (record == nullptr) {
        return scsi_not_delivered;
    }
    port_handle port = scsi_open_record_port(context, *record, file_share_read | file_share_write);
    if (!port) {
        return scsi_not_delivered;
    }
    std::array<page_buffer, 3> pages{};
    constexpr std::array<std::uint8_t, 3> page_codes{
        ses_configuration_page, ses_enclosure_status_page, ses_element_descriptor_page};
    int result = scsi_status_good;
    for (std::size_t i = 0; i < page_codes.size(); ++i) {
        const int read =
            scsi_enclosure_service_read(context, scsi_record_unit(*port, *record), page_codes[i],
                                        enclosure_page_buffer_size, pages[i]);
        if (result == scsi_status_good) {
            result = read;
        }
    }
    if (result == scsi_status_good) {
        walk_elements(pages[0], pages[1], pages[2], list);
    }
    return result;
}

int mirvos_expander_ses_status_function(scsi_run_context& context, scsi_device_scan_data* target,
                                        enclosure_element_status_list* report) {
    if (platform_bundle(target->platform_name) != 0) {
        return status_incompatible_platform;
    }
    enclosure_element_status_list list;
    if (scsi_inquiry_enclosure_status(context, target, list) != 0) {
        return status_fetch_failed;
    }
    for (const auto& type : list.types) {
        const element_type_description* described = element_type_lookup(type.element_type);
        if (!element_type_reported(described)) {
            continue;
        }
        const char* mark = described->text_label;
        const element_reading_decoder* reading = described->reading;
        const std::string type_label = printable_label(type.label);
        std::printf("[%.*s]\n", label_length(type_label), type_label.data());
        int number = 0;
        for (const auto& element : type.elements) {
            ++number;
            const auto& s = element.status;
            const std::string printable = printable_label(element.label);
            const char* label = printable.data();
            const int length = label_length(printable);
            if (reading == nullptr) {
                std::printf("%s%-16d\t%.*s\n", mark, number, length, label);
            } else if (!reading->hundredths) {
                std::printf("%-16.*s\t%5d %s\n", length, label, reading->value(s), mark);
            } else {
                const int hundredths = reading->value(s);
                const int magnitude = hundredths < 0 ? -hundredths : hundredths;
                std::array<char, 16> whole{};
                std::snprintf(whole.data(), whole.size(), "%s%d", hundredths < 0 ? "-" : "",
                              magnitude / 100);
                std::printf("%-16.*s\t%2s.%02d %s\n", length, label, whole.data(), magnitude % 100,
                            mark);
            }
        }
        std::printf("\n");
    }
    if (report != nullptr) {
        *report = std::move(list);
    }
    return status_success;
}
