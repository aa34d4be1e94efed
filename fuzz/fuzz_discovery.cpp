// SPDX-License-Identifier: BSD-2-Clause
// Discovery over arbitrary unit listings (ports 0 to 63), with the SAS address and enclosure
// logical identifier taken from arbitrary VPD 0x83 and Configuration pages, then the list command
// and the target lookups on what it found. Input: device records (listing records per port).
#include <cstdlib>
#include <cstring>

#include "commands/mirvos_expander_control_function.h"
#include "fuzz/fuzz_device.h"
#include "scsi/scsi_generic_assistance_windows.h"

namespace {

template <std::size_t N> void require_terminated(const std::array<char, N>& text) {
    fuzz_require(std::memchr(text.data(), 0, text.size()) != nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_device device = fuzz_device_read({data, size});
    fuzz_device_install(device);

    scsi_run_context context;
    context.ptr_free_device_buffer = &context.ptr_scsi_device_scan_data_list;
    try {
        const int found = scsi_device_scan(context);
        fuzz_require(found >= 0 && found <= device_list_slots);
        context.device_number = static_cast<std::uint32_t>(found);
        for (int i = 0; i < found; ++i) {
            const auto& record =
                context.ptr_scsi_device_scan_data_list[static_cast<std::size_t>(i)];
            fuzz_require(record != nullptr);
            require_terminated(record->device_name);
            require_terminated(record->sas_address);
            require_terminated(record->enclosure_id);
        }
        mirvos_expander_list_function(context);
        if (found > 0) {
            const auto& first = *context.ptr_scsi_device_scan_data_list[0];
            std::array<char, 32> address = first.sas_address;
            fuzz_require(target_expander_lookup_via_sas_address(context, address.data()) !=
                         nullptr);
            fuzz_require(target_expander_lookup_via_device_name(
                             context, first.device_name.data()) != nullptr);
        }
    } catch (const fuzz_input_ended&) {
    }
    release_device_records(context.ptr_scsi_device_scan_data_list);
    return 0;
}
