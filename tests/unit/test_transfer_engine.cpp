// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scsi/scsi_command_trace.h"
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

// (buffer offset, length) of every command sent.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces_sent() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
    for (const auto& r : scripted::requests()) {
        pieces.emplace_back(scripted::buffer_offset(r), scripted::buffer_length(r));
    }
    return pieces;
}

// Fills size bytes so that misplaced data shows: the values within a block of 256 all differ, and
// i / 256 shifts each following block by one. Byte 0 is 0, byte 256 is 1, and byte 16384, where
// the second piece starts, is 64. The sequence repeats after 65536 bytes.
bytes pattern(std::size_t size) {
    bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    }
    return b;
}

// Six backspaces, the width of a printed percentage from "  0.0%" to "100.0%", so that each figure
// overwrites the one before it.
const std::string back = "\b\b\b\b\b\b";

// Fixture on port 3 with target 5 and logical unit 1. The display mode lives in the context that
// these tests share, so it is saved before each test and put back afterwards.
class TransferEngine : public scripted::expander_test {
  protected:
    TransferEngine() : expander_test(3, {0, 5, 1}) {}
    void SetUp() override {
        expander_test::SetUp();
        saved_flag = context.scsi_write_present_flag;
    }
    void TearDown() override {
        context.scsi_write_present_flag = saved_flag;
        expander_test::TearDown();
    }
    // Writes length bytes with the given display mode; returns the result and what was printed.
    std::pair<int, std::string> write(std::uint8_t display, int length, int offset = 0) {
        context.scsi_write_present_flag = display;
        // A negative length would turn into a huge size, so the source is empty then, while the
        // call below still gets the length as given.
        const bytes source = pattern(static_cast<std::size_t>(std::max(length, 0)));
        ::testing::internal::CaptureStdout();
        // Mode 2 and buffer 0x80 end up in bytes 1 and 2 of the command, and offset is the place
        // in the unit's buffer where the first piece goes.
        const int result = scsi_write_buffer(context, &record, {2, 0x80, offset}, length, source);
        return {result, ::testing::internal::GetCapturedStdout()};
    }
    std::uint8_t saved_flag = 0;
};

TEST_F(TransferEngine, PercentageDisplayOfA40000ByteWrite) {
    // The display counts in tenths of a percent, with a step per piece of 16384 * 1000 / 40000 =
    // 409, rounded down. The three pieces give 40.9, 81.8 and 122.7, the last held at 99.9; 100.0
    // is printed separately once the transfer is complete.
    const auto [result, out] = write(2, 40000);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out,
              "  0.0%" + back + " 40.9%" + back + " 81.8%" + back + " 99.9%" + back + "100.0%");
    const bytes source = pattern(40000);
    const auto& r = scripted::requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(pieces_sent(), (decltype(pieces_sent()){{0, 16384}, {16384, 16384}, {32768, 7232}}));
    for (std::size_t i = 0; i < r.size(); ++i) {
        // Each piece has to carry the source bytes of its own place, 16384 * i. The piece lengths
        // are settled by the check above.
        EXPECT_EQ(r[i].data_out, bytes(source.begin() + 16384 * static_cast<long>(i),
                                       source.begin() + 16384 * static_cast<long>(i) +
                                           static_cast<long>(r[i].data_out.size())));
        // 0x3B is WRITE BUFFER, followed by the mode and the buffer id.
        EXPECT_EQ(r[i].cdb_bytes[0], 0x3B);
        EXPECT_EQ(r[i].cdb_bytes[1], 2);
        EXPECT_EQ(r[i].cdb_bytes[2], 0x80);
        EXPECT_EQ(r[i].target_id, 5);
        EXPECT_EQ(r[i].lun, 1);
    }
    EXPECT_EQ(scripted::opens().size(), 1u);
    EXPECT_EQ(scripted::opens()[0].share_mode, file_share_read | file_share_write);
    // The device name is made from the port number, here 3.
    EXPECT_EQ(scripted::opens()[0].device_name, "\\\\.\\SCSI3:");
}

TEST_F(TransferEngine, DisplayModes) {
    std::string stuck_at_zero = "  0.0%";
    // 16384001 bytes are 1000 full pieces and one byte, so 1001 pieces. The step, 16384000 /
    // 16384001, rounds down to 0, and each piece prints 0.0% again until the closing 100.0%.
    for (int i = 0; i < 1001; ++i) {
        stuck_at_zero += back + "  0.0%";
    }
    stuck_at_zero += back + "100.0%";
    struct display_case {
        const char* name;
        std::uint8_t mode;
        int length;
        std::string output;
    };
    // 0x10000 bytes are four pieces, hence four dots, and three bytes still make one piece. For
    // 1000 bytes the step is 16384 tenths, held at 99.9%.
    const display_case cases[] = {
        {"one short piece", 2, 1000, "  0.0%" + back + " 99.9%" + back + "100.0%"},
        {"step of zero above 16384000 bytes", 2, 16384001, stuck_at_zero},
        {"a dot per piece", 1, 0x10000, "...."},
        {"the reset's three bytes", 1, 3, "."},
        {"no display", 0, 0x10000, ""},
        {"any other mode shows nothing", 7, 0x10000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_script();
        const auto [result, out] = write(c.mode, c.length);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, c.output);
    }
}

TEST_F(TransferEngine, EachPieceIsTriedThreeTimes) {
    const auto failure = scripted::status(2);
    const auto good = scripted::status(0);
    const auto lost = scripted::not_delivered();
    struct retry_case {
        const char* name;
        std::vector<scripted::answer> answers;
        int result;
        std::vector<std::uint32_t> offsets; // buffer offset of every command sent
    };
    // 20000 bytes are two pieces, of 16384 and 3616 bytes. Each row queues exactly as many answers
    // as it expects commands, so the offsets show a retry too many as well as one too few. A retry
    // repeats the same offset, and a piece that fails three times ends the transfer.
    const retry_case cases[] = {
        {"two failures then success, on both pieces",
         {failure, failure, good, failure, failure, good},
         0,
         {0, 0, 0, 16384, 16384, 16384}},
        {"three check conditions", {failure, failure, failure}, 2, {0, 0, 0}},
        {"never delivered", {lost, lost, lost}, -1, {0, 0, 0}},
        {"the last attempt's result counts", {lost, failure, scripted::status(8)}, 8, {0, 0, 0}},
        {"second piece fails for good",
         {good, failure, failure, failure},
         2,
         {0, 16384, 16384, 16384}},
    };
    // Reads and writes follow the same retry rules, so the whole table runs in both directions.
    for (const bool writing : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(writing ? "write: " : "read: ") + c.name);
            restart_script();
            for (const auto& a : c.answers) {
                scripted::queue_answer(a);
            }
            bytes buffer(20000);
            const int result =
                writing ? write(0, 20000).first
                        : scsi_read_buffer(context, &record, {2, 0x83, 0}, 20000, buffer);
            EXPECT_EQ(result, c.result);
            std::vector<std::uint32_t> offsets;
            for (const auto& piece : pieces_sent()) {
                offsets.push_back(piece.first);
            }
            EXPECT_EQ(offsets, c.offsets);
            // One open for all pieces and retries, closed again on success and failure alike.
            EXPECT_EQ(scripted::opens().size(), 1u);
            EXPECT_EQ(scripted::open_handles(), 0);
        }
    }
}

TEST_F(TransferEngine, FailedAttemptsPrintNothing) {
    // 20000 bytes: step 819; the second piece's 163.8% is capped at 99.9%.
    const std::string display = "  0.0%" + back + " 81.9%" + back + " 99.9%" + back + "100.0%";
    for (const auto& failure : {scripted::status(2), scripted::not_delivered()}) {
        restart_script();
        // Five answers are queued for six commands. Two failures and a success settle the first
        // piece, two more failures hit the second, and its third attempt gets the script's default
        // answer, which succeeds.
        scripted::queue_answers(2, failure);
        scripted::queue_answer(scripted::status(0));
        scripted::queue_answers(2, failure);
        const auto [result, out] = write(2, 20000);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, display);
        EXPECT_EQ(scripted::requests().size(), 6u);
    }
    restart_script();
    // Both failures fall on the first piece, yet it gets a single dot: dots count finished pieces,
    // not attempts.
    scripted::queue_answers(2, scripted::status(2));
    const auto [result, out] = write(1, 20000);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "..");
}

TEST_F(TransferEngine, AFailedWriteStopsTheDisplayWhereItWas) {
    // The first piece succeeds and the second uses up its three attempts. The display therefore
    // ends at the figure for one piece, with no closing 100.0%.
    scripted::queue_answer(scripted::status(0));
    scripted::queue_answers(3, scripted::status(2));
    const auto [result, out] = write(2, 40000);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(out, "  0.0%" + back + " 40.9%");
}

TEST_F(TransferEngine, ReadsArriveAtTheirPlaceInTheDestination) {
    // first_pieces lists the leading pieces and may be shorter than count, which is the total;
    // last_piece checks the far end.
    struct read_case {
        const char* name;
        int length;
        int offset;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> first_pieces;
        std::size_t count;
        std::pair<std::uint32_t, std::uint32_t> last_piece;
    };
    // With pieces of 0x4000 bytes, 0x60000 bytes take 24 commands, and the last one starts at
    // 0x20000 + 23 * 0x4000 = 0x7C000.
    const read_case cases[] = {
        {"a 256-byte header", 256, 0, {{0, 256}}, 1, {0, 256}},
        {"40000 bytes from 0x20000",
         40000,
         0x20000,
         {{0x20000, 16384}, {0x24000, 16384}, {0x28000, 7232}},
         3,
         {0x28000, 7232}},
        {"0x60000 bytes from 0x20000",
         0x60000,
         0x20000,
         {{0x20000, 16384}, {0x24000, 16384}},
         24,
         {0x7C000, 16384}},
        {"a 1.5 MiB firmware region", 0x180000, 0, {{0, 16384}}, 96, {0x17C000, 16384}},
    };
    // The unit answers each piece with the bytes of the region at that offset.
    const bytes region = pattern(0x180000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_script();
        scripted::set_handler([&](const scripted::request& r) {
            const auto at = region.begin() + scripted::buffer_offset(r);
            return scripted::data(bytes(at, at + scripted::buffer_length(r)));
        });
        // The sixteen bytes of 0xEE behind the requested length have to survive; a piece copied
        // too long or too far would overwrite them.
        bytes destination(static_cast<std::size_t>(c.length) + 16, 0xEE);
        EXPECT_EQ(scsi_read_buffer(context, &record, {2, 0x80, c.offset}, c.length, destination),
                  0);
        const auto pieces = pieces_sent();
        ASSERT_EQ(pieces.size(), c.count);
        EXPECT_TRUE(std::equal(c.first_pieces.begin(), c.first_pieces.end(), pieces.begin()));
        EXPECT_EQ(pieces.back(), c.last_piece);
        // The offset applies to the unit's buffer alone: the destination is filled from its own
        // byte 0.
        EXPECT_TRUE(std::equal(destination.begin(), destination.begin() + c.length,
                               region.begin() + c.offset));
        EXPECT_EQ(bytes(destination.begin() + c.length, destination.end()), bytes(16, 0xEE));
        // A read shares the device for reading only, where a write also shares it for writing, but
        // both ask for read and write access themselves.
        EXPECT_EQ(scripted::opens()[0].share_mode, file_share_read);
        EXPECT_EQ(scripted::opens()[0].desired_access, generic_read | generic_write);
    }
}

// A write that starts inside the buffer: each piece goes to the starting offset plus the bytes
// already moved, carrying the source bytes of that place.
TEST_F(TransferEngine, WritesLandAtTheStartingOffset) {
    std::map<std::uint8_t, bytes> buffers;
    // The buffer starts as 0xFF throughout and is larger than 0x20000 plus the 40000 bytes
    // written, so a change ahead of the range can be seen.
    buffers[0x80] = bytes(0x40000, 0xFF);
    scripted::set_handler(scripted::buffer_device(buffers));
    const auto [result, printed] = write(0, 40000, 0x20000);
    EXPECT_EQ(result, 0);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{
        {0x20000, 16384}, {0x24000, 16384}, {0x28000, 7232}};
    EXPECT_EQ(pieces_sent(), expected);
    const bytes source = pattern(40000);
    // The scripted device works on this map itself, so the bytes it received can be looked up
    // here.
    const bytes& written = buffers[0x80];
    EXPECT_TRUE(std::equal(source.begin(), source.end(), written.begin() + 0x20000));
    EXPECT_EQ(bytes(written.begin(), written.begin() + 0x20000), bytes(0x20000, 0xFF));
}

TEST_F(TransferEngine, NothingIsSentWhenThereIsNothingToMoveOrNoPort) {
    // Zero and negative lengths count as done: the result is success, and not even the first 0.0%
    // is printed.
    for (const int length : {0, -5}) {
        SCOPED_TRACE(length);
        const auto [result, out] = write(2, length);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, "");
        bytes none;
        EXPECT_EQ(scsi_read_buffer(context, &record, {2, 0x80, 0}, length, none), 0);
    }
    EXPECT_TRUE(scripted::requests().empty());

    record.port_number = 9; // absent
    // The port is found missing before the display starts, so -1 comes back with nothing printed.
    const auto [result, out] = write(2, 40000);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "");
    bytes destination(256);
    EXPECT_EQ(scsi_read_buffer(context, &record, {2, 0x80, 0}, 256, destination), -1);
    EXPECT_EQ(scsi_read_buffer(context, nullptr, {2, 0x80, 0}, 256, destination), -1);
    // A range longer than the caller's buffer is refused before anything is sent.
    record.port_number = 3;
    // The port exists again, so this -1 comes from the length check: 257 bytes against a buffer of
    // 256.
    EXPECT_EQ(scsi_read_buffer(context, &record, {2, 0x80, 0}, 257, destination), -1);
    EXPECT_EQ(scsi_write_buffer(context, &record, {2, 0x80, 0}, 257, destination), -1);
    EXPECT_TRUE(scripted::requests().empty());
}

TEST_F(TransferEngine, VerificationReadsBackFromOffsetZeroAndCompares) {
    std::map<std::uint8_t, bytes> buffers;
    scripted::set_handler(scripted::buffer_device(buffers));
    const bytes written = pattern(20000);
    // The write creates buffer 0x80 in the empty map, and the verification later reads it back
    // from there.
    ASSERT_EQ(write(0, 20000).first, 0);
    ASSERT_EQ(buffers[0x80], written);

    restart_script();
    // The handler is set again after the restart, while buffers belongs to the test and still
    // holds the written data.
    scripted::set_handler(scripted::buffer_device(buffers));
    EXPECT_EQ(scsi_write_buffer_verification(context, &record, 0x80, 20000, written), 0);
    // 20000 bytes come back in two pieces, each asked for with 0x3C, READ BUFFER.
    ASSERT_EQ(scripted::requests().size(), 2u);
    for (const auto& r : scripted::requests()) {
        EXPECT_EQ(r.cdb_bytes[0], 0x3C);
        EXPECT_EQ(r.cdb_bytes[1], 2);
        EXPECT_EQ(r.cdb_bytes[2], 0x80);
    }
    EXPECT_EQ(pieces_sent().front().first, 0u);

    buffers[0x80][19999] ^= 0x01; // the last byte read back differs
    // Byte 19999 lies in the second piece. A difference gives -1, whereas a read that fails, as
    // below, gives its own status, 2.
    EXPECT_EQ(scsi_write_buffer_verification(context, &record, 0x80, 20000, written), -1);

    scripted::set_handler([](const scripted::request&) { return scripted::status(2); });
    EXPECT_EQ(scsi_write_buffer_verification(context, &record, 0x80, 20000, written), 2);
}

// The read-back is compared piece by piece; whichever pieces differ, the failure names the first
// differing byte of the whole range, and every piece is still read.
TEST_F(TransferEngine, VerificationNamesTheFirstDifferingByteOfTheRange) {
    // flipped lists offsets within the range in no set order, and named is the lowest of them.
    struct difference_case {
        const char* name;
        std::vector<std::size_t> flipped;
        std::size_t named;
    };
    const difference_case cases[] = {
        {"the first byte", {0}, 0},
        {"only the last byte of the first piece", {16383}, 16383},
        {"only the first byte of the second piece", {16384}, 16384},
        {"only the last byte of the range", {39999}, 39999},
        {"two pieces, the later one's byte flipped first", {39000, 20000}, 20000},
        {"two bytes of one piece", {16390, 16385}, 16385},
    };
    const bytes written = pattern(40000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted::reset();
        scripted::add_port(3, {});
        std::map<std::uint8_t, bytes> buffers{{0x80, written}};
        for (const std::size_t at : c.flipped) {
            // Flipping one bit makes the byte differ whatever value the pattern has there.
            buffers[0x80][at] ^= 0x01;
        }
        scripted::set_handler(scripted::buffer_device(buffers));
        EXPECT_EQ(scsi_write_buffer_verification(context, &record, 0x80, 40000, written),
                  scsi_verification_mismatch);
        EXPECT_EQ(pieces_sent().size(), 3u);
        // The byte in the message is decimal and counts from the start of the range, not of the
        // piece: 16385 is the second byte of the second piece.
        EXPECT_EQ(scsi_failure_description(scsi_last_failure(context)),
                  "buffer 80h read back differently from what was written, first at byte " +
                      std::to_string(c.named));
    }
}

// A unit that sends less than a piece asked for: the bytes it did not send read as zero (not as
// what the previous piece left), so they match where zeros were written and are named where not.
TEST_F(TransferEngine, AShortReadBackReadsAsZeroPastWhatArrived) {
    struct short_case {
        const char* name;
        std::uint8_t tail; // what was written where nothing arrives
        int result;
        std::string failure;
    };
    const short_case cases[] = {
        {"zeros were written where nothing arrives", 0x00, 0, ""},
        {"other bytes were written there", 0x5A, scsi_verification_mismatch,
         "buffer 80h read back differently from what was written, first at byte 39000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted::reset();
        scripted::add_port(3, {});
        // The last failure is kept in the context, which outlives each test. Without this call,
        // the case that expects no failure could find one left by an earlier test.
        scsi_trace_forget_failures(context);
        bytes written = pattern(40000);
        // The last 1000 bytes of the range get the case's tail value; they are the ones the unit
        // does not send.
        std::fill(written.begin() + 39000, written.end(), c.tail);
        // Every piece arrives whole but the last, which stops at byte 39000 of the range.
        scripted::set_handler([&](const scripted::request& r) {
            const std::size_t from = scripted::buffer_offset(r);
            // For the last piece, from is 32768 and to is held at 39000 instead of 40000, so 6232
            // of 7232 bytes arrive. The first two pieces end below 39000 and are not cut.
            const std::size_t to = std::min<std::size_t>(from + scripted::buffer_length(r), 39000);
            const auto at = written.begin() + static_cast<std::ptrdiff_t>(from);
            auto answer = scripted::data(bytes(at, at + static_cast<std::ptrdiff_t>(to - from)));
            // With this set, the answer also tells how many bytes were not transferred, 1000 for
            // the last piece.
            answer.reports_residual = true;
            return answer;
        });
        EXPECT_EQ(scsi_write_buffer_verification(context, &record, 0x80, 40000, written), c.result);
        EXPECT_EQ(pieces_sent().size(), 3u);
        const auto& failure = scsi_last_failure(context);
        // The case with zeros must leave no failure recorded, which is compared here as an empty
        // text.
        EXPECT_EQ(failure.what == scsi_failure_report::kind::none
                      ? std::string()
                      : scsi_failure_description(failure),
                  c.failure);
    }
}

} // namespace
