// SPDX-License-Identifier: BSD-2-Clause
// A device for the harnesses, scripted from the fuzzer's input: every command gets the answer of
// its record (operation code and selector), through the scripted platform.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "expander/expander_assistance.h"
#include "fuzz/fuzz_input.h"

struct fuzz_answer {
    std::uint8_t outcome = fuzz_outcome_good;
    std::uint32_t base = 0;
    std::vector<std::uint8_t> bytes;
};

struct fuzz_device {
    std::map<std::pair<std::uint8_t, std::uint8_t>, fuzz_answer> answers;
    std::map<int, std::vector<std::uint8_t>> listings; // by port number
    std::vector<std::string> texts;
};

// Reads records until the input ends; a later record of the same key replaces an earlier one.
fuzz_device fuzz_device_read(std::span<const std::uint8_t> data);

// Resets the scripted platform, declares port 0 (with an empty listing unless the input gives
// one) and every port with a listing (Windows listing bytes, read by the Windows backend's
// reader), and answers each command from the device:
//   READ BUFFER: the bytes at the requested offset, 0xFF where the record has none (erased
//     flash); WRITE BUFFER stores its data there, so a read-back sees it.
//   INQUIRY, RECEIVE DIAGNOSTIC RESULTS: the record's bytes; without a record, CHECK CONDITION
//     (ILLEGAL REQUEST) as for a page the unit does not have.
//   SEND DIAGNOSTIC: GOOD unless a record for its page code says otherwise.
void fuzz_device_install(fuzz_device& device);

// An expander record on port 0, address 0,0,0, with a platform name, so commands accept it.
scsi_device_scan_data fuzz_expander_record();
