// SPDX-License-Identifier: BSD-2-Clause
// The one decoder of a unit's answer: sense buffers as units send them (fixed and descriptor
// format, short, cut off, with and without field pointers) and the words each one becomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "scsi/scsi_sense_decoding.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Checks the decoder that turns raw sense bytes into a record and a line of words, along with the
// lookups for status, operation and sense key names. Fixed examples pair a buffer with its exact
// sentence. A sweep then cuts full buffers at each possible length and works out the expected
// sentence from the length alone, which pins down where each field begins to count. The last tests
// look at the decoded record directly and at the names given to known and unknown codes. The
// decoder takes the bytes as its only input, so the cases are independent.
struct sense_case {
    const char* what;
    // The vector's size is the number of bytes delivered, so a short vector stands for a truncated
    // answer, not for trailing zeros.
    bytes sense;
    std::string description;
};

// Field pointer example: 8D 01 04 has 0x80 set (valid), 0x40 clear (parameter data, not CDB) and
// 0x08 set (bit number valid), with 5 in the low three bits; 0x0104 is byte 260. Those bytes count
// as a field pointer only under ILLEGAL REQUEST, so the NOT READY entry with 80 40 00 reports
// none. The declared length also limits the count in the words: 18 zero bytes have byte 7 = 0 and
// so read as 8 bytes.
const sense_case sense_cases[] = {
    {"an expander refusing a one-byte WRITE BUFFER (16 of 18 bytes returned)",
     {0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00,
      0x00},
     "fixed format, current (70h): ILLEGAL REQUEST, 24h/00h INVALID FIELD IN CDB"},
    {"ILLEGAL REQUEST pointing at CDB byte 2",
     {0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00,
      0xC0, 0x00, 0x02},
     "fixed format, current (70h): ILLEGAL REQUEST, 24h/00h INVALID FIELD IN CDB, field pointer: "
     "CDB byte 2"},
    {"ILLEGAL REQUEST pointing at a bit of the parameter data",
     {0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x26, 0x00, 0x00,
      0x8D, 0x01, 0x04},
     "fixed format, current (70h): ILLEGAL REQUEST, 26h/00h INVALID FIELD IN PARAMETER LIST, "
     "field pointer: parameter data byte 260 bit 5"},
    {"the unit attention after a reset",
     {0x70, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x29, 0x00, 0x00,
      0x00, 0x00, 0x00},
     "fixed format, current (70h): UNIT ATTENTION, 29h/00h POWER ON, RESET, OR BUS DEVICE RESET "
     "OCCURRED"},
    {"new firmware running",
     {0x70, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x3F, 0x01, 0x00,
      0x00, 0x00, 0x00},
     "fixed format, current (70h): UNIT ATTENTION, 3Fh/01h MICROCODE HAS BEEN CHANGED"},
    {"NOT READY with a progress indication, which is no field pointer",
     {0x70, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x04, 0x01, 0x00,
      0x80, 0x40, 0x00},
     "fixed format, current (70h): NOT READY, 04h/01h LOGICAL UNIT IS IN PROCESS OF BECOMING "
     "READY"},
    {"VALID set: the information field",
     {0xF0, 0x00, 0x03, 0x00, 0x01, 0x23, 0x45, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00,
      0x00, 0x00, 0x00},
     "fixed format, current (70h): MEDIUM ERROR, 11h/00h UNRECOVERED READ ERROR, information "
     "0x12345"},
    {"a deferred error",
     {0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x44, 0x00, 0x00,
      0x00, 0x00, 0x00},
     "fixed format, deferred (71h): HARDWARE ERROR, 44h/00h INTERNAL TARGET FAILURE"},
    {"an enclosure processor that cannot reach its elements",
     {0x70, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x35, 0x03, 0x00,
      0x00, 0x00, 0x00},
     "fixed format, current (70h): HARDWARE ERROR, 35h/03h ENCLOSURE SERVICES TRANSFER FAILURE"},
    {"a vendor's own additional sense code",
     {0x70, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x80, 0x21, 0x00,
      0x00, 0x00, 0x00},
     "fixed format, current (70h): HARDWARE ERROR, 80h/21h (vendor specific)"},
    {"a diagnostic failure on a component",
     {0x70, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x40, 0x81, 0x00,
      0x00, 0x00, 0x00},
     "fixed format, current (70h): HARDWARE ERROR, 40h/81h DIAGNOSTIC FAILURE ON COMPONENT 81h"},
    {"a standard code without a text here",
     {0x70, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x00,
      0x00, 0x00, 0x00},
     "fixed format, current (70h): ABORTED COMMAND, 7Fh/00h (no text known)"},
    {"the additional sense length stops before the ASC (byte 7 = 4)",
     {0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00},
     "fixed format, current (70h): ILLEGAL REQUEST, ASC/ASCQ not delivered"},
    {"the additional sense length stops between ASC and ASCQ (byte 7 = 5)",
     {0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00},
     "fixed format, current (70h): ILLEGAL REQUEST, ASC 24h, ASCQ not delivered"},
    {"a format in progress",
     {0x70, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04},
     "fixed format, current (70h): NOT READY, 04h/04h LOGICAL UNIT NOT READY, FORMAT IN PROGRESS"},
    {"a verify that found other data",
     {0x70, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x1D, 0x00},
     "fixed format, current (70h): MISCOMPARE, 1Dh/00h MISCOMPARE DURING VERIFY OPERATION"},
    {"a code the standard writes with a lower-case word",
     {0x72, 0x06, 0x3F, 0x14, 0x00, 0x00, 0x00, 0x00},
     "descriptor format, current (72h): UNIT ATTENTION, 3Fh/14h iSCSI IP ADDRESS CHANGED"},
    {"a qualifier that numbers a task tag",
     {0x72, 0x0B, 0x4D, 0x2A, 0x00, 0x00, 0x00, 0x00},
     "descriptor format, current (72h): ABORTED COMMAND, 4Dh/2Ah TAGGED OVERLAPPED COMMANDS 2Ah"},
    {"descriptor format cut before the ASC",
     {0x72, 0x05},
     "descriptor format, current (72h): ILLEGAL REQUEST, ASC/ASCQ not delivered"},
    {"a unit attention in descriptor format",
     {0x72, 0x06, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00},
     "descriptor format, current (72h): UNIT ATTENTION, 29h/00h POWER ON, RESET, OR BUS DEVICE "
     "RESET OCCURRED"},
    {"descriptor format with information and sense-key specific descriptors",
     {0x72, 0x05, 0x24, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x0A, 0x80, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x02, 0x06, 0x00, 0x00, 0xCF, 0x00, 0x01, 0x00},
     "descriptor format, current (72h): ILLEGAL REQUEST, 24h/00h INVALID FIELD IN CDB, "
     "information 0x7F, field pointer: CDB byte 1 bit 7"},
    {"a descriptor that runs past the declared length is not read",
     {0x72, 0x05, 0x24, 0x00, 0x00, 0x00, 0x00, 0x06, 0x02, 0x06, 0x00, 0x00, 0xC0, 0x00},
     "descriptor format, current (72h): ILLEGAL REQUEST, 24h/00h INVALID FIELD IN CDB"},
    {"deferred, descriptor format",
     {0x73, 0x0B, 0x47, 0x03, 0x00, 0x00, 0x00, 0x00},
     "descriptor format, deferred (73h): ABORTED COMMAND, 47h/03h INFORMATION UNIT iuCRC ERROR "
     "DETECTED"},
    {"no sense bytes at all", {}, "no sense data"},
    {"a zero-filled sense area", bytes(18, 0x00),
     "sense data not decoded (response code 00h, 8 bytes)"},
    {"a vendor-specific response code",
     {0x7F, 0x00, 0x05, 0x00},
     "sense data not decoded (response code 7Fh, 4 bytes)"},
    {"fixed format too short for the sense key",
     {0x70, 0x00},
     "sense data not decoded (response code 70h, 2 bytes)"},
};

TEST(sense_decoding, RealSenseBuffersReadAsTheirWords) {
    for (const auto& [what, sense, description] : sense_cases) {
        // The label goes into the failure message, since the loop itself does not say which entry
        // failed.
        EXPECT_EQ(scsi_sense_description(sense), description) << what;
    }
}

// A full buffer of each response code, cut at every length from 0 to 252 (8 + the largest
// additional sense length a 252-byte buffer declares): a field is decoded exactly when all its
// bytes were delivered, and a shorter additional sense length cuts the same way.
TEST(sense_decoding, EveryLengthDecodesOnlyTheDeliveredBytes) {
    // Byte 7 then holds 252 - 8 = 244, so in the first comparison only the cut limits what is
    // read, never the declared length.
    constexpr std::size_t largest = 252;
    bytes fixed(largest, 0xEE); // 0xEE: bytes no field of the case uses
    // 0xF0 is response code 0x70 with the VALID bit. Bytes 3 to 6 hold the information 0x7F, byte
    // 12 the code 24h, and bytes 15 to 17 a pointer to CDB byte 2: C0 marks it valid and in the
    // CDB, with no bit number.
    const bytes fixed_header = {0xF0, 0xEE, 0x05, 0x00, 0x00, 0x00, 0x7F, largest - 8, 0xEE,
                                0xEE, 0xEE, 0xEE, 0x24, 0x00, 0xEE, 0xC0, 0x00,        0x02};
    std::copy(fixed_header.begin(), fixed_header.end(), fixed.begin());
    bytes descriptor(largest, 0xEE);
    // After the 8-byte header come two descriptors. The field pointer fills bytes 8 to 15 and the
    // information bytes 16 to 27, so they are complete at 16 and 28 delivered bytes. The words
    // still name the information first.
    const bytes descriptor_header = {
        0x72, 0x05, 0x24, 0x00, 0x00, 0x00, 0x00, largest - 8, // header
        0x02, 0x06, 0x00, 0x00, 0xC0, 0x00, 0x02, 0x00,        // field pointer
        0x00, 0x0A, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x7F}; // information
    std::copy(descriptor_header.begin(), descriptor_header.end(), descriptor.begin());

    // The three outcomes around the code at index asc_at. In fixed format that is 12: 12 bytes
    // deliver neither code, 13 only the ASC, and 14 or more both.
    const auto asc_part = [](std::size_t delivered, std::size_t asc_at) -> std::string {
        if (delivered <= asc_at) {
            return "ASC/ASCQ not delivered";
        }
        return delivered == asc_at + 1 ? "ASC 24h, ASCQ not delivered"
                                       : "24h/00h INVALID FIELD IN CDB";
    };
    // Four response codes with a known format, then three the decoder must reject at any length;
    // those use the fixed buffer.
    for (const std::uint8_t code : {0x70, 0x71, 0x72, 0x73, 0x00, 0x74, 0x7F}) {
        const bool descriptor_format = code == 0x72 || code == 0x73;
        bytes sense = descriptor_format ? descriptor : fixed;
        // Sets the top bit for all codes that do not use descriptor format. The expected text
        // leaves it out, so the decoder has to mask it: F0 must read as 70h and 80 as 00h.
        sense[0] = static_cast<std::uint8_t>(code | (descriptor_format ? 0x00 : 0x80));
        char code_text[8];
        std::snprintf(code_text, sizeof code_text, "%02Xh", code);
        // Both ends are included: 0 is the empty buffer and 252 the uncut one.
        for (std::size_t n = 0; n <= largest; ++n) {
            const bytes cut(sense.begin(), sense.begin() + static_cast<std::ptrdiff_t>(n));
            std::string expected;
            if (n == 0) {
                expected = "no sense data";
            } else if (code < 0x70 || code > 0x73 || n < (descriptor_format ? 2U : 3U)) {
                // The sense key is the least a decoded answer needs. It sits in byte 1 in
                // descriptor format and in byte 2 in fixed format, so two or three bytes are the
                // minimum.
                expected = "sense data not decoded (response code " + std::string(code_text) +
                           ", " + std::to_string(n) + " bytes)";
            } else if (descriptor_format) {
                // A descriptor counts only as a whole: at 15 bytes the field pointer lacks its
                // last byte and is left out, at 16 it appears.
                expected = std::string("descriptor format, ") +
                           (code == 0x73 ? "deferred" : "current") + " (" + code_text +
                           "): ILLEGAL REQUEST, " + asc_part(n, 2) +
                           (n >= 28 ? ", information 0x7F" : "") +
                           (n >= 16 ? ", field pointer: CDB byte 2" : "");
            } else {
                // The information ends at byte 6 and the field pointer at byte 17, hence the
                // limits 7 and 18. From 7 to 12 bytes the information is already reported although
                // the ASC is still missing.
                expected = std::string("fixed format, ") + (code == 0x71 ? "deferred" : "current") +
                           " (" + code_text + "): ILLEGAL REQUEST, " + asc_part(n, 12) +
                           (n >= 7 ? ", information 0x7F" : "") +
                           (n >= 18 ? ", field pointer: CDB byte 2" : "");
            }
            EXPECT_EQ(scsi_sense_description(cut), expected) << code_text << ", " << n << " bytes";

            // The same bytes declaring less: what lies past 8 + the additional length is as if
            // it had not been delivered.
            if (n < 8) {
                // Below eight bytes there is no byte 7 to overwrite, and writing it would run past
                // the end of the vector.
                continue;
            }
            // These declare 8, 12, 13, 17, 18 and 28 bytes in all, which falls on field limits: in
            // fixed format 12 stops before the ASC, 13 after it, 17 just short of the field
            // pointer's end and 18 right behind it.
            for (const std::uint8_t additional : {0, 4, 5, 9, 10, 20}) {
                bytes declared = cut;
                declared[7] = additional;
                // Taken from the altered copy, so both buffers carry the same byte 7 and differ
                // only in what lies past the declared end. The minimum matters when more is
                // declared than was delivered: with 10 bytes and an additional length of 20, only
                // 10 exist.
                const bytes shorter(
                    declared.begin(),
                    declared.begin() +
                        static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 8 + additional)));
                // Compares two decodings with each other instead of building the sentence again,
                // so the rule holds for rejected response codes too.
                EXPECT_EQ(scsi_sense_description(declared), scsi_sense_description(shorter))
                    << code_text << ", " << n << " bytes, additional length " << int{additional};
            }
        }
    }
}

TEST(sense_decoding, FieldsOfTheDecodedRecord) {
    // One field pointer descriptor and nothing else. Its 80 00 09 means valid, not in the CDB, no
    // bit number, byte 9.
    const bytes descriptor = {0x72, 0x05, 0x24, 0x00, 0x00, 0x00, 0x00, 0x08,
                              0x02, 0x06, 0x00, 0x00, 0x80, 0x00, 0x09, 0x00};
    const scsi_sense_data decoded = scsi_sense_decode(descriptor);
    EXPECT_TRUE(decoded.recognised);
    EXPECT_TRUE(decoded.descriptor_format);
    EXPECT_FALSE(decoded.deferred);
    EXPECT_EQ(decoded.sense_key, 0x05);
    EXPECT_EQ(decoded.additional_sense_code, 0x24);
    EXPECT_EQ(decoded.additional_sense_code_qualifier, 0x00);
    // No information descriptor is present, so the optional must be empty rather than hold a zero.
    EXPECT_FALSE(decoded.information);
    // Fatal on failure, because the next lines dereference the optional.
    ASSERT_TRUE(decoded.field_pointer);
    EXPECT_FALSE(decoded.field_pointer->in_cdb);
    EXPECT_EQ(decoded.field_pointer->byte, 9);
    // Without the bit-valid flag the bit is absent, not 0, since 0 would name a real bit.
    EXPECT_FALSE(decoded.field_pointer->bit);
}

TEST(sense_decoding, StatusAndOperationNames) {
    // The last entry has no name in the table, so the text falls back to the number in
    // hexadecimal; a caller gets printable words either way.
    const std::pair<int, const char*> statuses[] = {
        {0x00, "GOOD"},          {0x02, "CHECK CONDITION"},
        {0x08, "BUSY"},          {0x18, "RESERVATION CONFLICT"},
        {0x28, "TASK SET FULL"}, {0x40, "TASK ABORTED"},
        {0x3A, "status 0x3A"},
    };
    for (const auto& [status, name] : statuses) {
        EXPECT_EQ(scsi_status_name(status), name);
    }
    // Known codes give the command's name, and 0xC5 shows the fallback with the number.
    const std::pair<std::uint8_t, const char*> operations[] = {
        {0x12, "INQUIRY"},         {0x1C, "RECEIVE DIAGNOSTIC RESULTS"},
        {0x1D, "SEND DIAGNOSTIC"}, {0x3B, "WRITE BUFFER(10)"},
        {0x3C, "READ BUFFER(10)"}, {0xC5, "operation 0xC5"},
    };
    for (const auto& [code, name] : operations) {
        EXPECT_EQ(scsi_operation_name(code), name);
    }
    EXPECT_EQ(scsi_sense_key_name(0x0B), "ABORTED COMMAND");
    EXPECT_EQ(scsi_sense_key_name(0x0F), "COMPLETED");
}

} // namespace
