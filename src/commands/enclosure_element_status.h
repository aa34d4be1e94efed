// The element status list that the sensor command builds from three enclosure-services pages:
// Configuration (0x01), Enclosure Status (0x02) and Element Descriptor (0x07).
#pragma once

#include <array>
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

// The readings of a status element: a cooling element's fan speed, a temperature sensor's
// temperature (byte 2 less 20), a voltage sensor's signed 16-bit voltage in units of 10 mV.
inline int element_fan_rpm(const std::array<std::uint8_t, 4>& status) {
    return ((status[1] & 0x07) * 256 + status[2]) * 10;
}
inline int element_temperature_celsius(const std::array<std::uint8_t, 4>& status) {
    return status[2] - 20;
}
inline int element_voltage_centivolts(const std::array<std::uint8_t, 4>& status) {
    return static_cast<std::int16_t>(status[2] * 256 + status[3]);
}

// Reads the three pages and joins them into list. 0 when all three were read; -1 when no record
// is given or the port cannot be opened; otherwise the first failing read's result. The walk
// stops at the first element whose status element or descriptor lies past the end of its
// 4096-byte page buffer (or whose type descriptor header does), so `types` and each type's
// `elements` may hold fewer entries than the Configuration page announces.
int scsi_inquiry_enclosure_status(const scsi_device_scan_data* record,
                                  enclosure_element_status_list& list);
