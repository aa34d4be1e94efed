// SPDX-License-Identifier: BSD-2-Clause
#include "scsi/scsi_sense_decoding.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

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

constexpr std::array<std::string_view, 16> sense_key_names = {
    "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
    "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
    "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
    "RESERVED (0Ch)", "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED",
};

struct sense_code_text {
    std::uint8_t asc;
    std::uint8_t ascq;
    std::string_view text;
};

// The additional sense codes an expander's enclosure-services unit, its firmware loader or the
// transport to it may report (the texts of the SCSI primary commands standard).
constexpr sense_code_text sense_code_texts[] = {
    {0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
    {0x00, 0x16, "OPERATION IN PROGRESS"},
    {0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE"},
    {0x04, 0x01, "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
    {0x04, 0x02, "LOGICAL UNIT NOT READY, INITIALIZING COMMAND REQUIRED"},
    {0x04, 0x03, "LOGICAL UNIT NOT READY, MANUAL INTERVENTION REQUIRED"},
    {0x04, 0x07, "LOGICAL UNIT NOT READY, OPERATION IN PROGRESS"},
    {0x04, 0x09, "LOGICAL UNIT NOT READY, SELF-TEST IN PROGRESS"},
    {0x04, 0x0A, "LOGICAL UNIT NOT ACCESSIBLE, ASYMMETRIC ACCESS STATE TRANSITION"},
    {0x04, 0x0B, "LOGICAL UNIT NOT ACCESSIBLE, TARGET PORT IN STANDBY STATE"},
    {0x04, 0x0C, "LOGICAL UNIT NOT ACCESSIBLE, TARGET PORT IN UNAVAILABLE STATE"},
    {0x04, 0x12, "LOGICAL UNIT NOT READY, OFFLINE"},
    {0x04, 0x1E, "LOGICAL UNIT NOT READY, MICROCODE ACTIVATION REQUIRED"},
    {0x04, 0x1F, "LOGICAL UNIT NOT READY, MICROCODE DOWNLOAD REQUIRED"},
    {0x04, 0x20, "LOGICAL UNIT NOT READY, LOGICAL UNIT RESET REQUIRED"},
    {0x04, 0x21, "LOGICAL UNIT NOT READY, HARD RESET REQUIRED"},
    {0x04, 0x22, "LOGICAL UNIT NOT READY, POWER CYCLE REQUIRED"},
    {0x05, 0x00, "LOGICAL UNIT DOES NOT RESPOND TO SELECTION"},
    {0x08, 0x00, "LOGICAL UNIT COMMUNICATION FAILURE"},
    {0x08, 0x01, "LOGICAL UNIT COMMUNICATION TIME-OUT"},
    {0x08, 0x02, "LOGICAL UNIT COMMUNICATION PARITY ERROR"},
    {0x08, 0x03, "LOGICAL UNIT COMMUNICATION CRC ERROR (ULTRA-DMA/32)"},
    {0x0B, 0x00, "WARNING"},
    {0x0B, 0x01, "WARNING - SPECIFIED TEMPERATURE EXCEEDED"},
    {0x0B, 0x02, "WARNING - ENCLOSURE DEGRADED"},
    {0x0B, 0x03, "WARNING - BACKGROUND SELF-TEST FAILED"},
    {0x0C, 0x00, "WRITE ERROR"},
    {0x0E, 0x00, "INVALID INFORMATION UNIT"},
    {0x0E, 0x01, "INFORMATION UNIT TOO SHORT"},
    {0x0E, 0x02, "INFORMATION UNIT TOO LONG"},
    {0x0E, 0x03, "INVALID FIELD IN COMMAND INFORMATION UNIT"},
    {0x11, 0x00, "UNRECOVERED READ ERROR"},
    {0x1A, 0x00, "PARAMETER LIST LENGTH ERROR"},
    {0x20, 0x00, "INVALID COMMAND OPERATION CODE"},
    {0x21, 0x00, "LOGICAL BLOCK ADDRESS OUT OF RANGE"},
    {0x24, 0x00, "INVALID FIELD IN CDB"},
    {0x25, 0x00, "LOGICAL UNIT NOT SUPPORTED"},
    {0x26, 0x00, "INVALID FIELD IN PARAMETER LIST"},
    {0x26, 0x01, "PARAMETER NOT SUPPORTED"},
    {0x26, 0x02, "PARAMETER VALUE INVALID"},
    {0x26, 0x03, "THRESHOLD PARAMETERS NOT SUPPORTED"},
    {0x26, 0x04, "INVALID RELEASE OF PERSISTENT RESERVATION"},
    {0x27, 0x00, "WRITE PROTECTED"},
    {0x27, 0x01, "HARDWARE WRITE PROTECTED"},
    {0x27, 0x02, "LOGICAL UNIT SOFTWARE WRITE PROTECTED"},
    {0x28, 0x00, "NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED"},
    {0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
    {0x29, 0x01, "POWER ON OCCURRED"},
    {0x29, 0x02, "SCSI BUS RESET OCCURRED"},
    {0x29, 0x03, "BUS DEVICE RESET FUNCTION OCCURRED"},
    {0x29, 0x04, "DEVICE INTERNAL RESET"},
    {0x29, 0x05, "TRANSCEIVER MODE CHANGED TO SINGLE-ENDED"},
    {0x29, 0x06, "TRANSCEIVER MODE CHANGED TO LVD"},
    {0x29, 0x07, "I_T NEXUS LOSS OCCURRED"},
    {0x2A, 0x00, "PARAMETERS CHANGED"},
    {0x2A, 0x01, "MODE PARAMETERS CHANGED"},
    {0x2A, 0x02, "LOG PARAMETERS CHANGED"},
    {0x2A, 0x03, "RESERVATIONS PREEMPTED"},
    {0x2A, 0x04, "RESERVATIONS RELEASED"},
    {0x2A, 0x05, "REGISTRATIONS PREEMPTED"},
    {0x2A, 0x06, "ASYMMETRIC ACCESS STATE CHANGED"},
    {0x2A, 0x10, "TIMESTAMP CHANGED"},
    {0x2C, 0x00, "COMMAND SEQUENCE ERROR"},
    {0x2C, 0x07, "PREVIOUS BUSY STATUS"},
    {0x2C, 0x08, "PREVIOUS TASK SET FULL STATUS"},
    {0x2C, 0x09, "PREVIOUS RESERVATION CONFLICT STATUS"},
    {0x2E, 0x00, "INSUFFICIENT TIME FOR OPERATION"},
    {0x2E, 0x01, "COMMAND TIMEOUT BEFORE PROCESSING"},
    {0x2E, 0x02, "COMMAND TIMEOUT DURING PROCESSING"},
    {0x2F, 0x00, "COMMANDS CLEARED BY ANOTHER INITIATOR"},
    {0x2F, 0x01, "COMMANDS CLEARED BY POWER LOSS NOTIFICATION"},
    {0x2F, 0x02, "COMMANDS CLEARED BY DEVICE SERVER"},
    {0x34, 0x00, "ENCLOSURE FAILURE"},
    {0x35, 0x00, "ENCLOSURE SERVICES FAILURE"},
    {0x35, 0x01, "UNSUPPORTED ENCLOSURE FUNCTION"},
    {0x35, 0x02, "ENCLOSURE SERVICES UNAVAILABLE"},
    {0x35, 0x03, "ENCLOSURE SERVICES TRANSFER FAILURE"},
    {0x35, 0x04, "ENCLOSURE SERVICES TRANSFER REFUSED"},
    {0x35, 0x05, "ENCLOSURE SERVICES CHECKSUM ERROR"},
    {0x39, 0x00, "SAVING PARAMETERS NOT SUPPORTED"},
    {0x3D, 0x00, "INVALID BITS IN IDENTIFY MESSAGE"},
    {0x3E, 0x00, "LOGICAL UNIT HAS NOT SELF-CONFIGURED YET"},
    {0x3E, 0x01, "LOGICAL UNIT FAILURE"},
    {0x3E, 0x02, "TIMEOUT ON LOGICAL UNIT"},
    {0x3E, 0x03, "LOGICAL UNIT FAILED SELF-TEST"},
    {0x3E, 0x04, "LOGICAL UNIT UNABLE TO UPDATE SELF-TEST LOG"},
    {0x3F, 0x00, "TARGET OPERATING CONDITIONS HAVE CHANGED"},
    {0x3F, 0x01, "MICROCODE HAS BEEN CHANGED"},
    {0x3F, 0x02, "CHANGED OPERATING DEFINITION"},
    {0x3F, 0x03, "INQUIRY DATA HAS CHANGED"},
    {0x3F, 0x04, "COMPONENT DEVICE ATTACHED"},
    {0x3F, 0x05, "DEVICE IDENTIFIER CHANGED"},
    {0x3F, 0x0E, "REPORTED LUNS DATA HAS CHANGED"},
    {0x3F, 0x0F, "ECHO BUFFER OVERWRITTEN"},
    {0x3F, 0x16, "MICROCODE HAS BEEN CHANGED WITHOUT RESET"},
    {0x43, 0x00, "MESSAGE ERROR"},
    {0x44, 0x00, "INTERNAL TARGET FAILURE"},
    {0x45, 0x00, "SELECT OR RESELECT FAILURE"},
    {0x46, 0x00, "UNSUCCESSFUL SOFT RESET"},
    {0x47, 0x00, "SCSI PARITY ERROR"},
    {0x47, 0x01, "DATA PHASE CRC ERROR DETECTED"},
    {0x47, 0x03, "INFORMATION UNIT iuCRC ERROR DETECTED"},
    {0x48, 0x00, "INITIATOR DETECTED ERROR MESSAGE RECEIVED"},
    {0x49, 0x00, "INVALID MESSAGE ERROR"},
    {0x4A, 0x00, "COMMAND PHASE ERROR"},
    {0x4B, 0x00, "DATA PHASE ERROR"},
    {0x4B, 0x01, "INVALID TARGET PORT TRANSFER TAG RECEIVED"},
    {0x4B, 0x02, "TOO MUCH WRITE DATA"},
    {0x4B, 0x03, "ACK/NAK TIMEOUT"},
    {0x4B, 0x04, "NAK RECEIVED"},
    {0x4B, 0x05, "DATA OFFSET ERROR"},
    {0x4B, 0x06, "INITIATOR RESPONSE TIMEOUT"},
    {0x4B, 0x07, "CONNECTION LOST"},
    {0x4C, 0x00, "LOGICAL UNIT FAILED SELF-CONFIGURATION"},
    {0x4E, 0x00, "OVERLAPPED COMMANDS ATTEMPTED"},
    {0x55, 0x00, "SYSTEM RESOURCE FAILURE"},
    {0x55, 0x01, "SYSTEM BUFFER FULL"},
    {0x55, 0x03, "INSUFFICIENT RESOURCES"},
    {0x5D, 0x00, "FAILURE PREDICTION THRESHOLD EXCEEDED"},
    {0x5D, 0xFF, "FAILURE PREDICTION THRESHOLD EXCEEDED (FALSE)"},
    {0x65, 0x00, "VOLTAGE FAULT"},
};

constexpr std::uint8_t asc_diagnostic_failure = 0x40;
constexpr std::uint8_t vendor_specific_from = 0x80;
constexpr std::uint8_t sense_key_illegal_request = 0x05;

std::string hex_byte(std::uint8_t value) {
    std::array<char, 3> text{};
    std::snprintf(text.data(), text.size(), "%02X", value);
    return text.data();
}

// The bytes of the sense data that count: no more than the buffer holds, nor than byte 7 (the
// additional sense length) declares after the first eight.
std::span<const std::uint8_t> declared_bytes(std::span<const std::uint8_t> sense) {
    if (sense.size() < 8) {
        return sense;
    }
    return sense.first(std::min<std::size_t>(sense.size(), 8 + std::size_t{sense[7]}));
}

std::uint8_t byte_at(std::span<const std::uint8_t> bytes, std::size_t index) {
    return index < bytes.size() ? bytes[index] : std::uint8_t{0};
}

std::uint64_t big_endian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (const std::uint8_t byte : bytes) {
        value = value << 8 | byte;
    }
    return value;
}

// Sense-key specific bytes (three, SKSV in the first); for ILLEGAL REQUEST a field pointer.
std::optional<scsi_sense_field_pointer> field_pointer(std::uint8_t sense_key,
                                                      std::span<const std::uint8_t> specific) {
    if (sense_key != sense_key_illegal_request || specific.size() < 3 ||
        (specific[0] & 0x80) == 0) {
        return std::nullopt;
    }
    scsi_sense_field_pointer pointer;
    pointer.in_cdb = (specific[0] & 0x40) != 0;
    pointer.byte = static_cast<std::uint16_t>(specific[1] << 8 | specific[2]);
    if ((specific[0] & 0x08) != 0) {
        pointer.bit = static_cast<std::uint8_t>(specific[0] & 0x07);
    }
    return pointer;
}

void decode_fixed(std::span<const std::uint8_t> bytes, scsi_sense_data& decoded) {
    decoded.sense_key = bytes[2] & 0x0F;
    decoded.additional_sense_code = byte_at(bytes, 12);
    decoded.additional_sense_code_qualifier = byte_at(bytes, 13);
    if ((bytes[0] & 0x80) != 0 && bytes.size() >= 7) {
        decoded.information = big_endian(bytes.subspan(3, 4));
    }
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
    while (at + 2 <= bytes.size()) {
        const std::size_t length = 2 + std::size_t{bytes[at + 1]};
        if (at + length > bytes.size()) {
            break;
        }
        const auto descriptor = bytes.subspan(at, length);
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
    decoded.response_code = bytes[0] & 0x7F;
    switch (decoded.response_code) {
    case 0x70:
    case 0x71:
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

std::string scsi_status_name(int status) {
    for (const auto& [value, name] : status_names) {
        if (value == status) {
            return std::string(name);
        }
    }
    return "status 0x" + hex_byte(static_cast<std::uint8_t>(status));
}

std::string_view scsi_sense_key_name(std::uint8_t sense_key) {
    return sense_key_names[sense_key & 0x0F];
}

std::string scsi_additional_sense_text(std::uint8_t asc, std::uint8_t ascq) {
    std::string text = hex_byte(asc) + "h/" + hex_byte(ascq) + "h ";
    const auto* known = std::find_if(
        std::begin(sense_code_texts), std::end(sense_code_texts),
        [&](const sense_code_text& entry) { return entry.asc == asc && entry.ascq == ascq; });
    if (known != std::end(sense_code_texts)) {
        return text + std::string(known->text);
    }
    if (asc == asc_diagnostic_failure && ascq >= vendor_specific_from) {
        return text + "DIAGNOSTIC FAILURE ON COMPONENT " + hex_byte(ascq) + "h";
    }
    if (asc >= vendor_specific_from || ascq >= vendor_specific_from) {
        return text + "(vendor specific)";
    }
    return text + "(no text known)";
}

std::string scsi_sense_description(std::span<const std::uint8_t> sense) {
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
    text += scsi_additional_sense_text(decoded.additional_sense_code,
                                       decoded.additional_sense_code_qualifier);
    if (decoded.information) {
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
    switch (operation_code) {
    case 0x00:
        return "TEST UNIT READY";
    case 0x03:
        return "REQUEST SENSE";
    case 0x12:
        return "INQUIRY";
    case 0x1C:
        return "RECEIVE DIAGNOSTIC RESULTS";
    case 0x1D:
        return "SEND DIAGNOSTIC";
    case 0x3B:
        return "WRITE BUFFER(10)";
    case 0x3C:
        return "READ BUFFER(10)";
    case 0xA0:
        return "REPORT LUNS";
    default:
        return "operation 0x" + hex_byte(operation_code);
    }
}
