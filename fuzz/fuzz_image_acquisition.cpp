// SPDX-License-Identifier: BSD-2-Clause
// Reading the manufacturing image (region 3, or the image found in the window of firmware region
// 0) and the firmware region headers on arbitrary READ BUFFER answers. Input: the length the
// acquisition asks for (16 bits, times 4), then device records.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "expander/manufacturing_image.h"
#include "fuzz/fuzz_device.h"
#include "general/program_general_usage.h"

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
    fuzz_reader reader{{data, size}};
    const int length = static_cast<int>(fuzz_take_u16(reader)) * 4;
    fuzz_device device = fuzz_device_read(reader.rest);
    fuzz_device_install(device);
    scsi_device_scan_data record = fuzz_expander_record();
    scsi_run_context context;

    std::vector<std::uint8_t> buffer(mfg_image_read_length);
    mfg_chain_end chain_end = mfg_chain_end::inside;
    const auto read = std::span(buffer).first(
        static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(buffer.size()))));
    const int measured =
        manufacturing_image_acquire(context, &record, read, mfg_region_buffer_id, &chain_end);
    fuzz_require(measured <= std::min(std::max(length, 8), mfg_image_read_length));

    if (fetch_expander_mfg_information(context, &record) == status_success) {
        require_terminated(record.mfg_version);
        fuzz_require(record.mfg_valid == 0 || record.mfg_valid == 1);
    }
    if (fetch_expander_firmware_information(context, &record) == status_success) {
        for (const auto& version : record.firmware_version) {
            require_terminated(version);
        }
    }
    return 0;
}
