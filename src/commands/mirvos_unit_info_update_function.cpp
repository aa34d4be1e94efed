// SPDX-License-Identifier: BSD-2-Clause
// Changes of single unit fields in the manufacturing image and, for the serial number and the
// enclosure logical ID, in the enclosure-services processor (String Out records).
#include "commands/mirvos_unit_info_update_function.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "commands/mfg_update_cycle.h"
#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "scsi/scsi_page_codes.h"

namespace {

// Changes one identity field of the unit at a time, turning the caller's text into a fixed-width
// value or a checked address before anything is sent. Vendor ID, product ID and VPD number go
// through the shared update cycle, while the serial number and SAS address functions call its
// steps themselves because they have more to do in between. The serial number goes to both the
// image and the enclosure-services processor; the enclosure logical ID goes to one or the other,
// depending on platform and version. Edits touch only memory until the write step.
constexpr std::uint8_t serial_number_record_tag = 0xA8;
constexpr std::uint8_t enclosure_logical_id_record_tag = 0xED;

// An address is 16 hex digits, two for each of its 8 bytes; address_text adds one character for
// the closing NUL.
constexpr std::size_t address_digits = 16;

using address_text = std::array<char, address_digits + 1>;

// The new address after the SAS address check, without a prefix; false when it is rejected.
bool normalised_address(const char* text, address_text& address) {
    // The check takes a writable buffer, so it works on a copy. The pointer it returns may lead
    // into that copy, so the result is copied out before this function ends.
    std::string copy(text);
    const char* checked = sas_address_verification(copy.data());
    if (checked == nullptr) {
        return false;
    }
    // string_view::copy adds no terminator and copies at most 16 characters, so filling with NUL
    // first keeps the text terminated, even when it is shorter.
    address.fill('\0');
    std::string_view(checked).copy(address.data(), address_digits);
    return true;
}

// The enclosure logical ID is passed to the enclosure-services processor instead of the image on
// these platforms with MFG version 15.
bool enclosure_services_path(const scsi_device_scan_data* target) {
    const std::string_view version(target->mfg_version.data(), target->mfg_version.size());
    // The dot is part of the match: "15.0" qualifies, "150.1" does not.
    if (!version.starts_with("15.")) {
        return false;
    }
    const std::string_view platform(target->platform_name.data(), target->platform_name.size());
    // Names are compared as prefixes, so whatever follows the name in the fixed-size field does
    // not matter.
    for (const std::string_view name : {"TVXRAMP1K", "TVXRAMP2K", "TVXRAMP2KW7", "TVXRAMP5K"}) {
        if (platform.starts_with(name)) {
            return true;
        }
    }
    return false;
}

// A character with a negative digit value counts as 0, which keeps it from disturbing the other
// half of its byte.
int nibble_or_zero(char character) {
    return std::max(hex_digit_value(character), 0);
}

// 0xED, the byte sum of the address bytes, then the address as B3 B2 B1 B0 B7 B6 B5 B4.
std::array<std::uint8_t, 10> enclosure_logical_id_record(const address_text& address) {
    std::array<std::uint8_t, 8> value{};
    for (std::size_t i = 0; i < value.size(); ++i) {
        value[i] = static_cast<std::uint8_t>(16 * nibble_or_zero(address[2 * i]) +
                                             nibble_or_zero(address[2 * i + 1]));
    }
    std::array<std::uint8_t, 10> record{};
    record[0] = enclosure_logical_id_record_tag;
    // Reorders and sums in one pass; the sum wraps at 8 bits and leaves out the tag. For
    // 5001234567890ABC the bytes become 45 23 01 50 BC 0A 89 67, their sum is 0x26F, and the
    // record reads ED 6F 45 23 01 50 BC 0A 89 67.
    for (std::size_t i = 0; i < mfg_sas_address_byte_order.size(); ++i) {
        record[2 + i] = value[mfg_sas_address_byte_order[i]];
        record[1] = static_cast<std::uint8_t>(record[1] + record[2 + i]);
    }
    return record;
}

// A text field of page (id, instance) set to the value; the width is the value's.
template <std::size_t N>
std::function<int(mfg_update_image&)> text_edit(const std::array<char, N>& value,
                                                mfg_page_address page) {
    // The value is captured by reference, so the caller's array must outlive the returned
    // function. The callers here keep it in a local until the update cycle has returned.
    return [&value, page](mfg_update_image& image) {
        return binary_edit(image.bytes, value, page, image.size, N);
    };
}

} // namespace

int mirvos_serial_number_modification_function(expander_run_context& context,
                                               scsi_device_scan_data* target, const char* text) {
    const auto value = padded_text_value<mfg_serial_number_width>(text);
    // One tag byte followed by the blank-padded number, with no terminating NUL.
    std::array<std::uint8_t, 1 + mfg_serial_number_width> record{};
    record[0] = serial_number_record_tag;
    std::memcpy(record.data() + 1, value.data(), value.size());

    int status = mfg_update_precheck(target);
    mfg_update_image image;
    if (status == status_success) {
        status = mfg_update_read(context, target, image);
    }
    if (status == status_success) {
        // The backup precedes both destinations' updates, so a failed backup leaves the
        // enclosure-services processor unchanged too.
        status = mfg_update_backup(context, target);
    }
    if (status != status_success) {
        return status;
    }
    status = binary_edit(image.bytes, value, mfg_page_serial_number, image.size,
                         mfg_serial_number_width);
    // A refused edit ends the run before either destination has received the new number.
    if (status != status_success) {
        return status;
    }
    // The image and the enclosure-services processor both get the new number; a failure of one
    // does not keep the other from being tried.
    int successes = mfg_update_write(context, target, image) == status_success ? 1 : 0;
    if (scsi_enclosure_service_string_in(context, target, ses_string_out_page,
                                         static_cast<int>(record.size()), record) == 0) {
        ++successes;
    }
    // Success needs both. With only one, the failure status is returned although that destination
    // already has the new number.
    if (successes != 2) {
        return status_transfer_failed;
    }
    print_and_flush("\rNew enclosure serial number is uploaded successfully\n");
    return status_success;
}

int mirvos_vendor_id_modification_function(expander_run_context& context,
                                           scsi_device_scan_data* target, const char* text) {
    const auto value = padded_text_value<mfg_vendor_id_width>(text);
    // The width of the value, not the page, marks this as the vendor ID: the product ID update
    // below edits the same page with its own width.
    const int status = mfg_update_cycle(context, target, text_edit(value, mfg_page_vendor_product));
    if (status != status_success) {
        return status;
    }
    print_and_flush("\rNew vendor ID is uploaded successfully\n");
    return status_success;
}

int mirvos_product_id_modification_function(expander_run_context& context,
                                            scsi_device_scan_data* target, const char* text) {
    const auto value = padded_text_value<mfg_product_id_width>(text);
    const int status = mfg_update_cycle(context, target, text_edit(value, mfg_page_vendor_product));
    if (status != status_success) {
        return status;
    }
    print_and_flush("\rNew product ID is uploaded successfully\n");
    return status_success;
}

// Edits the same page and width as the serial number function, but changes only the image, sends
// no record to the enclosure-services processor and prints no success line.
int mirvos_vpd_number_modification_function(expander_run_context& context,
                                            scsi_device_scan_data* target, const char* text) {
    const auto value = padded_text_value<mfg_serial_number_width>(text);
    return mfg_update_cycle(context, target, text_edit(value, mfg_page_serial_number));
}

int mirvos_sas_address_enclouser_id_modification_function(expander_run_context& context,
                                                          scsi_device_scan_data* target,
                                                          const char* text) {
    address_text address;
    if (!normalised_address(text, address)) {
        return status_incorrect_target;
    }
    // Starts as a copy of the address, so the platform function gets a filled, terminated buffer
    // of the same size. It runs after the precheck, which turns away a target without a platform
    // name.
    address_text derived = address;
    int status = mfg_update_precheck(target);
    if (status == status_success) {
        status = sas_address_platform_patern_function(address.data(), derived.data(), target);
    }
    mfg_update_image image;
    if (status == status_success) {
        status = mfg_update_read(context, target, image);
    }
    if (status != status_success) {
        return status;
    }
    // Both fields are changed in memory first and reach flash in a single write, so if either edit
    // fails, neither is written.
    status = binary_edit(image.bytes, address, mfg_page_sas_address, image.size, 0);
    if (status == status_success) {
        status = binary_edit(image.bytes, derived, mfg_page_enclosure_logical_id, image.size, 0);
    }
    if (status == status_success) {
        status = mfg_update_backup(context, target);
    }
    if (status == status_success) {
        status = mfg_update_write(context, target, image);
    }
    if (status != status_success) {
        return status;
    }
    print_and_flush("\rNew SAS address is uploaded successfully\n");
    return status_success;
}

int mirvos_enclosure_logical_id_modification_function(expander_run_context& context,
                                                      scsi_device_scan_data* target,
                                                      const char* text) {
    address_text address;
    if (!normalised_address(text, address)) {
        return status_incorrect_target;
    }
    // Checked here because the enclosure-services path does not go through the update cycle; on
    // the other path the cycle repeats the check.
    int status = mfg_update_precheck(target);
    if (status != status_success) {
        return status;
    }
    // On this path flash is neither read, backed up nor written; the ID goes out only as a record.
    if (enclosure_services_path(target)) {
        const auto record = enclosure_logical_id_record(address);
        if (scsi_enclosure_service_string_in(context, target, ses_string_out_page,
                                             static_cast<int>(record.size()), record) != 0) {
            return status_transfer_failed;
        }
    } else {
        // Capturing the address by reference is enough, since the cycle calls the edit before it
        // returns. The ID is stored as given, not derived from a SAS address.
        status = mfg_update_cycle(context, target, [&address](mfg_update_image& image) {
            return binary_edit(image.bytes, address, mfg_page_enclosure_logical_id, image.size, 0);
        });
        if (status != status_success) {
            return status;
        }
    }
    print_and_flush("\rNew enclosure logical ID is uploaded successfully\n");
    return status_success;
}
