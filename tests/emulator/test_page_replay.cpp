// SPDX-License-Identifier: BSD-2-Clause
// Replay of captured pages: the sg3_utils hex form, its splitting into pages, and an expander
// that answers with the captured pages instead of its generated ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "emulator/emulated_expander.h"
#include "emulator/hex_pages.h"
#include "support/sim/sg3_utils_decoder.h"
#include "support/sim/sim_state.h"

namespace {

// Exercises hex page parsing from the text up to SCSI answers. The first three tests call
// parse_hex_bytes and split_pages directly, on good input and on input that must be refused with a
// telling message. The last two write a state directory whose expander has a replay line, load it,
// and send CDBs to the loaded unit through execute. The replay lines must be in place before the
// state is created, and the state created before it is loaded.
const std::filesystem::path capture = std::filesystem::path(MIRVOS_FIXTURES) / "ses_areca_all.hex";

// Every request is data-in with room for 16384 bytes, more than any CDB here asks for, so the
// allocation length in the CDB is the tighter limit.
scsi_command_result execute(emulated_unit& unit, std::vector<std::uint8_t> cdb) {
    scsi_command_request request;
    request.cdb = cdb;
    request.direction = data_direction::in;
    request.transfer_length = 16384;
    return emulated_unit_execute(unit, request);
}

TEST(HexPages, SeparatorsCommentsAndLineEnds) {
    std::string error;
    // The 03 sits inside a comment and must vanish, a lone digit counts as a whole byte (A gives
    // 0x0A), and the final 7 has no line end after it.
    const auto bytes = parse_hex_bytes("# header\r\n01 0,2\tA  # note 03\n\nff,Fe\r\n7", error);
    ASSERT_TRUE(bytes.has_value()) << error;
    EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x01, 0x00, 0x02, 0x0A, 0xFF, 0xFE, 0x07}));
}

TEST(HexPages, RejectsWhatIsNotAHexByte) {
    // Tokens of nine digits and more once overflowed the value while it was summed up.
    for (const char* text :
         {"01 100", "0g", "00000010 01 02", "01 -2", "123456789", "ffffffffffffffffffff"}) {
        std::string error;
        EXPECT_FALSE(parse_hex_bytes(text, error).has_value()) << text;
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // message begins with the line number.
        EXPECT_EQ(error.rfind("line 1:", 0), 0u) << error;
    }
}

TEST(HexPages, SplitsByTheLengthField) {
    // Bytes 2 and 3 hold the big-endian count of bytes after the four-byte header. The first page
    // is 4 + 2 = 6 bytes, so the second starts at index 6 and, with a count of 0, is just its
    // header.
    const std::vector<std::uint8_t> two = {0x01, 0x00, 0x00, 0x02, 0xAA,
                                           0xBB, 0x07, 0x00, 0x00, 0x00};
    std::string error;
    const auto diagnostic = split_pages(two, page_family::diagnostic, error);
    ASSERT_TRUE(diagnostic.has_value()) << error;
    ASSERT_EQ(diagnostic->size(), 2u);
    EXPECT_EQ(diagnostic->at(0x01),
              (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x02, 0xAA, 0xBB}));
    EXPECT_EQ(diagnostic->at(0x07).size(), 4u);
    // A VPD page names itself in byte 1.
    const auto vpd = split_pages({0x0D, 0x80, 0x00, 0x01, 0x41}, page_family::vpd, error);
    ASSERT_TRUE(vpd.has_value()) << error;
    EXPECT_TRUE(vpd->contains(0x80));

    struct bad_case {
        std::vector<std::uint8_t> bytes;
        const char* why;
    };
    // In order: a page that announces 3 bytes but has 1, two leftover bytes that cannot form a
    // header, and the same page code again, which would collide as a key.
    const bad_case bad[] = {
        {{0x01, 0x00, 0x00, 0x03, 0xAA}, "needs"},
        {{0x01, 0x00, 0x00, 0x00, 0x02, 0x00}, "cut short"},
        {{0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, "twice"},
    };
    for (const auto& c : bad) {
        EXPECT_FALSE(split_pages(c.bytes, page_family::diagnostic, error).has_value());
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

TEST(PageReplay, TheCapturedPagesAreAnsweredVerbatim) {
    sim_state_dir dir;
    sim_enclosure enclosure;
    sim_expander expander;
    // The enclosure takes a copy of the expander, so this line has to be set before the copy is
    // made.
    expander.extra_lines = {"replay_diagnostic = " + capture.string()};
    enclosure.expanders = {expander};
    sim_create_state(dir.path, enclosure);
    auto loaded = sim_load(dir.path);
    ASSERT_EQ(loaded.enclosure.ports.size(), 1u);
    auto& unit = loaded.enclosure.ports[0].units[0];

    // Every page of the capture, with its length and its first and last bytes as captured.
    struct captured_page {
        // The length counts the four header bytes too.
        std::uint8_t code;
        std::size_t length;
        std::uint8_t byte1;
        std::uint8_t last;
    };
    const captured_page pages[] = {
        {0x00, 15, 0x00, 0x3F},    {0x01, 0x12C, 0x00, 0x30}, {0x02, 0xD0, 0x02, 0x00},
        {0x04, 0x32, 0x00, 0x00},  {0x05, 0xC8, 0x00, 0x00},  {0x07, 0x312, 0x00, 0x00},
        {0x0A, 0x3C0, 0x00, 0x17}, {0x0D, 0x10, 0x00, 0x00},  {0x0E, 0x18, 0x00, 0x00},
        {0x0F, 0x30, 0x00, 0x20},
    };
    std::ofstream replayed(dir.path / "replayed.hex");
    for (const auto& page : pages) {
        SCOPED_TRACE(int(page.code));
        // RECEIVE DIAGNOSTIC RESULTS with the page code valid bit set. Its allocation length
        // 0x1000 is 4096 bytes, above the longest page here (0x3C0, or 960), so no answer is cut
        // short.
        const auto result = execute(unit, {0x1C, 0x01, page.code, 0x10, 0x00, 0x00});
        ASSERT_EQ(result.status, sam_status_good);
        ASSERT_EQ(result.data.size(), page.length);
        EXPECT_EQ(result.data[0], page.code);
        EXPECT_EQ(result.data[1], page.byte1);
        EXPECT_EQ(result.data.back(), page.last);
        for (const auto byte : result.data) {
            // Two hex digits, a space and the terminating null fill the four bytes exactly.
            char text[4];
            std::snprintf(text, sizeof text, "%02x ", byte);
            replayed << text;
        }
        replayed << "\n";
    }
    // Closing flushes the stream; otherwise the decoder could read an incomplete file.
    replayed.close();
    // An independent decoder reads the answers exactly as it reads the capture.
    const auto expected = sg_ses_decode(capture);
    // Without this, two equally empty or failed decodings would pass the comparison below.
    ASSERT_NE(expected.find("Element type: Cooling"), std::string::npos) << expected;
    EXPECT_EQ(sg_ses_decode(dir.path / "replayed.hex"), expected);
    // Pages the capture does not hold are still generated; VPD pages are not replaced.
    EXPECT_EQ(execute(unit, {0x1C, 0x01, 0x03, 0x10, 0x00, 0x00}).status,
              sam_status_check_condition);
    // Byte 8 follows the page header and the first designator's header, four bytes each, so it is
    // the first byte of the identifier.
    EXPECT_EQ(execute(unit, {0x12, 0x01, 0x83, 0x00, 0xFC, 0x00}).data[8], 0x50);
}

TEST(PageReplay, VpdPagesFromInquiryHex) {
    sim_state_dir dir;
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before the state is loaded.
    std::ofstream(dir.path / "vpd.hex") << "# sg_inq -p 0x80 -HHHH\n"
                                           " 0d 80 00 04 41 42 43 44\n"
                                           " 0d 85 00 08 00 00 00 04 31 2e 32 00\n";
    sim_enclosure enclosure;
    sim_expander expander;
    expander.extra_lines = {"replay_vpd = vpd.hex"};
    enclosure.expanders = {expander};
    sim_create_state(dir.path, enclosure);
    auto loaded = sim_load(dir.path);
    auto& unit = loaded.enclosure.ports[0].units[0];
    EXPECT_EQ(execute(unit, {0x12, 0x01, 0x80, 0x00, 0xFC, 0x00}).data,
              (std::vector<std::uint8_t>{0x0D, 0x80, 0x00, 0x04, 'A', 'B', 'C', 'D'}));
    EXPECT_EQ(execute(unit, {0x12, 0x01, 0x85, 0x00, 0xFC, 0x00}).data.size(), 12u);
    // The supported pages list names the replayed pages too.
    const auto supported = execute(unit, {0x12, 0x01, 0x00, 0x00, 0xFC, 0x00}).data;
    // The search skips the four header bytes, so only the list of page codes can match.
    EXPECT_NE(std::find(supported.begin() + 4, supported.end(), 0x85), supported.end());
}

} // namespace
