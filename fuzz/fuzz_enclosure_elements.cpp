// SPDX-License-Identifier: BSD-2-Clause
// The enclosure-services element walk and the sensor report over arbitrary Configuration (0x01),
// Enclosure Status (0x02) and Element Descriptor (0x07) pages. Input: device records.
#include <cstdlib>

#include "commands/enclosure_element_status.h"
#include "commands/mirvos_expander_control_function.h"
#include "fuzz/fuzz_device.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_device device = fuzz_device_read({data, size});
    fuzz_device_install(device);
    scsi_device_scan_data record = fuzz_expander_record();
    expander_run_context context;

    enclosure_element_status_list list;
    if (scsi_inquiry_enclosure_status(context, &record, list) == 0) {
        // Never more than the Configuration page announces, and never a label longer than the
        // page that held it.
        fuzz_require(list.types.size() <= list.type_count);
        for (const auto& type : list.types) {
            fuzz_require(type.elements.size() <= type.element_count);
            fuzz_require(type.label.size() < enclosure_page_buffer_size);
            for (const auto& element : type.elements) {
                fuzz_require(element.label.size() < enclosure_page_buffer_size);
            }
        }
    }
    try {
        mirvos_expander_ses_status_function(context, &record);
    } catch (const fuzz_input_ended&) {
    }
    return 0;
}
