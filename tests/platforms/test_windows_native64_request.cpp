// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "platforms/windows/pass_through_native64.h"

namespace {

// Checks the conversion of a 32-bit pass-through block to the 64-bit native layout and back, on
// plain byte buffers with no device involved. Helpers build a write or data-in request in a block;
// the tests convert it, check the native bytes, then play the driver by writing an answer into the
// native buffer and converting that back. Both directions share one pair of buffers, so the
// outward conversion has to come first. On 64-bit Windows a last test goes through the system's
// own structure, which ties the hand-written offsets to the real ones.
std::uint64_t read_u64(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // The upper half is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return pt_read_u32(bytes, offset) | std::uint64_t{pt_read_u32(bytes, offset + 4)} << 32;
}

// Owns both buffers and the fixed-size views the conversions take. The vectors are declared before
// the spans because the spans are initialised from their data pointers. Moving keeps those
// pointers valid, but in a copy the spans would still view the source's vectors. The native side
// starts as 0xCC, so a zero found there later was written by the conversion.
struct buffers {
    std::vector<std::uint8_t> block_bytes = std::vector<std::uint8_t>(pass_through_block_size);
    std::vector<std::uint8_t> native_bytes = std::vector<std::uint8_t>(native64_buffer_size, 0xCC);
    std::span<std::uint8_t, pass_through_block_size> block{block_bytes.data(), block_bytes.size()};
    native64_buffer native{native_bytes.data(), native_bytes.size()};
};

// A WRITE BUFFER of 0x4000 bytes as the transport lays it out, with a pattern in the data area.
buffers write_buffer_request() {
    buffers b;
    // Only the low byte of the two-byte length is set; the block starts zeroed, so the high byte
    // is already 0.
    b.block[pt_length] = pass_through_header_size;
    b.block[pt_path_id] = 1;
    b.block[pt_target_id] = 5;
    b.block[pt_lun] = 2;
    b.block[pt_cdb_length] = 10;
    b.block[pt_sense_info_length] = pt_sense_area_size;
    b.block[pt_data_in] = scsi_ioctl_data_out;
    pt_write_u32(b.block, pt_data_transfer_length, 0x4000);
    pt_write_u32(b.block, pt_timeout_value, 60);
    pt_write_u32(b.block, pt_data_buffer_offset, pt_data_area);
    pt_write_u32(b.block, pt_sense_info_offset, pt_sense_area);
    // Bytes 6 to 8 hold the parameter list length, 0x004000, which agrees with the transfer length
    // set above.
    const std::uint8_t cdb[] = {0x3B, 0x02, 0x80, 0x02, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00};
    std::ranges::copy(cdb, b.block.begin() + pt_cdb);
    // The pattern counts up from 7 and wraps after 255, so neighbouring bytes differ and data
    // copied to a shifted place shows up.
    std::iota(b.block.begin() + pt_data_area, b.block.end(), std::uint8_t{7});
    return b;
}

// A data-in request as the transport lays it out: direction in, the data area cleared.
buffers data_in_request(const std::vector<std::uint8_t>& cdb, std::uint32_t length) {
    // Path, target and LUN stay 0 from the zeroed block, as does the data area, so bytes found
    // there after the conversion back must come from the native buffer.
    buffers b;
    b.block[pt_length] = pass_through_header_size;
    b.block[pt_cdb_length] = static_cast<std::uint8_t>(cdb.size());
    b.block[pt_sense_info_length] = pt_sense_area_size;
    b.block[pt_data_in] = scsi_ioctl_data_in;
    pt_write_u32(b.block, pt_data_transfer_length, length);
    pt_write_u32(b.block, pt_timeout_value, 60);
    pt_write_u32(b.block, pt_data_buffer_offset, pt_data_area);
    pt_write_u32(b.block, pt_sense_info_offset, pt_sense_area);
    std::ranges::copy(cdb, b.block.begin() + pt_cdb);
    return b;
}

} // namespace

TEST(WindowsNative64Request, LaysTheRequestOutInTheNativeHeaderAndAreas) {
    auto b = write_buffer_request();
    ASSERT_TRUE(pass_through_to_native64(b.block, b.native));

    // The length must be the native header's own size, not the 32-bit one copied across; both of
    // its bytes are checked.
    EXPECT_EQ(b.native[pt_length], native64_header_size);
    EXPECT_EQ(b.native[pt_length + 1], 0);
    // These one-byte fields sit at the same offsets in both layouts, so one constant indexes
    // either buffer.
    for (const auto field :
         {pt_path_id, pt_target_id, pt_lun, pt_cdb_length, pt_sense_info_length, pt_data_in}) {
        EXPECT_EQ(b.native[field], b.block[field]) << field;
    }
    EXPECT_EQ(pt_read_u32(b.native, pt_data_transfer_length), 0x4000u);
    EXPECT_EQ(pt_read_u32(b.native, pt_timeout_value), 60u);
    // This offset is eight bytes wide in the native layout. Reading all eight shows that the upper
    // half was cleared of the 0xCC fill.
    EXPECT_EQ(read_u64(b.native, native64_data_buffer_offset), 128u);
    EXPECT_EQ(pt_read_u32(b.native, native64_sense_info_offset), 64u);
    // All 16 CDB bytes are compared, not just the 10 in use, so the unused tail must arrive as
    // zeros.
    EXPECT_TRUE(std::equal(b.block.begin() + pt_cdb, b.block.begin() + pt_cdb + 16,
                           b.native.begin() + native64_cdb));
    EXPECT_EQ(b.native[native64_header_size + 3], 0) << "padding cleared";
    EXPECT_TRUE(std::equal(b.block.begin() + pt_data_area, b.block.end(), b.native.begin() + 128));
}

TEST(WindowsNative64Request, CopiesTheAnswerBackToTheBlocksPlaces) {
    auto b = write_buffer_request();
    ASSERT_TRUE(pass_through_to_native64(b.block, b.native));
    // From here the test plays the driver: status, sense length, bytes moved, sense bytes and data
    // are written straight into the native buffer.
    b.native[pt_scsi_status] = 0x02;
    b.native[pt_sense_info_length] = 18;
    pt_write_u32(b.native, pt_data_transfer_length, 100);
    b.native[64] = 0x70;
    b.native[64 + 12] = 0x24;
    b.native[128] = 0xAB;
    // The last data byte lies far beyond the 100 bytes reported as moved. Its arrival in the block
    // shows that the whole data area is copied back, whatever the count says.
    b.native[native64_buffer_size - 1] = 0xCD;

    pass_through_from_native64(b.native, b.block);
    EXPECT_EQ(b.block[pt_scsi_status], 0x02);
    EXPECT_EQ(b.block[pt_sense_info_length], 18);
    EXPECT_EQ(pt_read_u32(b.block, pt_data_transfer_length), 100u);
    EXPECT_EQ(b.block[pt_sense_area], 0x70);
    EXPECT_EQ(b.block[pt_sense_area + 12], 0x24);
    EXPECT_EQ(b.block[pt_data_area], 0xAB);
    EXPECT_EQ(b.block[pass_through_block_size - 1], 0xCD);
    EXPECT_EQ(b.block[pt_cdb], 0x3B) << "the 32-bit header keeps its own fields";
    EXPECT_EQ(pt_read_u32(b.block, pt_data_buffer_offset), pt_data_area);
}

TEST(WindowsNative64Request, RefusesAreasOutsideTheBlockOrInsideItsHeader) {
    struct Case {
        const char* what;
        std::size_t field;
        std::uint32_t value;
    };
    // Each case spoils one field of a valid request. The offset near 4 GiB guards the range check
    // against wrapping: 0xFFFFFFF0 + 0x4000 is 0x3FF0 in 32 bits, which would seem to end inside
    // the block. The sense case leaves 10 bytes for a 64-byte area.
    const Case cases[] = {
        {"data inside the header", pt_data_buffer_offset, 20},
        {"data past the block", pt_data_transfer_length, pt_data_area_size + 1},
        {"data offset near 4 GiB", pt_data_buffer_offset, 0xFFFFFFF0u},
        {"sense past the block", pt_sense_info_offset, pass_through_block_size - 10},
    };
    for (const auto& c : cases) {
        // A fresh request for each case keeps one bad value from causing the next refusal.
        auto b = write_buffer_request();
        pt_write_u32(b.block, c.field, c.value);
        EXPECT_FALSE(pass_through_to_native64(b.block, b.native)) << c.what;
    }

    // With a transfer length of 0 the data offset is not checked against the header: 0 would be
    // refused for a request with data, yet here it passes and comes out as 0.
    auto no_data = write_buffer_request();
    pt_write_u32(no_data.block, pt_data_transfer_length, 0);
    pt_write_u32(no_data.block, pt_data_buffer_offset, 0);
    ASSERT_TRUE(pass_through_to_native64(no_data.block, no_data.native)) << "no data to place";
    EXPECT_EQ(read_u64(no_data.native, native64_data_buffer_offset), 0u);
}

// INQUIRY, READ BUFFER and RECEIVE DIAGNOSTIC RESULTS go out marked data-in, and what the device
// returned into the native data area lands in the block's data area.
TEST(WindowsNative64Request, DataInRequestsKeepTheirDirectionAndGetTheirData) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> cdb;
        std::uint32_t length;
    };
    // Each length equals the allocation length in its CDB, such as 0x0200 = 512 in bytes 3 and 4
    // of the INQUIRY.
    const Case cases[] = {
        {"INQUIRY VPD 0x83", {0x12, 0x01, 0x83, 0x02, 0x00, 0x00}, 512},
        {"READ BUFFER", {0x3C, 0x02, 0x83, 0x00, 0x40, 0x00, 0x00, 0x40, 0x00, 0x00}, 0x4000},
        {"RECEIVE DIAGNOSTIC RESULTS", {0x1C, 0x01, 0x02, 0x02, 0x00, 0x00}, 512},
    };
    for (const auto& c : cases) {
        auto b = data_in_request(c.cdb, c.length);
        ASSERT_TRUE(pass_through_to_native64(b.block, b.native)) << c.what;
        EXPECT_EQ(b.native[pt_data_in], scsi_ioctl_data_in) << c.what;
        EXPECT_TRUE(std::equal(c.cdb.begin(), c.cdb.end(), b.native.begin() + native64_cdb))
            << c.what;

        // Stands in for the device's data. The block's data area is still all zeros, so the
        // comparison below can hold only if the bytes were copied.
        std::iota(b.native.begin() + 128, b.native.begin() + 128 + c.length, std::uint8_t{3});
        pt_write_u32(b.native, pt_data_transfer_length, c.length);
        pass_through_from_native64(b.native, b.block);
        EXPECT_EQ(pt_read_u32(b.block, pt_data_transfer_length), c.length) << c.what;
        EXPECT_TRUE(std::equal(b.native.begin() + 128, b.native.begin() + 128 + c.length,
                               b.block.begin() + pt_data_area))
            << c.what;
        EXPECT_EQ(b.block[pt_data_in], scsi_ioctl_data_in) << c.what;
    }
}

#ifdef _WIN64
#include <windows.h>

#include <ntddscsi.h>

#include <cstring>

// The native buffer read and written through the system's own SCSI_PASS_THROUGH, as the driver
// behind DeviceIoControl sees it.
TEST(WindowsNative64Request, TheSystemsStructureReadsTheRequestAndWritesTheAnswer) {
    auto b = write_buffer_request();
    ASSERT_TRUE(pass_through_to_native64(b.block, b.native));
    SCSI_PASS_THROUGH header{};
    // Copying the bytes into a real structure avoids reading the buffer through a cast pointer,
    // which would raise alignment and aliasing questions.
    std::memcpy(&header, b.native.data(), sizeof header);
    EXPECT_EQ(header.Length, sizeof(SCSI_PASS_THROUGH));
    EXPECT_EQ(header.PathId, 1);
    EXPECT_EQ(header.TargetId, 5);
    EXPECT_EQ(header.Lun, 2);
    EXPECT_EQ(header.CdbLength, 10);
    EXPECT_EQ(header.SenseInfoLength, pt_sense_area_size);
    EXPECT_EQ(header.DataIn, SCSI_IOCTL_DATA_OUT);
    EXPECT_EQ(header.DataTransferLength, 0x4000u);
    EXPECT_EQ(header.TimeOutValue, 60u);
    // The two offsets are asserted, not just expected, because the code below uses them to index
    // the buffer.
    ASSERT_EQ(header.DataBufferOffset, 128u);
    ASSERT_EQ(header.SenseInfoOffset, 64u);
    EXPECT_EQ(header.Cdb[0], 0x3B);
    EXPECT_EQ(header.Cdb[7], 0x40);
    EXPECT_TRUE(std::equal(b.block.begin() + pt_data_area, b.block.end(),
                           b.native.begin() + header.DataBufferOffset))
        << "the data-out bytes at DataBufferOffset";

    header.ScsiStatus = 0x02;
    header.SenseInfoLength = 18;
    header.DataTransferLength = 0;
    // The header goes back before the sense bytes are written, as both must be in the buffer when
    // the answer is converted.
    std::memcpy(b.native.data(), &header, sizeof header);
    b.native[header.SenseInfoOffset] = 0x70;
    b.native[header.SenseInfoOffset + 2] = 0x05;
    pass_through_from_native64(b.native, b.block);
    EXPECT_EQ(b.block[pt_scsi_status], 0x02);
    EXPECT_EQ(b.block[pt_sense_info_length], 18);
    EXPECT_EQ(pt_read_u32(b.block, pt_data_transfer_length), 0u);
    EXPECT_EQ(b.block[pt_sense_area], 0x70);
    EXPECT_EQ(b.block[pt_sense_area + 2], 0x05);
}
#endif
