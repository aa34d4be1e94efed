// SPDX-License-Identifier: BSD-2-Clause
// A command that ends in UNIT ATTENTION is sent once more, as it was built, before any other rule
// looks at its result: the second answer is the result, whatever it is, and the transfer
// engine's retries are not spent on the first.
#include <gtest/gtest.h>

#include <functional>
#include <string>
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

// Fixed-format sense, current error, with the key and the additional sense code.
bytes fixed_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0) {
    // The sense is 18 bytes: 8 up to and including the additional length byte, then the 0x0A = 10
    // further bytes that byte 7 announces. Byte 0 holds the response code, byte 2 the key, bytes
    // 12 and 13 the additional code and its qualifier.
    bytes sense(18, 0);
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 0x0A;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

// CHECK CONDITION (status 2) with key 6, UNIT ATTENTION, and code 29/00. The tests queue it ahead
// of the answer that the second sending is to meet.
const scripted::answer power_on_or_reset = scripted::status(2, fixed_sense(0x06, 0x29));

// Byte i holds i + 1 modulo 256, so a shifted or shortened copy shows up in a comparison. In the
// 300 bytes used as write data, index 255 holds 0 and index 256 starts again at 1.
bytes numbered(std::size_t size) {
    bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        b[i] = static_cast<std::uint8_t>(i + 1);
    }
    return b;
}

// Opens a port of its own so that the tests can call the single-command functions directly with
// *port and an address. The retry test goes through the base fixture's record instead.
class UnitAttention : public scripted::expander_test {
  protected:
    UnitAttention() : expander_test(0, {0, 2, 0}) {}
    void SetUp() override {
        expander_test::SetUp();
        port = scsi_open_device(context, "\\\\.\\SCSI0:", generic_read | generic_write,
                                file_share_read);
        // The tests dereference the port without a further check, so a failed open has to stop the
        // test here.
        ASSERT_TRUE(port);
    }
    // The fixture's own port stays open to the end of the test.
    void TearDown() override {}
    port_handle port;
};

// The second request is the first one again: same header, CDB and data out, in a block whose
// status, sense and data-in areas are clean once more.
void expect_sent_twice_alike() {
    // Works on the requests recorded since the script was last restarted. The size assertion
    // guards the r[1] accesses below; when it fails it leaves this helper, while the calling test
    // carries on.
    const auto& r = scripted::requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].cdb(), r[0].cdb());
    EXPECT_EQ(r[1].data_in, r[0].data_in);
    EXPECT_EQ(r[1].data_transfer_length, r[0].data_transfer_length);
    EXPECT_EQ(r[1].sense_info_length, r[0].sense_info_length);
    EXPECT_EQ(r[1].target_id, r[0].target_id);
    EXPECT_EQ(r[1].data_out, r[0].data_out);
    EXPECT_TRUE(r[1].block_was_clean);
}

// Each case answers the first sending with a unit attention and the second with good data, then
// checks both requests and what reached the caller's buffer.
TEST_F(UnitAttention, EveryCommandIsSentOnceMore) {
    // The 0xEE filling marks bytes that no command has touched.
    bytes destination(16384, 0xEE);
    const bytes source = numbered(300);
    struct command_case {
        const char* name;
        std::function<int()> send;
        bytes delivered; // data-in answer of the second sending
        bytes expected;  // the destination's first bytes afterwards
    };
    const bytes page = numbered(12);
    // A serial number page: a 4-byte header with length 4, then "SN01". The case expects the four
    // characters without the header, and the 0xEE after them shows that the copy ends at the
    // page's length.
    bytes vpd = {0x0D, 0x80, 0x00, 0x04, 'S', 'N', '0', '1'};
    const command_case cases[] = {
        {"inquiry",
         [&] {
             return scsi_inquiry(context, {*port, {0, 2, 0}}, transfer_direction::in, 0x80,
                                 destination);
         },
         vpd,
         {'S', 'N', '0', '1', 0xEE}},
        {"read buffer",
         [&] {
             return scsi_read_buffer_io(context, {*port, {0, 2, 0}}, {2, 0x83, 0x100}, 12,
                                        destination);
         },
         page, page},
        {"write buffer",
         [&] {
             return scsi_write_buffer_io(context, {*port, {0, 2, 0}}, {2, 0x84, 0}, 300, source);
         },
         {},
         {0xEE}},
        {"receive diagnostic results",
         [&] {
             return scsi_enclosure_service_read(context, {*port, {0, 2, 0}}, 0x02, 12, destination);
         },
         page, page},
        {"send diagnostic",
         [&] {
             return scsi_enclosure_service_write(context, {*port, {0, 2, 0}}, 0x04, 25, source);
         },
         {},
         {0xEE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a restart the requests of earlier cases would still be counted, and the helper's
        // check for exactly two would fail.
        restart_script();
        std::fill(destination.begin(), destination.end(), 0xEE);
        scripted::queue_answer(power_on_or_reset);
        scripted::queue_answer(scripted::data(c.delivered));
        EXPECT_EQ(c.send(), 0);
        expect_sent_twice_alike();
        // Compares as many bytes as the case lists. For the two write commands that is a single
        // 0xEE, which shows that the destination was left alone.
        EXPECT_EQ(bytes(destination.begin(), destination.begin() + c.expected.size()), c.expected);
    }
}

// A good answer is queued behind every first answer. A resend therefore shows as two requests and
// result 0, and no resend as one request and the first answer's own result.
TEST_F(UnitAttention, OnlyAUnitAttentionOfTheCurrentCommandIsResent) {
    bytes with_valid_bit = fixed_sense(0x06, 0x29);
    // 0xF0 is 0x70 with the top bit set. That bit is VALID and not part of the response code, so
    // the sense must still be read as a current error.
    with_valid_bit[0] = 0xF0;
    // Descriptor format has its fields elsewhere: key in byte 1, additional code and qualifier in
    // bytes 2 and 3. Reading byte 2 as the key, as in fixed format, would miss this unit
    // attention.
    const bytes descriptor_format = {0x72, 0x06, 0x2A, 0x01, 0x00, 0x00, 0x00, 0x00};
    bytes deferred = fixed_sense(0x06, 0x29);
    // 0x71 marks a deferred error, which belongs to an earlier command, so key 6 alone must not
    // cause a resend.
    deferred[0] = 0x71;
    struct sense_case {
        const char* name;
        scripted::answer first;
        std::size_t requests;
        int result;
    };
    const sense_case cases[] = {
        {"fixed format, 29/00", power_on_or_reset, 2, 0},
        {"fixed format with the VALID bit", scripted::status(2, with_valid_bit), 2, 0},
        {"descriptor format, parameters changed", scripted::status(2, descriptor_format), 2, 0},
        {"illegal request", scripted::status(2, fixed_sense(0x05, 0x24)), 1, 2},
        {"hardware error", scripted::status(2, fixed_sense(0x04, 0x44)), 1, 2},
        {"deferred error", scripted::status(2, deferred), 1, 2},
        {"check condition without sense", scripted::status(2), 1, 2},
        {"busy", scripted::status(8), 1, 8},
        {"not delivered", scripted::not_delivered(), 1, -1},
    };
    bytes destination(64, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_script();
        scripted::queue_answer(c.first);
        scripted::queue_answer(scripted::data(numbered(64)));
        EXPECT_EQ(scsi_enclosure_service_read(context, {*port, {0, 2, 0}}, 0x01, 64, destination),
                  c.result);
        EXPECT_EQ(scripted::requests().size(), c.requests);
    }
}

// One resend is the limit even if the second answer is another unit attention. A third sending
// would take the queued good data, turning the result into 0 and overwriting the 0xEE bytes.
TEST_F(UnitAttention, TheSecondAnswerIsTheResult) {
    struct second_case {
        const char* name;
        scripted::answer second;
        int result;
    };
    const second_case cases[] = {
        {"a second unit attention", power_on_or_reset, 2},
        {"busy", scripted::status(8), 8},
        {"not delivered", scripted::not_delivered(), -1},
    };
    bytes destination(64, 0xEE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_script();
        scripted::queue_answer(power_on_or_reset);
        scripted::queue_answer(c.second);
        scripted::queue_answer(scripted::data(numbered(64))); // never asked for
        EXPECT_EQ(scsi_read_buffer_io(context, {*port, {0, 2, 0}}, {2, 0x83, 0}, 64, destination),
                  c.result);
        EXPECT_EQ(scripted::requests().size(), 2u);
        EXPECT_EQ(destination, bytes(64, 0xEE));
    }
}

// The one-byte write's refusal counts as success when it answers the second sending.
TEST_F(UnitAttention, TheOneByteWriteRuleLooksAtTheSecondAnswer) {
    // Key 5 with additional code 0x24, an illegal request, which gives result 2 for an ordinary
    // command.
    const bytes refusal = {0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A,
                           0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00};
    scripted::queue_answer(power_on_or_reset);
    scripted::queue_answer(scripted::status(2, refusal));
    const bytes erased = {0xFF};
    // Result 0 needs both steps in order: the unit attention is resent first, and the one-byte
    // rule is then applied to the refusal.
    EXPECT_EQ(scsi_write_buffer_io(context, {*port, {0, 2, 0}}, {2, 0x10, 0}, 1, erased), 0);
    expect_sent_twice_alike();
}

// The engine makes up to three attempts, and an attempt may take two sendings when the first meets
// a unit attention. In the second case the first attempt uses two answers (unit attention, busy),
// the second one (busy) and the third one (good): four requests, result 0.
TEST_F(UnitAttention, TransferRetriesAreNotSpentOnIt) {
    const scripted::answer good = scripted::data(numbered(256));
    const scripted::answer busy = scripted::status(8);
    struct retry_case {
        const char* name;
        std::vector<scripted::answer> answers;
        int result;
    };
    const retry_case cases[] = {
        {"each attempt meets a unit attention first",
         {power_on_or_reset, busy, power_on_or_reset, busy, power_on_or_reset, good},
         0},
        {"two failures after it still leave the third attempt",
         {power_on_or_reset, busy, busy, good},
         0},
        {"three failures end the transfer", {power_on_or_reset, busy, busy, busy, good}, 8},
        {"two in a row fail an attempt",
         {power_on_or_reset, power_on_or_reset, power_on_or_reset, power_on_or_reset,
          power_on_or_reset, power_on_or_reset, good},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_script();
        for (const auto& a : c.answers) {
            scripted::queue_answer(a);
        }
        bytes destination(256, 0);
        EXPECT_EQ(scsi_read_buffer(context, &record, {2, 0x80, 0}, 256, destination), c.result);
        // Each failing case has one good answer left over at its end, which must stay unused. Six
        // unit attentions make three attempts of two sendings, so 6 of the 7 answers are taken.
        EXPECT_EQ(scripted::requests().size(),
                  c.result == 0 ? c.answers.size() : c.answers.size() - 1);
        EXPECT_EQ(destination, c.result == 0 ? numbered(256) : bytes(256, 0));
    }
}

// Discovery's Configuration page read is usually the first command to meet the condition after
// a reset: the enclosure logical identifier is still read.
TEST_F(UnitAttention, DiscoveryReadsTheIdentityAfterAReset) {
    const bytes address = {0x50, 0x09, 0x21, 0x40, 0x1A, 0x2B, 0x3C, 0x3F};
    bytes identification(12, 0);
    // The descriptor has a 4-byte header, with type 3 in byte 1 and the address length 8 in byte
    // 3, followed by the 8 address bytes: 12 in total.
    identification[1] = 0x03; // NAA
    identification[3] = 0x08;
    std::copy(address.begin(), address.end(), identification.begin() + 4);
    bytes configuration(48, 0);
    configuration[0] = 0x01;
    const bytes logical_id = {0x50, 0x09, 0x21, 0x40, 0x1A, 0x2B, 0x3B, 0x3E};
    // The enclosure logical identifier starts at byte 12 of the Configuration page: 8 bytes of
    // page header and generation code, then 4 bytes of enclosure descriptor header.
    std::copy(logical_id.begin(), logical_id.end(), configuration.begin() + 12);
    // INQUIRY does not report a pending unit attention, so page 0x83 is answered at once and the
    // diagnostic read is the command that meets it. That makes three requests: one inquiry and two
    // sendings of the read.
    scripted::queue_answer(scripted::vpd_page(0x83, identification));
    scripted::queue_answer(power_on_or_reset);
    scripted::queue_answer(scripted::data(configuration));
    std::array<char, 32> sas{};
    std::array<char, 32> enclosure{};
    EXPECT_EQ(scsi_inquiry_wwn(context, {*port, {0, 2, 0}}, sas, enclosure), 0);
    EXPECT_STREQ(sas.data(), "500921401A2B3C3F");
    EXPECT_STREQ(enclosure.data(), "500921401A2B3B3F");
    EXPECT_EQ(scripted::requests().size(), 3u);
}

} // namespace
