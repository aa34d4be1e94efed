// SPDX-License-Identifier: BSD-2-Clause
// The serial number reader (VPD 0x80) and the management address reader (VPD 0x85, else the
// dotted quad of the Element Descriptor page 0x07), on arbitrary pages and outcomes, directly
// and through the record's fetch functions. Input: device records.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "expander/manufacturing_image.h"
#include "fuzz/fuzz_device.h"
#include "general/program_general_usage.h"
#include "scsi/scsi_generic_assistance_windows.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_device device = fuzz_device_read({data, size});
    fuzz_device_install(device);
    scsi_device_scan_data record = fuzz_expander_record();
    scsi_run_context context;

    std::array<char, 24> serial_number{};
    scsi_inquiry_unit_serial_number(context, &record, serial_number);
    std::array<char, 16> address{};
    if (scsi_enclosure_service_bmc_ip(context, &record, address) == 0) {
        // The address is a terminated text, shown with %s.
        fuzz_require(std::find(address.begin(), address.end(), '\0') != address.end());
    }
    const int eeprom = fetch_expander_eeprom_information(context, &record);
    fuzz_require(eeprom == status_success || eeprom == status_fetch_failed);
    if (fetch_expander_bmc_ip(context, &record) == status_success) {
        fuzz_require(std::memchr(record.bmc_ip.data(), 0, record.bmc_ip.size()) != nullptr);
    }
    return 0;
}
