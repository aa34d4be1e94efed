// SPDX-License-Identifier: BSD-2-Clause
// The SAS address check and normalisation, and the platform rule for new expander addresses.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "expander/expander_assistance.h"
#include "general/program_general_usage.h"

// Table-driven checks of two rules on 16-character SAS addresses held as text. The first group
// passes a writable copy to the address check and looks at two results: the returned pointer,
// which leads into the caller's own buffer or is null, and the text left behind, since
// normalisation works in place. The second group builds a scan record that holds only a platform
// name, then checks the returned status and the enclosure address derived from the expander's. The
// tests share no state, so their order does not matter.
TEST(sas_address_check, AcceptsAndNormalises) {
    struct entry {
        const char* text;
        bool accepted;
        const char* after;  // the caller's whole text afterwards
        std::size_t offset; // where the accepted text starts
    } const cases[] = {
        // maker range
        {"5009214000000A3F", true, "5009214000000A3F", 0},
        {"5009214abcdef07f", true, "5009214ABCDEF07F", 0},
        {"5009214000000AbF", true, "5009214000000ABF", 0},
        {"5009214000000AFF", true, "5009214000000AFF", 0},
        {"50092140000000ff", true, "50092140000000FF", 0},
        {"0x50092140000000fF", true, "0x50092140000000FF", 2},
        {"0x5009214000000A3F", true, "0x5009214000000A3F", 2},
        {"0X5009214000000A3F", false, "0X5009214000000A3F", 0},
        {"5009214000000A3", false, "5009214000000A3", 0},
        {"5009214000000A3FF", false, "5009214000000A3FF", 0},
        {"5009214000000A3E", false, "5009214000000A3E", 0},
        {"5009214000000A1F", false, "5009214000000A1F", 0},
        {"5009214000000a5F", false, "5009214000000a5F", 0},
        {"5009214g00000A3F", false, "5009214g00000A3F", 0},
        {"500921400000 A3F", false, "500921400000 A3F", 0},
        {"5009215000000A3F", false, "5009215000000A3F", 0},
        {"", false, "", 0},
        {"0x", false, "0x", 0},
        // chip vendor range: characters 15 and 16 are free, 7-16 are upper-cased even on rejection
        {"500605b0000272zz", true, "500605B0000272zz", 0},
        {"500605b0000272a1", true, "500605B0000272A1", 0},
        {"500605b0000273a1", false, "500605B0000273A1", 0},
        {"500605B000027", false, "500605B000027", 0},
        {"500605B0000272AAA", false, "500605B0000272AAA", 0},
        {"0x500605b0000272ab", true, "0x500605B0000272AB", 2},
    };
    for (const entry& expected : cases) {
        // The check writes upper-case letters into its argument, so each case gets its own
        // writable copy instead of the literal.
        std::string text = expected.text;
        const char* result = sas_address_verification(text.data());
        if (expected.accepted) {
            // Pointer identity is compared, not text: the result must lie inside the caller's
            // buffer. With a leading "0x" it is two characters in, so the caller can go on with
            // the bare 16 characters.
            EXPECT_EQ(result, text.data() + expected.offset) << expected.text;
        } else {
            EXPECT_EQ(result, nullptr) << expected.text;
        }
        // Checked for refused text as well, because a refusal does not mean an unchanged buffer:
        // "500605b0000273a1" comes back null yet upper-cased, while "5009214000000a5F" keeps its
        // small letter.
        EXPECT_EQ(text, expected.after) << expected.text;
    }
}

TEST(sas_address_check, UpperCasesOnlyCharactersSevenToSixteen) {
    // Twenty letters, so both edges show: indexes 0 to 5 and 16 to 19 must keep their case.
    std::string text = "abcdefabcdefabcdefab";
    sas_address_universalization(text.data());
    EXPECT_EQ(text, "abcdefABCDEFABCDefab");
    // With only eight characters the conversion has to stop at the end of the text, so just the
    // seventh and eighth change.
    std::string short_text = "abcdefab";
    sas_address_universalization(short_text.data());
    EXPECT_EQ(short_text, "abcdefAB");
}

namespace {

scsi_device_scan_data record_of_platform(const char* name) {
    scsi_device_scan_data record;
    // The terminator is not copied, so the name ends properly only if the record's bytes after it
    // are already zero. No length is checked either: a name must fit in platform_name.
    std::memcpy(record.platform_name.data(), name, std::strlen(name));
    return record;
}

} // namespace

TEST(platform_address_rule, TiesTheAddressToTheExpanderPlace) {
    struct entry {
        const char* platform;
        const char* address;
        // 0 means the address is accepted for the platform, 8 that it is refused.
        int status;
        // On the secondary side an accepted address has character 14 lowered by one, so ...057F
        // gives ...047F and ...0B7F gives ...0A7F. In the other rows, refusals included, it equals
        // the address passed in.
        const char* derived; // the derived enclosure address afterwards
    } const cases[] = {
        // secondary side, position 2: odd character 14, character 15 '7'
        {"TVXWEDGE12GSS2", "500921400000057F", 0, "500921400000047F"},
        {"TVXWEDGE12GSS2", "500921400000047F", 8, "500921400000047F"},
        {"TVXWEDGE12GSS2", "50092140000005FF", 8, "50092140000005FF"},
        {"TVXWEDGE12GSS2", "5009214000000B7F", 0, "5009214000000A7F"},
        // primary side, position 1: even character 14, character 15 '3'
        {"TVXWEDGE12GSP1", "500921400000043F", 0, "500921400000043F"},
        {"TVXWEDGE12GSP1", "500921400000053F", 8, "500921400000053F"},
        {"TVXWEDGE12GSP1", "50092140000004BF", 8, "50092140000004BF"},
        {"TVXWEDGE12GSP3", "5009214000000ABF", 0, "5009214000000ABF"},
        // unknown side letter and position code impose nothing
        {"TVXWEDGE12GSQ9", "5009214000000FFF", 0, "5009214000000FFF"},
        // switch family: position 3 needs 'B', character 14 is free
        {"TVXSWEDGE12GSP3", "50092140000001BF", 0, "50092140000001BF"},
        {"TVXSWEDGE12GSP3", "50092140000002FF", 8, "50092140000002FF"},
        {"TVXSWEDGE12GSP1", "500921400000073F", 0, "500921400000073F"},
        // other platforms accept every address
        {"TVXOTHER", "50092140000001FF", 0, "50092140000001FF"},
        {"", "50092140000001FF", 0, "50092140000001FF"},
    };
    for (const entry& expected : cases) {
        const scsi_device_scan_data record = record_of_platform(expected.platform);
        std::string address(expected.address);
        // Starting from a copy of the address makes "left alone" visible: a refused row must still
        // hold the same text.
        std::string derived = address;
        EXPECT_EQ(sas_address_platform_patern_function(address.c_str(), derived.data(), &record),
                  expected.status)
            << expected.platform << " " << expected.address;
        EXPECT_EQ(derived, expected.derived) << expected.platform << " " << expected.address;
    }
}
