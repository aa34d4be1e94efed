// SPDX-License-Identifier: BSD-2-Clause
// The page codes of the pages the tool asks the enclosure-services unit for: SES diagnostic pages
// (RECEIVE DIAGNOSTIC RESULTS, and SEND DIAGNOSTIC for String Out) and vital product data pages
// (INQUIRY with EVPD).
#pragma once

#include <cstdint>

// SES diagnostic pages.
inline constexpr std::uint8_t ses_configuration_page = 0x01;
inline constexpr std::uint8_t ses_enclosure_status_page = 0x02;
inline constexpr std::uint8_t ses_string_out_page = 0x04; // String In when received
inline constexpr std::uint8_t ses_element_descriptor_page = 0x07;

// Vital product data pages.
inline constexpr std::uint8_t vpd_unit_serial_number = 0x80;
inline constexpr std::uint8_t vpd_device_identification = 0x83;
inline constexpr std::uint8_t vpd_management_network_addresses = 0x85;
