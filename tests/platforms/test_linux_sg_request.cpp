// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <vector>

#include "platforms/linux_sg/linux_sg_request.h"

namespace {

// The port is never looked at by the translation; a request only names it.
platform_port& any_port() {
    // Static storage keeps the address valid for as long as a request holds the reference, and
    // max_align_t gives it an alignment that suits any scalar type. No port is constructed here,
    // so tests may only pass the reference on.
    static std::max_align_t storage;
    return *reinterpret_cast<platform_port*>(&storage);
}

// A request as the transport fills it, with the buffers it points into.
struct test_request {
    // The three buffers are declared before the request because members are initialised in
    // declaration order and the request takes views of them. Moving the request up would make it
    // view buffers that do not exist yet. A copied test_request would still point into the buffers
    // of the one it was copied from.
    std::vector<std::uint8_t> cdb;
    std::vector<std::uint8_t> data;
    std::array<std::uint8_t, request_sense_capacity> sense{};
    pass_through_request request;

    // The data buffer starts as length zero bytes, and the time-out is 60 seconds unless a test
    // changes it afterwards.
    test_request(std::initializer_list<std::uint8_t> cdb_bytes, transfer_direction direction,
                 std::size_t length)
        : cdb(cdb_bytes),
          data(length), request{{any_port(), {1, 5, 2}}, cdb, direction, data, 60, sense} {}
};

} // namespace

// The pointers are compared, not the bytes behind them, so a translation that copied the CDB, data
// or sense would fail here. It follows that the sg header is usable only while the test_request is
// alive.
TEST(LinuxSgRequest, TranslatesTheTransportsRequestsIntoSgIoPointingIntoItsBuffers) {
    struct Case {
        const char* what;
        std::initializer_list<std::uint8_t> cdb;
        transfer_direction direction;
        std::size_t length;
        int sg_direction;
    };
    // The last row asks for data in with a length of 0 and expects SG_DXFER_NONE, so the length
    // takes precedence over the stated direction.
    const Case cases[] = {
        {"INQUIRY VPD 0x83",
         {0x12, 0x01, 0x83, 0x00, 0xFC, 0x00},
         transfer_direction::in,
         252,
         SG_DXFER_FROM_DEV},
        {"WRITE BUFFER",
         {0x3B, 0x02, 0x80, 0, 0, 0, 0, 0x40, 0, 0},
         transfer_direction::out,
         0x4000,
         SG_DXFER_TO_DEV},
        {"no data", {0x00, 0, 0, 0, 0, 0}, transfer_direction::in, 0, SG_DXFER_NONE},
    };
    for (const auto& c : cases) {
        test_request t(c.cdb, c.direction, c.length);
        const auto io = request_to_sg_io(t.request);
        // The assertion stops the test before an empty result would be dereferenced below.
        ASSERT_TRUE(io) << c.what;
        EXPECT_EQ(io->interface_id, 'S') << c.what;
        EXPECT_EQ(io->cmdp, t.cdb.data()) << c.what;
        EXPECT_EQ(io->cmd_len, t.cdb.size()) << c.what;
        EXPECT_EQ(io->dxfer_direction, c.sg_direction) << c.what;
        EXPECT_EQ(io->dxfer_len, c.length) << c.what;
        // With no data the pointer has to be null, whatever the empty vector returns from data().
        EXPECT_EQ(io->dxferp, c.length == 0 ? nullptr : t.data.data()) << c.what;
        EXPECT_EQ(io->sbp, t.sense.data()) << c.what;
        EXPECT_EQ(io->mx_sb_len, request_sense_capacity) << c.what;
        // The request counts seconds and sg counts milliseconds, so 60 becomes 60 * 1000 = 60000.
        EXPECT_EQ(io->timeout, 60000u) << c.what;
    }
}

TEST(LinuxSgRequest, HonoursTheSenseCapacityAndTimeoutTheRequestGives) {
    test_request t({0x1C, 0x01, 0x02, 0x00, 0x10, 0x00}, transfer_direction::in, 16);
    // Only the view shrinks to 18 bytes; the array behind it keeps its full size. The header must
    // therefore take its sense limit from the request's span, not from the constant.
    t.request.sense = std::span(t.sense).first(18);
    t.request.timeout_seconds = std::numeric_limits<std::uint32_t>::max();
    const auto io = request_to_sg_io(t.request);
    ASSERT_TRUE(io);
    EXPECT_EQ(io->mx_sb_len, 18);
    // 4294967295 seconds times 1000 does not fit the 32-bit millisecond field, so the result has
    // to stop at the largest value. A wrapped product would give a much shorter time-out than was
    // asked for.
    EXPECT_EQ(io->timeout, std::numeric_limits<decltype(io->timeout)>::max());
}

TEST(LinuxSgRequest, RefusesRequestsThatCannotBeSentSafely) {
    // One byte more than the longest CDB accepted, which is the 16 bytes used for the largest
    // request below.
    std::vector<std::uint8_t> long_cdb(17, 0x3C);
    std::vector<std::uint8_t> too_much(request_data_capacity + 1);
    // The sg header holds the sense capacity in an unsigned char, so 255 is the most it can
    // express and 256 would wrap to 0.
    std::vector<std::uint8_t> long_sense(256);
    struct Case {
        const char* what;
        std::span<const std::uint8_t> cdb;
        std::span<std::uint8_t> data;
        std::span<std::uint8_t> sense;
    };
    // Each row breaks a single limit and keeps the rest acceptable, so a refusal can be traced to
    // that limit. The last two rows use the first 10 bytes of the long CDB, which is a valid
    // length.
    const Case cases[] = {
        {"CDB of 0 bytes", {}, {}, {}},
        {"CDB of 17 bytes", long_cdb, {}, {}},
        {"more data than one request carries", std::span(long_cdb).first(10), too_much, {}},
        {"more sense than sg can ask for", std::span(long_cdb).first(10), {}, long_sense},
    };
    for (const auto& c : cases) {
        pass_through_request request{{any_port(), {}}, c.cdb, transfer_direction::in,
                                     c.data,           60,    c.sense};
        EXPECT_FALSE(request_to_sg_io(request)) << c.what;
    }
    // Every limit is met exactly and at once: 16 CDB bytes, the full data capacity and 255 sense
    // bytes. This shows that the bounds are inclusive and that the refusals above come from the
    // one extra byte.
    pass_through_request largest{{any_port(), {}},
                                 std::span(long_cdb).first(16),
                                 transfer_direction::in,
                                 std::span(too_much).first(request_data_capacity),
                                 60,
                                 std::span(long_sense).first(255)};
    EXPECT_TRUE(request_to_sg_io(largest)) << "the largest request";
}

TEST(LinuxSgRequest, WritesBackStatusOnlyWhenTheRequestReachedTheUnit) {
    struct Case {
        const char* what;
        int host_status;
        int driver_status;
        int status;
        bool delivered;
    };
    // A nonzero host status means the unit was not reached, even when the driver reports sense and
    // the status is 0x02, as in the adapter error row. For the driver status the low nibble
    // decides: 0x28 & 0x0F is 0x08, which means sense is present and counts as delivered, while
    // 0x06 and 0x04 do not.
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
        test_request t({0x12, 0x01, 0x80, 0x00, 0xFC, 0x00}, transfer_direction::in, 252);
        // 0xEE and 99 are markers that no row writes, so a field left alone can be told from one
        // that was written back.
        t.request.status = 0xEE;
        t.request.sense_length = 99;
        auto io = *request_to_sg_io(t.request);
        io.host_status = static_cast<unsigned short>(c.host_status);
        io.driver_status = static_cast<unsigned short>(c.driver_status);
        io.status = static_cast<unsigned char>(c.status);
        io.resid = 0;
        // Only a check condition comes with sense. The adapter error row also gets 18 here, which
        // shows that the length is ignored when the request did not reach the unit.
        io.sb_len_wr = c.status == 2 ? 18 : 0;

        // Both functions judge the same header and must agree, since a caller may ask either one.
        EXPECT_EQ(sg_io_answered(io), c.delivered) << c.what;
        EXPECT_EQ(request_from_sg_io(io, t.request), c.delivered) << c.what;
        EXPECT_EQ(t.request.status, c.delivered ? c.status : 0xEE) << c.what;
        EXPECT_EQ(t.request.sense_length, c.delivered ? io.sb_len_wr : 99u) << c.what;
    }
}

TEST(LinuxSgRequest, AShortTransferReportsTheResidualAndLeavesTheRestZero) {
    struct Case {
        const char* what;
        transfer_direction direction;
        int resid;
        std::size_t residual;
        std::size_t zero_from; // data bytes from here on read as zero afterwards
    };
    // The residual is what was not transferred: 512 - 480 leaves 32 valid bytes, and the rest must
    // read as zero. A residue of 4096 is cut to the 512 bytes requested, so no byte counts as
    // valid. For data out the buffer belongs to the sender and keeps all 512 bytes.
    const Case cases[] = {
        {"data in, 32 of 512 bytes", transfer_direction::in, 480, 480, 32},
        {"data in, complete", transfer_direction::in, 0, 0, 512},
        {"data in, residue beyond the request", transfer_direction::in, 4096, 512, 0},
        {"data out keeps its bytes", transfer_direction::out, 480, 480, 512},
    };
    for (const auto& c : cases) {
        test_request t({0x1C, 0x01, 0x01, 0x02, 0x00, 0x00}, c.direction, 512);
        auto io = *request_to_sg_io(t.request);
        // What a reused sg buffer may hand back: stale bytes everywhere.
        std::ranges::fill(t.data, std::uint8_t{0x5A});
        io.resid = c.resid;
        ASSERT_TRUE(request_from_sg_io(io, t.request)) << c.what;
        EXPECT_EQ(t.request.residual, c.residual) << c.what;
        // In the first row, bytes 0 to 31 keep 0x5A and bytes 32 to 511 must be 0x00.
        for (std::size_t i = 0; i < t.data.size(); ++i) {
            const std::uint8_t expected = i >= c.zero_from ? 0x00 : 0x5A;
            ASSERT_EQ(t.data[i], expected) << c.what << " byte " << i;
        }
    }
}

TEST(LinuxSgRequest, DescribesTheTransportResultInTheDriversTerms) {
    struct Case {
        unsigned char host_status;
        unsigned short driver_status;
        const char* text;
    };
    // The numbers are printed in full even where a name is found, so 0x28 stays visible beside
    // DRIVER_SENSE. Codes without a name, such as 0x7E, print as unknown.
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
        // Value initialisation zeroes the fields that the rows do not set.
        sg_io_hdr io{};
        io.host_status = c.host_status;
        io.driver_status = c.driver_status;
        platform_transport_result transport;
        describe_sg_io(io, transport);
        EXPECT_STREQ(transport.text.data(), c.text);
    }
    platform_transport_result transport;
    // Here the ioctl itself failed, so there are no host or driver statuses to print and the text
    // holds only the errno, which is 19 for ENODEV on Linux.
    describe_sg_io_error(ENODEV, transport);
    EXPECT_STREQ(transport.text.data(), "SG_IO: errno 19 (No such device)");
}
