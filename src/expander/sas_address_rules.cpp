// SPDX-License-Identifier: BSD-2-Clause
// SAS address texts: the check and normalisation of a 16-digit address, and the rule that ties
// a new expander address to the expander's place in its enclosure.
#include <cstring>
#include <string_view>

#include "expander/expander_assistance.h"
#include "general/program_general_usage.h"

namespace {

// Checks SAS address texts in place and compares an address with the side and position coded in a
// platform name. The verification skips a leading 0x, matches one of two address ranges and
// upper-cases the digits from index 6 on. The platform rule compares characters 13 and 14 with
// upper-case digits only, so it relies on normalised text, and it may also rewrite one character
// of the caller's enclosure address.
constexpr std::size_t address_digits = 16;
// Zero-based indices of the characters the rules look at.
constexpr std::size_t first_normalised = 6;
constexpr std::size_t side_character = 13;
constexpr std::size_t position_character = 14;
constexpr std::size_t last_character = 15;

constexpr std::string_view vendor_range = "500605";
// The B sits at index 6, the first index that is normalised, so a text starting 500605b0000272
// matches only after the upper-casing.
constexpr std::string_view vendor_accepted = "500605B0000272";
constexpr std::string_view maker_range = "5009214";

constexpr std::string_view wedge_family = "TVXWEDGE12GS";
constexpr std::string_view switch_wedge_family = "TVXSWEDGE12GSP";

bool one_of(char character, std::string_view set) {
    return set.find(character) != std::string_view::npos;
}

bool hexadecimal(char character) {
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f') ||
           (character >= 'A' && character <= 'F');
}

// Address character 15 that a position code requires; no condition for other codes.
bool position_fits(char position_code, char address_character) {
    switch (position_code) {
    case '1':
        return address_character == '3';
    case '2':
        return address_character == '7';
    case '3':
        return address_character == 'B';
    default:
        return true;
    }
}

} // namespace

void sas_address_universalization(char* text) {
    const std::size_t length = std::strlen(text);
    for (std::size_t index = first_normalised; index < address_digits && index < length; ++index) {
        if (text[index] >= 'a' && text[index] <= 'f') {
            text[index] = static_cast<char>(text[index] - 'a' + 'A');
        }
    }
}

// Returns a pointer into the caller's buffer, two characters in when 0x was present, or null on
// rejection; the result lives only as long as that buffer.
char* sas_address_verification(char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    char* candidate = std::string_view(text).starts_with("0x") ? text + 2 : text;
    const std::string_view view(candidate);

    if (view.starts_with(vendor_range) && view.size() == address_digits) {
        sas_address_universalization(candidate);
        // The view looks at the buffer just rewritten, so it sees upper-case digits; a text
        // rejected here stays changed.
        return view.starts_with(vendor_accepted) ? candidate : nullptr;
    }

    // The length must be settled before indices 14 and 15 are read below.
    if (!view.starts_with(maker_range) || view.size() != address_digits) {
        return nullptr;
    }
    if (!one_of(view[last_character], "Ff") || !one_of(view[position_character], "37bBfF")) {
        return nullptr;
    }
    for (std::size_t index = maker_range.size(); index < address_digits; ++index) {
        if (!hexadecimal(view[index])) {
            return nullptr;
        }
    }
    sas_address_universalization(candidate);
    return candidate;
}

int sas_address_platform_patern_function(const char* sas_address, char* derived_enclosure_address,
                                         const scsi_device_scan_data* record) {
    const std::string_view platform(record->platform_name.data(), record->platform_name.size());
    const char side_digit = sas_address[side_character];
    const char position_digit = sas_address[position_character];

    // The side letter follows the 12-character family name at index 12, the position code at index
    // 13.
    if (platform.starts_with(wedge_family)) {
        const char side = platform[wedge_family.size()];
        const char position_code = platform[wedge_family.size() + 1];
        if (side == 'P' && one_of(side_digit, "13579BDF")) {
            return status_incorrect_target;
        }
        if (side == 'S' && one_of(side_digit, "02468ACE")) {
            return status_incorrect_target;
        }
        if (!position_fits(position_code, position_digit)) {
            return status_incorrect_target;
        }
        // Index 13 of 16 hexadecimal digits has the weight 0x100, so lowering this one character
        // is the whole subtraction. The test above has turned away even digits, so B becomes A or
        // 1 becomes 0 without a borrow, provided both buffers hold the same digit here.
        if (side == 'S') {
            // The enclosure logical ID of the secondary side is the SAS address minus 0x100.
            derived_enclosure_address[side_character] =
                static_cast<char>(derived_enclosure_address[side_character] - 1);
        }
        return status_success;
    }
    if (platform.starts_with(switch_wedge_family)) {
        const char position_code = platform[switch_wedge_family.size()];
        return position_fits(position_code, position_digit) ? status_success
                                                            : status_incorrect_target;
    }
    // Platforms outside both families set no condition on the address.
    return status_success;
}
