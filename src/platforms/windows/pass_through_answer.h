// SPDX-License-Identifier: BSD-2-Clause
// What the answer to IOCTL_SCSI_PASS_THROUGH may claim. A port driver only ever lowers
// DataTransferLength (fewer bytes moved than asked) and SenseInfoLength (fewer sense bytes than
// room for them); an answer that raises either comes from a broken driver or filter, and is
// refused as not delivered instead of being trusted.
#pragma once

#include <cstdint>
#include <span>

#include "platforms/windows/pass_through_block.h"

// header holds SCSI_PASS_THROUGH as the driver answered it (the 32-bit or the 64-bit layout: both
// keep SenseInfoLength and DataTransferLength at the same offsets). Returns true when neither
// exceeds what the request asked for; otherwise says why in transport and returns false.
bool pass_through_answer_within_request(std::span<const std::uint8_t> header,
                                        std::uint32_t asked_data_length,
                                        std::uint8_t asked_sense_length,
                                        platform_transport_result& transport);
