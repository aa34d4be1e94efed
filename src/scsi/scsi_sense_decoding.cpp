// SPDX-License-Identifier: BSD-2-Clause
#include "scsi/scsi_sense_decoding.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "scsi/scsi_operation_codes.h"
#include "scsi/scsi_sense_code_table.h"

namespace {

// Turns what a unit answers, status bytes, sense bytes and operation codes, into a decoded record
// and into words for reports. scsi_sense_decode cuts the buffer to its declared length, picks the
// layout by response code and lets decode_fixed or decode_descriptors fill the same
// scsi_sense_data. scsi_sense_unit_attention and scsi_sense_description work from that record, so
// neither needs to know which layout arrived. The lookup tables are constant and nothing is kept
// between calls, so the functions can be called in any order.
struct named_status {
    int status;
    std::string_view name;
};

constexpr named_status status_names[] = {
    {0x00, "GOOD"},
    {0x02, "CHECK CONDITION"},
    {0x04, "CONDITION MET"},
    {0x08, "BUSY"},
    {0x10, "INTERMEDIATE"},
    {0x14, "INTERMEDIATE-CONDITION MET"},
    {0x18, "RESERVATION CONFLICT"},
    {0x22, "COMMAND TERMINATED"},
    {0x28, "TASK SET FULL"},
    {0x30, "ACA ACTIVE"},
    {0x40, "TASK ABORTED"},
};

// Indexed directly by sense key, so the position is the key: entry 5 is ILLEGAL REQUEST and entry
// 6 UNIT ATTENTION. Reordering the entries would rename keys silently.
constexpr std::array<std::string_view, 16> sense_key_names = {
    "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
    "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
    "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
    "RESERVED (0Ch)", "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED",
};

constexpr std::uint8_t vendor_specific_from = 0x80;

std::string hex_byte(std::uint8_t value) {
    // Room for two digits and the terminating null.
    std::array<char, 3> text{};
    std::snprintf(text.data(), text.size(), "%02X", value);
    return text.data();
}

// The bytes of the sense data that count: no more than the buffer holds, nor than byte 7 (the
// additional sense length) declares after the first eight.
std::span<const std::uint8_t> declared_bytes(std::span<const std::uint8_t> sense) {
    // Without byte 7 there is no declared length, so the few bytes present all count.
    if (sense.size() < 8) {
        return sense;
    }
    // A 32-byte buffer whose byte 7 is 0x0A yields 8 + 10 = 18 bytes. The sum is taken in size_t,
    // so a declared 0xFF gives 263 and does not wrap.
    return sense.first(std::min<std::size_t>(sense.size(), 8 + std::size_t{sense[7]}));
}

std::optional<std::uint8_t> byte_at(std::span<const std::uint8_t> bytes, std::size_t index) {
    if (index < bytes.size()) {
        return bytes[index];
    }
    return std::nullopt;
}

std::uint64_t big_endian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (const std::uint8_t byte : bytes) {
        // The first byte ends up most significant: 00 00 12 34 becomes 0x1234. The callers pass
        // four or eight bytes, which fit the 64-bit value.
        value = value << 8 | byte;
    }
    return value;
}

// Sense-key specific bytes (three, SKSV in the first); for ILLEGAL REQUEST a field pointer.
std::optional<scsi_sense_field_pointer> field_pointer(std::uint8_t sense_key,
                                                      std::span<const std::uint8_t> specific) {
    // The size is tested before specific[0] is read, so a short or empty span ends here.
    if (sense_key != scsi_sense_key_illegal_request || specific.size() < 3 ||
        (specific[0] & 0x80) == 0) {
        return std::nullopt;
    }
    scsi_sense_field_pointer pointer;
    // For example CF 00 02 has the bits 80h, 40h and 08h set, which gives CDB byte 2, bit 7.
    pointer.in_cdb = (specific[0] & 0x40) != 0;
    pointer.byte = static_cast<std::uint16_t>(specific[1] << 8 | specific[2]);
    if ((specific[0] & 0x08) != 0) {
        pointer.bit = static_cast<std::uint8_t>(specific[0] & 0x07);
    }
    return pointer;
}

// Expects at least three bytes, which scsi_sense_decode checks before the call; the later fields
// are bounded here one by one.
void decode_fixed(std::span<const std::uint8_t> bytes, scsi_sense_data& decoded) {
    decoded.sense_key = bytes[2] & 0x0F;
    decoded.additional_sense_code = byte_at(bytes, 12);
    decoded.additional_sense_code_qualifier = byte_at(bytes, 13);
    // The information field is bytes 3 to 6, hence the minimum of seven bytes besides the VALID
    // bit.
    if ((bytes[0] & 0x80) != 0 && bytes.size() >= 7) {
        decoded.information = big_endian(bytes.subspan(3, 4));
    }
    // Bytes 15 to 17 are the sense-key specific field. The sense key must already be stored,
    // because field_pointer decides by it.
    if (bytes.size() >= 18) {
        decoded.field_pointer = field_pointer(decoded.sense_key, bytes.subspan(15, 3));
    }
}

// Descriptors follow the 8-byte header, each its type, its additional length and that many
// bytes; one that would run past the declared bytes ends the walk.
void decode_descriptors(std::span<const std::uint8_t> bytes, scsi_sense_data& decoded) {
    decoded.sense_key = bytes[1] & 0x0F;
    decoded.additional_sense_code = byte_at(bytes, 2);
    decoded.additional_sense_code_qualifier = byte_at(bytes, 3);
    constexpr std::uint8_t information_descriptor = 0x00;
    constexpr std::uint8_t sense_key_specific_descriptor = 0x02;
    std::size_t at = 8;
    // With only a header, or less, the loop does not run. Adding to the offset instead of
    // subtracting from the unsigned size keeps a short buffer from wrapping.
    while (at + 2 <= bytes.size()) {
        // The two header bytes are included, so length is at least 2 and the walk advances even
        // over a descriptor that declares no further bytes.
        const std::size_t length = 2 + std::size_t{bytes[at + 1]};
        if (at + length > bytes.size()) {
            break;
        }
        const auto descriptor = bytes.subspan(at, length);
        // An additional length of 0x0A makes 12 bytes, enough for the eight-byte value at offset
        // 4. The length test comes before the read of byte 2, which a two-byte descriptor does not
        // have.
        if (descriptor[0] == information_descriptor && length >= 12 &&
            (descriptor[2] & 0x80) != 0) {
            decoded.information = big_endian(descriptor.subspan(4, 8));
        } else if (descriptor[0] == sense_key_specific_descriptor && length >= 7) {
            decoded.field_pointer = field_pointer(decoded.sense_key, descriptor.subspan(4, 3));
        }
        at += length;
    }
}

} // namespace

scsi_sense_data scsi_sense_decode(std::span<const std::uint8_t> sense) {
    scsi_sense_data decoded;
    const auto bytes = declared_bytes(sense);
    if (bytes.empty()) {
        return decoded;
    }
    // Drops the VALID bit, so F0h and 70h select the same case.
    decoded.response_code = bytes[0] & 0x7F;
    switch (decoded.response_code) {
    case 0x70:
    case 0x71:
        // Shorter data keep their response code but stay unrecognised, since the sense key in byte
        // 2 did not arrive.
        if (bytes.size() >= 3) {
            decoded.recognised = true;
            decoded.deferred = decoded.response_code == 0x71;
            decode_fixed(bytes, decoded);
        }
        break;
    case 0x72:
    case 0x73:
        if (bytes.size() >= 2) {
            decoded.recognised = true;
            decoded.descriptor_format = true;
            decoded.deferred = decoded.response_code == 0x73;
            decode_descriptors(bytes, decoded);
        }
        break;
    default:
        break;
    }
    return decoded;
}

bool scsi_sense_unit_attention(std::span<const std::uint8_t> sense) {
    const scsi_sense_data decoded = scsi_sense_decode(sense);
    // An unrecognised record holds sense key 0, and deferred sense concerns an earlier command;
    // neither counts as this command's unit attention.
    return decoded.recognised && !decoded.deferred &&
           decoded.sense_key == scsi_sense_key_unit_attention;
}

std::string scsi_status_name(int status) {
    for (const auto& [value, name] : status_names) {
        if (value == status) {
            return std::string(name);
        }
    }
    return "status 0x" + hex_byte(static_cast<std::uint8_t>(status));
}

std::string_view scsi_sense_key_name(std::uint8_t sense_key) {
    // The mask keeps the index within the sixteen names, whatever byte is passed.
    return sense_key_names[sense_key & 0x0F];
}

std::string scsi_additional_sense_text(std::uint8_t asc, std::uint8_t ascq) {
    std::string text = hex_byte(asc) + "h/" + hex_byte(ascq) + "h ";
    // An exact ASC/ASCQ pair is looked up first, so it wins over a range that also covers it.
    const auto* known = std::find_if(
        std::begin(scsi_sense_code_texts), std::end(scsi_sense_code_texts),
        [&](const scsi_sense_code_text& entry) { return entry.asc == asc && entry.ascq == ascq; });
    if (known != std::end(scsi_sense_code_texts)) {
        return text + std::string(known->text);
    }
    const auto* range = std::find_if(
        std::begin(scsi_sense_code_ranges), std::end(scsi_sense_code_ranges),
        [&](const scsi_sense_code_range& entry) {
            return entry.asc == asc && entry.ascq_first <= ascq && ascq <= entry.ascq_last;
        });
    if (range != std::end(scsi_sense_code_ranges)) {
        // A range shares one text among several qualifiers, so the qualifier is appended to tell
        // them apart.
        return text + std::string(range->text) + " " + hex_byte(ascq) + "h";
    }
    // Reached when neither table has the code; 80h or above in either byte is enough.
    if (asc >= vendor_specific_from || ascq >= vendor_specific_from) {
        return text + "(vendor specific)";
    }
    return text + "(no text known)";
}

std::string scsi_additional_sense_description(const scsi_sense_data& decoded) {
    // The qualifier is the byte after the code in both layouts, so a missing code means a missing
    // qualifier too.
    if (!decoded.additional_sense_code) {
        return "ASC/ASCQ not delivered";
    }
    if (!decoded.additional_sense_code_qualifier) {
        return "ASC " + hex_byte(*decoded.additional_sense_code) + "h, ASCQ not delivered";
    }
    return scsi_additional_sense_text(*decoded.additional_sense_code,
                                      *decoded.additional_sense_code_qualifier);
}

// A fixed-format answer with key 5, ASC 24h, ASCQ 00h and specific bytes CF 00 02 reads "fixed
// format, current (70h): ILLEGAL REQUEST, 24h/00h INVALID FIELD IN CDB, field pointer: CDB byte 2
// bit 7".
std::string scsi_sense_description(std::span<const std::uint8_t> sense) {
    // Cut here as well as in the decoder, to tell an empty buffer from an undecodable one and to
    // report the declared byte count.
    const auto bytes = declared_bytes(sense);
    if (bytes.empty()) {
        return "no sense data";
    }
    const scsi_sense_data decoded = scsi_sense_decode(sense);
    if (!decoded.recognised) {
        return "sense data not decoded (response code " + hex_byte(decoded.response_code) + "h, " +
               std::to_string(bytes.size()) + " bytes)";
    }
    std::string text = decoded.descriptor_format ? "descriptor format, " : "fixed format, ";
    text += decoded.deferred ? "deferred" : "current";
    text += " (" + hex_byte(decoded.response_code) + "h): ";
    text += scsi_sense_key_name(decoded.sense_key);
    text += ", ";
    text += scsi_additional_sense_description(decoded);
    if (decoded.information) {
        // The longest value takes "0x", sixteen digits and the null, 19 characters.
        std::array<char, 24> number{};
        std::snprintf(number.data(), number.size(), "0x%llX",
                      static_cast<unsigned long long>(*decoded.information));
        text += ", information ";
        text += number.data();
    }
    if (decoded.field_pointer) {
        const auto& pointer = *decoded.field_pointer;
        text += ", field pointer: ";
        text += pointer.in_cdb ? "CDB byte " : "parameter data byte ";
        text += std::to_string(pointer.byte);
        if (pointer.bit) {
            text += " bit " + std::to_string(*pointer.bit);
        }
    }
    return text;
}

std::string scsi_operation_name(std::uint8_t operation_code) {
    for (const auto& operation : scsi_operations) {
        if (operation.code == operation_code) {
            return std::string(operation.name);
        }
    }
    return "operation 0x" + hex_byte(operation_code);
}
