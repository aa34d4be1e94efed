// SPDX-License-Identifier: BSD-2-Clause
// INQUIRY: standard data and the vital product data pages 0x00, 0x80, 0x83 and 0x85.
#include <algorithm>
#include <optional>
#include <string_view>

#include "emulator/emulated_commands.h"

namespace {

// Builds INQUIRY answers from the unit's identity fields, either the fixed 36-byte standard data
// or a vital product data page. A requested page is first looked up among the unit's replayed
// pages, which are returned whole and take precedence over the built ones. Built pages start as a
// four-byte header with a zero length, get their payload appended and have the length filled in
// last. Nothing here changes the unit, so identity changes made by other commands show up in the
// next answer.
constexpr std::uint8_t vpd_supported_pages = 0x00;
constexpr std::uint8_t vpd_unit_serial_number = 0x80;
constexpr std::uint8_t vpd_device_identification = 0x83;
constexpr std::uint8_t vpd_management_network_addresses = 0x85;
// The page length is two bytes; the address descriptor's own length fits in them with room.
constexpr std::size_t longest_vpd_payload = 0xFFFC;

std::uint8_t peripheral_byte(const emulated_unit& unit) {
    return unit.kind == unit_kind::expander ? 0x0D : 0x00;
}

// Writes exactly width bytes, cutting longer text and filling shorter text with spaces, so the
// fields after it keep their offsets. "ABC" at width 8 becomes three letters and five spaces.
void append_padded(std::vector<std::uint8_t>& out, std::string_view text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ');
    }
}

// Call this after the last append: the length counts what follows the four-byte header at that
// moment. A 28-byte page gets 24, stored as 0x00 0x18. The page must already hold its header, or
// the subtraction wraps around.
void set_page_length(std::vector<std::uint8_t>& page) {
    const auto length = page.size() - 4;
    page[2] = static_cast<std::uint8_t>(length >> 8);
    page[3] = static_cast<std::uint8_t>(length);
}

std::vector<std::uint8_t> vpd_header(const emulated_unit& unit, std::uint8_t code) {
    return {peripheral_byte(unit), code, 0x00, 0x00};
}

std::vector<std::uint8_t> device_identification_page(const emulated_unit& unit) {
    auto page = vpd_header(unit, vpd_device_identification);
    if (!unit.t10_vendor_id.empty()) {
        // T10 vendor ID designator of the logical unit: ASCII, association LU, type 1. Its
        // length is one byte; the description holds no longer text.
        const auto length = std::min<std::size_t>(unit.t10_vendor_id.size(), 255);
        page.insert(page.end(), {0x02, 0x01, 0x00, static_cast<std::uint8_t>(length)});
        page.insert(page.end(), unit.t10_vendor_id.begin(),
                    unit.t10_vendor_id.begin() + static_cast<std::ptrdiff_t>(length));
    }
    // NAA designator of the logical unit: binary, association LU (PIV clear, so no protocol
    // identifier), type NAA.
    page.insert(page.end(), {0x01, 0x03, 0x00, 0x08});
    // The designator header above announces eight bytes, so the address must have exactly that
    // size for a reader to find the next designator.
    page.insert(page.end(), unit.sas_address.begin(), unit.sas_address.end());
    // The enclosure logical identifier as a second NAA designator (target device).
    page.insert(page.end(), {0x61, 0xA3, 0x00, 0x08});
    page.insert(page.end(), unit.enclosure_id.begin(), unit.enclosure_id.end());
    set_page_length(page);
    return page;
}

std::vector<std::uint8_t> management_address_page(const emulated_unit& unit) {
    auto page = vpd_header(unit, vpd_management_network_addresses);
    if (!unit.management_address.empty()) {
        // One network services descriptor, association LU, service type 0 (unspecified); the
        // address text is null-terminated and padded to a multiple of four.
        std::vector<std::uint8_t> address(unit.management_address.begin(),
                                          unit.management_address.end());
        address.push_back(0);
        // Rounds up after the null is added: 8 characters and the null make 9 bytes, padded to 12,
        // while 7 characters and the null make 8 and need no padding.
        address.resize((address.size() + 3) / 4 * 4, 0);
        // Leaves room for the four descriptor bytes pushed below. The cap, 0xFFF8, is itself a
        // multiple of four, so cutting keeps the alignment.
        address.resize(std::min<std::size_t>(address.size(), longest_vpd_payload - 4));
        page.push_back(0x00);
        page.push_back(0x00);
        page.push_back(static_cast<std::uint8_t>(address.size() >> 8));
        page.push_back(static_cast<std::uint8_t>(address.size()));
        page.insert(page.end(), address.begin(), address.end());
    }
    // Without a management address the page is still valid, a bare header with length 0.
    set_page_length(page);
    return page;
}

std::optional<std::vector<std::uint8_t>> vpd_page(const emulated_unit& unit, std::uint8_t code) {
    // Comes before the switch, so a replayed page can replace a built one, including the list of
    // supported pages, or add a code the switch would refuse.
    if (const auto replayed = unit.replay_vpd.find(code); replayed != unit.replay_vpd.end()) {
        return replayed->second;
    }
    switch (code) {
    case vpd_supported_pages: {
        std::vector<std::uint8_t> codes = {vpd_supported_pages, vpd_unit_serial_number,
                                           vpd_device_identification};
        if (unit.kind == unit_kind::expander) {
            codes.push_back(vpd_management_network_addresses);
        }
        // Replayed codes are listed too, so that the list agrees with what vpd_page answers.
        for (const auto& [replayed, bytes] : unit.replay_vpd) {
            codes.push_back(replayed);
        }
        // A replayed page may have the code of a built one. Sorting brings equal codes together,
        // which std::unique needs to drop the repeats, and puts the list in ascending order.
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        auto page = vpd_header(unit, vpd_supported_pages);
        page.insert(page.end(), codes.begin(), codes.end());
        set_page_length(page);
        return page;
    }
    case vpd_unit_serial_number: {
        auto page = vpd_header(unit, vpd_unit_serial_number);
        page.insert(page.end(), unit.serial_number.begin(),
                    unit.serial_number.begin() +
                        static_cast<std::ptrdiff_t>(
                            std::min<std::size_t>(unit.serial_number.size(), longest_vpd_payload)));
        set_page_length(page);
        return page;
    }
    case vpd_device_identification:
        return device_identification_page(unit);
    case vpd_management_network_addresses:
        if (unit.kind == unit_kind::expander) {
            return management_address_page(unit);
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

} // namespace

scsi_command_result emulated_inquiry(const emulated_unit& unit,
                                     const scsi_command_request& request) {
    const auto cdb = request.cdb;
    // The reply is bounded by both the allocation length in CDB bytes 3 and 4 and the caller's
    // transfer length. Page lengths are set before this limit applies, so a short read still
    // learns the full size.
    const std::size_t limit = std::min<std::size_t>(model_be16(cdb, 3), request.transfer_length);
    // Bit 0 of byte 1 selects vital product data. When it is clear, a page code has no meaning and
    // must be zero.
    if ((cdb[1] & 0x01) == 0) {
        if (cdb[2] != 0) {
            return model_invalid_cdb_field(2);
        }
        return model_data_in(emulated_standard_inquiry(unit), limit);
    }
    auto page = vpd_page(unit, cdb[2]);
    if (!page) {
        return model_invalid_cdb_field(2);
    }
    return model_data_in(std::move(*page), limit);
}

std::vector<std::uint8_t> emulated_standard_inquiry(const emulated_unit& unit) {
    // Byte 4 counts the bytes after itself: 36 in all less the first 5 gives 31. The eight bytes
    // here and the padded fields of 8, 16 and 4 must keep adding up to 36.
    std::vector<std::uint8_t> data = {
        peripheral_byte(unit), 0x00, 0x06, 0x02, 31, 0x00, 0x00, 0x00};
    if (unit.kind == unit_kind::expander) {
        data[6] = 0x40; // ENCSERV
    }
    append_padded(data, unit.vendor_id, 8);
    append_padded(data, unit.product_id, 16);
    append_padded(data, unit.revision, 4);
    return data;
}
