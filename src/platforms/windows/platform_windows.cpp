// SPDX-License-Identifier: BSD-2-Clause
// The platform operations on Windows: the SCSI port device file, its inquiry-data listing and the
// SCSI port pass-through, all through DeviceIoControl.
#include <windows.h>

#include <ntddscsi.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platforms/windows/bus_info_listing.h"
#include "platforms/windows/pass_through_answer.h"
#include "platforms/windows/pass_through_block.h"
#include "platforms/windows/pass_through_native64.h"
#include "platforms/windows/windows_port_calls.h"
#include "scsi/platform.h"

// The neutral error codes, access bits and share bits are exchanged with Windows without
// translation: platform_open_port hands its arguments on as they are and returns the system's
// error code. A differing value must therefore stop the build.
static_assert(ERROR_FILE_NOT_FOUND == error_file_not_found);
static_assert(ERROR_ACCESS_DENIED == error_access_denied);
static_assert(ERROR_SHARING_VIOLATION == error_sharing_violation);
static_assert(GENERIC_READ == generic_read && GENERIC_WRITE == generic_write);
static_assert(FILE_SHARE_READ == file_share_read && FILE_SHARE_WRITE == file_share_write);
static_assert(SCSI_IOCTL_DATA_IN == scsi_ioctl_data_in &&
              SCSI_IOCTL_DATA_OUT == scsi_ioctl_data_out);
// pass_through_block_from_request casts the direction straight into DataIn, so the enumerators
// must have these values.
static_assert(static_cast<std::uint8_t>(transfer_direction::in) == SCSI_IOCTL_DATA_IN &&
              static_cast<std::uint8_t>(transfer_direction::out) == SCSI_IOCTL_DATA_OUT);
// The listing reader uses its own offsets so that it builds without the Windows headers. Here,
// where the headers are available, those offsets are compared with the real structures.
static_assert(offsetof(SCSI_ADAPTER_BUS_INFO, BusData) == bus_info_bus_data &&
              sizeof(SCSI_BUS_DATA) == bus_data_size &&
              offsetof(SCSI_BUS_DATA, InquiryDataOffset) == bus_data_inquiry_data_offset);
static_assert(offsetof(SCSI_INQUIRY_DATA, InquiryDataLength) == unit_inquiry_data_length &&
              offsetof(SCSI_INQUIRY_DATA, NextInquiryDataOffset) == unit_next_inquiry_data_offset &&
              offsetof(SCSI_INQUIRY_DATA, InquiryData) == unit_inquiry_data);

#if defined(_WIN64)
// In a 64-bit build the pointer-sized DataBufferOffset pushes the later fields back, so the
// native64 offsets are the ones to compare.
static_assert(sizeof(SCSI_PASS_THROUGH) == native64_header_size);
static_assert(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == native64_data_buffer_offset);
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == native64_sense_info_offset);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == native64_cdb);
#else
// The request block holds this very structure, so it goes to the driver as it is.
static_assert(sizeof(SCSI_PASS_THROUGH) == pass_through_header_size);
static_assert(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == pt_data_buffer_offset);
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == pt_sense_info_offset);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == pt_cdb);
#endif
// These fields come before DataBufferOffset and have the same place in both layouts.
// pass_through_to_native64 and pass_through_answer_within_request use one set of offsets for both
// because of that.
static_assert(offsetof(SCSI_PASS_THROUGH, ScsiStatus) == pt_scsi_status);
static_assert(offsetof(SCSI_PASS_THROUGH, PathId) == pt_path_id);
static_assert(offsetof(SCSI_PASS_THROUGH, TargetId) == pt_target_id);
static_assert(offsetof(SCSI_PASS_THROUGH, Lun) == pt_lun);
static_assert(offsetof(SCSI_PASS_THROUGH, CdbLength) == pt_cdb_length);
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoLength) == pt_sense_info_length);
static_assert(offsetof(SCSI_PASS_THROUGH, DataIn) == pt_data_in);
static_assert(offsetof(SCSI_PASS_THROUGH, DataTransferLength) == pt_data_transfer_length);
static_assert(offsetof(SCSI_PASS_THROUGH, TimeOutValue) == pt_timeout_value);

struct platform_port {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

// error is written only when the open fails; on success it keeps the caller's value.
port_handle platform_open_port(std::string_view device_name, std::uint32_t desired_access,
                               std::uint32_t share_mode, std::uint32_t& error) {
    // A string_view need not end in a null character, so the name is copied into a string that
    // does.
    const std::string name(device_name);
    const HANDLE handle = port_create_file(name.c_str(), desired_access, share_mode);
    if (handle == INVALID_HANDLE_VALUE) {
        // The code is fetched directly after the failed call, before another system call can
        // replace it.
        error = port_last_error();
        return {};
    }
    return port_handle(std::make_unique<platform_port>(platform_port{handle}).release());
}

// A null port is accepted and does nothing. Otherwise the handle is closed first and the object is
// freed when owned leaves scope.
void platform_close_port(platform_port* port) noexcept {
    const std::unique_ptr<platform_port> owned(port);
    if (owned) {
        port_close_handle(owned->handle);
    }
}

// A port with more units than the buffer holds answers ERROR_INSUFFICIENT_BUFFER (some drivers
// ERROR_MORE_DATA): the request is sent again with twice the buffer.
unit_listing platform_list_units(platform_port& port) {
    std::vector<std::uint8_t> buffer(inquiry_listing_size);
    // The buffer doubles from 8192 bytes up to 16 MiB, so there are at most 12 attempts.
    for (;;) {
        // Each attempt starts from zeros. Bytes the driver does not write then read as no buses,
        // no units or the end of a chain instead of leftovers from the attempt before.
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
        DWORD returned = 0;
        if (port_device_io_control(port.handle, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0,
                                   buffer.data(), static_cast<DWORD>(buffer.size()),
                                   &returned) != 0) {
            // The whole buffer is handed over, not just the returned length, because the reader
            // refuses anything shorter than 8192 bytes and a short listing is normal for a port
            // with few units.
            return read_bus_info_listing(buffer);
        }
        const DWORD error = port_last_error();
        // Other errors do not depend on the buffer size, so a larger one is not tried and the
        // listing counts as failed.
        if (error != ERROR_INSUFFICIENT_BUFFER && error != ERROR_MORE_DATA) {
            return {unit_listing_result::failed, {}};
        }
        // This must come before the resize: at the largest size the clamp below would leave the
        // buffer as it is and the loop would repeat the same request. The result is incomplete,
        // which keeps a listing that is too long apart from a failed one.
        if (buffer.size() >= largest_inquiry_listing_size) {
            return {unit_listing_result::incomplete, {}};
        }
        buffer.resize(
            std::clamp(buffer.size() * 2, inquiry_listing_size, largest_inquiry_listing_size));
    }
}

namespace {

// What DeviceIoControl said: success, or its failure with GetLastError's code.
bool described(BOOL succeeded, platform_transport_result& transport) {
    if (succeeded != 0) {
        std::snprintf(transport.text.data(), transport.text.size(), "DeviceIoControl: succeeded");
        return true;
    }
    // The error code is an argument, so it is read before snprintf runs and cannot be changed by
    // it.
    std::snprintf(transport.text.data(), transport.text.size(), "DeviceIoControl: error %lu",
                  static_cast<unsigned long>(port_last_error()));
    return false;
}

} // namespace

namespace {

// Sends the block; true when the driver delivered it and answered within what was asked.
bool send_block(platform_port& port, std::span<std::uint8_t, pass_through_block_size> block,
                platform_transport_result& transport) {
    DWORD returned = 0;
    // The asked lengths are saved before sending, because in a 32-bit build the driver writes its
    // answer over this same block and the comparison afterwards would otherwise have nothing to
    // compare with.
    const std::uint32_t asked_data_length = pt_read_u32(block, pt_data_transfer_length);
    const std::uint8_t asked_sense_length = block[pt_sense_info_length];
#if defined(_WIN64)
    std::vector<std::uint8_t> bytes(native64_buffer_size);
    const native64_buffer native(bytes.data(), bytes.size());
    // This fails before anything reaches the driver, so the text says that the request was not
    // sent instead of giving a system error.
    if (!pass_through_to_native64(block, native)) {
        std::snprintf(transport.text.data(), transport.text.size(), "request block not sendable");
        return false;
    }
    // The order matters: the answered header is examined only after the call has succeeded, and a
    // refused answer then replaces the success text with the reason.
    if (!described(port_device_io_control(port.handle, IOCTL_SCSI_PASS_THROUGH, native.data(),
                                          native.size(), native.data(), native.size(), &returned),
                   transport) ||
        !pass_through_answer_within_request(native, asked_data_length, asked_sense_length,
                                            transport)) {
        return false;
    }
    // Copied back only after the length check, so the lengths that reach the block are no larger
    // than those asked for.
    pass_through_from_native64(native, block);
    return true;
#else
    // The block serves as both input and output, so the answer is already in place and needs no
    // copying back.
    return described(port_device_io_control(port.handle, IOCTL_SCSI_PASS_THROUGH, block.data(),
                                            block.size(), block.data(), block.size(), &returned),
                     transport) &&
           pass_through_answer_within_request(block, asked_data_length, asked_sense_length,
                                              transport);
#endif
}

} // namespace

// The request is changed only on success. On false its status, sense and data are as the caller
// left them and transport.text holds the reason.
bool platform_pass_through(pass_through_request& request, platform_transport_result& transport) {
    // The builder writes only the fields it knows and, for data in, leaves the data area alone, so
    // it depends on these zeros for ScsiStatus, the padding and the unused parts.
    std::vector<std::uint8_t> bytes(pass_through_block_size); // zero-filled
    const std::span<std::uint8_t, pass_through_block_size> block(bytes.data(), bytes.size());
    if (!pass_through_block_from_request(request, block)) {
        std::snprintf(transport.text.data(), transport.text.size(), "request block not sendable");
        return false;
    }
    if (!send_block(request.unit.port, block, transport)) {
        return false;
    }
    // The buffers of the request were checked against the block's areas when it was built, so the
    // copies made here fit.
    pass_through_block_answer(block, request);
    return true;
}
