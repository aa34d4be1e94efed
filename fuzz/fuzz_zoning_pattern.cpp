// SPDX-License-Identifier: BSD-2-Clause
// The zoning pattern reader on an arbitrary text, with the phy and connector descriptions of an
// arbitrary manufacturing image (region 3, or the image in firmware region 0) and an arbitrary
// firmware version (region 0 header); then the writer on the same device. Input: device records,
// the pattern text as text record 0; the phy zone table starts as the first 96 bytes of text
// record 1 (zero-filled).
#include <algorithm>
#include <cstdio>
#include <vector>

#include "fuzz/fuzz_device.h"
#include "zoning/zoning_pattern_configuration.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_device device = fuzz_device_read({data, size});
    fuzz_device_install(device);
    scsi_device_scan_data record = fuzz_expander_record();
    scsi_run_context context;

    std::array<std::uint8_t, zone_phy_table_size> table{};
    if (device.texts.size() > 1) {
        std::copy_n(device.texts[1].begin(), std::min(device.texts[1].size(), table.size()),
                    table.begin());
    }
    // The text as a file of exactly its length (fmemopen would not give a zero-length file).
    std::vector<char> text;
    if (!device.texts.empty()) {
        text.assign(device.texts[0].begin(), device.texts[0].end());
    }
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        return 0;
    }
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
    try {
        zone_pattern_input(context, &record, file, table);
    } catch (const fuzz_input_ended&) {
    }
    std::fclose(file);

    std::FILE* output = std::fopen("/dev/null", "w");
    if (output == nullptr) {
        return 0;
    }
    try {
        zone_pattern_output(context, &record, output, table);
    } catch (const fuzz_input_ended&) {
    }
    std::fclose(output);
    return 0;
}
