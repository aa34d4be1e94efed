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

// SES element type codes of the elements the sensor command reports.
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

// Reads the three pages and joins them into list. 0 when all three were read; -1 when no record
// is given or the port cannot be opened; otherwise the first failing read's result. The walk
// stops at the first element whose status element or descriptor lies past the end of its
// 4096-byte page buffer (or whose type descriptor header does), so `types` and each type's
// `elements` may hold fewer entries than the Configuration page announces.
int scsi_inquiry_enclosure_status(const scsi_device_scan_data* record,
                                  enclosure_element_status_list& list);
