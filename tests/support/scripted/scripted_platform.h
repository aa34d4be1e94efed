// SPDX-License-Identifier: BSD-2-Clause
// A platform backend for unit tests: ports are declared by the test, requests are answered from a
// script (a queue of answers, then a handler), and every open and every request is recorded so that
// a test can check the exact bytes the tool sent.
//
// Call scripted::reset() at the start of every test; the tests of one expander derive their
// fixture from scripted::expander_test (scripted_expander.h), which does it for them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "scsi/platform.h"

namespace scripted {

// One logical unit behind a port: its address and its standard INQUIRY bytes (byte 0 = peripheral
// qualifier and device type, 8-15 vendor, 16-31 product).
struct unit {
    std::uint8_t path_id = 0;
    std::uint8_t target_id = 0;
    std::uint8_t lun = 0;
    std::vector<std::uint8_t> inquiry;
};

// Standard INQUIRY bytes of a unit: the peripheral byte, then vendor and product padded with
// blanks.
std::vector<std::uint8_t> inquiry_bytes(std::uint8_t peripheral, const std::string& vendor,
                                        const std::string& product);

// Ports not declared are absent (the open fails with error_file_not_found). A port's listing
// holds its units bus by bus, each with the first 36 bytes of its INQUIRY data (zero-padded).
void add_port(int port, const std::vector<std::vector<unit>>& buses);
void add_port_with_listing(int port, unit_listing listing);
void add_port_in_use(int port);                  // open fails with error_sharing_violation
void add_port_without_listing(int port);         // opens, but the listing cannot be fetched
void add_port_with_incomplete_listing(int port); // opens, but its units do not all fit a listing

struct answer {
    bool delivered = true;
    std::uint8_t status = 0;
    std::vector<std::uint8_t> sense; // written at the sense area, at most 64 bytes
    std::vector<std::uint8_t> data;  // data-in only, at most the transfer length
    // Whether a data-in shorter than the transfer length reports the rest as residual, as the host
    // backends do; otherwise the residual stays 0, as from a driver that does not report it.
    bool reports_residual = false;
};

struct request {
    int port = -1;
    std::string device_name;
    std::uint8_t path_id = 0;
    std::uint8_t target_id = 0;
    std::uint8_t lun = 0;
    std::uint8_t cdb_length = 0;
    std::uint8_t sense_info_length = 0;                         // the sense buffer's size
    std::uint8_t data_in = 0;                                   // transfer_direction: 0 out, 1 in
    std::uint32_t data_transfer_length = 0;                     // the data buffer's size
    std::uint32_t timeout_value = 0;                            // seconds
    std::array<std::uint8_t, request_cdb_capacity> cdb_bytes{}; // the CDB, zero-padded to 16
    std::vector<std::uint8_t> data_out; // data-out requests: the transfer length of the data area
    bool block_was_clean = false;       // no answer yet, sense and data-in buffers zero-filled

    std::vector<std::uint8_t> cdb() const {
        return {cdb_bytes.begin(), cdb_bytes.begin() + cdb_length};
    }
};

struct open_attempt {
    std::string device_name;
    std::uint32_t desired_access = 0;
    std::uint32_t share_mode = 0;
    bool opened = false;
};

// Answers are taken from the queue first; when it is empty the handler answers; without a
// handler every request is delivered with GOOD status and no data.
void queue_answer(answer a);
void queue_answers(int count, const answer& a);
void set_handler(std::function<answer(const request&)> handler);

const std::vector<request>& requests();
const std::vector<open_attempt>& opens();
int open_handles(); // ports opened and not yet closed

void reset();

// A handler that behaves like a unit's READ BUFFER / WRITE BUFFER buffers, kept in buffers by
// buffer ID: a write stores its data at the CDB's offset (growing the buffer), a read returns the
// bytes at the offset (zero where nothing was written). Other commands get GOOD and no data.
// The map must outlive the handler.
std::function<answer(const request&)>
buffer_device(std::map<std::uint8_t, std::vector<std::uint8_t>>& buffers);

// The 24-bit buffer offset (CDB bytes 3-5) and length (6-8) of a READ / WRITE BUFFER request.
std::uint32_t buffer_offset(const request& r);
std::uint32_t buffer_length(const request& r);

// Answers holding a VPD page (4-byte header, payload length in byte 3) or raw bytes.
answer vpd_page(std::uint8_t page_code, const std::vector<std::uint8_t>& payload);
answer data(std::vector<std::uint8_t> bytes);
answer status(std::uint8_t status, std::vector<std::uint8_t> sense = {});
answer not_delivered();

} // namespace scripted
