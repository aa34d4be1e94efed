// SPDX-License-Identifier: BSD-2-Clause
// emulated_unit_execute on arbitrary command sequences, on the default enclosure's expander or
// one of its disks, optionally with a command fault. Input: unit selector (bit 0: a disk; bit 1:
// a fault follows), the fault (operation code, buffer ID or page code, first call, effect), then
// commands: CDB (a chunk), direction (0 none, 1 in, 2 out), transfer length (24 bits), data out
// (a chunk).
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "emulator/default_enclosure.h"
#include "emulator/enclosure_state.h"
#include "fuzz/fuzz_input.h"

namespace {

// A unit of the default enclosure, kept in two parts: copying its flash regions (megabytes) for
// every input would make the fuzzer slow, so an input starts from a copy of the other fields and
// from regions of which only those a command wrote are copied back from the default.
struct default_unit {
    emulated_unit fields; // regions empty
    std::array<flash_region, region_count> regions;
    std::array<flash_region, region_count> working;
};
std::array<default_unit, 2> default_units; // the expander, a disk

void keep_default_unit(const loaded_enclosure& loaded, unit_kind kind, default_unit& kept) {
    for (const auto& port : loaded.enclosure.ports) {
        for (const auto& unit : port.units) {
            if (unit.kind == kind) {
                kept.fields = unit;
                kept.regions = unit.regions;
                for (auto& region : kept.regions) {
                    if (!load_flash_region(region)) {
                        std::abort();
                    }
                }
                kept.working = kept.regions;
                kept.fields.regions = {};
                return;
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
    if (!create_default_enclosure(directory, error)) {
        std::abort();
    }
    const auto loaded = load_enclosure(directory, error);
    if (!loaded) {
        std::abort();
    }
    keep_default_unit(*loaded, unit_kind::expander, default_units[0]);
    keep_default_unit(*loaded, unit_kind::disk, default_units[1]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_reader reader{{data, size}};
    const std::uint8_t selector = fuzz_take_byte(reader);
    default_unit& kept = default_units[selector & 1];
    emulated_unit unit = kept.fields;
    for (std::size_t i = 0; i < kept.working.size(); ++i) {
        if (kept.working[i].dirty) {
            kept.working[i] = kept.regions[i];
        }
    }
    unit.regions.swap(kept.working);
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
        fuzz_require(result.data.size() <= request.transfer_length ||
                     request.direction != data_direction::in);
        fuzz_require(result.status != sam_status_check_condition || !result.sense.empty());
    }
    for (std::size_t i = 0; i < unit.regions.size(); ++i) {
        fuzz_require(unit.regions[i].bytes.size() == region_sizes[i]);
    }
    unit.regions.swap(kept.working);
    return 0;
}
