#include "emulator/emulated_expander.h"

#include <algorithm>
#include <string_view>

#include "emulator/ses_pages.h"

namespace {

constexpr std::uint8_t sense_key_illegal_request = 0x05;
constexpr std::uint8_t sense_key_hardware_error = 0x04;
constexpr std::uint8_t asc_invalid_command_operation_code = 0x20;
constexpr std::uint8_t asc_invalid_field_in_cdb = 0x24;
constexpr std::uint8_t asc_invalid_field_in_parameter_list = 0x26;
constexpr std::uint8_t asc_parameter_list_length_error = 0x1A;
constexpr std::uint8_t asc_enclosure_services_failure = 0x35;
constexpr std::uint8_t ascq_unsupported_enclosure_function = 0x01;

constexpr std::uint8_t vpd_supported_pages = 0x00;
constexpr std::uint8_t vpd_unit_serial_number = 0x80;
constexpr std::uint8_t vpd_device_identification = 0x83;
constexpr std::uint8_t vpd_management_network_addresses = 0x85;

constexpr std::uint8_t string_out_serial_number = 0xA8;
constexpr std::uint8_t string_out_enclosure_logical_id = 0xED;

scsi_command_result check_condition(std::vector<std::uint8_t> sense) {
    scsi_command_result result;
    result.status = sam_status_check_condition;
    result.sense = std::move(sense);
    return result;
}

scsi_command_result illegal_request(std::uint8_t asc, std::uint8_t ascq = 0) {
    return check_condition(fixed_sense(sense_key_illegal_request, asc, ascq));
}

// INVALID FIELD IN CDB pointing at the CDB byte that holds the offending field.
scsi_command_result invalid_cdb_field(std::uint8_t cdb_byte) {
    auto sense = fixed_sense(sense_key_illegal_request, asc_invalid_field_in_cdb, 0);
    sense[15] = 0xC0; // SKSV, C/D = CDB
    sense[16] = 0x00;
    sense[17] = cdb_byte;
    return check_condition(std::move(sense));
}

scsi_command_result data_in(std::vector<std::uint8_t> bytes, std::size_t limit) {
    scsi_command_result result;
    if (bytes.size() > limit) {
        bytes.resize(limit);
    }
    result.data = std::move(bytes);
    return result;
}

std::uint32_t be16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) << 8 | bytes[offset + 1];
}

std::uint32_t be24(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 | bytes[offset + 2];
}

std::uint8_t peripheral_byte(const emulated_unit& unit) {
    return unit.kind == unit_kind::expander ? 0x0D : 0x00;
}

void append_padded(std::vector<std::uint8_t>& out, std::string_view text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ');
    }
}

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
    // NAA designator of the logical unit: protocol SAS, binary, PIV, association LU, type NAA.
    page.insert(page.end(), {0x61, 0x93, 0x00, 0x08});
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
        address.resize((address.size() + 3) / 4 * 4, 0);
        address.resize(std::min<std::size_t>(address.size(), 240));
        page.insert(page.end(), {0x00, 0x00, 0x00, static_cast<std::uint8_t>(address.size())});
        page.insert(page.end(), address.begin(), address.end());
    }
    set_page_length(page);
    return page;
}

std::optional<std::vector<std::uint8_t>> vpd_page(const emulated_unit& unit, std::uint8_t code) {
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
        for (const auto& [replayed, bytes] : unit.replay_vpd) {
            codes.push_back(replayed);
        }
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
                    unit.serial_number.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                     unit.serial_number.size(), 251)));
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

scsi_command_result inquiry(const emulated_unit& unit, const scsi_command_request& request) {
    const auto cdb = request.cdb;
    const std::size_t limit = std::min<std::size_t>(be16(cdb, 3), request.transfer_length);
    if ((cdb[1] & 0x01) == 0) {
        if (cdb[2] != 0) {
            return invalid_cdb_field(2);
        }
        return data_in(emulated_standard_inquiry(unit), limit);
    }
    auto page = vpd_page(unit, cdb[2]);
    if (!page) {
        return invalid_cdb_field(2);
    }
    return data_in(std::move(*page), limit);
}

// The exact answer to a buffer ID the expander does not have.
scsi_command_result unknown_buffer() {
    return illegal_request(asc_invalid_field_in_cdb);
}

// Checks offset and length against the region; the failure names the CDB field at fault.
std::optional<scsi_command_result> check_range(const flash_region& region, std::uint32_t offset,
                                               std::uint32_t length) {
    if (offset > region.bytes.size()) {
        return invalid_cdb_field(3);
    }
    if (length > region.bytes.size() - offset) {
        return invalid_cdb_field(6);
    }
    return std::nullopt;
}

scsi_command_result read_buffer(emulated_unit& unit, const scsi_command_request& request) {
    const auto cdb = request.cdb;
    const std::uint8_t mode = cdb[1] & 0x1F;
    const auto* region = unit_region(unit, cdb[2]);
    const std::uint32_t offset = be24(cdb, 3);
    const std::uint32_t length = be24(cdb, 6);
    if (mode != 0x02 && mode != 0x03) {
        return invalid_cdb_field(1);
    }
    if (region == nullptr) {
        return unknown_buffer();
    }
    if (mode == 0x03) {
        // Descriptor: offset boundary 0 (byte alignment), buffer capacity.
        const auto capacity = std::min<std::size_t>(region->bytes.size(), 0xFFFFFF);
        return data_in({0x00, static_cast<std::uint8_t>(capacity >> 16),
                        static_cast<std::uint8_t>(capacity >> 8),
                        static_cast<std::uint8_t>(capacity)},
                       std::min<std::size_t>(length, request.transfer_length));
    }
    if (auto failure = check_range(*region, offset, length)) {
        return *failure;
    }
    const auto first = region->bytes.begin() + offset;
    return data_in(std::vector<std::uint8_t>(first, first + length), request.transfer_length);
}

void reset_expander(emulated_unit& unit) {
    const auto* mfg = unit_region(unit, first_region_buffer_id + 3);
    if (mfg == nullptr) {
        return;
    }
    // As on the hardware, the identity after a reset is the one the manufacturing image holds;
    // an unreadable image leaves the identity the expander had.
    const auto identity = read_manufacturing_identity(mfg->bytes);
    if (!identity) {
        return;
    }
    unit.sas_address = identity->sas_address;
    unit.enclosure_id = identity->enclosure_id;
    unit.vendor_id.assign(identity->vendor_id.begin(), identity->vendor_id.end());
    unit.product_id.assign(identity->product_id.begin(), identity->product_id.end());
    unit.identity_dirty = true;
}

scsi_command_result write_buffer(emulated_unit& unit, const scsi_command_request& request) {
    const auto cdb = request.cdb;
    const std::uint8_t mode = cdb[1] & 0x1F;
    const std::uint8_t buffer_id = cdb[2];
    const std::uint32_t offset = be24(cdb, 3);
    const std::uint32_t length = be24(cdb, 6);
    if (mode == 0x01) {
        if (buffer_id != reset_buffer_id || unit.kind != unit_kind::expander) {
            return unknown_buffer();
        }
        reset_expander(unit);
        return {};
    }
    if (mode != 0x02) {
        return invalid_cdb_field(1);
    }
    auto* region = unit_region(unit, buffer_id);
    if (region == nullptr) {
        return unknown_buffer();
    }
    if (auto failure = check_range(*region, offset, length)) {
        return *failure;
    }
    if (request.data_out.size() < length) {
        return illegal_request(asc_parameter_list_length_error);
    }
    const auto data = request.data_out.first(length);
    if (length == 1 && offset == 0 && data[0] == 0xFF) {
        std::fill(region->bytes.begin(), region->bytes.end(), 0xFF); // erase
    } else {
        std::copy(data.begin(), data.end(), region->bytes.begin() + offset);
    }
    region->dirty = true;
    return {};
}

scsi_command_result receive_diagnostic(const emulated_unit& unit,
                                       const scsi_command_request& request) {
    const auto cdb = request.cdb;
    if (unit.kind != unit_kind::expander) {
        return illegal_request(asc_invalid_command_operation_code);
    }
    auto page = ses_diagnostic_page(unit, cdb[2]);
    if (!page) {
        return invalid_cdb_field(2);
    }
    return data_in(std::move(*page), std::min<std::size_t>(be16(cdb, 3), request.transfer_length));
}

scsi_command_result string_out(emulated_unit& unit, std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return {};
    }
    if (data[0] == string_out_serial_number) {
        if (data.size() < 25) {
            return illegal_request(asc_invalid_field_in_parameter_list);
        }
        unit.serial_number.assign(data.begin() + 1, data.begin() + 25);
        unit.identity_dirty = true;
        return {};
    }
    if (data[0] == string_out_enclosure_logical_id) {
        if (data.size() < 10) {
            return illegal_request(asc_invalid_field_in_parameter_list);
        }
        std::uint8_t sum = 0;
        for (std::size_t i = 2; i < 10; ++i) {
            sum = static_cast<std::uint8_t>(sum + data[i]);
        }
        if (sum != data[1]) {
            return illegal_request(asc_invalid_field_in_parameter_list);
        }
        // Sent as B3 B2 B1 B0 B7 B6 B5 B4 (two little-endian 32-bit halves, upper half first).
        constexpr std::array<std::size_t, 8> source = {5, 4, 3, 2, 9, 8, 7, 6};
        for (std::size_t i = 0; i < 8; ++i) {
            unit.enclosure_id[i] = data[source[i]];
        }
        unit.identity_dirty = true;
        return {};
    }
    return {}; // other vendor-specific strings are accepted and ignored
}

scsi_command_result send_diagnostic(emulated_unit& unit, const scsi_command_request& request) {
    const std::uint32_t length = be16(request.cdb, 3);
    if (length == 0) {
        return {}; // self-test request without parameters
    }
    if (unit.kind != unit_kind::expander) {
        return illegal_request(asc_invalid_command_operation_code);
    }
    if (request.data_out.size() < length || length < 4) {
        return illegal_request(asc_parameter_list_length_error);
    }
    const auto parameters = request.data_out.first(length);
    const std::uint32_t page_length = be16(parameters, 2);
    if (page_length > length - 4) {
        return illegal_request(asc_parameter_list_length_error);
    }
    const auto page_data = parameters.subspan(4, page_length);
    switch (parameters[0]) {
    case ses_page_string:
        return string_out(unit, page_data);
    case ses_page_enclosure_status: // enclosure control: accepted, nothing to drive
        return {};
    default:
        return illegal_request(asc_enclosure_services_failure, ascq_unsupported_enclosure_function);
    }
}

scsi_command_result execute_command(emulated_unit& unit, const scsi_command_request& request) {
    switch (request.cdb[0]) {
    case 0x00: // TEST UNIT READY
        return {};
    case opcode_inquiry:
        return inquiry(unit, request);
    case opcode_read_buffer:
        return request.cdb.size() >= 10 ? read_buffer(unit, request) : invalid_cdb_field(0);
    case opcode_write_buffer:
        return request.cdb.size() >= 10 ? write_buffer(unit, request) : invalid_cdb_field(0);
    case opcode_receive_diagnostic_results:
        return receive_diagnostic(unit, request);
    case opcode_send_diagnostic:
        return send_diagnostic(unit, request);
    default:
        return illegal_request(asc_invalid_command_operation_code);
    }
}

// The buffer ID or page code a fault may be tied to.
std::optional<std::uint8_t> command_selector(const scsi_command_request& request) {
    if (request.cdb[0] == opcode_send_diagnostic) {
        if (request.data_out.empty() || be16(request.cdb, 3) == 0) {
            return std::nullopt;
        }
        return request.data_out[0];
    }
    return request.cdb[2];
}

// Counts the command against every fault it matches; returns the first that strikes now.
command_fault* striking_fault(emulated_unit& unit, const scsi_command_request& request) {
    const auto selector = command_selector(request);
    command_fault* striking = nullptr;
    for (auto& fault : unit.faults) {
        if (fault.operation_code != request.cdb[0] ||
            (fault.selector && fault.selector != selector)) {
            continue;
        }
        ++fault.calls_seen;
        if (striking == nullptr && fault.calls_seen >= fault.first_call &&
            fault.calls_seen <= fault.last_call) {
            striking = &fault;
        }
    }
    return striking;
}

void corrupt_written_data(emulated_unit& unit, const scsi_command_request& request) {
    auto* region = unit_region(unit, request.cdb[2]);
    const std::uint32_t offset = be24(request.cdb, 3);
    if (region != nullptr && offset < region->bytes.size()) {
        region->bytes[offset] ^= 0xFF;
        region->dirty = true;
    }
}

} // namespace

std::size_t default_region_size(std::uint8_t buffer_id) {
    return buffer_id < first_region_buffer_id + 3 ? firmware_region_size : small_region_size;
}

std::vector<std::uint8_t> fixed_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    std::vector<std::uint8_t> sense(18, 0);
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 0x0A;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

flash_region* unit_region(emulated_unit& unit, std::uint8_t buffer_id) {
    if (unit.kind != unit_kind::expander || buffer_id < first_region_buffer_id ||
        buffer_id >= first_region_buffer_id + region_count) {
        return nullptr;
    }
    return &unit.regions[buffer_id - first_region_buffer_id];
}

const flash_region* unit_region(const emulated_unit& unit, std::uint8_t buffer_id) {
    return unit_region(const_cast<emulated_unit&>(unit), buffer_id);
}

std::vector<std::uint8_t> emulated_standard_inquiry(const emulated_unit& unit) {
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

scsi_command_result emulated_unit_execute(emulated_unit& unit,
                                          const scsi_command_request& request) {
    if (request.cdb.size() < 6) {
        return illegal_request(asc_invalid_command_operation_code);
    }
    auto* fault = striking_fault(unit, request);
    if (fault != nullptr) {
        switch (fault->effect) {
        case fault_effect::not_delivered: {
            scsi_command_result result;
            result.delivered = false;
            return result;
        }
        case fault_effect::busy: {
            scsi_command_result result;
            result.status = sam_status_busy;
            return result;
        }
        case fault_effect::check_condition:
            return check_condition(fault->sense.empty()
                                       ? fixed_sense(sense_key_hardware_error, 0x44, 0x00)
                                       : fault->sense);
        case fault_effect::corrupt:
            break;
        }
    }
    auto result = execute_command(unit, request);
    if (fault != nullptr && result.status == sam_status_good) {
        // Data that differ from what was written: a flipped first byte, in the data read or in
        // the flash that was written.
        if (request.cdb[0] == opcode_write_buffer) {
            corrupt_written_data(unit, request);
        } else if (!result.data.empty()) {
            result.data[0] ^= 0xFF;
        }
    }
    return result;
}

emulated_port* enclosure_port(emulated_enclosure& enclosure, int number) {
    for (auto& port : enclosure.ports) {
        if (port.number == number) {
            return &port;
        }
    }
    return nullptr;
}

emulated_unit* port_unit(emulated_port& port, std::uint8_t path_id, std::uint8_t target_id,
                         std::uint8_t lun) {
    for (auto& unit : port.units) {
        if (unit.path_id == path_id && unit.target_id == target_id && unit.lun == lun) {
            return &unit;
        }
    }
    return nullptr;
}
