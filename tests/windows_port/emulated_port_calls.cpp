// SPDX-License-Identifier: BSD-2-Clause
// The four Windows calls of the SCSI port backend, answered from the emulated enclosure of
// MIRVOS_SIM_DIR as Windows' SCSI port driver answers them, so that the backend's own code runs
// under wine: CreateFileA's errors, IOCTL_SCSI_GET_INQUIRY_DATA with its size check and
// IOCTL_SCSI_PASS_THROUGH on a METHOD_BUFFERED system buffer, with the driver's checks of the
// request and its updates of ScsiStatus, SenseInfoLength and DataTransferLength.
//
// This file and the emulated backend beside it are compiled with the platform operations and the
// types holding a port renamed (served_open_port, served_pass_through_request and so on, see
// CMakeLists.txt here): the Windows backend owns the real names in this program, and
// scsi/platform.h below declares the emulated ones.
#include <windows.h>

#include <ntddscsi.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platforms/windows/windows_port_calls.h"
#include "scsi/platform.h"
#include "support/bus_info_layout.h"

namespace {

// The most one request moves (the port's MaximumTransferLength here).
constexpr std::uint32_t largest_transfer = request_data_capacity;
constexpr std::uint8_t largest_cdb = 16;

struct open_device {
    port_handle port; // the emulated backend's handle (renamed with the operations)
};

struct port_calls_state {
    std::vector<std::unique_ptr<open_device>> open;
    DWORD last_error = ERROR_SUCCESS;
};

port_calls_state& state() {
    static port_calls_state instance;
    return instance;
}

BOOL failed(DWORD error) {
    state().last_error = error;
    return FALSE;
}

open_device* device_of(HANDLE handle) {
    for (const auto& device : state().open) {
        if (reinterpret_cast<HANDLE>(device.get()) == handle) {
            return device.get();
        }
    }
    return nullptr;
}

// A unit entry: its header and 36 bytes of INQUIRY data.
constexpr std::size_t unit_entry_size = unit_inquiry_data + listed_inquiry_size;

// Where the listing ends: the bus table, or the end of the last unit entry.
std::size_t listing_length(std::span<const std::uint8_t> listing) {
    const std::size_t buses = listing[0];
    std::size_t end = bus_info_bus_data + buses * bus_data_size;
    for (std::size_t bus = 0; bus < buses; ++bus) {
        const std::size_t entry = bus_info_bus_data + bus * bus_data_size;
        std::size_t offset = listing_read_u32(listing, entry + bus_data_inquiry_data_offset);
        for (int unit = 0; unit < listing[entry + bus_data_number_of_logical_units] &&
                           offset != 0 && offset + unit_entry_size <= listing.size();
             ++unit) {
            end = std::max(end, offset + unit_entry_size);
            offset = listing_read_u32(listing, offset + unit_next_inquiry_data_offset);
        }
    }
    return end;
}

BOOL get_inquiry_data(open_device& device, void* output, DWORD output_size, DWORD* returned) {
    const unit_listing units = platform_list_units(*device.port);
    if (units.result != unit_listing_result::whole) {
        return failed(ERROR_GEN_FAILURE);
    }
    const std::vector<std::uint8_t> listing = bus_info_bytes_of(units.units);
    const std::size_t length = listing_length(listing);
    if (output == nullptr || output_size < length) {
        return failed(ERROR_INSUFFICIENT_BUFFER);
    }
    std::copy_n(listing.begin(), length, static_cast<std::uint8_t*>(output));
    *returned = static_cast<DWORD>(length);
    return TRUE;
}

bool area_fits(std::uint64_t offset, std::uint64_t length, std::uint64_t header,
               std::uint64_t buffer_size) {
    return length == 0 || (offset >= header && offset + length <= buffer_size);
}

// IOCTL_SCSI_PASS_THROUGH as the port driver carries it out: the request is read from the
// system buffer (the input, in a buffer as large as the larger of input and output), checked,
// sent, and the header, sense and data are written back into the system buffer, whose answered
// part is then copied to the caller's output.
BOOL pass_through(open_device& device, const void* input, DWORD input_size, void* output,
                  DWORD output_size, DWORD* returned) {
    constexpr std::size_t header = sizeof(SCSI_PASS_THROUGH);
    if (input == nullptr || output == nullptr || input_size < header || output_size < header) {
        return failed(ERROR_INVALID_PARAMETER);
    }
    std::vector<std::uint8_t> system(std::max(input_size, output_size));
    std::copy_n(static_cast<const std::uint8_t*>(input), input_size, system.begin());
    SCSI_PASS_THROUGH request;
    std::memcpy(&request, system.data(), header);
    const bool data_in = request.DataIn == SCSI_IOCTL_DATA_IN;
    if (request.Length != header || request.CdbLength > largest_cdb ||
        request.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED ||
        request.DataTransferLength > largest_transfer ||
        !area_fits(request.DataBufferOffset, request.DataTransferLength, header,
                   data_in ? output_size : input_size) ||
        !area_fits(request.SenseInfoOffset, request.SenseInfoLength, header, output_size)) {
        return failed(ERROR_INVALID_PARAMETER);
    }

    // The emulated backend takes the tool's neutral request.
    std::vector<std::uint8_t> data(request.DataTransferLength);
    std::array<std::uint8_t, request_sense_capacity> sense{};
    if (!data_in) {
        std::copy_n(system.begin() + static_cast<std::ptrdiff_t>(request.DataBufferOffset),
                    request.DataTransferLength, data.begin());
    }
    pass_through_request sent{{*device.port, {request.PathId, request.TargetId, request.Lun}},
                              std::span<const std::uint8_t>(request.Cdb, request.CdbLength),
                              data_in ? transfer_direction::in : transfer_direction::out,
                              data,
                              request.TimeOutValue,
                              std::span(sense).first(std::min<std::size_t>(
                                  request.SenseInfoLength, request_sense_capacity))};
    platform_transport_result transport;
    if (!platform_pass_through(sent, transport)) {
        return failed(ERROR_IO_DEVICE);
    }

    SCSI_PASS_THROUGH answer = request;
    answer.ScsiStatus = sent.status;
    answer.SenseInfoLength = static_cast<UCHAR>(sent.sense_length);
    answer.DataTransferLength =
        static_cast<ULONG>(data.size() - std::min(sent.residual, data.size()));
    std::memcpy(system.data(), &answer, header);
    std::size_t answered = header;
    if (answer.SenseInfoLength > 0) {
        std::copy_n(sense.begin(), answer.SenseInfoLength,
                    system.begin() + static_cast<std::ptrdiff_t>(answer.SenseInfoOffset));
        answered = std::max<std::size_t>(answered, answer.SenseInfoOffset + answer.SenseInfoLength);
    }
    if (data_in && answer.DataTransferLength > 0) {
        std::copy_n(data.begin(), answer.DataTransferLength,
                    system.begin() + static_cast<std::ptrdiff_t>(answer.DataBufferOffset));
        answered =
            std::max<std::size_t>(answered, answer.DataBufferOffset + answer.DataTransferLength);
    }
    std::copy_n(system.begin(), answered, static_cast<std::uint8_t*>(output));
    *returned = static_cast<DWORD>(answered);
    return TRUE;
}

} // namespace

HANDLE port_create_file(const char* name, DWORD desired_access, DWORD share_mode) {
    std::uint32_t error = 0;
    auto port = platform_open_port(name, desired_access, share_mode, error);
    if (!port) {
        state().last_error = error;
        return INVALID_HANDLE_VALUE;
    }
    auto& open = state().open;
    open.push_back(std::make_unique<open_device>(open_device{std::move(port)}));
    return reinterpret_cast<HANDLE>(open.back().get());
}

BOOL port_device_io_control(HANDLE handle, DWORD code, void* input, DWORD input_size, void* output,
                            DWORD output_size, DWORD* returned) {
    open_device* device = device_of(handle);
    if (device == nullptr || returned == nullptr) {
        return failed(ERROR_INVALID_HANDLE);
    }
    *returned = 0;
    switch (code) {
    case IOCTL_SCSI_GET_INQUIRY_DATA:
        return get_inquiry_data(*device, output, output_size, returned);
    case IOCTL_SCSI_PASS_THROUGH:
        return pass_through(*device, input, input_size, output, output_size, returned);
    default:
        return failed(ERROR_INVALID_FUNCTION);
    }
}

DWORD port_last_error() {
    return state().last_error;
}

BOOL port_close_handle(HANDLE handle) {
    auto& open = state().open;
    const auto found = std::ranges::find_if(open, [handle](const auto& device) {
        return reinterpret_cast<HANDLE>(device.get()) == handle;
    });
    if (found == open.end()) {
        return failed(ERROR_INVALID_HANDLE);
    }
    open.erase(found); // the emulated port closes, which saves what the commands changed
    return TRUE;
}
