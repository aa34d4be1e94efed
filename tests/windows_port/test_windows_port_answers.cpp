// SPDX-License-Identifier: BSD-2-Clause
// The Windows backend (platform_windows.cpp, as mirvos.exe holds it) fed with broken answers of
// the SCSI port driver through its four Windows calls, which this test defines: unit listings
// that are cut, circular or point outside the buffer, and pass-through answers that claim more
// data or sense than were asked for. Runs under wine with the Windows test build.
#include <gtest/gtest.h>

#include <windows.h>

#include <ntddscsi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platforms/windows/windows_port_calls.h"
#include "scsi/platform.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "scsi/scsi_run_context.h"

namespace {
// The run's context, as main holds it for a run.
scsi_run_context context;
} // namespace

namespace {

using bytes = std::vector<std::uint8_t>;

// What the port driver answers: the listing of \\.\SCSI0: (the other ports are absent) and,
// for a pass-through, the lengths it reports back.
struct driver_answers {
    bytes listing;
    DWORD listing_returned = 0; // BytesReturned of IOCTL_SCSI_GET_INQUIRY_DATA
    int answered_data_extra = 0;
    int answered_sense_extra = 0;
    std::uint8_t scsi_status = 0;
    int pass_throughs = 0;
};

driver_answers driver;
int open_handles = 0;
DWORD last_error = 0;
const HANDLE port0 = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x5C5100));

void put_u32(bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// A listing of one bus with the given unit entries (48 bytes each, from offset 12), their
// NumberOfLogicalUnits and the offsets each entry names as the next one.
bytes listing_of(std::uint8_t number_of_units, const std::vector<std::uint8_t>& device_types,
                 const std::vector<std::uint32_t>& next_offsets, std::uint32_t first_offset = 12) {
    bytes b(8192, 0);
    b[0] = 1;
    b[4] = number_of_units;
    put_u32(b, 8, first_offset);
    for (std::size_t i = 0; i < device_types.size(); ++i) {
        const std::size_t entry = 12 + 48 * i;
        b[entry + 1] = static_cast<std::uint8_t>(i); // TargetId
        put_u32(b, entry + 4, 36);
        put_u32(b, entry + 8, next_offsets[i]);
        b[entry + 12] = device_types[i];
        std::memcpy(&b[entry + 12 + 8], "ACME    SAS EXPANDER    ", 24);
    }
    return b;
}

} // namespace

HANDLE port_create_file(const char* name, DWORD, DWORD) {
    if (std::string(name) != "\\\\.\\SCSI0:") {
        last_error = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    ++open_handles;
    return port0;
}

BOOL port_device_io_control(HANDLE device, DWORD code, void* input, DWORD input_size, void* output,
                            DWORD output_size, DWORD* returned) {
    EXPECT_EQ(device, port0);
    if (code == IOCTL_SCSI_GET_INQUIRY_DATA) {
        const DWORD length = std::min<DWORD>(driver.listing_returned, output_size);
        std::copy_n(driver.listing.begin(), length, static_cast<std::uint8_t*>(output));
        *returned = length;
        return TRUE;
    }
    EXPECT_EQ(code, static_cast<DWORD>(IOCTL_SCSI_PASS_THROUGH));
    EXPECT_EQ(input, output);
    EXPECT_GE(input_size, sizeof(SCSI_PASS_THROUGH));
    ++driver.pass_throughs;
    SCSI_PASS_THROUGH request;
    std::memcpy(&request, input, sizeof request);
    request.ScsiStatus = driver.scsi_status;
    request.DataTransferLength = static_cast<ULONG>(static_cast<int>(request.DataTransferLength) +
                                                    driver.answered_data_extra);
    request.SenseInfoLength =
        static_cast<UCHAR>(static_cast<int>(request.SenseInfoLength) + driver.answered_sense_extra);
    std::memcpy(output, &request, sizeof request);
    // Data the driver wrote, so that a refused answer shows whether anything was copied.
    std::fill_n(static_cast<std::uint8_t*>(output) + request.DataBufferOffset,
                std::min<std::size_t>(64, output_size - request.DataBufferOffset),
                std::uint8_t{0xA5});
    *returned = output_size;
    return TRUE;
}

DWORD port_last_error() {
    return last_error;
}

BOOL port_close_handle(HANDLE device) {
    EXPECT_EQ(device, port0);
    --open_handles;
    return TRUE;
}

namespace {

class WindowsPortAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        driver = {};
        open_handles = 0;
    }
    void TearDown() override { EXPECT_EQ(open_handles, 0); }

    // Discovery over the answers; the target ids of the records it made.
    std::vector<int> discovered_targets() {
        scsi_run_context scan_context;
        const scsi_device_list& list = scan_context.ptr_scsi_device_scan_data_list;
        ::testing::internal::CaptureStdout();
        const int count = scsi_device_scan(scan_context);
        ::testing::internal::GetCapturedStdout();
        std::vector<int> targets;
        for (int i = 0; i < count; ++i) {
            targets.push_back(list[static_cast<std::size_t>(i)]->target_id);
        }
        return targets;
    }
};

struct listing_case {
    const char* name;
    bytes listing;
    DWORD returned;
    std::vector<int> targets;
};

TEST_F(WindowsPortAnswers, DiscoveryTakesOnlyTheUnitsAListingAnswerHoldsInsideTheBuffer) {
    const std::vector<listing_case> cases = {
        {"whole listing: a disk, then two expanders",
         listing_of(3, {0x00, 0x0D, 0x0D}, {60, 108, 0}),
         8192,
         {1, 2}},
        // BytesReturned ends inside the second expander's entry: its inquiry data were never
        // written and read as zero, the device type of a disk.
        {"cut after the first expander", listing_of(3, {0x00, 0x0D, 0x0D}, {60, 108, 0}), 120, {1}},
        // The second entry names the first again: the walk stops after NumberOfLogicalUnits
        // entries, so the expander is met at most that many times.
        {"circular", listing_of(5, {0x00, 0x0D}, {60, 12}), 8192, {1, 1}},
        {"first entry below the bus table", listing_of(1, {0x0D}, {0}, 8), 8192, {}},
        {"first entry too near the end", listing_of(1, {0x0D}, {0}, 8160), 8192, {}},
        {"next entry outside the buffer",
         listing_of(3, {0x0D, 0x0D}, {0xFFFFFFF0u, 60}),
         8192,
         {0}},
        {"nothing returned", listing_of(1, {0x0D}, {0}), 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver = {};
        driver.listing = c.listing;
        driver.listing_returned = c.returned;
        EXPECT_EQ(discovered_targets(), c.targets);
    }
}

struct answer_case {
    const char* name;
    int data_extra;
    int sense_extra;
    bool delivered;
    const char* transport;
};

TEST_F(WindowsPortAnswers, PassThroughAnswerClaimingMoreThanAskedIsNotDelivered) {
    const std::vector<answer_case> cases = {
        {"as asked", 0, 0, true, "DeviceIoControl: succeeded"},
        {"less data and sense than asked", -100, -64, true, "DeviceIoControl: succeeded"},
        {"one data byte more than asked", 1, 0, false,
         "DeviceIoControl: succeeded, but DataTransferLength 257 exceeds the 256 asked"},
        {"one sense byte more than asked", 0, 1, false,
         "DeviceIoControl: succeeded, but SenseInfoLength 65 exceeds the 64 asked"},
    };
    std::uint32_t error = 0;
    const auto port =
        platform_open_port("\\\\.\\SCSI0:", generic_read | generic_write, file_share_read, error);
    ASSERT_TRUE(port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver = {};
        driver.answered_data_extra = c.data_extra;
        driver.answered_sense_extra = c.sense_extra;
        // Directly, for the account the trace gets ...
        const std::array<std::uint8_t, 10> cdb{};
        std::array<std::uint8_t, 256> data{};
        std::array<std::uint8_t, request_sense_capacity> sense{};
        pass_through_request request{{*port, {}}, cdb, transfer_direction::in, data, 60, sense};
        platform_transport_result transport;
        EXPECT_EQ(platform_pass_through(request, transport), c.delivered);
        EXPECT_STREQ(transport.text.data(), c.transport);
        // ... and through READ BUFFER, which copies nothing from an answer it did not get.
        std::array<std::uint8_t, 256> destination{};
        const int result =
            scsi_read_buffer_io(context, {*port, {0, 0, 0}}, {2, 0x80, 0}, 256, destination);
        EXPECT_EQ(result, c.delivered ? 0 : -1);
        EXPECT_EQ(destination[0], c.delivered ? 0xA5 : 0x00);
    }
}

} // namespace
