// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <numeric>
#include <vector>

#include "platforms/windows/pass_through_block.h"

namespace {

// The block is built from the request alone; the port it names is never looked at here.
platform_port& any_port() {
    // Static storage keeps the returned reference valid after the call, and max_align_t gives it
    // the strictest ordinary alignment. No port object is ever constructed in it, so callers may
    // pass the reference on but must not read through it.
    static std::max_align_t storage;
    return *reinterpret_cast<platform_port*>(&storage);
}

using bytes = std::vector<std::uint8_t>;

// Heap storage for one block with the fixed-size view the functions under test take. The vector is
// declared first because the span is initialised from its data pointer. It starts zeroed, so bytes
// that the builder leaves alone read as 0.
struct block_buffer {
    bytes bytes_ = bytes(pass_through_block_size);
    std::span<std::uint8_t, pass_through_block_size> span{bytes_.data(), bytes_.size()};
};

} // namespace

TEST(WindowsRequestBlock, LaysEachCommandOutAsTheThirtyTwoBitPassThroughBlock) {
    struct Case {
        const char* what;
        bytes cdb;
        transfer_direction direction;
        std::size_t length;
    };
    // Each length matches the one in its CDB: 0x00FC is 252, 0x004000 is 16384 and 0x000E is 14.
    const Case cases[] = {
        {"INQUIRY VPD 0x83", {0x12, 0x01, 0x83, 0x00, 0xFC, 0x00}, transfer_direction::in, 252},
        {"WRITE BUFFER",
         {0x3B, 0x02, 0x80, 0, 0, 0, 0, 0x40, 0, 0},
         transfer_direction::out,
         0x4000},
        {"SEND DIAGNOSTIC", {0x1D, 0x10, 0x00, 0x00, 0x0E, 0x00}, transfer_direction::out, 14},
    };
    platform_port& port = any_port();
    for (const auto& c : cases) {
        bytes data(c.length);
        // The caller's buffer is filled for data-in requests too, so the check on the data area
        // can tell whether those bytes were wrongly sent along.
        std::iota(data.begin(), data.end(), std::uint8_t{7});
        std::array<std::uint8_t, request_sense_capacity> sense{};
        // The address is path 1, target 5, LUN 2: three different values, so swapped fields would
        // be noticed.
        const pass_through_request request{{port, {1, 5, 2}}, c.cdb, c.direction, data, 60, sense};
        block_buffer block;
        ASSERT_TRUE(pass_through_block_from_request(request, block.span)) << c.what;
        const auto b = block.span;
        // The two length bytes are joined with the low byte first and must give the 44 bytes of
        // the 32-bit header.
        EXPECT_EQ(b[pt_length] | b[pt_length + 1] << 8, 44) << c.what;
        EXPECT_EQ(b[pt_scsi_status], 0) << c.what;
        EXPECT_EQ(b[pt_path_id], 1) << c.what;
        EXPECT_EQ(b[pt_target_id], 5) << c.what;
        EXPECT_EQ(b[pt_lun], 2) << c.what;
        EXPECT_EQ(b[pt_cdb_length], c.cdb.size()) << c.what;
        EXPECT_EQ(b[pt_sense_info_length], 64) << c.what;
        EXPECT_EQ(b[pt_data_in], c.direction == transfer_direction::in ? 1 : 0) << c.what;
        EXPECT_EQ(pt_read_u32(b, pt_data_transfer_length), c.length) << c.what;
        EXPECT_EQ(pt_read_u32(b, pt_timeout_value), 60u) << c.what;
        // The areas follow one another: sense data at 48, 64 bytes long, then data at 48 + 64 =
        // 112.
        EXPECT_EQ(pt_read_u32(b, pt_data_buffer_offset), 112u) << c.what;
        EXPECT_EQ(pt_read_u32(b, pt_sense_info_offset), 48u) << c.what;
        // The CDB field is 16 bytes wide, and a shorter command must be followed by zeros.
        bytes full_cdb(16, 0);
        std::ranges::copy(c.cdb, full_cdb.begin());
        EXPECT_EQ(bytes(b.begin() + pt_cdb, b.begin() + pt_cdb + 16), full_cdb) << c.what;
        // Only data-out bytes go into the block; for data-in the area must be zero even though the
        // caller's buffer holds the pattern.
        const bytes expected_data = c.direction == transfer_direction::out ? data : bytes(c.length);
        EXPECT_EQ(bytes(b.begin() + pt_data_area, b.begin() + pt_data_area + c.length),
                  expected_data)
            << c.what;
        EXPECT_EQ(bytes(b.begin() + pt_sense_area, b.begin() + pt_data_area), bytes(64)) << c.what;
    }
}

TEST(WindowsRequestBlock, RefusesARequestTheBlockCannotHold) {
    platform_port& port = any_port();
    bytes cdb(17, 0x12);
    bytes data(pt_data_area_size + 1);
    std::array<std::uint8_t, 65> sense{};
    struct Case {
        const char* what;
        pass_through_request request;
    };
    // Each case exceeds one limit by a single unit and keeps the rest within bounds, so the
    // refusal can come only from that limit: 16 CDB bytes, 16384 data bytes or 64 sense bytes.
    const Case cases[] = {
        {"CDB of 17 bytes", {{port, {}}, cdb, transfer_direction::in, {}, 60, {}}},
        {"16385 data bytes",
         {{port, {}}, std::span(cdb).first(6), transfer_direction::in, data, 60, {}}},
        {"65 sense bytes",
         {{port, {}}, std::span(cdb).first(6), transfer_direction::in, {}, 60, sense}},
    };
    for (const auto& c : cases) {
        block_buffer block;
        EXPECT_FALSE(pass_through_block_from_request(c.request, block.span)) << c.what;
    }
    // The same three limits, met exactly and all at once, must be accepted. The temporary
    // block_buffer lives until the end of the full expression, so its span stays valid throughout
    // the call.
    EXPECT_TRUE(pass_through_block_from_request({{port, {}},
                                                 std::span(cdb).first(16),
                                                 transfer_direction::in,
                                                 std::span(data).first(pt_data_area_size),
                                                 60,
                                                 std::span(sense).first(64)},
                                                block_buffer().span))
        << "the largest request the block holds";
}

TEST(WindowsRequestBlock, TakesTheAnswerBackWithTheBytesMovedAsResidual) {
    struct Case {
        const char* what;
        transfer_direction direction;
        std::uint32_t moved; // DataTransferLength as the driver answered
        std::uint8_t sense_length;
        std::size_t residual;
        bool data_taken;
    };
    // The residual is the requested 512 bytes less those moved: 512 - 32 = 480, and 512 when a
    // check condition moved nothing.
    const Case cases[] = {
        {"data in, all 512 bytes", transfer_direction::in, 512, 0, 0, true},
        {"data in, 32 of 512 bytes", transfer_direction::in, 32, 0, 480, true},
        {"check condition with 18 sense bytes", transfer_direction::in, 0, 18, 512, true},
        {"data out keeps the caller's bytes", transfer_direction::out, 512, 0, 0, false},
    };
    platform_port& port = any_port();
    for (const auto& c : cases) {
        // 0xEE marks the caller's bytes, so the data-out case can show they were left untouched.
        bytes data(512, 0xEE);
        std::array<std::uint8_t, request_sense_capacity> sense{};
        const bytes cdb{0x1C, 0x01, 0x01, 0x02, 0x00, 0x00};
        pass_through_request request{{port, {}}, cdb, c.direction, data, 60, sense};
        block_buffer block;
        auto b = block.span;
        // No builder runs here: the block is filled in by hand as an answered one, with status 2
        // (CHECK CONDITION) whenever there is sense data.
        b[pt_scsi_status] = c.sense_length > 0 ? 2 : 0;
        b[pt_sense_info_length] = c.sense_length;
        pt_write_u32(b, pt_data_transfer_length, c.moved);
        std::iota(b.begin() + pt_sense_area, b.begin() + pt_data_area, std::uint8_t{0x70});
        std::iota(b.begin() + pt_data_area, b.end(), std::uint8_t{1});
        pass_through_block_answer(b, request);

        EXPECT_EQ(request.status, c.sense_length > 0 ? 2 : 0) << c.what;
        EXPECT_EQ(request.sense_length, c.sense_length) << c.what;
        // All 64 sense bytes are compared, even where the reported sense length is 0 or 18, so the
        // copy must not stop at that length.
        EXPECT_EQ(bytes(sense.begin(), sense.end()),
                  bytes(b.begin() + pt_sense_area, b.begin() + pt_data_area))
            << c.what << ": the whole sense area comes back, as the one-byte write check reads it";
        EXPECT_EQ(request.residual, c.residual) << c.what;
        // For data-in all 512 requested bytes are copied, even when only 32 or none were reported
        // as moved; the residual alone tells the caller how many count.
        EXPECT_EQ(data, c.data_taken
                            ? bytes(b.begin() + pt_data_area, b.begin() + pt_data_area + 512)
                            : bytes(512, 0xEE))
            << c.what;
    }
}
