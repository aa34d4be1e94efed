// SPDX-License-Identifier: BSD-2-Clause
#include "emulator/emulated_commands.h"

// Builds the results and reads the big-endian fields that the command handlers share. Errors start
// from the 18-byte fixed-format sense made here, which model_check_condition then wraps with the
// CHECK CONDITION status.
std::vector<std::uint8_t> fixed_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    std::vector<std::uint8_t> sense(18, 0);
    sense[0] = 0x70;
    sense[2] = key;
    // Additional sense length: 10 bytes follow byte 7, which gives the 18 in total.
    sense[7] = 0x0A;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

scsi_command_result model_check_condition(std::vector<std::uint8_t> sense) {
    scsi_command_result result;
    result.status = sam_status_check_condition;
    result.sense = std::move(sense);
    return result;
}

scsi_command_result model_illegal_request(std::uint8_t asc, std::uint8_t ascq) {
    return model_check_condition(fixed_sense(sense_key_illegal_request, asc, ascq));
}

scsi_command_result model_invalid_cdb_field(std::uint8_t cdb_byte) {
    auto sense = fixed_sense(sense_key_illegal_request, asc_invalid_field_in_cdb, 0);
    sense[15] = 0xC0; // SKSV, C/D = CDB
    sense[16] = 0x00;
    // Low byte of the field pointer: an error in CDB byte 2 ends the sense with C0 00 02.
    sense[17] = cdb_byte;
    return model_check_condition(std::move(sense));
}

scsi_command_result model_data_in(std::vector<std::uint8_t> bytes, std::size_t limit) {
    scsi_command_result result;
    // Shorter data is not padded.
    if (bytes.size() > limit) {
        bytes.resize(limit);
    }
    result.data = std::move(bytes);
    return result;
}

// The caller ensures that offset + 1 lies within bytes; 0x12 0x34 gives 0x1234.
std::uint32_t model_be16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) << 8 | bytes[offset + 1];
}

std::uint32_t model_be24(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 | bytes[offset + 2];
}
