// SPDX-License-Identifier: BSD-2-Clause
// The element status list that the sensor command builds from three enclosure-services pages:
// Configuration (0x01), Enclosure Status (0x02) and Element Descriptor (0x07).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "expander/expander_assistance.h"

struct enclosure_element_entry {
    std::array<std::uint8_t, 4> status{}; // byte 0 common status, bytes 1-3 type-specific
    std::string label;                    // the element descriptor text, not terminated
};

struct enclosure_type_entry {
    std::uint8_t element_type = 0;
    std::uint8_t element_count = 0; // number of possible elements in the type descriptor header
    std::uint8_t subenclosure = 0;  // SUBENCLOSURE IDENTIFIER of the type descriptor header
    std::string label;              // the overall descriptor text
    std::vector<enclosure_element_entry> elements;
};

struct enclosure_element_status_list {
    // Type descriptor headers in the Configuration page, of all its subenclosures.
    std::uint16_t type_count = 0;
    std::vector<enclosure_type_entry> types;
};

inline constexpr int enclosure_page_buffer_size = 4096;

// SES element type codes of the elements the sensor command reports (all codes: element_types).
inline constexpr std::uint8_t element_power_supply = 0x02;
inline constexpr std::uint8_t element_cooling = 0x03;
inline constexpr std::uint8_t element_temperature_sensor = 0x04;
inline constexpr std::uint8_t element_voltage_sensor = 0x12;

// Fields of the status elements read, by byte (and bits) of the 4-byte element.
// Cooling: ACTUAL FAN SPEED, 11 bits (byte 1 bits 2-0, byte 2), in units of 10 rpm.
inline constexpr std::size_t cooling_actual_fan_speed_msb = 1;
inline constexpr std::uint8_t cooling_actual_fan_speed_msb_mask = 0x07;
inline constexpr std::size_t cooling_actual_fan_speed_lsb = 2;
inline constexpr int cooling_fan_speed_unit_rpm = 10;
// Temperature sensor: TEMPERATURE (byte 2), in degrees Celsius plus 20.
inline constexpr std::size_t temperature_sensor_temperature = 2;
inline constexpr int temperature_sensor_offset_celsius = 20;
// Voltage sensor: VOLTAGE (bytes 2-3), signed, in units of 10 mV.
inline constexpr std::size_t voltage_sensor_voltage_msb = 2;
inline constexpr std::size_t voltage_sensor_voltage_lsb = 3;

// Element status codes (status byte 0, bits 3-0) that bear on the readings.
inline constexpr std::uint8_t element_status_code_mask = 0x0F;
inline constexpr std::uint8_t element_status_unsupported = 0x00;
// Temperature sensor: a TEMPERATURE of 0 is reserved.
inline constexpr std::uint8_t temperature_sensor_reserved = 0x00;

// Why the status bytes of an element of a type with readings hold no reading: "unsupported" when
// the element status code says the element's status is not implemented, "reserved" for a
// temperature of 0; nullptr when they hold a reading.
inline const char* element_reading_absence(std::uint8_t element_type,
                                           const std::array<std::uint8_t, 4>& status) {
    if ((status[0] & element_status_code_mask) == element_status_unsupported) {
        return "unsupported";
    }
    if (element_type == element_temperature_sensor &&
        status[temperature_sensor_temperature] == temperature_sensor_reserved) {
        return "reserved";
    }
    return nullptr;
}

inline int element_fan_rpm(const std::array<std::uint8_t, 4>& status) {
    const int speed =
        (status[cooling_actual_fan_speed_msb] & cooling_actual_fan_speed_msb_mask) * 256 +
        status[cooling_actual_fan_speed_lsb];
    return speed * cooling_fan_speed_unit_rpm;
}
inline int element_temperature_celsius(const std::array<std::uint8_t, 4>& status) {
    return status[temperature_sensor_temperature] - temperature_sensor_offset_celsius;
}
inline int element_voltage_centivolts(const std::array<std::uint8_t, 4>& status) {
    return static_cast<std::int16_t>(status[voltage_sensor_voltage_msb] * 256 +
                                     status[voltage_sensor_voltage_lsb]);
}

// How the status element of a type holds its reading, and how the reports show it.
struct element_reading_decoder {
    const char* kind;      // the JSON report's "kind"
    const char* json_unit; // the JSON report's "unit"
    bool hundredths;       // the value counts hundredths of the unit, else whole units
    int (*value)(const std::array<std::uint8_t, 4>& status);
};
inline constexpr element_reading_decoder fan_speed_reading{"fan_speed", "RPM", false,
                                                           element_fan_rpm};
inline constexpr element_reading_decoder temperature_reading{
    "temperature", "\xC2\xB0\x43", false, element_temperature_celsius}; // "°C" in UTF-8
inline constexpr element_reading_decoder voltage_reading{"voltage", "V", true,
                                                         element_voltage_centivolts};

// One SES element type: its code, its name in the JSON report and the metrics, its text in the
// sensor report and the decoder of its reading. The sensor report and the metrics show the types
// that have a text label: the unit after a reading, or for a type without a reading the prefix
// of each element's number (PWS1, PWS2, ...).
struct element_type_description {
    std::uint8_t code;
    const char* json_name;
    const char* text_label;                 // nullptr: not in the sensor report or the metrics
    const element_reading_decoder* reading; // nullptr: the status element holds no reading
};

// The element types of SES, by code (vendor-specific codes 80h-FFh and reserved codes have none).
inline constexpr std::array<element_type_description, 0x1A> element_types{{
    {0x00, "unspecified", nullptr, nullptr},
    {0x01, "device_slot", nullptr, nullptr},
    {element_power_supply, "power_supply", "PWS", nullptr},
    {element_cooling, "cooling", "RPM", &fan_speed_reading},
    {element_temperature_sensor, "temperature_sensor", "C", &temperature_reading},
    {0x05, "door", nullptr, nullptr},
    {0x06, "audible_alarm", nullptr, nullptr},
    {0x07, "enclosure_services_controller_electronics", nullptr, nullptr},
    {0x08, "scc_controller_electronics", nullptr, nullptr},
    {0x09, "nonvolatile_cache", nullptr, nullptr},
    {0x0A, "invalid_operation_reason", nullptr, nullptr},
    {0x0B, "uninterruptible_power_supply", nullptr, nullptr},
    {0x0C, "display", nullptr, nullptr},
    {0x0D, "key_pad_entry", nullptr, nullptr},
    {0x0E, "enclosure", nullptr, nullptr},
    {0x0F, "scsi_port_transceiver", nullptr, nullptr},
    {0x10, "language", nullptr, nullptr},
    {0x11, "communication_port", nullptr, nullptr},
    {element_voltage_sensor, "voltage_sensor", "V", &voltage_reading},
    {0x13, "current_sensor", nullptr, nullptr},
    {0x14, "scsi_target_port", nullptr, nullptr},
    {0x15, "scsi_initiator_port", nullptr, nullptr},
    {0x16, "simple_subenclosure", nullptr, nullptr},
    {0x17, "array_device_slot", nullptr, nullptr},
    {0x18, "sas_expander", nullptr, nullptr},
    {0x19, "sas_connector", nullptr, nullptr},
}};
static_assert(
    [] {
        for (std::size_t i = 0; i < element_types.size(); ++i) {
            if (element_types[i].code != i) {
                return false;
            }
        }
        return true;
    }(),
    "element_types is indexed by element type code");

// The description of an element type code; nullptr for a vendor-specific or reserved code.
inline const element_type_description* element_type_lookup(std::uint8_t code) {
    return code < element_types.size() ? &element_types[code] : nullptr;
}

// Whether the sensor report and the metrics show the elements of this description's type.
inline bool element_type_reported(const element_type_description* type) {
    return type != nullptr && type->text_label != nullptr;
}

// Reads the three pages and joins them into list. 0 when all three were read; -1 when no record
// is given or the port cannot be opened; otherwise the first failing read's result. The walk
// stops at the first element whose status element or descriptor lies past the end of its
// 4096-byte page buffer (or whose type descriptor header does), so `types` and each type's
// `elements` may hold fewer entries than the Configuration page announces.
int scsi_inquiry_enclosure_status(scsi_run_context& context, const scsi_device_scan_data* record,
                                  enclosure_element_status_list& list);
