// SPDX-License-Identifier: BSD-2-Clause
// Releasing the device list of the run, target lookup and the platform test.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "expander/expander_assistance.h"

// Releases the records of the device list and finds one by SAS address or device name. Both
// lookups go through one search that takes the first match in slot order. The list keeps ownership
// of the record they return, so the pointer must not be used after a release. Releasing stops at
// the first empty slot, so records are expected to fill the list from slot 0 without gaps.
void release_device_records(scsi_device_list& list) {
    for (auto& record : list) {
        if (!record) {
            break;
        }
        record.reset();
    }
}

void release_free_device_buffer(scsi_run_context& context) {
    if (context.ptr_free_device_buffer != nullptr) {
        release_device_records(*context.ptr_free_device_buffer);
    }
}

const char* device_name_verification(const char* text) {
    if (text == nullptr || std::strncmp(text, "SCSI", 4) != 0) {
        return nullptr;
    }
    return text;
}

namespace {

template <typename Match>
scsi_device_scan_data* first_record(const scsi_run_context& context, Match match) {
    // The cap keeps the index inside the list even if device_number is larger.
    const std::uint32_t count = std::min<std::uint32_t>(context.device_number, device_list_slots);
    for (std::uint32_t index = 0; index < count; ++index) {
        scsi_device_scan_data* record = context.ptr_scsi_device_scan_data_list[index].get();
        if (record != nullptr && match(*record)) {
            return record;
        }
    }
    return nullptr;
}

} // namespace

scsi_device_scan_data* target_expander_lookup_via_sas_address(const scsi_run_context& context,
                                                              const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    return first_record(context, [text](const scsi_device_scan_data& record) {
        // At most 16 characters are compared, so anything in text behind them is ignored.
        return std::strncmp(record.sas_address.data(), text, 16) == 0;
    });
}

scsi_device_scan_data* target_expander_lookup_via_device_name(const scsi_run_context& context,
                                                              const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const std::size_t length = std::strlen(text);
    return first_record(context, [text, length](const scsi_device_scan_data& record) {
        const std::string_view own(record.device_name.data(), record.device_name.size());
        // Without a NUL, find gives npos and the whole array is the name. Full names must match:
        // "SCSI1" does not find "SCSI10".
        return own.substr(0, own.find('\0')) == std::string_view(text, length);
    });
}

std::uint8_t platform_bundle(const std::array<char, 32>& platform_name) {
    return platform_name[0] == '\0' ? 255 : 0;
}
