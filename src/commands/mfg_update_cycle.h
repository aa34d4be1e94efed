// SPDX-License-Identifier: BSD-2-Clause
// The cycle the unit information updates share: read the manufacturing image from flash region 3,
// change fields with the page editor, write the measured image back and verify it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "expander/expander_assistance.h"
#include "expander/expander_run_context.h"

struct mfg_update_image {
    std::vector<std::uint8_t> bytes; // the bytes read from region 3
    std::uint32_t size = 0;          // the measured image: what is written back
};

// status_incompatible_platform when the target has no platform name, status_mfg_region_empty
// when it has no usable image in region 3 (none, or one found only inside region 0), else
// status_success.
int mfg_update_precheck(const scsi_device_scan_data* target);

// Reads region 3 and measures the image. status_fetch_failed when the read fails;
// status_missing_required_data when the page chain runs past the bytes read, since writing the
// measured part back would leave the new pages followed by the remains of the old image in
// flash; else status_success.
int mfg_update_read(scsi_run_context& context, const scsi_device_scan_data* target,
                    mfg_update_image& image);

// Saves region 3 in the --backup folder, if one was given, before the first write of the run:
// status_success, or the status of the failure (nothing may be written then).
int mfg_update_backup(expander_run_context& context, const scsi_device_scan_data* target);

// Writes the measured image to region 3 from offset 0 and reads it back: status_transfer_failed
// on any failure.
int mfg_update_write(scsi_run_context& context, const scsi_device_scan_data* target,
                     const mfg_update_image& image);

// The whole cycle: precheck, read, edit, backup, write. The first non-zero status ends it (the
// edit's too: the status of the page editor).
int mfg_update_cycle(expander_run_context& context, const scsi_device_scan_data* target,
                     const std::function<int(mfg_update_image&)>& edit);

// A fixed-width field value: the first bytes of the text (all of it when it fits), then blanks.
template <std::size_t N> std::array<char, N> padded_text_value(const char* text) {
    std::array<char, N> value;
    value.fill(' ');
    for (std::size_t i = 0; i < N && text[i] != '\0'; ++i) {
        value[i] = text[i];
    }
    return value;
}
