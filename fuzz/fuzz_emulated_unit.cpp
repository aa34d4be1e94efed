// emulated_unit_execute on arbitrary command sequences, on the default enclosure's expander or
// one of its disks, optionally with a command fault. Input: unit selector (bit 0: a disk; bit 1:
// a fault follows), the fault (operation code, buffer ID or page code, first call, effect), then
// commands: CDB (a chunk), direction (0 none, 1 in, 2 out), transfer length (24 bits), data out
// (a chunk).
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "emulator/default_enclosure.h"
#include "emulator/enclosure_state.h"
#include "fuzz/fuzz_input.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The default enclosure, loaded once; every input works on a copy of one of its units.
std::optional<loaded_enclosure> default_state;

const emulated_unit& unit_of_kind(unit_kind kind) {
    for (const auto& port : default_state->enclosure.ports) {
        for (const auto& unit : port.units) {
            if (unit.kind == kind) {
                return unit;
            }
        }
    }
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    std::string error;
    const std::string& directory = fuzz_work_directory();
    if (!create_default_enclosure(directory, error) ||
        !(default_state = load_enclosure(directory, error))) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_reader reader{{data, size}};
    const std::uint8_t selector = fuzz_take_byte(reader);
    emulated_unit unit = unit_of_kind((selector & 1) != 0 ? unit_kind::disk : unit_kind::expander);
    if ((selector & 2) != 0) {
        command_fault fault;
        fault.operation_code = fuzz_take_byte(reader);
        fault.selector = fuzz_take_byte(reader);
        fault.first_call = fuzz_take_byte(reader) % 4;
        fault.effect = static_cast<fault_effect>(fuzz_take_byte(reader) % 4);
        unit.faults.push_back(fault);
    }
    std::vector<std::size_t> region_sizes;
    for (const auto& region : unit.regions) {
        region_sizes.push_back(region.bytes.size());
    }

    while (!reader.rest.empty()) {
        const auto cdb = fuzz_take_chunk(reader);
        scsi_command_request request;
        request.cdb = cdb;
        switch (fuzz_take_byte(reader) % 3) {
        case 1:
            request.direction = data_direction::in;
            break;
        case 2:
            request.direction = data_direction::out;
            break;
        default:
            request.direction = data_direction::none;
            break;
        }
        request.transfer_length = fuzz_take_u24(reader);
        request.data_out = fuzz_take_chunk(reader);
        const scsi_command_result result = emulated_unit_execute(unit, request);
        require(result.data.size() <= request.transfer_length ||
                request.direction != data_direction::in);
        require(result.status != sam_status_check_condition || !result.sense.empty());
    }
    for (std::size_t i = 0; i < unit.regions.size(); ++i) {
        require(unit.regions[i].bytes.size() == region_sizes[i]);
    }
    return 0;
}
