// SPDX-License-Identifier: BSD-2-Clause
// Enclosure-services diagnostic pages built from an expander's declared elements: Supported
// Diagnostic Pages (0x00), Configuration (0x01), Enclosure Status (0x02), Element Descriptor
// (0x07). Elements are grouped by subenclosure (the primary first), then by type in the order in
// which each type first appears.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulated_expander.h"

inline constexpr std::uint8_t ses_page_supported = 0x00;
inline constexpr std::uint8_t ses_page_configuration = 0x01;
inline constexpr std::uint8_t ses_page_enclosure_status = 0x02;
inline constexpr std::uint8_t ses_page_string = 0x04;
inline constexpr std::uint8_t ses_page_element_descriptor = 0x07;

// The page with that code as the unit answers it (a replayed page first), or nullopt when the
// unit has no such page.
std::optional<std::vector<std::uint8_t>> ses_diagnostic_page(const emulated_unit& unit,
                                                             std::uint8_t page_code);

// Why the declared elements cannot be described by the pages (more than 255 element types, more
// than 255 elements of one type, a page longer than its 16-bit page length can say), or nullopt.
std::optional<std::string> ses_elements_problem(const emulated_unit& unit);

// The four status bytes of an element.
std::array<std::uint8_t, 4> ses_element_status_bytes(const ses_element_description& element);

// The standard name of an element type, used as its overall descriptor text.
const char* ses_type_name(std::uint8_t element_type);
