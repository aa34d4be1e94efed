// SPDX-License-Identifier: BSD-2-Clause
// Queries that complete what discovery learns of an expander: the unit serial number, the BMC
// address and the String Out page.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "general/program_general_usage.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "scsi/scsi_page_codes.h"

namespace {

// Asks an expander for its unit serial number and BMC address and sends it a page of data. Each
// query refuses a null record, opens the record's port for its own duration and addresses the unit
// through it. The address query tries VPD page 0x85 first and falls back to searching the Element
// Descriptor texts for a dotted quad. Where a device answers but has no usable value, the serial
// number and address queries store the text NULL and report good status, so callers must look at
// the text as well as the status.
constexpr int element_descriptor_buffer_size = 4096;
// The search for dots starts here, which also lets find_dotted_quad look up to four bytes back
// from the first dot without leaving the page.
constexpr std::size_t element_descriptor_first_text = 8;
constexpr int string_out_capacity = 16380;

// Payload offsets of the first network services descriptor of VPD page 0x85.
constexpr std::size_t network_address_length = 2; // 16-bit
constexpr std::size_t network_address = 4;
constexpr std::uint8_t shortest_used_address_length = 9;

constexpr std::string_view null_text = "NULL";
constexpr std::string_view unset_address = "0.0.0.0";
constexpr std::size_t longest_octet = 3;
constexpr int largest_octet = 255;

// Fills the fixed width of 24: NULL followed by 20 blanks, with no terminator.
void store_null_serial_number(std::span<char, 24> destination) {
    std::fill(destination.begin(), destination.end(), ' ');
    std::copy(null_text.begin(), null_text.end(), destination.begin());
}

// The octet text of [first, last) read as atoi reads it; false when too long or above 255.
bool octet_acceptable(std::span<const std::uint8_t> text, std::size_t first, std::size_t last) {
    if (last - first > longest_octet) {
        return false;
    }
    // One element more than the longest octet, zero from the start and never written, so atoi
    // always finds a terminator.
    std::array<char, longest_octet + 1> octet{};
    for (std::size_t i = 0; i < octet.size() - 1 && first + i < last; ++i) {
        octet[i] = static_cast<char>(text[first + i]);
    }
    return std::atoi(octet.data()) <= largest_octet;
}

// The first dotted quad of the Element Descriptor texts: one to three characters after a blank,
// three dots inside one zero-free text, the last octet ending at the text's zero byte.
std::string_view find_dotted_quad(std::span<const std::uint8_t> page) {
    std::array<std::size_t, 3> dot{};
    // Counts the octets begun, so count - 1 is the index of the next dot and 4 means three dots
    // were found. A zero byte ends a text and starts the count again, which keeps dots of two
    // texts from being combined.
    int count = 1;
    for (std::size_t position = element_descriptor_first_text; position < page.size() && count < 4;
         ++position) {
        if (page[position] == '.') {
            dot[static_cast<std::size_t>(count - 1)] = position;
            ++count;
        } else if (page[position] == 0) {
            count = 1;
        }
    }
    if (count < 4) {
        return {};
    }
    std::size_t start = 0;
    bool start_found = false;
    for (std::size_t back = 2; back <= 4 && !start_found; ++back) {
        if (page[dot[0] - back] == ' ') {
            start = dot[0] - back;
            start_found = true;
        }
    }
    std::size_t end = 0;
    bool end_found = false;
    for (std::size_t ahead = 2; ahead <= 4 && !end_found; ++ahead) {
        // The last dot can stand close to the end of the page, so looking ahead needs the bounds
        // test that looking back does not.
        if (dot[2] + ahead < page.size() && page[dot[2] + ahead] == 0) {
            end = dot[2] + ahead;
            end_found = true;
        }
    }
    if (!start_found || !end_found) {
        return {};
    }
    if (!octet_acceptable(page, start + 1, dot[0]) || !octet_acceptable(page, dot[0] + 1, dot[1]) ||
        !octet_acceptable(page, dot[1] + 1, dot[2]) || !octet_acceptable(page, dot[2] + 1, end)) {
        return {};
    }
    return {reinterpret_cast<const char*>(page.data()) + start + 1, end - start - 1};
}

} // namespace

int scsi_inquiry_unit_serial_number(scsi_run_context& context, const scsi_device_scan_data* record,
                                    std::span<char, 24> destination) {
    if (record == nullptr) {
        return scsi_not_delivered;
    }
    auto port = scsi_open_record_port(context, *record, file_share_read);
    if (!port) {
        return scsi_not_delivered;
    }
    const int status = scsi_inquiry(
        context, scsi_record_unit(*port, *record), transfer_direction::in, vpd_unit_serial_number,
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(destination.data()),
                                destination.size()));
    // The device refused the page, which is taken as having no serial number and not as a failure
    // of the query.
    if (status == scsi_status_check_condition) {
        store_null_serial_number(destination);
        return scsi_status_good;
    }
    if (status == scsi_not_delivered) {
        return scsi_not_delivered;
    }
    // A page of zeros carries no serial number either and gets the same text as a refusal.
    if (std::all_of(destination.begin(), destination.end(), [](char c) { return c == 0; })) {
        store_null_serial_number(destination);
        return scsi_status_good;
    }
    return status;
}

int scsi_enclosure_service_bmc_ip(scsi_run_context& context, const scsi_device_scan_data* record,
                                  std::span<char> destination) {
    if (record == nullptr) {
        return scsi_not_delivered;
    }
    auto port = scsi_open_record_port(context, *record, file_share_read);
    if (!port) {
        return scsi_not_delivered;
    }
    // Zeros matter if the INQUIRY delivers nothing: the length then reads as 0 and the fallback is
    // taken.
    std::vector<std::uint8_t> buffer(element_descriptor_buffer_size, 0);
    const int vpd_status =
        scsi_inquiry(context, scsi_record_unit(*port, *record), transfer_direction::in,
                     vpd_management_network_addresses, buffer);
    // The length is big-endian: bytes 01h 02h give 1 * 256 + 2 = 258.
    const std::size_t address_length =
        std::size_t{buffer[network_address_length]} * 256 + buffer[network_address_length + 1];
    // The length comes from the device and can reach 65535, so it is cut to the 4092 bytes that
    // follow the offset in the buffer.
    const auto address = std::span<const std::uint8_t>(buffer).subspan(
        network_address, std::min(address_length, buffer.size() - network_address));
    // The length test must precede the comparison, which reads seven bytes of address without a
    // bound of its own.
    if (vpd_status == scsi_status_good && address_length >= shortest_used_address_length &&
        !std::equal(unset_address.begin(), unset_address.end(), address.begin()) &&
        !destination.empty()) {
        // The address text as delivered (a bare address, or a URL as SPC writes it), up to its
        // zero byte, its length and what the destination holds with a terminator.
        const auto text_end = std::find(address.begin(), address.end(), 0);
        const auto text = address.first(std::min<std::size_t>(
            static_cast<std::size_t>(text_end - address.begin()), destination.size() - 1));
        const auto end = std::copy(text.begin(), text.end(), destination.begin());
        *end = 0;
        return scsi_status_good;
    }

    // Clears what the VPD page left, so that the search below cannot find an address in old bytes.
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    const int page_status = scsi_enclosure_service_read(context, scsi_record_unit(*port, *record),
                                                        ses_element_descriptor_page,
                                                        element_descriptor_buffer_size, buffer);
    // The rest works on the buffer alone, so the port is closed before the search.
    port.reset();
    if (page_status != scsi_status_good) {
        return page_status;
    }
    // NULL is stored first and stays unless a quad replaces it. No terminator is written with it:
    // the byte after it keeps what the destination held.
    std::copy_n(null_text.begin(), std::min(null_text.size(), destination.size()),
                destination.begin());
    const auto quad = find_dotted_quad(buffer);
    // Strictly smaller, to leave room for the zero byte; a quad that does not fit is dropped whole
    // and not cut.
    if (!quad.empty() && quad.size() < destination.size()) {
        const auto end = std::copy(quad.begin(), quad.end(), destination.begin());
        *end = 0;
    }
    return scsi_status_good;
}

int scsi_enclosure_service_string_in(scsi_run_context& context, const scsi_device_scan_data* record,
                                     std::uint8_t page_code, int length,
                                     std::span<const std::uint8_t> source) {
    if (record == nullptr) {
        return scsi_not_delivered;
    }
    auto port = scsi_open_record_port(context, *record, file_share_read | file_share_write);
    if (!port) {
        return scsi_not_delivered;
    }
    // A longer request is cut to the capacity without an error, and the cut length is what the
    // write record below holds.
    const int content_length = std::min(length, string_out_capacity);
    const int result = scsi_enclosure_service_write(context, scsi_record_unit(*port, *record),
                                                    page_code, content_length, source);
    // Any other status becomes -1, so the caller cannot tell a refusal from a transport failure by
    // this result.
    if (result != scsi_status_good) {
        return -1;
    }
    // Recorded only after the unit accepted the page, so the run's list of device writes holds no
    // failed attempt from here.
    context.scsi_device_writes.push_back({true, 0, page_code, content_length, false});
    return 0;
}
