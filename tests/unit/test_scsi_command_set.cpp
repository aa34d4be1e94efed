// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "scsi/scsi_generic_assistance_windows.h"
#include "scsi/scsi_run_context.h"
#include "support/scripted/scripted_expander.h"
#include "support/scripted/scripted_platform.h"

namespace {
// The run's context, as main holds it for a run.
scsi_run_context context;
} // namespace

namespace {

using bytes = std::vector<std::uint8_t>;

// Drives the SCSI command functions against a scripted platform that records requests and plays
// back prepared answers, so no hardware is touched. A test opens a port, queues an answer or
// installs a handler, calls a command, then compares the return value, the caller's buffer and the
// recorded request. The return value is 0 for success, the SCSI status when the unit refuses, and
// -1 when a request was not delivered or was never sent. This fixture supplies an open port to the
// tests that need one; the CDB and port-opening tests reset the script and open their own.
class CommandSet : public scripted::expander_test {
  protected:
    CommandSet() : expander_test(0) {}
    void SetUp() override {
        // The base set-up has to come first, as the open below relies on the scripted port being
        // there.
        expander_test::SetUp();
        port = scsi_open_device(context, "\\\\.\\SCSI0:", generic_read | generic_write,
                                file_share_read);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can
        // dereference port without checking it.
        ASSERT_TRUE(port);
    }
    // The fixture's own port stays open to the end of the test.
    void TearDown() override {}
    // Owns the open handle, which lives as long as the fixture object; the commands borrow it by
    // reference.
    port_handle port;
};

struct command_case {
    const char* name;
    std::function<int(platform_port&)> send;
    // Only the command's own 6 or 10 bytes; the test pads them to 16 for the second comparison.
    bytes cdb;
    // 1 when data flow from the unit to the host, 0 when they flow to the unit.
    std::uint8_t data_in;
    // The bytes on the wire, which may differ from the length the caller passed: ten diagnostic
    // bytes travel as 14.
    std::uint32_t transfer_length;
    bytes data_out;
};

TEST(CommandBlocks, EachCommandBuildsItsCdbAndHeader) {
    const bytes reset_bytes{0, 0, 0};
    const bytes string_out{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // As large as the longest transfer the commands accept, so no read in the table is refused for
    // want of room.
    std::array<std::uint8_t, 16384> sink{};
    const command_case cases[] = {
        {"inquiry vpd 0x83",
         [&](platform_port& p) {
             // The request asks for 252 bytes (0xFC in CDB byte 4) although the destination holds
             // 16384: the length does not follow the destination's size.
             return scsi_inquiry(context, {p, {1, 5, 2}}, transfer_direction::in, 0x83, sink);
         },
         {0x12, 0x01, 0x83, 0x00, 0xFC, 0x00},
         1,
         252,
         {}},
        {"read buffer 0x4000 bytes at 0x20000",
         [&](platform_port& p) {
             // Offset and length are both three bytes, high byte first: 0x20000 becomes 02 00 00
             // in bytes 3 to 5, and 0x4000 becomes 00 40 00 in bytes 6 to 8.
             return scsi_read_buffer_io(context, {p, {1, 5, 2}}, {2, 0x83, 0x20000}, 0x4000, sink);
         },
         {0x3C, 0x02, 0x83, 0x02, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00},
         1,
         0x4000,
         {}},
        {"read buffer keeps the low 24 bits of the offset",
         [&](platform_port& p) {
             // The offset's top byte 01 has no place in the three-byte field, so AB CD EF is sent
             // and the call still succeeds.
             return scsi_read_buffer_io(context, {p, {1, 5, 2}}, {2, 0x80, 0x01ABCDEF}, 256, sink);
         },
         {0x3C, 0x02, 0x80, 0xAB, 0xCD, 0xEF, 0x00, 0x01, 0x00, 0x00},
         1,
         256,
         {}},
        {"write buffer reset",
         [&](platform_port& p) {
             // The length 3 appears both in CDB bytes 6 to 8 and as the transfer length, and the
             // payload goes out as given.
             return scsi_write_buffer_io(context, {p, {1, 5, 2}}, {1, 0xE9, 0}, 3, reset_bytes);
         },
         {0x3B, 0x01, 0xE9, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00},
         0,
         3,
         reset_bytes},
        {"receive diagnostic results page 7",
         [&](platform_port& p) {
             // The length takes two bytes here: 4096 is 0x1000, hence 10 00 in CDB bytes 3 and 4.
             return scsi_enclosure_service_read(context, {p, {1, 5, 2}}, 0x07, 4096, sink);
         },
         {0x1C, 0x01, 0x07, 0x10, 0x00, 0x00},
         1,
         4096,
         {}},
        {"send diagnostic with ten bytes",
         [&](platform_port& p) {
             // The function puts a four-byte page header before the caller's data: page code 04, a
             // zero, then the length 00 0A. The CDB therefore carries 0x0E, 4 + 10 = 14.
             return scsi_enclosure_service_write(context, {p, {1, 5, 2}}, 0x04, 10, string_out);
         },
         {0x1D, 0x10, 0x00, 0x00, 0x0E, 0x00},
         0,
         14,
         {0x04, 0x00, 0x00, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the earlier case's requests, so that requests()[0] below belongs to this command;
        // the port is then added anew.
        scripted::reset();
        scripted::add_port(0, {});
        auto p = scsi_open_device(context, "\\\\.\\SCSI0:", generic_read | generic_write,
                                  file_share_read);
        ASSERT_EQ(c.send(*p), 0);
        // Exactly one request per call: a command that retried or sent a preliminary request would
        // fail here.
        ASSERT_EQ(scripted::requests().size(), 1u);
        const auto& r = scripted::requests()[0];
        EXPECT_EQ(r.cdb(), c.cdb);
        // The request's CDB field has 16 bytes whatever the command's length, so the expected
        // bytes are padded with zeros and the whole field is compared.
        std::array<std::uint8_t, 16> full_cdb{};
        std::copy(c.cdb.begin(), c.cdb.end(), full_cdb.begin());
        EXPECT_EQ(r.cdb_bytes, full_cdb) << "CDB bytes past the CDB length must stay zero";
        // Path, target and unit come from the address {1, 5, 2}. The three values differ, so
        // swapped fields would show.
        EXPECT_EQ(r.path_id, 1);
        EXPECT_EQ(r.target_id, 5);
        EXPECT_EQ(r.lun, 2);
        EXPECT_EQ(r.sense_info_length, 64);
        EXPECT_EQ(r.data_in, c.data_in);
        EXPECT_EQ(r.data_transfer_length, c.transfer_length);
        EXPECT_EQ(r.timeout_value, 60u);
        EXPECT_TRUE(r.block_was_clean);
        // For the reads the expected bytes are empty: nothing may be handed over as outgoing data.
        EXPECT_EQ(r.data_out, c.data_out);
    }
}

// The caller's buffer changes only on status 0. Then the full requested length is written, with
// zeros standing in for what the unit did not send.
TEST_F(CommandSet, DataInCommandsCopyOnlyOnGoodAndUnsentBytesReadAsZero) {
    using reader = std::function<int(platform_port&, std::span<std::uint8_t>)>;
    const std::pair<const char*, reader> readers[] = {
        {"read buffer",
         [](platform_port& p, std::span<std::uint8_t> d) {
             // Eight bytes are asked for while the destination has ten, so the last two reveal a
             // write past the requested length.
             return scsi_read_buffer_io(context, {p, {0, 0, 0}}, {2, 0x80, 0}, 8, d);
         }},
        {"receive diagnostic results",
         [](platform_port& p, std::span<std::uint8_t> d) {
             return scsi_enclosure_service_read(context, {p, {0, 0, 0}}, 0x02, 8, d);
         }},
    };
    struct outcome {
        const char* name;
        scripted::answer answer;
        int result;
        bytes destination;
    };
    // 0xAA differs from zero and from the answers' data, which tells an untouched byte from a
    // zero-filled one.
    const bytes untouched(10, 0xAA);
    const outcome outcomes[] = {
        {"good, full",
         scripted::data({1, 2, 3, 4, 5, 6, 7, 8}),
         0,
         {1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xAA}},
        {"good, short", scripted::data({1, 2}), 0, {1, 2, 0, 0, 0, 0, 0, 0, 0xAA, 0xAA}},
        {"busy",
         [] {
             auto a = scripted::status(8);
             // The busy answer carries data on purpose: bytes that arrive with a bad status must
             // not reach the caller.
             a.data = {1, 2, 3};
             return a;
         }(),
         8, untouched},
        {"check condition", scripted::status(2, {0x70, 0, 5}), 2, untouched},
        {"not delivered", scripted::not_delivered(), -1, untouched},
    };
    for (const auto& [reader_name, read] : readers) {
        for (const auto& o : outcomes) {
            SCOPED_TRACE(std::string(reader_name) + ", " + o.name);
            scripted::queue_answer(o.answer);
            // A fresh pattern for each combination, so bytes from an earlier answer cannot pass
            // for this one's.
            bytes destination = untouched;
            EXPECT_EQ(read(*port, destination), o.result);
            EXPECT_EQ(destination, o.destination);
        }
    }
}

// The transfer engine's READ BUFFER: the request's data are the caller's bytes themselves; after
// GOOD what the unit did not send reads as zero, and nothing past the length is touched.
TEST_F(CommandSet, ReadBufferIntoLandsInTheCallersBytes) {
    struct landing_case {
        const char* name;
        bytes answer;
        bytes destination;
    };
    const landing_case cases[] = {
        {"full", {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xAA}},
        {"short", {1, 2}, {1, 2, 0, 0, 0, 0, 0, 0, 0xAA, 0xAA}},
        {"nothing", {}, {0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xAA}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = scripted::data(c.answer);
        answer.reports_residual = true;
        scripted::queue_answer(answer);
        // The old 0xAA bytes would survive a short answer if nothing cleared them: after {1, 2}
        // the next six bytes must be zero and the two beyond the length still 0xAA.
        bytes destination(10, 0xAA);
        EXPECT_EQ(
            scsi_read_buffer_into(context, {*port, {0, 0, 0}}, {2, 0x81, 0x4000}, 8, destination),
            0);
        EXPECT_EQ(destination, c.destination);
        ASSERT_FALSE(scripted::requests().empty());
        // The requests of earlier cases stay in the record, so the newest one is looked at. Offset
        // 0x4000 shows as 00 40 00 and the length as 00 00 08.
        EXPECT_EQ(scripted::requests().back().cdb(),
                  (bytes{0x3C, 0x02, 0x81, 0x00, 0x40, 0x00, 0x00, 0x00, 0x08, 0x00}));
        EXPECT_EQ(scripted::requests().back().data_transfer_length, 8u);
    }
    bytes small(7);
    // One byte short of the requested eight. The request count below stays at the number of cases,
    // which proves the refusal came before sending.
    EXPECT_EQ(scsi_read_buffer_into(context, {*port, {0, 0, 0}}, {2, 0x81, 0}, 8, small), -1);
    EXPECT_EQ(scripted::requests().size(), std::size(cases))
        << "a length it cannot hold is not sent";
}

TEST_F(CommandSet, InquiryCopiesThePayloadWithoutTheHeader) {
    struct inquiry_case {
        const char* name;
        scripted::answer answer;
        // May be smaller than the payload: 30 bytes into a destination of 24 are cut to 24 and the
        // call still returns 0.
        std::size_t destination_size;
        int result;
        // Bytes past the payload keep 0xAA. Unlike the buffer reads, INQUIRY does not zero the
        // rest, so a page of length 0 leaves the destination as it was.
        bytes destination;
    };
    const inquiry_case cases[] = {
        {"payload of three",
         scripted::vpd_page(0x80, {'A', 'B', 'C'}),
         6,
         0,
         {'A', 'B', 'C', 0xAA, 0xAA, 0xAA}},
        {"page length 0", scripted::vpd_page(0x80, {}), 4, 0, {0xAA, 0xAA, 0xAA, 0xAA}},
        {"payload longer than the destination", scripted::vpd_page(0x80, bytes(30, 'S')), 24, 0,
         bytes(24, 'S')},
        {"check condition with a page in the data area",
         [] {
             // A well-formed page with a failing status, so that only the status can be the reason
             // nothing is copied.
             auto a = scripted::vpd_page(0x80, {'A', 'B', 'C'});
             a.status = 2;
             return a;
         }(),
         4,
         2,
         {0xAA, 0xAA, 0xAA, 0xAA}},
        {"busy with a page in the data area",
         [] {
             auto a = scripted::vpd_page(0x80, {'A', 'B', 'C'});
             a.status = 8;
             return a;
         }(),
         4,
         8,
         {0xAA, 0xAA, 0xAA, 0xAA}},
        {"not delivered", scripted::not_delivered(), 4, -1, {0xAA, 0xAA, 0xAA, 0xAA}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted::queue_answer(c.answer);
        // The destination sits inside a larger guard so that a write past it shows.
        bytes guard(c.destination_size + 8, 0xAA);
        EXPECT_EQ(scsi_inquiry(context, {*port, {0, 0, 0}}, transfer_direction::in, 0x80,
                               std::span<std::uint8_t>(guard).first(c.destination_size)),
                  c.result);
        // The expected bytes are widened with the guard pattern, so one comparison covers both the
        // payload and the eight bytes behind it.
        bytes expected = c.destination;
        expected.resize(guard.size(), 0xAA);
        EXPECT_EQ(guard, expected);
    }
}

// A one-byte WRITE BUFFER that ends in CHECK CONDITION returns 0 if the first 16 sense bytes match
// one exact pattern; otherwise the status is passed on as it is.
TEST_F(CommandSet, OneByteWriteRefusedWithInvalidFieldInCdbCountsAsAccepted) {
    // Fixed format (0x70), sense key 5 in byte 2, additional length 0x0A in byte 7 and additional
    // sense code 0x24 in byte 12.
    const bytes refusal{0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0, 0, 0};
    // Returns a copy with one byte replaced, so each near miss differs from the accepted pattern
    // in a single place.
    auto with = [&](std::size_t index, std::uint8_t value) {
        bytes sense = refusal;
        sense[index] = value;
        return sense;
    };
    struct write_case {
        const char* name;
        int length;
        scripted::answer answer;
        int result;
    };
    const write_case cases[] = {
        {"one byte, exact sense", 1, scripted::status(2, refusal), 0},
        {"two bytes, exact sense", 2, scripted::status(2, refusal), 2},
        {"one byte, another additional sense code", 1, scripted::status(2, with(12, 0x25)), 2},
        {"one byte, valid bit set", 1, scripted::status(2, with(0, 0xF0)), 2},
        {"one byte, descriptor format", 1, scripted::status(2, with(0, 0x72)), 2},
        {"one byte, sense-key-specific byte set", 1, scripted::status(2, with(15, 0x80)), 2},
        {"one byte, busy with that sense", 1, scripted::status(8, refusal), 8},
        {"one byte, not delivered", 1, scripted::not_delivered(), -1},
        {"one byte, good", 1, scripted::status(0), 0},
        {"one byte, exact sense followed by more sense bytes", 1,
         [&] {
             bytes longer = refusal;
             // 18 bytes whose first 16 match: what follows the sixteenth byte must not affect the
             // decision.
             longer.insert(longer.end(), {0x12, 0x34});
             return scripted::status(2, longer);
         }(),
         0},
    };
    const bytes source{0xFF, 0xFF};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted::queue_answer(c.answer);
        EXPECT_EQ(scsi_write_buffer_io(context, {*port, {0, 0, 0}}, {2, 0x83, 0}, c.length, source),
                  c.result);
    }
    // Every one of the 16 bytes counts.
    for (std::size_t index = 0; index < refusal.size(); ++index) {
        SCOPED_TRACE(index);
        // Flipping the lowest bit always yields a different value, for example 0x24 becomes 0x25
        // at index 12, so no round can accidentally repeat the accepted pattern.
        scripted::queue_answer(scripted::status(2, with(index, refusal[index] ^ 0x01)));
        EXPECT_EQ(scsi_write_buffer_io(context, {*port, {0, 0, 0}}, {2, 0x83, 0}, 1, source), 2);
    }
}

TEST_F(CommandSet, EveryCommandReturnsMinusOneWhenNotDelivered) {
    // A handler answers each request alike, so nothing has to be queued per command.
    scripted::set_handler([](const scripted::request&) { return scripted::not_delivered(); });
    // Large enough for the longest length used below, 512, so none of the calls is turned away for
    // its length.
    std::array<std::uint8_t, 512> buffer{};
    EXPECT_EQ(scsi_inquiry(context, {*port, {0, 0, 0}}, transfer_direction::in, 0x83, buffer), -1);
    EXPECT_EQ(scsi_read_buffer_io(context, {*port, {0, 0, 0}}, {2, 0x80, 0}, 256, buffer), -1);
    EXPECT_EQ(scsi_write_buffer_io(context, {*port, {0, 0, 0}}, {2, 0x80, 0}, 256, buffer), -1);
    EXPECT_EQ(scsi_enclosure_service_read(context, {*port, {0, 0, 0}}, 0x01, 512, buffer), -1);
    EXPECT_EQ(scsi_enclosure_service_write(context, {*port, {0, 0, 0}}, 0x04, 10, buffer), -1);
    // Five requests show that each command was really sent and that -1 came from the failed
    // delivery, not from a length check.
    EXPECT_EQ(scripted::requests().size(), 5u);
}

TEST_F(CommandSet, LengthsTheBuffersCannotHoldAreNeverSent) {
    // One byte above the 16384 limit. The buffer itself could hold 16385 bytes, so that refusal
    // must come from the limit and not from the buffer's size.
    std::array<std::uint8_t, 16385> big{};
    std::array<std::uint8_t, 100> small{};
    EXPECT_EQ(scsi_read_buffer_io(context, {*port, {0, 0, 0}}, {2, 0x80, 0}, 16385, big), -1);
    EXPECT_EQ(scsi_read_buffer_io(context, {*port, {0, 0, 0}}, {2, 0x80, 0}, 101, small), -1);
    EXPECT_EQ(scsi_write_buffer_io(context, {*port, {0, 0, 0}}, {2, 0x80, 0}, 101, small), -1);
    EXPECT_EQ(scsi_write_buffer_io(context, {*port, {0, 0, 0}}, {2, 0x80, 0}, -1, small), -1);
    EXPECT_EQ(scsi_enclosure_service_read(context, {*port, {0, 0, 0}}, 0x02, 101, small), -1);
    // The four-byte page header counts towards the limit: 16381 + 4 = 16385 is one too many, while
    // 16380 below gives exactly 16384.
    EXPECT_EQ(scsi_enclosure_service_write(context, {*port, {0, 0, 0}}, 0x04, 16381, big), -1);
    EXPECT_TRUE(scripted::requests().empty());
    // The largest lengths that fit are sent.
    EXPECT_EQ(scsi_read_buffer_io(context, {*port, {0, 0, 0}}, {2, 0x80, 0}, 16384, big), 0);
    EXPECT_EQ(scsi_enclosure_service_write(context, {*port, {0, 0, 0}}, 0x04, 16380, big), 0);
    ASSERT_EQ(scripted::requests().size(), 2u);
    EXPECT_EQ(scripted::requests()[1].data_transfer_length, 16384u);
}

TEST(PortOpening, NamesThePortAndReportsWhyItCannotBeOpened) {
    // This test does not use the fixture, so it has to clear the script's state itself before
    // adding ports.
    scripted::reset();
    scripted::add_port(4, {});
    scripted::add_port_in_use(5);

    std::array<char, 64> name{};
    scsi_port_device_name(4, name);
    EXPECT_STREQ(name.data(), "\\\\.\\SCSI4:");
    scsi_port_device_name(63, name);
    EXPECT_STREQ(name.data(), "\\\\.\\SCSI63:");

    struct open_case {
        const char* name;
        bool opened;
        std::uint32_t error;
    };
    const open_case cases[] = {
        {"\\\\.\\SCSI4:", true, 0},
        {"\\\\.\\SCSI5:", false, error_sharing_violation},
        {"\\\\.\\SCSI6:", false, error_file_not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A value none of the cases expects, so the comparison also proves that a successful open
        // writes 0 to the error instead of leaving it alone.
        std::uint32_t error = 0xFFFF;
        // The handle is local to the loop body and is released at the end of each round, which the
        // count of open handles after the loop relies on.
        auto port = scsi_open_device(context, c.name, generic_read | generic_write,
                                     file_share_read | file_share_write, &error);
        EXPECT_EQ(static_cast<bool>(port), c.opened);
        EXPECT_EQ(error, c.error);
    }
    // The cases all pass the same access and share flags, so checking the last recorded open is
    // enough to see that they arrive unchanged.
    EXPECT_EQ(scripted::opens().back().desired_access, generic_read | generic_write);
    EXPECT_EQ(scripted::opens().back().share_mode, file_share_read | file_share_write);
    EXPECT_EQ(scripted::open_handles(), 0);
}

} // namespace
