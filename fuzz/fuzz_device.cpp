// SPDX-License-Identifier: BSD-2-Clause
#include "fuzz/fuzz_device.h"

#include <algorithm>

#include "platforms/windows/bus_info_listing.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "support/scripted/scripted_platform.h"

namespace {

// Parses a byte string into a scripted SCSI device and answers commands from it. fuzz_device_read
// sorts the records into answers, listings and texts; fuzz_device_install then declares the ports
// and registers a handler that passes each request to answer_request. The answers map is live
// state rather than a fixed script: a successful data write changes it, so the order of commands
// affects what later reads return.
constexpr std::uint8_t opcode_inquiry = 0x12;
constexpr std::uint8_t opcode_receive_diagnostic = 0x1C;
constexpr std::uint8_t opcode_send_diagnostic = 0x1D;
constexpr std::uint8_t opcode_write_buffer = 0x3B;
constexpr std::uint8_t opcode_read_buffer = 0x3C;
constexpr std::uint8_t write_buffer_data_mode = 2;

// The outcome byte comes straight from the input, so a value that matches no case gets the default
// answer.
scripted::answer outcome_answer(std::uint8_t outcome) {
    switch (outcome) {
    case fuzz_outcome_check_condition:
        // Fixed-format sense: HARDWARE ERROR, internal target failure.
        return scripted::status(scsi_status_check_condition,
                                {0x70, 0, 0x04, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x44, 0x00});
    case fuzz_outcome_busy:
        return scripted::status(scsi_status_busy);
    case fuzz_outcome_not_delivered:
        return scripted::not_delivered();
    default:
        return {};
    }
}

scripted::answer missing_page() {
    // ILLEGAL REQUEST, invalid field in CDB.
    return scripted::status(scsi_status_check_condition,
                            {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0x00});
}

scripted::answer read_buffer(const fuzz_answer* record, const scripted::request& r) {
    scripted::answer a = record != nullptr ? outcome_answer(record->outcome) : scripted::answer{};
    if (!a.delivered || a.status != scsi_status_good) {
        return a;
    }
    const std::uint32_t offset = scripted::buffer_offset(r);
    const std::uint32_t length = scripted::buffer_length(r);
    // Filling the whole length first leaves 0xFF on both sides of whatever part the record covers.
    a.data.assign(length, 0xFF);
    if (record == nullptr) {
        return a;
    }
    // The part of [offset, offset + length) that the record's bytes cover.
    const std::uint64_t first = std::max<std::uint64_t>(offset, record->base);
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{offset} + length,
                                                      record->base + record->bytes.size());
    // With offset 0x10, length 0x20, base 0x18 and 4 record bytes, first is 0x18 and end is 0x1C,
    // so record bytes 0 to 3 land at a.data[8] to [11]. Ranges that don't overlap give first >=
    // end, and the check then keeps the subtractions below from forming iterators out of range.
    if (first < end) {
        std::copy(record->bytes.begin() + static_cast<std::ptrdiff_t>(first - record->base),
                  record->bytes.begin() + static_cast<std::ptrdiff_t>(end - record->base),
                  a.data.begin() + static_cast<std::ptrdiff_t>(first - offset));
    }
    return a;
}

// Stores under the READ BUFFER key, creating that record if there is none. An existing record
// keeps its outcome, so a region scripted to fail reads still fails them after a write.
void store_written(fuzz_device& device, const scripted::request& r) {
    auto& region = device.answers[{opcode_read_buffer, r.cdb_bytes[2]}];
    // Base 4 with bytes AA BB becomes FF FF FF FF AA BB at base 0. From then on an index into
    // bytes equals the buffer offset, which the copy below relies on.
    if (region.base != 0) { // rebase to offset 0, erased below the old base
        region.bytes.insert(region.bytes.begin(), region.base, 0xFF);
        region.base = 0;
    }
    const std::size_t offset = scripted::buffer_offset(r);
    const std::size_t end = offset + r.data_out.size();
    // Only grows: a write inside the stored bytes keeps the tail after it, and a write past their
    // end leaves 0xFF in the gap.
    if (region.bytes.size() < end) {
        region.bytes.resize(end, 0xFF);
    }
    std::copy(r.data_out.begin(), r.data_out.end(),
              region.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

scripted::answer answer_request(fuzz_device& device, const scripted::request& r) {
    const std::uint8_t opcode = r.cdb_bytes[0];
    std::uint8_t selector = r.cdb_bytes[2];
    // SEND DIAGNOSTIC carries its page code in the first byte of the parameter data, not in CDB
    // byte 2.
    if (opcode == opcode_send_diagnostic) {
        selector = r.data_out.empty() ? 0 : r.data_out[0];
    }
    // Uses find because operator[] would insert an empty record, and a page without a record must
    // stay distinguishable from one with no bytes.
    const auto found = device.answers.find({opcode, selector});
    const fuzz_answer* record = found == device.answers.end() ? nullptr : &found->second;
    switch (opcode) {
    case opcode_read_buffer:
        return read_buffer(record, r);
    case opcode_write_buffer: {
        scripted::answer a =
            record != nullptr ? outcome_answer(record->outcome) : scripted::answer{};
        // The mode is the low five bits of CDB byte 1. Writes in other modes, and writes with a
        // failing outcome, get their answer but leave the stored bytes unchanged.
        if (a.delivered && a.status == scsi_status_good &&
            (r.cdb_bytes[1] & 0x1F) == write_buffer_data_mode) {
            store_written(device, r);
        }
        return a;
    }
    case opcode_inquiry:
    case opcode_receive_diagnostic: {
        if (record == nullptr) {
            return missing_page();
        }
        scripted::answer a = outcome_answer(record->outcome);
        // The bytes are attached whatever the outcome, whereas read_buffer returns a failing
        // outcome without data.
        a.data = record->bytes;
        return a;
    }
    default:
        return record != nullptr ? outcome_answer(record->outcome) : scripted::answer{};
    }
}

} // namespace

fuzz_device fuzz_device_read(std::span<const std::uint8_t> data) {
    fuzz_device device;
    fuzz_reader reader{data};
    while (!reader.rest.empty()) {
        const std::uint8_t operation = fuzz_take_byte(reader);
        const std::uint8_t selector = fuzz_take_byte(reader);
        fuzz_answer answer;
        answer.outcome = fuzz_take_byte(reader);
        // Outcome and base are consumed for listing and text records too, which ignore them, so
        // all records share one layout.
        answer.base = fuzz_take_u24(reader);
        const auto bytes = fuzz_take_chunk(reader);
        answer.bytes.assign(bytes.begin(), bytes.end());
        if (operation == fuzz_record_listing) {
            device.listings[selector] = std::move(answer.bytes);
        } else if (operation == fuzz_record_text) {
            device.texts.push_back(fuzz_text(bytes));
        } else {
            device.answers[{operation, selector}] = std::move(answer);
        }
    }
    return device;
}

void fuzz_device_install(fuzz_device& device) {
    scripted::reset();
    // Port 0 must exist even without a listing, since fuzz_expander_record describes a unit there.
    if (!device.listings.contains(0)) {
        scripted::add_port(0, {});
    }
    // Each port's listing is the Windows backend's reading of the record's bytes, in a buffer of
    // at least 8192 bytes zero-filled past them, as the backend's buffer is.
    for (const auto& [port, bytes] : device.listings) {
        std::vector<std::uint8_t> buffer(std::max(bytes.size(), inquiry_listing_size), 0);
        std::ranges::copy(bytes, buffer.begin());
        scripted::add_port_with_listing(port, read_bus_info_listing(buffer));
    }
    // The handler keeps a reference, so the device must outlive every command sent through it.
    scripted::set_handler(
        [&device](const scripted::request& r) { return answer_request(device, r); });
}

scsi_device_scan_data fuzz_expander_record() {
    scsi_device_scan_data record;
    constexpr std::string_view platform = "TVXSIM2U24          ";
    // The copies add no terminator; the rest of each array keeps the record's initial contents.
    std::copy(platform.begin(), platform.end(), record.platform_name.begin());
    constexpr std::string_view name = "SCSI0:0,0,0";
    std::copy(name.begin(), name.end(), record.device_name.begin());
    constexpr std::string_view address = "500921401A2B3C3F";
    std::copy(address.begin(), address.end(), record.sas_address.begin());
    return record;
}
