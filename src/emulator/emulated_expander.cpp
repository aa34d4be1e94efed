// SPDX-License-Identifier: BSD-2-Clause
#include "emulator/emulated_expander.h"

#include <algorithm>
#include <cstring>

#include "emulator/emulated_commands.h"

namespace {

// The exact answer to a buffer ID the expander does not have.
scsi_command_result unknown_buffer() {
    return model_illegal_request(asc_invalid_field_in_cdb);
}

// Checks offset and length against the region; the failure names the CDB field at fault.
std::optional<scsi_command_result> check_range(const flash_region& region, std::uint32_t offset,
                                               std::uint32_t length) {
    const std::size_t size = flash_region_size(region);
    if (offset > size) {
        return model_invalid_cdb_field(3);
    }
    if (length > size - offset) {
        return model_invalid_cdb_field(6);
    }
    return std::nullopt;
}

// A region file that can no longer be read when a command needs it: flash that cannot be read.
scsi_command_result unreadable_flash() {
    return model_check_condition(
        fixed_sense(sense_key_medium_error, asc_unrecovered_read_error, 0));
}

// Where the data in of a command go when the caller gave a place for them.
struct data_in_target {
    std::span<std::uint8_t> bytes;
    std::size_t placed = 0;
    bool filled = false; // the handler placed its data itself
};

scsi_command_result read_buffer(emulated_unit& unit, const scsi_command_request& request,
                                data_in_target* target) {
    const auto cdb = request.cdb;
    const std::uint8_t mode = cdb[1] & 0x1F;
    auto* region = unit_region(unit, cdb[2]);
    const std::uint32_t offset = model_be24(cdb, 3);
    const std::uint32_t length = model_be24(cdb, 6);
    if (mode != 0x02 && mode != 0x03) {
        return model_invalid_cdb_field(1);
    }
    if (region == nullptr) {
        return unknown_buffer();
    }
    if (mode == 0x03) {
        // Descriptor: offset boundary 0 (byte alignment), buffer capacity.
        const auto capacity = std::min<std::size_t>(flash_region_size(*region), 0xFFFFFF);
        return model_data_in({0x00, static_cast<std::uint8_t>(capacity >> 16),
                              static_cast<std::uint8_t>(capacity >> 8),
                              static_cast<std::uint8_t>(capacity)},
                             std::min<std::size_t>(length, request.transfer_length));
    }
    if (auto failure = check_range(*region, offset, length)) {
        return *failure;
    }
    // A region that no write has needed yet is read piece by piece from its file.
    if (target != nullptr) {
        const auto into = target->bytes.first(
            std::min<std::size_t>({length, request.transfer_length, target->bytes.size()}));
        if (!read_flash_region_into(*region, offset, into)) {
            return unreadable_flash();
        }
        target->placed = into.size();
        target->filled = true;
        return {};
    }
    auto bytes = read_flash_region(*region, offset, length);
    if (!bytes) {
        return unreadable_flash();
    }
    return model_data_in(std::move(*bytes), request.transfer_length);
}

// Puts the piece into the region's bytes (loaded, the range checked): one comparison, and a
// copy only when they differ. The region is marked changed only when its bytes change (or its
// file lacks some of them): writing what it holds leaves nothing to save.
void store_piece(flash_region& region, std::size_t offset, std::span<const std::uint8_t> data) {
    auto* at = region.bytes.data() + offset;
    const bool changed = !data.empty() && std::memcmp(at, data.data(), data.size()) != 0;
    if (changed) {
        std::memcpy(at, data.data(), data.size());
    }
    region.dirty = region.dirty || changed || !region.file_holds_all;
}

void reset_expander(emulated_unit& unit) {
    unit.unit_attention = true;
    auto* mfg = unit_region(unit, first_region_buffer_id + 3);
    if (mfg == nullptr || !load_flash_region(*mfg)) {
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
    const std::uint32_t offset = model_be24(cdb, 3);
    const std::uint32_t length = model_be24(cdb, 6);
    if (mode == 0x01) {
        if (buffer_id != reset_buffer_id || unit.kind != unit_kind::expander) {
            return unknown_buffer();
        }
        reset_expander(unit);
        return {};
    }
    if (mode != 0x02) {
        return model_invalid_cdb_field(1);
    }
    auto* region = unit_region(unit, buffer_id);
    if (region == nullptr) {
        return unknown_buffer();
    }
    if (auto failure = check_range(*region, offset, length)) {
        return *failure;
    }
    if (request.data_out.size() < length) {
        return model_illegal_request(asc_parameter_list_length_error);
    }
    const auto data = request.data_out.first(length);
    const bool erase = length == 1 && offset == 0 && data[0] == 0xFF;
    if (!region->loaded && !erase) {
        // Writing what the region's file holds already changes nothing: the piece is compared
        // with the file, and the region is read whole only when a write changes it.
        const auto holds = flash_file_holds(*region, offset, data);
        if (!holds) {
            return unreadable_flash();
        }
        if (*holds) {
            return {};
        }
    }
    if (!load_flash_region(*region)) {
        return unreadable_flash();
    }
    auto& bytes = region->bytes;
    if (erase) {
        const bool changed =
            std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0xFF; });
        if (changed) {
            std::fill(bytes.begin(), bytes.end(), 0xFF); // erase
        }
        region->dirty = region->dirty || changed || !region->file_holds_all;
    } else {
        store_piece(*region, offset, data);
    }
    return {};
}

scsi_command_result execute_command(emulated_unit& unit, const scsi_command_request& request,
                                    data_in_target* target) {
    switch (request.cdb[0]) {
    case 0x00: // TEST UNIT READY
        return {};
    case opcode_inquiry:
        return emulated_inquiry(unit, request);
    case opcode_read_buffer:
        return request.cdb.size() >= 10 ? read_buffer(unit, request, target)
                                        : model_invalid_cdb_field(0);
    case opcode_write_buffer:
        return request.cdb.size() >= 10 ? write_buffer(unit, request) : model_invalid_cdb_field(0);
    case opcode_receive_diagnostic_results:
        return emulated_receive_diagnostic(unit, request);
    case opcode_send_diagnostic:
        return emulated_send_diagnostic(unit, request);
    default:
        return model_illegal_request(asc_invalid_command_operation_code);
    }
}

// The buffer ID or page code a fault may be tied to.
std::optional<std::uint8_t> command_selector(const scsi_command_request& request) {
    if (request.cdb[0] == opcode_send_diagnostic) {
        if (request.data_out.empty() || model_be16(request.cdb, 3) == 0) {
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
        if ((!fault.any_operation && fault.operation_code != request.cdb[0]) ||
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

// SPC: INQUIRY, REPORT LUNS and REQUEST SENSE are answered while a unit attention condition
// waits, and leave it waiting.
bool meets_unit_attention(std::uint8_t operation_code) {
    constexpr std::uint8_t request_sense = 0x03;
    constexpr std::uint8_t report_luns = 0xA0;
    return operation_code != opcode_inquiry && operation_code != request_sense &&
           operation_code != report_luns;
}

void corrupt_written_data(emulated_unit& unit, const scsi_command_request& request) {
    auto* region = unit_region(unit, request.cdb[2]);
    const std::uint32_t offset = model_be24(request.cdb, 3);
    if (region != nullptr && offset < flash_region_size(*region) && load_flash_region(*region)) {
        region->bytes[offset] ^= 0xFF;
        region->dirty = true;
    }
}

// The power goes while the command is carried out: a WRITE BUFFER of data gets the first half of
// its bytes into the flash (a whole erase is one byte, so nothing of it), any other command
// nothing. The unit then answers nothing more.
void cut_power(emulated_unit& unit, const scsi_command_request& request) {
    unit.powered_off = true;
    const auto cdb = request.cdb;
    if (cdb[0] != opcode_write_buffer || cdb.size() < 10 || (cdb[1] & 0x1F) != 0x02) {
        return;
    }
    auto* region = unit_region(unit, cdb[2]);
    const std::uint32_t offset = model_be24(cdb, 3);
    const std::uint32_t length = model_be24(cdb, 6);
    const std::uint32_t half = length / 2;
    if (region == nullptr || half == 0 || check_range(*region, offset, length) ||
        request.data_out.size() < length || !load_flash_region(*region)) {
        return;
    }
    store_piece(*region, offset, request.data_out.first(half));
}

} // namespace

std::size_t default_region_size(std::uint8_t buffer_id) {
    return buffer_id < first_region_buffer_id + 3 ? firmware_region_size : small_region_size;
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

namespace {

scsi_command_result execute_on_unit(emulated_unit& unit, const scsi_command_request& request,
                                    data_in_target* target) {
    if (unit.powered_off) {
        scsi_command_result result;
        result.delivered = false;
        return result;
    }
    if (request.cdb.size() < 6) {
        return model_illegal_request(asc_invalid_command_operation_code);
    }
    auto* fault = striking_fault(unit, request);
    if (fault != nullptr) {
        switch (fault->effect) {
        case fault_effect::power_cut: {
            cut_power(unit, request);
            scsi_command_result result;
            result.delivered = false;
            return result;
        }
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
            return model_check_condition(fault->sense.empty()
                                             ? fixed_sense(sense_key_hardware_error, 0x44, 0x00)
                                             : fault->sense);
        case fault_effect::corrupt:
            break;
        }
    }
    if (unit.unit_attention && meets_unit_attention(request.cdb[0])) {
        unit.unit_attention = false;
        return model_check_condition(
            fixed_sense(sense_key_unit_attention, asc_power_on_or_reset_occurred, 0x00));
    }
    auto result = execute_command(unit, request, target);
    if (fault != nullptr && result.status == sam_status_good) {
        // Data that differ from what was written: a flipped first byte, in the data read or in
        // the flash that was written.
        if (request.cdb[0] == opcode_write_buffer) {
            corrupt_written_data(unit, request);
        } else if (target != nullptr && target->placed > 0) {
            target->bytes[0] ^= 0xFF;
        } else if (!result.data.empty()) {
            result.data[0] ^= 0xFF;
        }
    }
    return result;
}

} // namespace

scsi_command_result emulated_unit_execute(emulated_unit& unit,
                                          const scsi_command_request& request) {
    return execute_on_unit(unit, request, nullptr);
}

scsi_command_result emulated_unit_execute(emulated_unit& unit, const scsi_command_request& request,
                                          std::span<std::uint8_t> data_in, std::size_t& placed) {
    data_in_target target{data_in};
    auto result = execute_on_unit(unit, request, &target);
    if (!target.filled) {
        target.placed = std::min(result.data.size(), data_in.size());
        std::copy_n(result.data.begin(), target.placed, data_in.begin());
        result.data.clear();
    }
    placed = target.placed;
    return result;
}

port_state port_state_at_open(emulated_port& port) {
    ++port.opens_seen;
    return port.opens_seen >= port.first_open && port.opens_seen <= port.last_open
               ? port.state
               : port_state::present;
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
