// SPDX-License-Identifier: BSD-2-Clause
// The zoning location, upload (to a pattern file) and download (from a pattern file) on arbitrary
// zoning region images (0x84, 0x85), manufacturing image and firmware header. Input: a selector
// byte (bit 0: upload, bit 1: download, bit 2: initialisation), then device records; text
// record 0 is the pattern file the download reads.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_device.h"
#include "zoning/mirvos_zoning_function.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_reader reader{{data, size}};
    const std::uint8_t selector = fuzz_take_byte(reader);
    fuzz_device device = fuzz_device_read(reader.rest);
    fuzz_device_install(device);
    scsi_device_scan_data record = fuzz_expander_record();
    // A fresh context: every input starts from the working zoning page a run starts with.
    zoning_run_context context;

    std::vector<std::uint8_t> image(zone_region_size);
    zoning_page_location location;
    const int located = expander_current_zonging_configuration(context, &record, image, location);
    fuzz_require(location.region == zone_region_primary ||
                 location.region == zone_region_secondary);
    fuzz_require(location.image_size <= zone_region_size);
    if (located == 0) {
        fuzz_require(location.page_offset + zone_page_size <= image.size());
    }

    const std::string& directory = fuzz_work_directory();
    try {
        if ((selector & 1) != 0) {
            mirvos_upload_zoning_function(context, &record, (directory + "/upload.txt").c_str());
        }
        if ((selector & 2) != 0) {
            const std::string pattern = directory + "/download.txt";
            std::FILE* file = std::fopen(pattern.c_str(), "w");
            fuzz_require(file != nullptr);
            if (!device.texts.empty()) {
                std::fwrite(device.texts[0].data(), 1, device.texts[0].size(), file);
            }
            std::fclose(file);
            mirvos_download_zoning_function(context, &record, pattern.c_str());
        }
        if ((selector & 4) != 0) {
            mirvos_initial_zoning_function(context, &record);
        }
    } catch (const fuzz_input_ended&) {
    }
    return 0;
}
