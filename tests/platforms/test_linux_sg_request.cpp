// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "platforms/linux_sg/linux_sg_request.h"

namespace {

struct request_block {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(pass_through_block_size);
    pass_through_block span() { return pass_through_block(bytes.data(), bytes.size()); }
};

// A block filled the way the transport fills it.
request_block make_block(std::initializer_list<std::uint8_t> cdb, std::uint8_t data_in,
                         std::uint32_t length) {
    request_block block;
    auto b = block.span();
    b[pt_length] = pass_through_header_size;
    b[pt_path_id] = 1;
    b[pt_target_id] = 5;
    b[pt_lun] = 2;
    b[pt_cdb_length] = static_cast<std::uint8_t>(cdb.size());
    b[pt_sense_info_length] = pt_sense_area_size;
    b[pt_data_in] = data_in;
    pt_write_u32(b, pt_data_transfer_length, length);
    pt_write_u32(b, pt_timeout_value, 60);
    pt_write_u32(b, pt_data_buffer_offset, pt_data_area);
    pt_write_u32(b, pt_sense_info_offset, pt_sense_area);
    std::copy(cdb.begin(), cdb.end(), block.bytes.begin() + pt_cdb);
    return block;
}

} // namespace

TEST(LinuxSgRequest, TranslatesTheTransportsRequestsIntoSgIoPointingIntoTheBlock) {
    struct Case {
        const char* what;
        request_block block;
        int direction;
        unsigned length;
    };
    Case cases[] = {
        {"INQUIRY VPD 0x83", make_block({0x12, 0x01, 0x83, 0x00, 0xFC, 0x00}, 1, 252),
         SG_DXFER_FROM_DEV, 252},
        {"WRITE BUFFER", make_block({0x3B, 0x02, 0x80, 0, 0, 0, 0, 0x40, 0, 0}, 0, 0x4000),
         SG_DXFER_TO_DEV, 0x4000},
        {"no data", make_block({0x00, 0, 0, 0, 0, 0}, 1, 0), SG_DXFER_NONE, 0},
    };
    for (auto& c : cases) {
        auto block = c.block.span();
        const auto io = pass_through_to_sg_io(block);
        ASSERT_TRUE(io) << c.what;
        EXPECT_EQ(io->interface_id, 'S') << c.what;
        EXPECT_EQ(io->cmdp, block.data() + pt_cdb) << c.what;
        EXPECT_EQ(io->cmd_len, block[pt_cdb_length]) << c.what;
        EXPECT_EQ(io->dxfer_direction, c.direction) << c.what;
        EXPECT_EQ(io->dxfer_len, c.length) << c.what;
        EXPECT_EQ(io->dxferp, c.length == 0 ? nullptr : block.data() + pt_data_area) << c.what;
        EXPECT_EQ(io->sbp, block.data() + pt_sense_area) << c.what;
        EXPECT_EQ(io->mx_sb_len, pt_sense_area_size) << c.what;
        EXPECT_EQ(io->timeout, 60000u) << c.what;
        EXPECT_EQ(pass_through_unit(block), (block_unit_address{1, 5, 2})) << c.what;
    }
}

TEST(LinuxSgRequest, HonoursTheOffsetsAndTimeoutTheHeaderGives) {
    auto block = make_block({0x1C, 0x01, 0x02, 0x00, 0x10, 0x00}, 1, 16);
    pt_write_u32(block.span(), pt_data_buffer_offset, 200);
    pt_write_u32(block.span(), pt_sense_info_offset, 60);
    block.span()[pt_sense_info_length] = 18;
    pt_write_u32(block.span(), pt_timeout_value, std::numeric_limits<std::uint32_t>::max());

    const auto io = pass_through_to_sg_io(block.span());
    ASSERT_TRUE(io);
    EXPECT_EQ(io->dxferp, block.bytes.data() + 200);
    EXPECT_EQ(io->sbp, block.bytes.data() + 60);
    EXPECT_EQ(io->mx_sb_len, 18);
    EXPECT_EQ(io->timeout, std::numeric_limits<decltype(io->timeout)>::max());
}

TEST(LinuxSgRequest, RefusesHeadersThatCannotBeSentSafely) {
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint32_t value;
        bool u32;
    };
    const Case cases[] = {
        {"CdbLength 0", pt_cdb_length, 0, false},
        {"CdbLength 17", pt_cdb_length, 17, false},
        {"data past the block", pt_data_transfer_length, pt_data_area_size + 1, true},
        {"data offset near 4 GiB", pt_data_buffer_offset, 0xFFFFFFF0u, true},
        {"sense past the block", pt_sense_info_offset, pass_through_block_size - 63, true},
        {"unspecified direction with data", pt_data_in, 2, false},
    };
    for (const auto& c : cases) {
        auto block = make_block({0x3C, 0x02, 0x83, 0, 0, 0, 0, 0x40, 0, 0}, 1, 0x4000);
        if (c.u32) {
            pt_write_u32(block.span(), c.offset, c.value);
        } else {
            block.span()[c.offset] = static_cast<std::uint8_t>(c.value);
        }
        EXPECT_FALSE(pass_through_to_sg_io(block.span())) << c.what;
    }
    auto largest = make_block({0x3C, 0x02, 0x83, 0, 0, 0, 0, 0x40, 0, 0}, 1, pt_data_area_size);
    EXPECT_TRUE(pass_through_to_sg_io(largest.span())) << "the whole data area";
}

TEST(LinuxSgRequest, WritesBackStatusOnlyWhenTheRequestReachedTheUnit) {
    struct Case {
        const char* what;
        int host_status;
        int driver_status;
        int status;
        bool delivered;
    };
    const Case cases[] = {
        {"good", 0, 0x00, 0x00, true},
        {"check condition with sense", 0, 0x08, 0x02, true},
        {"busy", 0, 0x00, 0x08, true},
        {"sense with a suggestion", 0, 0x28, 0x02, true},
        {"no connection", 0x01, 0x00, 0x00, false},
        {"adapter error", 0x07, 0x08, 0x02, false},
        {"driver timeout", 0, 0x06, 0x00, false},
        {"driver error", 0, 0x04, 0x00, false},
    };
    for (const auto& c : cases) {
        auto block = make_block({0x12, 0x01, 0x80, 0x00, 0xFC, 0x00}, 1, 252);
        block.span()[pt_scsi_status] = 0xEE;
        auto io = *pass_through_to_sg_io(block.span());
        io.host_status = static_cast<unsigned short>(c.host_status);
        io.driver_status = static_cast<unsigned short>(c.driver_status);
        io.status = static_cast<unsigned char>(c.status);
        io.resid = 0;
        io.sb_len_wr = c.status == 2 ? 18 : 0;

        EXPECT_EQ(sg_io_answered(io), c.delivered) << c.what;
        EXPECT_EQ(pass_through_from_sg_io(io, block.span()), c.delivered) << c.what;
        EXPECT_EQ(block.span()[pt_scsi_status], c.delivered ? c.status : 0xEE) << c.what;
        EXPECT_EQ(block.span()[pt_sense_info_length], c.delivered ? io.sb_len_wr : 64) << c.what;
    }
}

TEST(LinuxSgRequest, AShortTransferReportsTheBytesMovedAndLeavesTheRestZero) {
    struct Case {
        const char* what;
        std::uint8_t data_in;
        int resid;
        std::uint32_t moved;
        std::size_t zero_from; // data bytes from here on read as zero afterwards
    };
    const Case cases[] = {
        {"data in, 32 of 512 bytes", 1, 480, 32, 32},
        {"data in, complete", 1, 0, 512, 512},
        {"data in, residue beyond the request", 1, 4096, 0, 0},
        {"data out keeps its bytes", 0, 480, 32, 512},
    };
    for (const auto& c : cases) {
        auto block = make_block({0x1C, 0x01, 0x01, 0x02, 0x00, 0x00}, c.data_in, 512);
        auto io = *pass_through_to_sg_io(block.span());
        // What a reused sg buffer may hand back: stale bytes everywhere.
        std::fill_n(block.bytes.begin() + pt_data_area, 600, std::uint8_t{0x5A});
        io.resid = c.resid;
        ASSERT_TRUE(pass_through_from_sg_io(io, block.span())) << c.what;
        EXPECT_EQ(pt_read_u32(block.span(), pt_data_transfer_length), c.moved) << c.what;
        for (std::size_t i = 0; i < 600; ++i) {
            const std::uint8_t expected = i >= c.zero_from && i < 512 ? 0x00 : 0x5A;
            ASSERT_EQ(block.bytes[pt_data_area + i], expected) << c.what << " byte " << i;
        }
    }
}

TEST(LinuxSgRequest, DescribesTheTransportResultInTheDriversTerms) {
    struct Case {
        unsigned char host_status;
        unsigned short driver_status;
        const char* text;
    };
    const Case cases[] = {
        {0x00, 0x00, "SG_IO: errno 0, host_status 0x00 (DID_OK), driver_status 0x00 (DRIVER_OK)"},
        {0x01, 0x00,
         "SG_IO: errno 0, host_status 0x01 (DID_NO_CONNECT), driver_status 0x00 (DRIVER_OK)"},
        {0x03, 0x06,
         "SG_IO: errno 0, host_status 0x03 (DID_TIME_OUT), driver_status 0x06 (DRIVER_TIMEOUT)"},
        // the upper nibble holds the driver's suggestion, the name is the lower one's
        {0x00, 0x28,
         "SG_IO: errno 0, host_status 0x00 (DID_OK), driver_status 0x28 (DRIVER_SENSE)"},
        {0x7E, 0x0F, "SG_IO: errno 0, host_status 0x7E (unknown), driver_status 0x0F (unknown)"},
    };
    for (const Case& c : cases) {
        sg_io_hdr io{};
        io.host_status = c.host_status;
        io.driver_status = c.driver_status;
        platform_transport_result transport;
        describe_sg_io(io, transport);
        EXPECT_STREQ(transport.text.data(), c.text);
    }
    platform_transport_result transport;
    describe_sg_io_error(ENODEV, transport);
    EXPECT_STREQ(transport.text.data(), "SG_IO: errno 19 (No such device)");
}
