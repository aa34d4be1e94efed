// SPDX-License-Identifier: BSD-2-Clause
// The sensor readings as Prometheus metrics: one gauge per kind of reading and one for the element
// status code, every sample labelled with the expander, the subenclosure, the element type, the
// element's number within its type header and its descriptor text.
#include "commands/sensor_metrics.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "commands/mirvos_expander_control_function.h"
#include "general/program_general_usage.h"

namespace {

struct metric_family {
    const char* name;
    const char* help;
    std::uint8_t element_type; // 0: every reported type
};
constexpr metric_family status_family{
    "mirvos_element_status_code",
    "Element status code reported by the enclosure services processor (0 unsupported, 1 OK, 2 "
    "critical, 3 noncritical, 4 unrecoverable, 5 not installed, 6 unknown, 7 not available, 8 no "
    "access).",
    0};
constexpr std::array<metric_family, 3> reading_families{{
    {"mirvos_fan_speed_rpm", "Actual fan speed in revolutions per minute.", element_cooling},
    {"mirvos_temperature_celsius", "Temperature in degrees Celsius.", element_temperature_sensor},
    {"mirvos_voltage_volts", "Voltage in volts.", element_voltage_sensor},
}};
static_assert(std::ranges::all_of(reading_families,
                                  [](const metric_family& family) {
                                      return element_types[family.element_type].reading != nullptr;
                                  }),
              "every reading family is of a type with a reading");

// A label value: backslash and double quote escaped; a byte that is not printable ASCII (a
// control character, or a byte of another character set) becomes '?', so that the file is
// always valid UTF-8 on one line.
void append_label_value(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte > 0x7E) {
            out += '?';
        } else {
            out += c;
        }
    }
}

std::string reading_value(const element_reading_decoder& reading,
                          const std::array<std::uint8_t, 4>& status) {
    const int value = reading.value(status);
    if (!reading.hundredths) {
        return std::to_string(value);
    }
    const int magnitude = value < 0 ? -value : value;
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%s%d.%02d", value < 0 ? "-" : "", magnitude / 100,
                  magnitude % 100);
    return text.data();
}

void append_family(std::string& out, const metric_family& family, std::string_view sas_address,
                   const enclosure_element_status_list& list) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    out += family.help;
    out += "\n# TYPE ";
    out += family.name;
    out += " gauge\n";
    for (const auto& type : list.types) {
        const element_type_description* described = element_type_lookup(type.element_type);
        if (!element_type_reported(described) ||
            (family.element_type != 0 && family.element_type != type.element_type)) {
            continue;
        }
        int number = 0;
        for (const auto& element : type.elements) {
            ++number;
            // Status bytes that hold no reading give no sample of the reading.
            if (family.element_type != 0 &&
                element_reading_absence(type.element_type, element.status) != nullptr) {
                continue;
            }
            out += family.name;
            out += "{sas_address=\"";
            append_label_value(out, sas_address);
            out += "\",subenclosure=\"";
            out += std::to_string(type.subenclosure);
            out += "\",element_type=\"";
            out += described->json_name;
            out += "\",element_index=\"";
            out += std::to_string(number);
            out += "\",label=\"";
            append_label_value(out, element.label);
            out += "\"} ";
            out += family.element_type == 0
                       ? std::to_string(element.status[0] & element_status_code_mask)
                       : reading_value(*described->reading, element.status);
            out += '\n';
        }
    }
}

} // namespace

std::string sensor_metrics_text(std::string_view sas_address,
                                const enclosure_element_status_list& list) {
    std::string out;
    append_family(out, status_family, sas_address, list);
    for (const auto& family : reading_families) {
        append_family(out, family, sas_address, list);
    }
    return out;
}

int mirvos_expander_sensor_metrics_function(scsi_run_context& context,
                                            scsi_device_scan_data* target, const char* metrics_path,
                                            enclosure_element_status_list* report) {
    if (platform_bundle(target->platform_name) != 0) {
        return status_incompatible_platform;
    }
    // Created before the device is read, so that a path that cannot be written stops the run
    // before the report.
    replacement_file metrics;
    if (!replacement_file_open(metrics, metrics_path, "wb")) {
        return status_incorrect_directory;
    }
    enclosure_element_status_list list;
    const int status = mirvos_expander_ses_status_function(context, target, &list);
    if (status != status_success) {
        return status;
    }
    const std::string_view sas_address(
        target->sas_address.data(),
        strnlen(target->sas_address.data(), target->sas_address.size()));
    const std::string text = sensor_metrics_text(sas_address, list);
    std::fwrite(text.data(), 1, text.size(), metrics.file);
    if (!replacement_file_commit(metrics)) {
        return status_incorrect_directory;
    }
    if (report != nullptr) {
        *report = std::move(list);
    }
    return status_success;
}
