// SPDX-License-Identifier: BSD-2-Clause
#include "tcmu/tcmu_ring.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "tcmu/tcmu_ring_abi.h"

namespace {

// An iovec of the data area, checked against the mapped area.
struct data_piece {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// Compares by subtraction, since offset + length could wrap around: offset 100 with the largest
// 64-bit length would add up to 99 and seem to fit. The first test keeps size - offset from
// wrapping in turn.
bool fits(std::size_t offset, std::size_t length, std::size_t size) {
    return offset <= size && length <= size - offset;
}

std::optional<std::vector<data_piece>> entry_pieces(std::span<const std::uint8_t> map,
                                                    const unsigned char* entry,
                                                    const tcmu_abi_command& command) {
    std::vector<data_piece> pieces;
    // Reads only the first iov_count elements, not the bidirectional or DIF ones. The caller must
    // already have checked that the list lies within the entry. A single piece outside the map
    // rejects the whole list.
    for (std::uint32_t i = 0; i < command.iov_count; ++i) {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        tcmu_abi_read_iov(entry, i, &offset, &length);
        if (!fits(offset, length, map.size())) {
            return std::nullopt;
        }
        pieces.push_back({static_cast<std::size_t>(offset), static_cast<std::size_t>(length)});
    }
    return pieces;
}

// False when the command cut the unit's power: it gets no answer.
bool answer_command(std::span<std::uint8_t> map, unsigned char* entry,
                    const tcmu_abi_command& command, const std::vector<data_piece>& pieces,
                    bool read_length_capable, emulated_unit& unit) {
    const auto cdb_offset = static_cast<std::size_t>(command.cdb_offset);
    // A CDB outside the map is answered with CHECK CONDITION, ILLEGAL REQUEST, so this one command
    // fails while the ring goes on.
    if (!fits(cdb_offset, 1, map.size())) {
        const auto sense = fixed_sense(0x05, 0x20, 0x00);
        tcmu_abi_write_response(entry, sam_status_check_condition, sense.data(), sense.size(), 0,
                                0);
        return true;
    }
    const std::uint8_t operation_code = map[cdb_offset];
    // At least 6 bytes are passed, also for groups whose length is given as 0, but never more than
    // the map still holds. Operation code 0x12 gives 6 bytes, or 4 if the map ends 4 bytes after
    // the CDB's start.
    const std::size_t cdb_length = std::min(
        std::max<std::size_t>(tcmu_cdb_length(operation_code), 6), map.size() - cdb_offset);
    std::size_t total = 0;
    for (const auto& piece : pieces) {
        total += piece.length;
    }
    // Only the first data area counts: the model has no bidirectional commands.
    std::vector<std::uint8_t> data_out;
    scsi_command_request request;
    request.cdb = std::span<const std::uint8_t>(map).subspan(cdb_offset, cdb_length);
    // Without data pieces the direction is none, whatever the operation code. An operation code
    // that tcmu_data_direction does not list also gets none and length 0, even if pieces are
    // present.
    request.direction = total == 0 ? data_direction::none : tcmu_data_direction(operation_code);
    request.transfer_length =
        request.direction == data_direction::none ? 0 : static_cast<std::uint32_t>(total);
    if (request.direction == data_direction::out) {
        // The pieces may be scattered over the map, so they are joined in list order into one
        // block for the model.
        data_out.reserve(total);
        for (const auto& piece : pieces) {
            const auto bytes =
                std::span<const std::uint8_t>(map).subspan(piece.offset, piece.length);
            data_out.insert(data_out.end(), bytes.begin(), bytes.end());
        }
        request.data_out = data_out;
    }
    const auto result = emulated_unit_execute(unit, request);
    // The power has to be tested first: an undelivered command on a unit that still has power does
    // get an answer, the status below.
    if (!result.delivered && unit.powered_off) {
        return false;
    }
    if (!result.delivered) {
        tcmu_abi_write_response(entry, tcmu_not_delivered_status, nullptr, 0, 0, 0);
        return true;
    }
    std::size_t sent = 0;
    if (request.direction == data_direction::in) {
        // Data beyond the room in the pieces is cut off. For pieces of 100 and 200 bytes and 150
        // bytes of data, the first takes 100 and the second 50; sent is then 150 of 300, a short
        // read.
        const std::size_t count = std::min(result.data.size(), total);
        for (const auto& piece : pieces) {
            if (sent == count) {
                break;
            }
            const std::size_t part = std::min(piece.length, count - sent);
            std::copy_n(result.data.begin() + static_cast<std::ptrdiff_t>(sent), part,
                        map.begin() + static_cast<std::ptrdiff_t>(piece.offset));
            sent += part;
        }
    }
    const bool short_read = request.direction == data_direction::in && sent < total;
    // The short read is flagged only if the mailbox announces the capability. For commands that
    // return no data, sent is still 0.
    tcmu_abi_write_response(entry, result.status, result.sense.data(), result.sense.size(),
                            short_read && read_length_capable ? 1 : 0,
                            static_cast<std::uint32_t>(sent));
    return true;
}

} // namespace

data_direction tcmu_data_direction(std::uint8_t operation_code) {
    switch (operation_code) {
    case 0x03: // REQUEST SENSE
    case opcode_inquiry:
    case opcode_receive_diagnostic_results:
    case opcode_read_buffer:
    case 0x1A: // MODE SENSE(6)
    case 0x5A: // MODE SENSE(10)
    case 0x4D: // LOG SENSE
    case 0xA0: // REPORT LUNS
        return data_direction::in;
    case opcode_send_diagnostic:
    case opcode_write_buffer:
    case 0x15: // MODE SELECT(6)
    case 0x55: // MODE SELECT(10)
        return data_direction::out;
    default:
        return data_direction::none;
    }
}

std::size_t tcmu_cdb_length(std::uint8_t operation_code) {
    // The top three bits are the group: 0x12 is in group 0 (6 bytes), 0x3C in group 1 (10), 0x88
    // in group 4 (16) and 0xA0 in group 5 (12).
    switch (operation_code >> 5) {
    case 0:
        return 6;
    case 1:
    case 2:
        return 10;
    case 4:
        return 16;
    case 5:
        return 12;
    default:
        return 0;
    }
}

tcmu_ring_pass tcmu_serve_ring(std::span<std::uint8_t> map, emulated_unit& unit) {
    tcmu_ring_pass pass;
    // Has to come before the mailbox is read, and returns directly because there is no room to
    // write a tail either.
    if (map.size() < tcmu_abi_mailbox_size()) {
        pass.ok = false;
        pass.error = "the mapped area is smaller than the mailbox";
        return pass;
    }
    tcmu_abi_mailbox mailbox{};
    tcmu_abi_read_mailbox(map.data(), &mailbox);
    std::size_t tail = mailbox.cmd_tail;
    // The entries answered so far are handed back even when a later one is unusable.
    const auto fail = [&pass, &map, &tail](const char* reason) {
        tcmu_abi_write_tail(map.data(), static_cast<std::uint32_t>(tail));
        pass.ok = false;
        pass.error = reason;
        return pass;
    };
    const std::size_t ring_offset = mailbox.cmdr_off;
    const std::size_t ring_size = mailbox.cmdr_size;
    if (ring_size == 0 || !fits(ring_offset, ring_size, map.size())) {
        return fail("the command ring lies outside the mapped area");
    }
    const auto ring = map.subspan(ring_offset, ring_size);
    const bool read_length_capable = (mailbox.flags & tcmu_abi_read_length_capability()) != 0;
    // The head is read once per pass, so entries queued later wait for the next call. If it equals
    // the tail, the ring is empty and the pass ends well with no commands.
    const std::size_t head = mailbox.cmd_head;
    if (tail >= ring_size || head >= ring_size) {
        return fail("the ring's head or tail lies outside the ring");
    }
    while (tail != head) {
        // The 8 header bytes must lie within the ring before the length in them can be read.
        if (!fits(tail, 8, ring_size)) {
            return fail("an entry header crosses the end of the ring");
        }
        unsigned char* entry = ring.data() + tail;
        std::uint32_t op = 0;
        std::uint32_t length = 0;
        tcmu_abi_read_header(entry, &op, &length);
        // An entry of length 0 would leave the tail where it is and keep the loop running forever.
        // An entry may end exactly at the ring's end but not continue at its start.
        if (length == 0 || !fits(tail, length, ring_size)) {
            return fail("an entry's length leaves the ring");
        }
        if (op == tcmu_abi_op_command) {
            tcmu_abi_command command{};
            if (length < tcmu_abi_entry_size()) {
                return fail("a command entry is shorter than its header");
            }
            tcmu_abi_read_command(entry, &command);
            // Starting from a 64-bit value keeps the sum of the counts from overflowing 32 bits.
            // All three lists are counted, though entry_pieces reads only the first.
            const std::uint64_t iov_bytes = (std::uint64_t{command.iov_count} +
                                             command.iov_bidi_count + command.iov_dif_count) *
                                            tcmu_abi_iov_size();
            if (iov_bytes > length - tcmu_abi_iov_list_offset()) {
                return fail("a command entry's data list is longer than the entry");
            }
            const auto pieces = entry_pieces(map, entry, command);
            if (!pieces) {
                return fail("a command's data lies outside the mapped area");
            }
            // With the power already off, the model is not called at all. The break skips the
            // tail's advance, so the next pass starts at this same entry; ok stays true, as the
            // ring itself is usable.
            if (unit.powered_off ||
                !answer_command(map, entry, command, *pieces, read_length_capable, unit)) {
                pass.unanswered = true;
                break;
            }
            // Counts error answers too, but not padding or unknown entries.
            ++pass.commands;
        } else if (op != tcmu_abi_op_pad) {
            // An unknown entry is marked and then stepped over like padding, so it does not block
            // the commands behind it.
            tcmu_abi_mark_unknown_op(entry);
        }
        // In a ring of 1024 bytes, a padding entry of 64 at offset 960 brings the tail back to 0.
        tail = (tail + length) % ring_size;
    }
    // Written once, after the answers are in place, so the kernel is not handed an entry before
    // its response is complete.
    tcmu_abi_write_tail(map.data(), static_cast<std::uint32_t>(tail));
    return pass;
}
