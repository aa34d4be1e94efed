// SPDX-License-Identifier: BSD-2-Clause
// The TCMU ring handling of mirvos-tcmu against rings built in memory the way the kernel fills
// them: a mailbox, command entries with their iovec lists and CDBs, padding at the ring's end, a
// data area. Hostile mailboxes and entries must be refused without touching bytes outside the
// mapped area.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/emulated_expander.h"
#include "tcmu/tcmu_ring.h"
#include "tcmu/tcmu_ring_abi.h"

namespace {

// The mailbox lies in the first 128 bytes, the ring takes 128 to 1151, and the data area runs from
// 2048 to the end of the map at 8192. The gap between ring and data belongs to neither.
constexpr std::uint32_t ring_offset = 128;
constexpr std::uint32_t ring_size = 1024;
constexpr std::size_t data_offset = 2048;
constexpr std::size_t map_size = 8192;
// Bytes around the mapped area that nothing may write.
constexpr std::size_t guard = 64;

// The head is an offset within the ring, while next_data is an offset within the map. Data space
// is handed out upwards and never reused, so one test can queue at most 8192 - 2048 = 6144 bytes
// of data.
struct fake_ring {
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(map_size + 2 * guard, 0xA5);
    std::uint32_t head = 0;
    std::size_t next_data = data_offset;

    // Leaves the guard bytes on both sides out of the span, so the code under test sees only the
    // 8192 bytes in the middle.
    std::span<std::uint8_t> map() { return std::span(memory).subspan(guard, map_size); }
};

// Publishes the queued commands, as queue_command moves only ring.head and not the head in the
// mailbox. The defaults describe a valid ring, and the hostile cases override them. Mind the
// order: the tail comes first here, but the head comes first in the mailbox.
void write_mailbox(fake_ring& ring, std::uint32_t tail, std::uint32_t head,
                   std::uint16_t flags = tcmu_abi_read_length_capability(),
                   std::uint32_t offset = ring_offset, std::uint32_t size = ring_size) {
    tcmu_abi_mailbox mailbox{2, flags, offset, size, head, tail};
    tcmu_abi_write_mailbox(ring.map().data(), &mailbox);
}

// For data in the bytes stay empty and only the length counts. For data out there must be no more
// bytes than the length, or they would run into the next piece.
struct piece {
    std::size_t length = 0;
    std::vector<std::uint8_t> bytes; // data out
};

// Queues a command at the head as the kernel does: entry, iovec list, CDB after the list.
std::uint32_t queue_command(fake_ring& ring, std::vector<std::uint8_t> cdb,
                            const std::vector<piece>& pieces) {
    // The CDB position depends on the number of pieces, because the iovec list sits between the
    // entry header and the CDB.
    const std::size_t cdb_at = tcmu_abi_iov_list_offset() + pieces.size() * tcmu_abi_iov_size();
    // An entry is never shorter than the fixed entry size, which leaves room for the response that
    // later replaces the command in the same place.
    std::size_t length = std::max(tcmu_abi_entry_size(), cdb_at + cdb.size());
    // Rounds up to a multiple of 8, so 70 becomes 77 / 8 * 8 = 72 and 72 stays 72. The next entry
    // then starts aligned.
    length = (length + 7) / 8 * 8;
    const std::uint32_t at = ring.head;
    auto* entry = ring.map().data() + ring_offset + at;
    // The CDB offset in the last field counts from the start of the map, not of the entry, hence
    // the added ring offset and entry position.
    tcmu_abi_command command{tcmu_abi_op_command,
                             static_cast<std::uint32_t>(length),
                             7,
                             static_cast<std::uint32_t>(pieces.size()),
                             0,
                             0,
                             ring_offset + at + cdb_at};
    tcmu_abi_write_command(entry, &command);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The iovec base is likewise an offset into the map, so the server has to check it against
        // the size of the map before use.
        tcmu_abi_write_iov(entry, static_cast<std::uint32_t>(i), ring.next_data, pieces[i].length);
        std::copy(pieces[i].bytes.begin(), pieces[i].bytes.end(),
                  ring.map().begin() + static_cast<std::ptrdiff_t>(ring.next_data));
        ring.next_data += pieces[i].length;
    }
    std::copy(cdb.begin(), cdb.end(), entry + cdb_at);
    // The head wraps at the ring's end, but no padding is inserted here. A caller that nears the
    // end has to write the pad entry itself.
    ring.head = static_cast<std::uint32_t>((at + length) % ring_size);
    return at;
}

struct response {
    std::uint8_t status = 0xFF;
    std::uint8_t uflags = 0;
    std::uint32_t read_length = 0;
    std::array<std::uint8_t, 96> sense{};
};

// The response is read from where the command entry was written, so the offset has to be the one
// queue_command returned.
response response_at(fake_ring& ring, std::uint32_t at) {
    response r;
    tcmu_abi_read_response(ring.map().data() + ring_offset + at, &r.status, &r.uflags,
                           &r.read_length, r.sense.data(), r.sense.size());
    return r;
}

// The tail in the mailbox is how the server tells the kernel how far it has got, so this shows
// which commands were completed.
std::uint32_t tail_of(fake_ring& ring) {
    tcmu_abi_mailbox mailbox{};
    tcmu_abi_read_mailbox(ring.map().data(), &mailbox);
    return mailbox.cmd_tail;
}

// Checks the 64 bytes on either side of the map against the fill value that fake_ring starts with.
bool guards_intact(const fake_ring& ring) {
    const auto untouched = [](std::uint8_t b) { return b == 0xA5; };
    return std::all_of(ring.memory.begin(), ring.memory.begin() + guard, untouched) &&
           std::all_of(ring.memory.end() - guard, ring.memory.end(), untouched);
}

// The vendor, product and revision strings are padded to the 8, 16 and 4 characters of the INQUIRY
// fields. The regions start as 0xFF, like erased flash, so written bytes stand out.
emulated_unit test_expander() {
    emulated_unit unit;
    unit.name = "expander0";
    unit.vendor_id = "TVX     ";
    unit.product_id = "SIM-2U24-EXP    ";
    unit.revision = "0316";
    unit.serial_number = "SERIAL-0042";
    for (auto& region : unit.regions) {
        region.bytes.assign(4096, 0xFF);
    }
    return unit;
}

std::vector<std::uint8_t> data_at(fake_ring& ring, std::size_t offset, std::size_t length) {
    const auto map = ring.map();
    return {map.begin() + static_cast<std::ptrdiff_t>(offset),
            map.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

} // namespace

TEST(TcmuRing, DataInIsScatteredOverTheIovecsAndAShortReadReportsItsLength) {
    fake_ring ring;
    auto unit = test_expander();
    // Unit Serial Number page: 4 header bytes and the 11 characters, asked for with 0x100.
    const auto at = queue_command(ring, {0x12, 0x01, 0x80, 0x01, 0x00, 0x00}, {{6, {}}, {250, {}}});
    write_mailbox(ring, 0, ring.head);

    const auto pass = tcmu_serve_ring(ring.map(), unit);

    ASSERT_TRUE(pass.ok) << pass.error;
    EXPECT_EQ(pass.commands, 1u);
    // The tail has caught up with the head, so nothing is left for the kernel to wait for.
    EXPECT_EQ(tail_of(ring), ring.head);
    const auto r = response_at(ring, at);
    EXPECT_EQ(r.status, sam_status_good);
    EXPECT_NE(r.uflags & 0x2, 0); // TCMU_UFLAG_READ_LEN
    EXPECT_EQ(r.read_length, 15u);
    // Of the 15 bytes, 6 fit the first iovec: the 4 header bytes and SE. The other 9 go to the
    // second, which starts right behind it.
    const auto first = data_at(ring, data_offset, 6);
    const auto second = data_at(ring, data_offset + 6, 9);
    EXPECT_EQ(first[1], 0x80);
    EXPECT_EQ(std::string(first.begin() + 4, first.end()), "SE");
    EXPECT_EQ(std::string(second.begin(), second.end()), "RIAL-0042");
    EXPECT_TRUE(guards_intact(ring));
}

TEST(TcmuRing, TheReadLengthIsReportedOnlyForAShortReadTheKernelCanTake) {
    {
        fake_ring ring;
        auto unit = test_expander();
        const auto at = queue_command(ring, {0x12, 0x01, 0x80, 0x01, 0x00, 0x00}, {{256, {}}});
        // The flags are 0, so this mailbox does not offer the read length capability. The read is
        // short, 15 of 256 bytes, but the flag must still stay clear.
        write_mailbox(ring, 0, ring.head, 0);
        ASSERT_TRUE(tcmu_serve_ring(ring.map(), unit).ok);
        EXPECT_EQ(response_at(ring, at).uflags & 0x2, 0) << "a kernel without the capability";
    }
    fake_ring ring;
    auto unit = test_expander();
    // One byte that differs from the erased 0xFF shows that the data really comes from the region.
    unit.regions[0].bytes[3] = 0x42;
    // READ BUFFER mode 2 of 16 bytes: the whole data area is filled.
    const auto at = queue_command(
        ring, {0x3C, 0x02, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}, {{16, {}}});
    write_mailbox(ring, 0, ring.head);
    ASSERT_TRUE(tcmu_serve_ring(ring.map(), unit).ok);
    const auto r = response_at(ring, at);
    EXPECT_EQ(r.status, sam_status_good);
    EXPECT_EQ(r.uflags & 0x2, 0) << "a full read";
    EXPECT_EQ(data_at(ring, data_offset, 16)[3], 0x42);
}

TEST(TcmuRing, DataOutIsGatheredInOrderIntoTheWrite) {
    fake_ring ring;
    auto unit = test_expander();
    // WRITE BUFFER mode 2, buffer 0x80, offset 0x10, 5 bytes, in two pieces.
    const auto at =
        queue_command(ring, {0x3B, 0x02, 0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x05, 0x00},
                      {{2, {1, 2}}, {3, {3, 4, 5}}});
    write_mailbox(ring, 0, ring.head);

    ASSERT_TRUE(tcmu_serve_ring(ring.map(), unit).ok);

    EXPECT_EQ(response_at(ring, at).status, sam_status_good);
    // The five bytes land at 0x10 to 0x14 in the order of the pieces. The byte at 0x15 must still
    // be erased, which shows that the write ended there.
    const auto& region = unit.regions[0].bytes;
    EXPECT_EQ(std::vector<std::uint8_t>(region.begin() + 0x10, region.begin() + 0x15),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(region[0x15], 0xFF);
    EXPECT_TRUE(unit.regions[0].dirty);
}

TEST(TcmuRing, PaddingAtTheRingsEndIsSkippedAndTheNextEntryStartsAtZero) {
    fake_ring ring;
    auto unit = test_expander();
    // 1024 - 64 = 960, so a pad entry of 64 bytes ends exactly at the ring's end and the next
    // entry begins at offset 0.
    const std::uint32_t start = ring_size - 64;
    tcmu_abi_command pad{tcmu_abi_op_pad, 64, 0, 0, 0, 0, 0};
    tcmu_abi_write_command(ring.map().data() + ring_offset + start, &pad);
    // The pad was written by hand, so the head has to be put where it would be after wrapping.
    ring.head = 0;
    const auto at = queue_command(ring, {0x00, 0, 0, 0, 0, 0}, {});
    // The tail is 960 and the head is small, so the server has to go on past the end of the ring
    // instead of taking a tail above the head for an error.
    write_mailbox(ring, start, ring.head);

    const auto pass = tcmu_serve_ring(ring.map(), unit);

    ASSERT_TRUE(pass.ok) << pass.error;
    // The pad moves the tail but does not count as a command.
    EXPECT_EQ(pass.commands, 1u);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(response_at(ring, at).status, sam_status_good);
    EXPECT_EQ(tail_of(ring), ring.head);
}

TEST(TcmuRing, InjectedFaultsAndCheckConditionsReachTheResponse) {
    struct fault_case {
        fault_effect effect;
        std::uint8_t status;
    };
    for (const auto& c : {fault_case{fault_effect::not_delivered, tcmu_not_delivered_status},
                          fault_case{fault_effect::busy, sam_status_busy},
                          fault_case{fault_effect::check_condition, sam_status_check_condition}}) {
        fake_ring ring;
        auto unit = test_expander();
        command_fault fault;
        fault.operation_code = opcode_read_buffer;
        fault.effect = c.effect;
        // The sense is set in all three cases, but only the check condition may pass it on. For
        // the others the first sense byte must be 0, which means that there is no sense.
        fault.sense = fixed_sense(0x04, 0x44, 0x00);
        unit.faults.push_back(fault);
        const auto at = queue_command(
            ring, {0x3C, 0x02, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}, {{16, {}}});
        write_mailbox(ring, 0, ring.head);
        ASSERT_TRUE(tcmu_serve_ring(ring.map(), unit).ok);
        const auto r = response_at(ring, at);
        EXPECT_EQ(r.status, c.status);
        if (c.effect == fault_effect::check_condition) {
            // In fixed format sense, byte 2 carries the sense key and byte 12 the additional sense
            // code.
            EXPECT_EQ(r.sense[2], 0x04);
            EXPECT_EQ(r.sense[12], 0x44);
        } else {
            EXPECT_EQ(r.sense[0], 0);
        }
    }
}

// A unit whose power a command cut answers neither that command nor any later one: the tail
// stays in front of it, so that the kernel times them out, while the command before is answered
// and the flash keeps the first half of the cut write.
TEST(TcmuRing, APowerCutLeavesItsCommandAndEveryLaterOneUnanswered) {
    fake_ring ring;
    auto unit = test_expander();
    command_fault cut;
    cut.operation_code = opcode_write_buffer;
    cut.selector = 0x80;
    cut.effect = fault_effect::power_cut;
    unit.faults.push_back(cut);
    const auto ready = queue_command(ring, {0x00, 0, 0, 0, 0, 0}, {});
    // WRITE BUFFER mode 2, buffer 0x80, offset 0, 8 bytes.
    const auto write =
        queue_command(ring, {0x3B, 0x02, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00},
                      {{8, {1, 2, 3, 4, 5, 6, 7, 8}}});
    const auto inquiry = queue_command(ring, {0x12, 0x00, 0x00, 0x00, 0x24, 0x00}, {{36, {}}});
    write_mailbox(ring, 0, ring.head);
    // The entries are recorded as they stand before serving, since an unanswered command must
    // leave them as the kernel wrote them.
    const auto untouched_write = response_at(ring, write);
    const auto untouched_inquiry = response_at(ring, inquiry);

    const auto pass = tcmu_serve_ring(ring.map(), unit);

    ASSERT_TRUE(pass.ok) << pass.error;
    // Only the command ahead of the cut was answered. The pass still succeeds, because a silent
    // unit is not a ring error.
    EXPECT_EQ(pass.commands, 1u);
    EXPECT_TRUE(pass.unanswered);
    EXPECT_EQ(tail_of(ring), write);
    EXPECT_EQ(response_at(ring, ready).status, sam_status_good);
    for (const auto& [at, before] :
         {std::pair{write, untouched_write}, std::pair{inquiry, untouched_inquiry}}) {
        const auto after = response_at(ring, at);
        EXPECT_EQ(after.status, before.status);
        EXPECT_EQ(after.uflags, before.uflags);
        EXPECT_EQ(after.sense, before.sense);
    }
    // Of the 8 bytes the first 4 were written, so the fifth still holds the erased 0xFF.
    const auto& region = unit.regions[0].bytes;
    EXPECT_EQ(std::vector<std::uint8_t>(region.begin(), region.begin() + 5),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 0xFF}));

    // The kernel queues more; the unit still answers nothing, and its model is not asked again.
    queue_command(ring, {0x00, 0, 0, 0, 0, 0}, {});
    // The tail is given as the offset of the cut write, because the server left it there and the
    // kernel does not move it.
    write_mailbox(ring, write, ring.head);
    const auto later = tcmu_serve_ring(ring.map(), unit);
    ASSERT_TRUE(later.ok) << later.error;
    EXPECT_EQ(later.commands, 0u);
    EXPECT_TRUE(later.unanswered);
    EXPECT_EQ(tail_of(ring), write);
    // The count stays at 1 from the first pass, which shows that the cut command was not run again
    // although it is still at the tail.
    EXPECT_EQ(unit.faults[0].calls_seen, 1u);
    EXPECT_TRUE(guards_intact(ring));
}

TEST(TcmuRing, HostileMailboxesAndEntriesAreRefusedWithoutTouchingOtherBytes) {
    struct hostile_case {
        const char* name;
        // Takes a valid ring and damages one thing in it. A plain function pointer is enough
        // because the lambdas capture nothing.
        void (*spoil)(fake_ring&);
    };
    // The numbers go past a limit: a ring at 4096 of 8192 bytes ends at 12288, beyond the map of
    // 8192, and a head of 1032 lies outside the ring of 1024.
    const hostile_case cases[] = {
        {"ring beyond the map",
         [](fake_ring& r) { write_mailbox(r, 0, r.head, 0, 4096, map_size); }},
        {"head beyond the ring", [](fake_ring& r) { write_mailbox(r, 0, ring_size + 8); }},
        {"iovec beyond the map",
         [](fake_ring& r) {
             // The piece would start at 8188 and end at 8204, so its start is inside the map and
             // only the end is not. Checking the offset alone would miss it.
             tcmu_abi_write_iov(r.map().data() + ring_offset, 0, map_size - 4, 16);
         }},
        {"entry longer than the ring",
         [](fake_ring& r) {
             tcmu_abi_command c{tcmu_abi_op_command, ring_size + 8, 1, 1, 0, 0, 0};
             tcmu_abi_write_command(r.map().data() + ring_offset, &c);
         }},
        {"iovec list longer than the entry",
         [](fake_ring& r) {
             // The entry is read back first so that only the iovec count changes and its length
             // stays valid.
             tcmu_abi_command c{};
             tcmu_abi_read_command(r.map().data() + ring_offset, &c);
             c.iov_count = 1000;
             tcmu_abi_write_command(r.map().data() + ring_offset, &c);
         }},
    };
    for (const auto& c : cases) {
        fake_ring ring;
        auto unit = test_expander();
        queue_command(ring, {0x3C, 0x02, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00},
                      {{16, {}}});
        write_mailbox(ring, 0, ring.head);
        // Has to come after write_mailbox, which would otherwise put a valid mailbox back over the
        // damaged one.
        c.spoil(ring);
        const auto pass = tcmu_serve_ring(ring.map(), unit);
        EXPECT_FALSE(pass.ok) << c.name;
        EXPECT_FALSE(pass.error.empty()) << c.name;
        // The bad entry is not counted, and the error text has to say why the pass stopped.
        EXPECT_EQ(pass.commands, 0u) << c.name;
        EXPECT_TRUE(guards_intact(ring)) << c.name;
    }
}

TEST(TcmuRing, DataDirectionAndCdbLengthFollowTheOperationCode) {
    struct opcode_case {
        std::uint8_t code;
        data_direction direction;
        std::size_t cdb_length;
    };
    // The CDB length follows the group in the top three bits of the operation code: 0x12 is in
    // group 0 with 6 bytes, 0x3C in group 1 with 10, 0x88 in group 4 with 16 and 0xA0 in group 5
    // with 12.
    for (const auto& c :
         {opcode_case{0x12, data_direction::in, 6}, opcode_case{0x03, data_direction::in, 6},
          opcode_case{0x1C, data_direction::in, 6}, opcode_case{0x3C, data_direction::in, 10},
          opcode_case{0x1D, data_direction::out, 6}, opcode_case{0x3B, data_direction::out, 10},
          opcode_case{0x00, data_direction::none, 6}, opcode_case{0xA0, data_direction::in, 12},
          opcode_case{0x88, data_direction::none, 16}}) {
        // The code is cast to int because a std::uint8_t would be printed as a character.
        EXPECT_EQ(tcmu_data_direction(c.code), c.direction) << int(c.code);
        EXPECT_EQ(tcmu_cdb_length(c.code), c.cdb_length) << int(c.code);
    }
}
