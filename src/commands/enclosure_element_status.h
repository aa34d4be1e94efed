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

// Reads the three pages and joins them into list. 0 when all three were read; -1 when no record
// is given or the port cannot be opened; otherwise the first failing read's result. The walk
// stops at the first element whose status element or descriptor lies past the end of its
// 4096-byte page buffer (or whose type descriptor header does), so `types` and each type's
// `elements` may hold fewer entries than the Configuration page announces.
int scsi_inquiry_enclosure_status(const scsi_device_scan_data* record,
                                  enclosure_element_status_list& list);
