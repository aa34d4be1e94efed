// SPDX-License-Identifier: BSD-2-Clause
#include "platforms/windows/pass_through_answer.h"

#include <cstdio>

bool pass_through_answer_within_request(std::span<const std::uint8_t> header,
                                        std::uint32_t asked_data_length,
                                        std::uint8_t asked_sense_length,
                                        platform_transport_result& transport) {
    // Both lengths are read from the answered header, while the asked ones come from the caller,
    // because the driver may have overwritten them in the block.
    const std::uint32_t data_length = pt_read_u32(header, pt_data_transfer_length);
    const std::uint8_t sense_length = header[pt_sense_info_length];
    // An equal or smaller length passes: with 512 asked, 512 and 100 are accepted and 513 is
    // refused.
    if (data_length > asked_data_length) {
        std::snprintf(
            transport.text.data(), transport.text.size(),
            "DeviceIoControl: succeeded, but DataTransferLength %lu exceeds the %lu asked",
            static_cast<unsigned long>(data_length), static_cast<unsigned long>(asked_data_length));
        return false;
    }
    if (sense_length > asked_sense_length) {
        std::snprintf(transport.text.data(), transport.text.size(),
                      "DeviceIoControl: succeeded, but SenseInfoLength %u exceeds the %u asked",
                      static_cast<unsigned>(sense_length),
                      static_cast<unsigned>(asked_sense_length));
        return false;
    }
    // The transport text is left untouched here, so the success message the caller wrote before
    // this check stays in place.
    return true;
}
