// SPDX-License-Identifier: BSD-2-Clause
// What a unit answers, in words: SCSI status names, sense data (fixed and descriptor format)
// decoded, sense key names, additional sense code texts and the names of the commands the tool
// sends. Every report of a device's answer (the command trace, the failure line, machine-readable
// output) takes its words from here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The sense-key specific field of an ILLEGAL REQUEST: which byte (and bit) was refused.
struct scsi_sense_field_pointer {
    bool in_cdb = false; // C/D set: the field is in the CDB, else in the parameter data
    std::uint16_t byte = 0;
    std::optional<std::uint8_t> bit; // only when the unit gave a valid bit pointer
};

struct scsi_sense_data {
    // A response code of 70h to 73h with at least the bytes that hold the sense key.
    bool recognised = false;
    std::uint8_t response_code = 0; // byte 0 without the VALID bit
    bool descriptor_format = false; // 72h, 73h
    bool deferred = false;          // 71h, 73h
    std::uint8_t sense_key = 0;
    // Empty when the byte lies past the delivered bytes or past the additional sense length.
    std::optional<std::uint8_t> additional_sense_code;
    std::optional<std::uint8_t> additional_sense_code_qualifier;
    std::optional<std::uint64_t> information;              // VALID set
    std::optional<scsi_sense_field_pointer> field_pointer; // ILLEGAL REQUEST with SKSV set
};

// Sense keys the tool acts on.
inline constexpr std::uint8_t scsi_sense_key_illegal_request = 0x05;
inline constexpr std::uint8_t scsi_sense_key_unit_attention = 0x06;

// Decodes the sense bytes the unit delivered (only those: never the rest of a sense area). Bytes
// past the end of sense, or past 8 + the additional sense length the unit declares, are never
// read; fields they would hold stay empty (zero for the sense key, which needs the first bytes).
scsi_sense_data scsi_sense_decode(std::span<const std::uint8_t> sense);

// Current sense data, fixed or descriptor format, whose sense key is UNIT ATTENTION: the unit was
// reset or powered on (or changed its parameters) since this host last spoke to it, and did not
// carry the command out. Deferred sense reports an earlier command, and does not count.
bool scsi_sense_unit_attention(std::span<const std::uint8_t> sense);

// "GOOD", "CHECK CONDITION", "BUSY", ...; a value without a name as "status 0xNN".
std::string scsi_status_name(int status);

// "NO SENSE" to "COMPLETED" for the sixteen sense keys.
std::string_view scsi_sense_key_name(std::uint8_t sense_key);

// "24h/00h INVALID FIELD IN CDB"; codes without a text say whether they are vendor specific.
std::string scsi_additional_sense_text(std::uint8_t asc, std::uint8_t ascq);

// The ASC/ASCQ part of the description: the text above, or "ASC/ASCQ not delivered", or
// "ASC 24h, ASCQ not delivered" when the sense data end before the qualifier.
std::string scsi_additional_sense_description(const scsi_sense_data& decoded);

// One line: format and response code, sense key, ASC/ASCQ with its text, the information field
// and, for ILLEGAL REQUEST, the field pointer. "no sense data" for an empty buffer. Every report
// of a unit's answer (trace, failure line, JSON) takes its description from here, given the
// delivered bytes.
std::string scsi_sense_description(std::span<const std::uint8_t> sense);

// "READ BUFFER(10)", "INQUIRY", ...; another operation code as "operation 0xNN".
std::string scsi_operation_name(std::uint8_t operation_code);
