// SPDX-License-Identifier: BSD-2-Clause
// The expander model through its one entry: CDB in; status, sense and data out.
#include <gtest/gtest.h>

#include <numeric>

#include "emulator/default_enclosure.h"
#include "emulator/emulated_expander.h"
#include "support/sim/buffer_cdb.h"

namespace {

// Fixed-format sense (0x70) with key 5, ILLEGAL REQUEST, and additional sense code 0x24, invalid
// field in CDB. Bytes 13 to 15 are zero, so no field pointer is given; that is what sets it apart
// from the sense of a range refusal.
const std::vector<std::uint8_t> unknown_buffer_sense = {
    0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00};

// Builds a unit whose identity differs from the one in its manufacturing image, so that a test can
// tell whether a reset has taken the identity over. The two addresses differ only in the last
// byte, 0x3F against 0x3E, which shows up any mix-up between them.
emulated_unit make_expander() {
    emulated_unit unit;
    unit.name = "e";
    unit.vendor_id = "TVX     ";
    unit.product_id = "BEFORE-RESET    ";
    unit.revision = "0316";
    unit.serial_number = "SERIAL-0001";
    unit.sas_address = {0x50, 0x09, 0x21, 0x40, 0x11, 0x22, 0x33, 0x3F};
    unit.enclosure_id = {0x50, 0x09, 0x21, 0x40, 0x11, 0x22, 0x33, 0x3E};
    unit.management_address = "10.20.30.40";
    // Index r stands for buffer ID 0x80 + r, so regions[3] is buffer 0x83. Every region starts out
    // erased at its default size.
    for (int r = 0; r < region_count; ++r) {
        unit.regions[r].bytes.assign(default_region_size(static_cast<std::uint8_t>(0x80 + r)),
                                     0xFF);
    }
    auto mfg = build_manufacturing_image(default_manufacturing_description());
    // The image goes to the start of the region and must not be longer than it; the bytes behind
    // it stay 0xFF. Filling the vector directly does not go through the command path.
    std::copy(mfg.begin(), mfg.end(), unit.regions[3].bytes.begin());
    return unit;
}

// The direction follows from the data: with bytes in out the command sends them and their count is
// the transfer length; without, it reads up to length bytes.
scsi_command_result run(emulated_unit& unit, std::vector<std::uint8_t> cdb,
                        std::uint32_t length = 16384, std::vector<std::uint8_t> out = {}) {
    scsi_command_request request;
    request.cdb = cdb;
    request.direction = out.empty() ? data_direction::in : data_direction::out;
    request.transfer_length = out.empty() ? length : static_cast<std::uint32_t>(out.size());
    request.data_out = out;
    return emulated_unit_execute(unit, request);
}

// Mode 2 writes data at the offset. With empty data the request goes out as a read of 0 bytes,
// which is how a zero-length write is tested.
scsi_command_result write_buffer(emulated_unit& unit, std::uint8_t id, std::uint32_t offset,
                                 std::vector<std::uint8_t> data, std::uint8_t mode = 2) {
    // The CDB must be built before the data are moved into the request, since it takes its length
    // field from data.size().
    const auto cdb = write_buffer_cdb(mode, id, offset, static_cast<std::uint32_t>(data.size()));
    return run(unit, cdb, 0, std::move(data));
}

// Sense data may be longer than 16 bytes. Shorter sense comes back whole and then fails a
// comparison by its size.
std::vector<std::uint8_t> first16(const std::vector<std::uint8_t>& sense) {
    return {sense.begin(), sense.begin() + std::min<std::size_t>(16, sense.size())};
}

// Sends one record as a String Out page (code 0x04) through SEND DIAGNOSTIC. The CDB length
// includes the 4-byte page header and the page length does not: a 25-byte record gives 25 in the
// page and 29 in the CDB. Both use a single byte here, so a record may have at most 251 bytes.
scsi_command_result string_out(emulated_unit& unit, std::vector<std::uint8_t> record) {
    std::vector<std::uint8_t> parameters = {0x04, 0x00, 0x00,
                                            static_cast<std::uint8_t>(record.size())};
    parameters.insert(parameters.end(), record.begin(), record.end());
    return run(unit, {0x1D, 0x10, 0x00, 0x00, static_cast<std::uint8_t>(parameters.size()), 0x00},
               0, parameters);
}

TEST(EmulatedInquiry, StandardDataNamesAnEnclosureServicesDevice) {
    auto unit = make_expander();
    const auto result = run(unit, {0x12, 0x00, 0x00, 0x00, 0xFC, 0x00});
    ASSERT_EQ(result.status, sam_status_good);
    // The allocation length of 0xFC allows 252 bytes, but the standard data end after 36.
    ASSERT_EQ(result.data.size(), 36u);
    // 0x0D is the peripheral device type of an enclosure services device; a disk reports 0x00.
    EXPECT_EQ(result.data[0], 0x0D);
    // Bytes 8 to 15 hold the vendor and 16 to 31 the product, both padded with spaces.
    EXPECT_EQ(std::string(result.data.begin() + 8, result.data.begin() + 32),
              "TVX     BEFORE-RESET    ");
    unit.kind = unit_kind::disk;
    EXPECT_EQ(run(unit, {0x12, 0x00, 0x00, 0x00, 0xFC, 0x00}).data[0], 0x00);
}

TEST(EmulatedInquiry, VitalProductDataPages) {
    auto unit = make_expander();
    const auto serial = run(unit, {0x12, 0x01, 0x80, 0x00, 0xFC, 0x00});
    ASSERT_EQ(serial.status, sam_status_good);
    EXPECT_EQ(serial.data[1], 0x80);
    // The page length is that of the serial number as it stands, 11 characters without padding.
    EXPECT_EQ(serial.data[3], 11);
    EXPECT_EQ(std::string(serial.data.begin() + 4, serial.data.end()), "SERIAL-0001");

    // First designator: NAA, 8 bytes, the SAS address, at page bytes 8-15.
    const auto identification = run(unit, {0x12, 0x01, 0x83, 0x00, 0xFC, 0x00});
    ASSERT_EQ(identification.status, sam_status_good);
    // Designator headers: binary NAA of the logical unit, then the enclosure logical ID as the
    // NAA of the target device (PIV, protocol SAS).
    EXPECT_EQ(
        std::vector<std::uint8_t>(identification.data.begin(), identification.data.begin() + 8),
        (std::vector<std::uint8_t>{0x0D, 0x83, 0x00, 0x18, 0x01, 0x03, 0x00, 0x08}));
    // A 4-byte page header and two designators of 4 header and 8 address bytes make 28. The page
    // length checked above, 0x18 or 24, leaves the page header out.
    ASSERT_EQ(identification.data.size(), 28u);
    // 0x61 is protocol 6 (SAS) with code set 1 (binary). 0xA3 combines the PIV bit 0x80,
    // association 0x20 for the target device and designator type 3, NAA.
    EXPECT_EQ(std::vector<std::uint8_t>(identification.data.begin() + 16,
                                        identification.data.begin() + 20),
              (std::vector<std::uint8_t>{0x61, 0xA3, 0x00, 0x08}));
    EXPECT_EQ(
        std::vector<std::uint8_t>(identification.data.begin() + 20, identification.data.end()),
        std::vector<std::uint8_t>(unit.enclosure_id.begin(), unit.enclosure_id.end()));
    EXPECT_EQ(std::vector<std::uint8_t>(identification.data.begin() + 8,
                                        identification.data.begin() + 16),
              std::vector<std::uint8_t>(unit.sas_address.begin(), unit.sas_address.end()));

    // Management address: descriptor length above 8, text from page byte 8, null-terminated.
    const auto management = run(unit, {0x12, 0x01, 0x85, 0x00, 0xFC, 0x00});
    ASSERT_EQ(management.status, sam_status_good);
    // The 11 characters of the address and the terminating null make 12.
    EXPECT_EQ(management.data[7], 12);
    EXPECT_STREQ(reinterpret_cast<const char*>(management.data.data() + 8), "10.20.30.40");

    // The allocation length limits what is returned.
    EXPECT_EQ(run(unit, {0x12, 0x01, 0x83, 0x00, 0x06, 0x00}).data.size(), 6u);
}

TEST(EmulatedInquiry, UnsupportedPageIsIllegalRequest) {
    auto unit = make_expander();
    const auto result = run(unit, {0x12, 0x01, 0x86, 0x00, 0xFC, 0x00});
    EXPECT_EQ(result.status, sam_status_check_condition);
    ASSERT_GE(result.sense.size(), 14u);
    // The low four bits of byte 2 are the sense key; the upper bits are flags and do not matter
    // here.
    EXPECT_EQ(result.sense[2] & 0x0F, 0x05);
    EXPECT_EQ(result.sense[12], 0x24);
    EXPECT_TRUE(result.data.empty());
}

TEST(EmulatedBuffers, WriteThenReadBackAtAnOffset) {
    auto unit = make_expander();
    std::vector<std::uint8_t> data(16384);
    // The pattern counts up from 7 and wraps at 256, so data[249] is 0. Neighbouring bytes differ,
    // and a shift by a few bytes would show.
    std::iota(data.begin(), data.end(), 7);
    ASSERT_EQ(write_buffer(unit, 0x81, 0x20000, data).status, sam_status_good);
    // A write that comes in as a command marks its region as changed.
    EXPECT_TRUE(unit.regions[1].dirty);
    const auto back = run(unit, read_buffer_cdb(2, 0x81, 0x20000, 16384));
    ASSERT_EQ(back.status, sam_status_good);
    EXPECT_EQ(back.data, data);
    // The written range is 0x20000 to 0x23FFF. The bytes just before and just after it must still
    // be erased.
    EXPECT_EQ(unit.regions[1].bytes[0x1FFFF], 0xFF);
    EXPECT_EQ(unit.regions[1].bytes[0x24000], 0xFF);
}

TEST(EmulatedBuffers, RangesAtAndPastTheRegionEnd) {
    struct range_case {
        std::uint8_t id;
        std::uint32_t offset;
        std::uint32_t length;
        bool accepted;
        std::uint8_t field = 0; // the CDB byte the refusal points at: offset 3, length 6
    };
    // A range may end exactly at the region end, and an offset equal to the size is accepted with
    // length 0. For 0x84, 0x1C001 + 0x4000 is 0x20001, one too many, and the length is blamed. An
    // offset that is itself past the end is blamed first, whatever the length.
    const range_case cases[] = {
        {0x80, 0x180000 - 0x4000, 0x4000, true},     // last piece of a firmware region
        {0x80, 0x180000 - 0x3FFF, 0x4000, false, 6}, // one byte past its end
        {0x82, 0x180000, 0, true},
        {0x83, 0x1C000, 0x4000, true},
        {0x84, 0x1C001, 0x4000, false, 6},
        {0x85, 0x20001, 0, false, 3},
        {0x83, 0x20001, 0x10, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.id) << " " << c.offset);
        auto unit = make_expander();
        const auto read = run(unit, read_buffer_cdb(2, c.id, c.offset, c.length));
        // Filled with 1 and not 0xFF, so that no case can turn into the one-byte erase command.
        const auto write =
            write_buffer(unit, c.id, c.offset, std::vector<std::uint8_t>(c.length, 1));
        // Reads and writes share the same limits and must be refused with the same sense.
        for (const auto* result : {&read, &write}) {
            if (c.accepted) {
                EXPECT_EQ(result->status, sam_status_good);
            } else {
                ASSERT_EQ(result->status, sam_status_check_condition);
                EXPECT_EQ(result->sense[2], 0x05);
                EXPECT_EQ(result->sense[12], 0x24);
                // Points at the field: not the bare sense of an unknown buffer.
                EXPECT_NE(first16(result->sense), unknown_buffer_sense);
                // The field pointer lies in sense bytes 15 to 17, so 18 bytes are needed before
                // they can be looked at.
                ASSERT_GE(result->sense.size(), 18u);
                // 0x80 says that the field pointer is valid and 0x40 that it points into the CDB
                // and not into parameter data. The two bytes that follow give the position, high
                // byte first.
                EXPECT_EQ(result->sense[15], 0xC0) << "field pointer valid, in the CDB";
                EXPECT_EQ(result->sense[16], 0x00);
                EXPECT_EQ(result->sense[17], c.field);
            }
        }
        // The longest accepted read is 0x4000 bytes, which is the default transfer length of
        // run(), so an accepted read is not cut.
        EXPECT_EQ(read.data.size(), c.accepted ? c.length : 0u);
    }
}

TEST(EmulatedBuffers, UnknownBufferGetsExactlyTheInvalidFieldSense) {
    auto unit = make_expander();
    // 0x7F and 0x86 lie directly outside the valid IDs 0x80 to 0x85. The single 0xFF byte at
    // offset 0 would erase a region that exists.
    for (const std::uint8_t id : {0x00, 0x7F, 0x86, 0xBF}) {
        const auto write = write_buffer(unit, id, 0, {0xFF});
        ASSERT_EQ(write.status, sam_status_check_condition);
        EXPECT_EQ(first16(write.sense), unknown_buffer_sense);
        const auto read = run(unit, read_buffer_cdb(2, id, 0, 256));
        ASSERT_EQ(read.status, sam_status_check_condition);
        EXPECT_EQ(first16(read.sense), unknown_buffer_sense);
    }
}

TEST(EmulatedBuffers, OneByteFFAtOffsetZeroErasesTheRegion) {
    auto unit = make_expander();
    // Region 3 is used because it holds the manufacturing image, so there is something to erase.
    ASSERT_EQ(write_buffer(unit, 0x83, 0, {0xFF}).status, sam_status_good);
    EXPECT_TRUE(std::all_of(unit.regions[3].bytes.begin(), unit.regions[3].bytes.end(),
                            [](std::uint8_t b) { return b == 0xFF; }));
    // Any other one-byte write is an ordinary write.
    ASSERT_EQ(write_buffer(unit, 0x84, 0, {0x00}).status, sam_status_good);
    // At offset 1 the same byte is plain data: had it erased the region, the 0x00 written before
    // it would be gone.
    ASSERT_EQ(write_buffer(unit, 0x84, 1, {0xFF}).status, sam_status_good);
    EXPECT_EQ(unit.regions[4].bytes[0], 0x00);
}

TEST(EmulatedBuffers, DescriptorModeReportsTheCapacity) {
    auto unit = make_expander();
    const auto result = run(unit, read_buffer_cdb(3, 0x80, 0, 4));
    ASSERT_EQ(result.status, sam_status_good);
    // Byte 0 is the offset boundary and the other three are the capacity, high byte first:
    // 0x180000 bytes.
    EXPECT_EQ(result.data, (std::vector<std::uint8_t>{0x00, 0x18, 0x00, 0x00}));
}

TEST(EmulatedReset, IdentityComesFromTheManufacturingImage) {
    auto unit = make_expander();
    const auto desc = default_manufacturing_description();
    // A mode 1 write to buffer ID 0xE9 is the reset. It addresses no region, and its answer is
    // GOOD although the ID lies outside 0x80 to 0x85.
    ASSERT_EQ(write_buffer(unit, 0xE9, 0, {0, 0, 0}, 1).status, sam_status_good);
    EXPECT_EQ(unit.sas_address, desc.sas_address);
    EXPECT_EQ(unit.enclosure_id, desc.enclosure_id);
    EXPECT_EQ(unit.product_id, desc.product_id);
    EXPECT_EQ(unit.vendor_id, desc.vendor_id);
    // The new identity is flagged as changed, in the same way as the dirty flag of a region.
    EXPECT_TRUE(unit.identity_dirty);
    const auto identification = run(unit, {0x12, 0x01, 0x83, 0x00, 0xFC, 0x00});
    // The SAS address fills page bytes 8 to 15, so byte 15 is its last byte. INQUIRY must answer
    // with the new identity straight after the reset.
    EXPECT_EQ(identification.data[15], desc.sas_address[7]);

    // Without a readable image the expander keeps the identity it had.
    auto erased = make_expander();
    // Erases the image behind the model's back, leaving the reset no page to take an identity
    // from.
    std::fill(erased.regions[3].bytes.begin(), erased.regions[3].bytes.end(), 0xFF);
    const auto before = erased.sas_address;
    ASSERT_EQ(write_buffer(erased, 0xE9, 0, {0, 0, 0}, 1).status, sam_status_good);
    EXPECT_EQ(erased.sas_address, before);
    EXPECT_EQ(erased.product_id, "BEFORE-RESET    ");
}

TEST(EmulatedStringOut, SerialNumberRecord) {
    auto unit = make_expander();
    std::vector<std::uint8_t> record = {0xA8};
    const std::string serial = "NEW-SERIAL              ";
    record.insert(record.end(), serial.begin(), serial.end());
    ASSERT_EQ(string_out(unit, record).status, sam_status_good);
    // The text is kept with its padding, all 24 characters of it.
    EXPECT_EQ(unit.serial_number, serial);
    EXPECT_TRUE(unit.identity_dirty);
    // This leaves the record code and 23 characters, one short.
    record.pop_back(); // 24 bytes of text are required
    EXPECT_EQ(string_out(unit, record).status, sam_status_check_condition);
}

TEST(EmulatedStringOut, EnclosureLogicalIdRecordIsCheckedByItsChecksum) {
    auto unit = make_expander();
    // 500921401234567F sent as B3 B2 B1 B0 B7 B6 B5 B4 with the byte sum first.
    const std::vector<std::uint8_t> record = {0xED, 0xD5, 0x40, 0x21, 0x09,
                                              0x50, 0x7F, 0x56, 0x34, 0x12};
    auto wrong = record;
    // The bytes 40 21 09 50 7F 56 34 12 add up to 0x1D5, of which the low byte 0xD5 is the right
    // checksum. 0xD4 is off by one.
    wrong[1] = 0xD4;
    const auto refused = string_out(unit, wrong);
    ASSERT_EQ(refused.status, sam_status_check_condition);
    // 0x26 is an invalid field in the parameter list, as the fault lies in the data sent and not
    // in the CDB. The old ID, ending in 0x3E, must survive the refusal.
    EXPECT_EQ(refused.sense[12], 0x26);
    EXPECT_EQ(unit.enclosure_id[7], 0x3E);

    ASSERT_EQ(string_out(unit, record).status, sam_status_good);
    EXPECT_EQ(unit.enclosure_id,
              (sas_address_bytes{0x50, 0x09, 0x21, 0x40, 0x12, 0x34, 0x56, 0x7F}));
    // The Configuration page carries it as the enclosure logical identifier.
    const auto configuration = run(unit, {0x1C, 0x01, 0x01, 0x10, 0x00, 0x00});
    // The identifier follows the 8-byte page header and the first 4 bytes of the enclosure
    // descriptor, which puts it at bytes 12 to 19.
    EXPECT_EQ(
        std::vector<std::uint8_t>(configuration.data.begin() + 12, configuration.data.begin() + 20),
        std::vector<std::uint8_t>(unit.enclosure_id.begin(), unit.enclosure_id.end()));
}

TEST(EmulatedDiagnostics, UnsupportedPageAndPageLengthLimits) {
    auto unit = make_expander();
    // Page 0x0A is not among the pages the model generates, so it is refused until a replayed page
    // supplies it below.
    EXPECT_EQ(run(unit, {0x1C, 0x01, 0x0A, 0x10, 0x00, 0x00}).status, sam_status_check_condition);
    // CDB bytes 3 and 4 hold the allocation length, here 8, which cuts the page to its header.
    const auto page = run(unit, {0x1C, 0x01, 0x01, 0x00, 0x08, 0x00});
    ASSERT_EQ(page.status, sam_status_good);
    EXPECT_EQ(page.data.size(), 8u);
    // Replayed pages override generated ones and add new codes.
    unit.replay_diagnostic[0x0A] = {0x0A, 0x00, 0x00, 0x02, 0xAB, 0xCD};
    EXPECT_EQ(run(unit, {0x1C, 0x01, 0x0A, 0x10, 0x00, 0x00}).data, unit.replay_diagnostic[0x0A]);
}

// Element Descriptor page texts (page 7), in page order.
std::vector<std::string> descriptor_texts(const std::vector<std::uint8_t>& page) {
    std::vector<std::string> texts;
    // Texts start behind the 8-byte page header. Each descriptor has 2 bytes that are skipped, a
    // big-endian length and the text: "Fan B" moves the position on by 4 + 5 = 9.
    for (std::size_t at = 8; at + 4 <= page.size();) {
        const std::size_t length = static_cast<std::size_t>(page[at + 2]) << 8 | page[at + 3];
        texts.emplace_back(page.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           page.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        at += 4 + length;
    }
    return texts;
}

// Elements of one type declared apart still form one group in declaration order; the groups
// follow the order in which their type first appears, subenclosure by subenclosure, and a
// labelled type without elements comes last in the primary subenclosure.
TEST(EmulatedDiagnostics, ElementsAreGroupedByTypeWithinTheirSubenclosure) {
    auto unit = make_expander();
    const auto element = [](std::uint8_t type, const char* label, std::uint8_t subenclosure) {
        ses_element_description e;
        e.element_type = type;
        e.label = label;
        e.subenclosure = subenclosure;
        return e;
    };
    // The declaration order is mixed on purpose: the first element belongs to subenclosure 1, and
    // cooling elements are split by a temperature sensor.
    unit.elements = {
        element(ses_type_cooling, "Fan A", 1),     element(ses_type_cooling, "Fan B", 0),
        element(ses_type_temperature, "Inlet", 0), element(ses_type_cooling, "Fan C", 0),
        element(ses_type_cooling, "Fan D", 1),     element(ses_type_voltage, "12V", 0)};
    // The voltage label replaces the name of a type that has elements. The power supply label has
    // none to go with, yet still yields a group.
    unit.type_labels = {{ses_type_power_supply, "Supplies"}, {ses_type_voltage, "Rails"}};
    const auto page = run(unit, {0x1C, 0x01, 0x07, 0xFF, 0xFF, 0x00});
    ASSERT_EQ(page.status, sam_status_good);
    // Subenclosure 0 comes first although Fan A of subenclosure 1 was declared before it. Each
    // group gives its type text and then its elements, so Cooling appears once for each of the two
    // subenclosures.
    EXPECT_EQ(descriptor_texts(page.data),
              (std::vector<std::string>{"Cooling", "Fan B", "Fan C", "Temperature Sensor", "Inlet",
                                        "Rails", "12V", "Supplies", "Cooling", "Fan A", "Fan D"}));
    // The Enclosure Status page has one overall and one element status per group member.
    const auto status = run(unit, {0x1C, 0x01, 0x02, 0xFF, 0xFF, 0x00});
    ASSERT_EQ(status.status, sam_status_good);
    // An 8-byte header, then 4 bytes for each of 5 groups and 6 elements: 8 + 4 * 11 = 52. The
    // group without elements still has its overall status.
    EXPECT_EQ(status.data.size(), 8u + 4u * (5u + unit.elements.size()));
}

TEST(EmulatedFaults, ChosenByOperationSelectorAndCount) {
    struct fault_case {
        const char* name;
        command_fault fault;
        std::vector<bool> fails; // per WRITE BUFFER to 0x81, in order
    };
    // Calls are numbered from 1 and both ends of the range are included, so 2 and 3 strike the
    // second and third matching command. UINT32_MAX as the end keeps a fault active for good, and
    // an empty selector matches any buffer.
    command_fault second_third{opcode_write_buffer, 0x81, 2, 3, fault_effect::busy, {}, 0};
    command_fault other_buffer{opcode_write_buffer, 0x82, 1, UINT32_MAX, fault_effect::busy, {}, 0};
    command_fault any_buffer{opcode_write_buffer, std::nullopt, 1, 1, fault_effect::busy, {}, 0};
    command_fault reads_only{opcode_read_buffer, 0x81, 1, UINT32_MAX, fault_effect::busy, {}, 0};
    const fault_case cases[] = {
        {"second and third", second_third, {false, true, true, false}},
        {"another buffer", other_buffer, {false, false, false}},
        {"any buffer, first call", any_buffer, {true, false, false}},
        {"another operation", reads_only, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto unit = make_expander();
        // The fault is copied into a new unit, so each case starts counting from zero.
        unit.faults = {c.fault};
        for (std::size_t i = 0; i < c.fails.size(); ++i) {
            // The byte sent is the call index, so the region shows which write arrived last.
            const auto result = write_buffer(unit, 0x81, 0, {static_cast<std::uint8_t>(i)});
            EXPECT_EQ(result.status, c.fails[i] ? sam_status_busy : sam_status_good) << i;
            if (!c.fails[i]) {
                EXPECT_EQ(unit.regions[1].bytes[0], i);
            }
        }
    }
}

// A fault on any operation counts every command the unit receives: the third and fourth fail,
// whatever they are.
TEST(EmulatedFaults, AnyOperationCountsEveryCommand) {
    auto unit = make_expander();
    // The final true makes the fault match any operation; the opcode 0 in front is then of no
    // account.
    command_fault third_fourth{0, std::nullopt, 3, 4, fault_effect::busy, {}, 0, true};
    unit.faults = {third_fourth};
    const std::vector<std::vector<std::uint8_t>> commands = {
        {0x12, 0x01, 0x80, 0x00, 0xFC, 0x00}, read_buffer_cdb(2, 0x83, 0, 8),
        {0x1C, 0x01, 0x01, 0x10, 0x00, 0x00}, read_buffer_cdb(2, 0x80, 0, 8),
        {0x12, 0x01, 0x83, 0x00, 0xFC, 0x00},
    };
    for (std::size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(run(unit, commands[i]).status,
                  i == 2 || i == 3 ? sam_status_busy : sam_status_good)
            << i;
    }
    EXPECT_EQ(write_buffer(unit, 0x84, 0, {0x12}).status, sam_status_good);
    // Five commands from the list and the write make six. Counting goes on after the range 3 to 4
    // has passed.
    EXPECT_EQ(unit.faults[0].calls_seen, 6u);
}

TEST(EmulatedFaults, Effects) {
    auto unit = make_expander();
    const std::vector<std::uint8_t> sense = {0x70, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00,
                                             0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00};
    // The first two faults match the same command, and each keeps its own count. The second must
    // also count the call that the first one strikes, or its call number 2 would come one command
    // later.
    unit.faults = {
        {opcode_receive_diagnostic_results, 0x02, 1, 1, fault_effect::not_delivered, {}, 0},
        {opcode_receive_diagnostic_results, 0x02, 2, 2, fault_effect::check_condition, sense, 0},
        {opcode_read_buffer, 0x83, 1, 1, fault_effect::corrupt, {}, 0},
        {opcode_write_buffer, 0x80, 1, 1, fault_effect::corrupt, {}, 0},
    };
    // A command that is not delivered is told by this flag and not by a SCSI status.
    EXPECT_FALSE(run(unit, {0x1C, 0x01, 0x02, 0x10, 0x00, 0x00}).delivered);
    const auto checked = run(unit, {0x1C, 0x01, 0x02, 0x10, 0x00, 0x00});
    EXPECT_EQ(checked.status, sam_status_check_condition);
    // The sense configured in the fault is returned unaltered, all 18 bytes.
    EXPECT_EQ(checked.sense, sense);
    EXPECT_EQ(run(unit, {0x1C, 0x01, 0x02, 0x10, 0x00, 0x00}).status, sam_status_good);

    // Read-back data that differ from the flash, once.
    const auto corrupted = run(unit, read_buffer_cdb(2, 0x83, 0, 8));
    // Corruption inverts the first byte: 0xF9 becomes 0x06. The next read gives 0xF9 again, so the
    // flash itself was not touched.
    EXPECT_EQ(corrupted.data[0], 0xF9 ^ 0xFF);
    EXPECT_EQ(run(unit, read_buffer_cdb(2, 0x83, 0, 8)).data[0], 0xF9);

    // A write whose flash holds other bytes than were sent.
    ASSERT_EQ(write_buffer(unit, 0x80, 0, {0x12, 0x34}).status, sam_status_good);
    // The write reports GOOD, yet 0x12 was stored as 0xED. Only reading the data back can reveal
    // it; the second byte is stored as sent.
    EXPECT_EQ(unit.regions[0].bytes[0], 0x12 ^ 0xFF);
    EXPECT_EQ(unit.regions[0].bytes[1], 0x34);
}

// A power cut carries the struck command out halfway (a WRITE BUFFER of data: the first half of
// its bytes; anything else: nothing) and leaves the unit answering nothing at all.
TEST(EmulatedFaults, PowerCutHalfDoesTheCommandThenNothingAnswers) {
    struct cut_case {
        const char* name;
        std::uint8_t opcode;
        std::vector<std::uint8_t> data;         // written to region 0 at offset 2 (WRITE BUFFER)
        std::vector<std::uint8_t> region_start; // bytes 0 to 7 of region 0 afterwards
    };
    // Half is rounded down: of six bytes three arrive, at offsets 2 to 4, and of a single byte
    // none does.
    const cut_case cases[] = {
        {"write of six bytes",
         opcode_write_buffer,
         {1, 2, 3, 4, 5, 6},
         {0xFF, 0xFF, 1, 2, 3, 0xFF, 0xFF, 0xFF}},
        {"write of one byte", opcode_write_buffer, {7}, std::vector<std::uint8_t>(8, 0xFF)},
        {"read", opcode_read_buffer, {}, std::vector<std::uint8_t>(8, 0xFF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto unit = make_expander();
        // The range 2 to 2 lets the first command on buffer 0x80 through and strikes the second.
        unit.faults = {{c.opcode, 0x80, 2, 2, fault_effect::power_cut, {}, 0}};
        const auto command = [&] {
            return c.opcode == opcode_write_buffer ? write_buffer(unit, 0x80, 2, c.data)
                                                   : run(unit, read_buffer_cdb(2, 0x80, 0, 8));
        };
        ASSERT_TRUE(command().delivered); // the first counted command is not struck
        // The first command, when it is a write, has already put its data there. Erasing the bytes
        // again leaves just what the struck command writes.
        std::fill_n(unit.regions[0].bytes.begin(), 8, 0xFF);
        EXPECT_FALSE(command().delivered);
        EXPECT_TRUE(unit.powered_off);
        EXPECT_EQ(std::vector<std::uint8_t>(unit.regions[0].bytes.begin(),
                                            unit.regions[0].bytes.begin() + 8),
                  c.region_start);
        // Nothing answers any more, whatever the command; nothing more reaches the flash.
        EXPECT_FALSE(run(unit, {0x12, 0x00, 0x00, 0x00, 0xFC, 0x00}).delivered);
        // This goes to buffer 0x81, which the fault does not select, so the silence comes from the
        // unit being off and not from another strike.
        EXPECT_FALSE(write_buffer(unit, 0x81, 0, {0x12}).delivered);
        EXPECT_EQ(unit.regions[1].bytes[0], 0xFF);
    }
}

// Whatever the CDB fields say, the answer stays inside the region, the parameter data sent and
// the transfer length the initiator gave; a field that does not fit is refused.
TEST(EmulatedHostileCommands, FieldsBeyondEveryBufferAreRefusedOrCut) {
    struct hostile_case {
        const char* name;
        std::vector<std::uint8_t> cdb;
        std::uint32_t transfer_length;
        std::size_t data_out_size;
        std::uint8_t status;
        std::uint8_t asc;      // when CHECK CONDITION
        std::size_t data_size; // when GOOD
    };
    // Gives just the CDB. The data that go with it are made in the loop from data_out_size, so the
    // two lengths can disagree.
    auto wb = [](std::uint32_t offset, std::uint32_t length) {
        return write_buffer_cdb(2, 0x80, offset, length);
    };
    // 0x24 is an invalid field in the CDB, 0x1A a parameter list length error and 0x20 an invalid
    // operation code. A write is checked against the region first: 0xFFFFFF bytes exceed it and
    // give 0x24, while 0x4000 fit the region but not the 4 bytes sent and give 0x1A. Reads whose
    // length is acceptable are cut to the transfer length.
    const hostile_case cases[] = {
        {"read at the last 24-bit offset", read_buffer_cdb(2, 0x80, 0xFFFFFF, 0xFFFFFF), 16384, 0,
         sam_status_check_condition, 0x24, 0},
        {"read of a whole region into 16384 bytes", read_buffer_cdb(2, 0x80, 0, 0x180000), 16384, 0,
         sam_status_good, 0, 16384},
        {"descriptor into 2 bytes", read_buffer_cdb(3, 0x80, 0, 0xFFFFFF), 2, 0, sam_status_good, 0,
         2},
        {"write longer than the region", wb(0, 0xFFFFFF), 4, 4, sam_status_check_condition, 0x24,
         0},
        {"write with less data than its length", wb(0, 0x4000), 4, 4, sam_status_check_condition,
         0x1A, 0},
        {"read buffer in a 6-byte CDB",
         {0x3C, 0x02, 0x80, 0x00, 0x00, 0x10},
         16,
         0,
         sam_status_check_condition,
         0x24,
         0},
        {"CDB of 5 bytes",
         {0x12, 0x00, 0x00, 0x00, 0xFF},
         255,
         0,
         sam_status_check_condition,
         0x20,
         0},
        {"standard inquiry into 5 bytes",
         {0x12, 0x00, 0x00, 0xFF, 0xFF, 0x00},
         5,
         0,
         sam_status_good,
         0,
         5},
        {"VPD page into 4 bytes",
         {0x12, 0x01, 0x80, 0xFF, 0xFF, 0x00},
         4,
         0,
         sam_status_good,
         0,
         4},
        {"diagnostic page into 10 bytes",
         {0x1C, 0x01, 0x01, 0xFF, 0xFF, 0x00},
         10,
         0,
         sam_status_good,
         0,
         10},
        {"send diagnostic longer than its data",
         {0x1D, 0x10, 0x00, 0xFF, 0xFF, 0x00},
         8,
         8,
         sam_status_check_condition,
         0x1A,
         0},
        {"send diagnostic shorter than a page header",
         {0x1D, 0x10, 0x00, 0x00, 0x03, 0x00},
         3,
         3,
         sam_status_check_condition,
         0x1A,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto unit = make_expander();
        // A copy and not a reference, so that it can be compared after the command has run.
        const auto region_before = unit.regions[0].bytes;
        // Parameter data: a String Out page header that claims more than is sent, then 0xAB.
        std::vector<std::uint8_t> out(c.data_out_size, 0xAB);
        // With four or more bytes the page length field reads 0xFFAB, far more than is sent. The
        // 3-byte case cannot hold a header and stays all 0xAB.
        if (out.size() >= 4) {
            out[0] = 0x04;
            out[2] = 0xFF;
        }
        // Filled in by hand because run() derives the transfer length from the data, while these
        // cases set it separately.
        scsi_command_request request;
        request.cdb = c.cdb;
        request.direction = out.empty() ? data_direction::in : data_direction::out;
        request.transfer_length = c.transfer_length;
        request.data_out = out;
        const auto result = emulated_unit_execute(unit, request);
        ASSERT_EQ(result.status, c.status);
        if (c.status == sam_status_check_condition) {
            ASSERT_GE(result.sense.size(), 14u);
            EXPECT_EQ(result.sense[2], 0x05);
            EXPECT_EQ(result.sense[12], c.asc);
            // A refused command must not hand over partial data along with its sense.
            EXPECT_TRUE(result.data.empty());
        } else {
            EXPECT_EQ(result.data.size(), c.data_size);
        }
        // None of the cases may alter the flash: the reads have no reason to, and the refused
        // writes must stop before the first byte. The dirty flag is checked as well, since a write
        // of equal bytes would not show in the contents.
        EXPECT_EQ(unit.regions[0].bytes, region_before);
        EXPECT_FALSE(unit.regions[0].dirty);
    }
}

} // namespace
