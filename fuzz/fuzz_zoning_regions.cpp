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

namespace {

// The zoning subsystem's working page as the program starts with it; every input starts there.
std::array<std::uint8_t, zone_page_size> initial_zone_page{};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    initial_zone_page = ptr_zone_page;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_reader reader{{data, size}};
    const std::uint8_t selector = fuzz_take_byte(reader);
    fuzz_device device = fuzz_device_read(reader.rest);
    fuzz_device_install(device);
    scsi_device_scan_data record = fuzz_expander_record();
    ptr_zone_page = initial_zone_page;

    std::vector<std::uint8_t> image(zone_region_size);
    std::uint8_t region = 0;
    std::uint32_t page_offset = 0;
    int image_size = 0;
    const int located =
        expander_current_zonging_configuration(&record, image, &region, &page_offset, &image_size);
    fuzz_require(region == zone_region_primary || region == zone_region_secondary);
    fuzz_require(image_size <= zone_region_size);
    if (located == 0) {
        fuzz_require(page_offset + zone_page_size <= image.size());
    }

    const std::string& directory = fuzz_work_directory();
    try {
        if ((selector & 1) != 0) {
            mirvos_upload_zoning_function(&record, (directory + "/upload.txt").c_str());
        }
        if ((selector & 2) != 0) {
            const std::string pattern = directory + "/download.txt";
            std::FILE* file = std::fopen(pattern.c_str(), "w");
            fuzz_require(file != nullptr);
            if (!device.texts.empty()) {
                std::fwrite(device.texts[0].data(), 1, device.texts[0].size(), file);
            }
            std::fclose(file);
            mirvos_download_zoning_function(&record, pattern.c_str());
        }
        if ((selector & 4) != 0) {
            mirvos_initial_zoning_function(&record);
        }
    } catch (const fuzz_input_ended&) {
    }
    return 0;
}
