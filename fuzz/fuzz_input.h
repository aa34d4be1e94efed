// SPDX-License-Identifier: BSD-2-Clause
// Reading a fuzzer's input as a stream of fields, and the records that script a device's answers.
// The seed generator writes inputs with the same functions, so seeds and harnesses agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// Thrown by the harnesses' replacement of error_message: the tool would end the run here, and
// the fuzzer ends only the current input.
struct fuzz_input_ended {
    int status = 0;
};

// A property every input must keep; a broken one is a finding.
inline void fuzz_require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Redirects standard output to /dev/null: the commands print, the fuzzer should not.
void fuzz_silence_stdout();

// A directory for the files a harness writes, made once per process and removed at exit.
const std::string& fuzz_work_directory();

// The input not read yet. Fields past the end read as zero or empty.
struct fuzz_reader {
    std::span<const std::uint8_t> rest;
};

inline std::uint8_t fuzz_take_byte(fuzz_reader& reader) {
    if (reader.rest.empty()) {
        return 0;
    }
    const std::uint8_t byte = reader.rest.front();
    reader.rest = reader.rest.subspan(1);
    return byte;
}

inline std::uint32_t fuzz_take_u16(fuzz_reader& reader) {
    const std::uint32_t low = fuzz_take_byte(reader);
    return low | static_cast<std::uint32_t>(fuzz_take_byte(reader)) << 8;
}

inline std::uint32_t fuzz_take_u24(fuzz_reader& reader) {
    const std::uint32_t low = fuzz_take_u16(reader);
    return low | static_cast<std::uint32_t>(fuzz_take_byte(reader)) << 16;
}

// A 16-bit length, then that many bytes (fewer when the input ends first).
inline std::span<const std::uint8_t> fuzz_take_chunk(fuzz_reader& reader) {
    const std::size_t length = std::min<std::size_t>(fuzz_take_u16(reader), reader.rest.size());
    const auto chunk = reader.rest.first(length);
    reader.rest = reader.rest.subspan(length);
    return chunk;
}

inline std::string fuzz_text(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

// Writing the same fields, for the seed generator.
inline void fuzz_put_u16(std::vector<std::uint8_t>& out, std::size_t value) {
    if (value > 0xFFFF) {
        throw std::length_error("fuzz input field longer than 65535 bytes");
    }
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void fuzz_put_chunk(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    fuzz_put_u16(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void fuzz_put_text(std::vector<std::uint8_t>& out, const std::string& text) {
    fuzz_put_chunk(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Device records: operation code, selector (VPD or diagnostic page code, buffer ID), outcome,
// 24-bit base offset (READ BUFFER: where the bytes lie in the buffer), then a chunk.
//   outcome 1 CHECK CONDITION, 2 BUSY, 3 not delivered, anything else GOOD.
// Two record kinds are not commands: the unit listing of a port (selector: the port number) and
// a text (a pattern file; selector: its index).
inline constexpr std::uint8_t fuzz_record_listing = 0xF0;
inline constexpr std::uint8_t fuzz_record_text = 0xF1;
inline constexpr std::uint8_t fuzz_outcome_good = 0;
inline constexpr std::uint8_t fuzz_outcome_check_condition = 1;
inline constexpr std::uint8_t fuzz_outcome_busy = 2;
inline constexpr std::uint8_t fuzz_outcome_not_delivered = 3;

inline void fuzz_put_record(std::vector<std::uint8_t>& out, std::uint8_t operation,
                            std::uint8_t selector, std::span<const std::uint8_t> bytes,
                            std::uint32_t base = 0, std::uint8_t outcome = fuzz_outcome_good) {
    out.push_back(operation);
    out.push_back(selector);
    out.push_back(outcome);
    out.push_back(static_cast<std::uint8_t>(base));
    out.push_back(static_cast<std::uint8_t>(base >> 8));
    out.push_back(static_cast<std::uint8_t>(base >> 16));
    fuzz_put_chunk(out, bytes);
}
