// SPDX-License-Identifier: BSD-2-Clause
// READ BUFFER and WRITE BUFFER command descriptor blocks for the tests that drive the emulated
// expander directly, built independently of the tool's command set.
#pragma once

#include <cstdint>
#include <vector>

// The 10-byte CDB: operation code, mode, buffer ID, 24-bit offset, 24-bit length, control 0.
inline std::vector<std::uint8_t> buffer_cdb(std::uint8_t operation_code, std::uint8_t mode,
                                            std::uint8_t id, std::uint32_t offset,
                                            std::uint32_t length) {
    return {operation_code,
            mode,
            id,
            static_cast<std::uint8_t>(offset >> 16),
            static_cast<std::uint8_t>(offset >> 8),
            static_cast<std::uint8_t>(offset),
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length),
            0x00};
}

inline std::vector<std::uint8_t> read_buffer_cdb(std::uint8_t mode, std::uint8_t id,
                                                 std::uint32_t offset, std::uint32_t length) {
    return buffer_cdb(0x3C, mode, id, offset, length);
}

inline std::vector<std::uint8_t> write_buffer_cdb(std::uint8_t mode, std::uint8_t id,
                                                  std::uint32_t offset, std::uint32_t length) {
    return buffer_cdb(0x3B, mode, id, offset, length);
}
