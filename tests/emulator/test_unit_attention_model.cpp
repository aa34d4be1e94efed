// SPDX-License-Identifier: BSD-2-Clause
// The expander's unit attention after a reset or at power-on: which commands meet it, that it is
// met once, that faults come first, how enclosure.conf declares it and how the state directory
// keeps it from one run to the next. Also the T10 vendor ID designator of VPD page 0x83.
#include <gtest/gtest.h>

#include "emulator/emulated_expander.h"
#include "emulator/enclosure_state.h"
#include "support/sim/sim_state.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Sends raw CDBs to an emulated expander and checks status, sense data and stored state around a
// pending unit attention. state_with() creates a state directory and loads it, execute() runs one
// command on the unit, and save() writes the changes back, so that a later sim_load() of the same
// directory stands for the next run. The order of commands matters, because the first command that
// meets the condition uses it up. Two further tests check the error texts of enclosure.conf and
// the exact bytes of VPD page 0x83.
const bytes reset_cdb = {0x3B, 0x01, 0xE9, 0, 0, 0, 0, 0, 3, 0};
const bytes inquiry_83 = {0x12, 0x01, 0x83, 0x00, 0xFC, 0x00};
// RECEIVE DIAGNOSTIC RESULTS for page 0x01 with room for 0x0200 = 512 bytes. The tests use it as
// the ordinary command that does meet the condition, where INQUIRY does not.
const bytes read_config = {0x1C, 0x01, 0x01, 0x02, 0x00, 0x00};
// Fixed-format sense data: key 0x06 (unit attention) in byte 2 and additional sense code 0x29 in
// byte 12. Byte 7 counts what follows it, 0x0A = 10, which makes 18 bytes in all.
const bytes power_on_or_reset_sense = {0x70, 0, 0x06, 0,    0, 0, 0, 0x0A, 0,
                                       0,    0, 0,    0x29, 0, 0, 0, 0,    0};

// The direction follows from out: with no bytes to send, the command is a read with room for 16384
// bytes. Commands that move no data, such as TEST UNIT READY, go that way too.
scsi_command_result execute(emulated_unit& unit, const bytes& cdb, const bytes& out = {}) {
    scsi_command_request request;
    request.cdb = cdb;
    request.direction = out.empty() ? data_direction::in : data_direction::out;
    request.transfer_length = out.empty() ? 16384 : static_cast<std::uint32_t>(out.size());
    request.data_out = out;
    return emulated_unit_execute(unit, request);
}

// WRITE BUFFER in data mode at offset 0. Only the low byte of the length field is filled, so 255
// bytes is the limit; length has to equal the size of the data passed to execute().
bytes write_cdb(std::uint8_t buffer_id, std::uint8_t length) {
    return {0x3B, 0x02, buffer_id, 0, 0, 0, 0, 0, length, 0};
}

loaded_enclosure state_with(const sim_state_dir& dir, std::vector<std::string> extra_lines,
                            std::vector<std::string> faults = {}) {
    sim_enclosure enclosure;
    sim_expander expander;
    expander.extra_lines = std::move(extra_lines);
    expander.faults = std::move(faults);
    enclosure.expanders = {expander};
    sim_create_state(dir.path, enclosure);
    return sim_load(dir.path);
}

// The reference points into loaded, which must outlive it. at() throws if the port or unit is
// missing.
emulated_unit& expander_of(loaded_enclosure& loaded) {
    return loaded.enclosure.ports.at(0).units.at(0);
}

// ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the calling
// test goes on.
void save(loaded_enclosure& loaded) {
    std::string error;
    ASSERT_TRUE(save_enclosure_changes(loaded, error)) << error;
}

bool attention_file(const sim_state_dir& dir) {
    return std::filesystem::exists(unit_attention_file_path(dir.path, "expander0"));
}

} // namespace

TEST(UnitAttentionModel, TheFirstCommandAfterAResetMeetsItAndIsNotCarriedOut) {
    sim_state_dir dir;
    auto loaded = state_with(dir, {});
    auto& unit = expander_of(loaded);
    // Shows that nothing is pending after a plain load, so the condition met below can only come
    // from the reset.
    ASSERT_EQ(execute(unit, read_config).status, sam_status_good);
    // Three data bytes, to agree with the length 3 in the reset CDB.
    ASSERT_EQ(execute(unit, reset_cdb, {0, 0, 0}).status, sam_status_good);

    // INQUIRY is answered and leaves the condition waiting.
    EXPECT_EQ(execute(unit, inquiry_83).status, sam_status_good);
    // A copy, not a reference, so the comparison after the refused write shows whether the buffer
    // changed. Region 4 is the one that buffer ID 0x84 writes to.
    const auto before = unit.regions[4].bytes;
    const auto met = execute(unit, write_cdb(0x84, 2), {0x12, 0x34});
    EXPECT_EQ(met.status, sam_status_check_condition);
    EXPECT_EQ(met.sense, power_on_or_reset_sense);
    EXPECT_EQ(unit.regions[4].bytes, before);
    EXPECT_FALSE(unit.regions[4].dirty);

    // The same write now goes through, since reporting the condition once cleared it.
    EXPECT_EQ(execute(unit, write_cdb(0x84, 2), {0x12, 0x34}).status, sam_status_good);
    EXPECT_EQ(unit.regions[4].bytes[0], 0x12);
    EXPECT_EQ(execute(unit, {0x00, 0, 0, 0, 0, 0}).status, sam_status_good);
}

TEST(UnitAttentionModel, AFaultThatStrikesComesFirst) {
    sim_state_dir dir;
    auto loaded = state_with(dir, {"unit_attention = power_on"},
                             {"receive_diagnostic page=0x01 calls=1 busy",
                              "receive_diagnostic page=0x02 calls=1 not_delivered"});
    auto& unit = expander_of(loaded);
    // Each fault has calls=1 and strikes once. The busy reply and the undelivered command leave
    // the condition pending, so the third command meets it and the fourth succeeds.
    EXPECT_EQ(execute(unit, read_config).status, sam_status_busy);
    EXPECT_FALSE(execute(unit, {0x1C, 0x01, 0x02, 0x02, 0x00, 0x00}).delivered);
    EXPECT_EQ(execute(unit, read_config).sense, power_on_or_reset_sense);
    EXPECT_EQ(execute(unit, read_config).status, sam_status_good);
}

// A reset's condition is saved for the next run until a command meets it; a declared power-on
// condition comes back with every load and needs no file.
TEST(UnitAttentionModel, TheStateDirectoryKeepsItForTheNextRun) {
    sim_state_dir dir;
    {
        auto loaded = state_with(dir, {});
        EXPECT_FALSE(expander_of(loaded).unit_attention);
        ASSERT_EQ(execute(expander_of(loaded), reset_cdb, {0, 0, 0}).status, sam_status_good);
        save(loaded);
        EXPECT_TRUE(attention_file(dir));
    }
    {
        auto loaded = sim_load(dir.path);
        auto& unit = expander_of(loaded);
        EXPECT_EQ(execute(unit, inquiry_83).status, sam_status_good);
        // INQUIRY did not clear the condition, so saving must keep the file; only after
        // read_config has met it does the next save remove the file.
        save(loaded);
        EXPECT_TRUE(attention_file(dir));
        EXPECT_EQ(execute(unit, read_config).status, sam_status_check_condition);
        save(loaded);
        EXPECT_FALSE(attention_file(dir));
    }
    {
        auto loaded = sim_load(dir.path);
        EXPECT_EQ(execute(expander_of(loaded), read_config).status, sam_status_good);
    }

    sim_state_dir powered;
    // The condition is met in the first pass and is pending again in the second, because the
    // declaration in enclosure.conf brings it back.
    for (int run = 0; run < 2; ++run) {
        auto loaded = state_with(powered, {"unit_attention = power_on"});
        auto& unit = expander_of(loaded);
        EXPECT_TRUE(unit.unit_attention);
        save(loaded); // not met yet
        EXPECT_FALSE(attention_file(powered));
        EXPECT_EQ(execute(unit, read_config).status, sam_status_check_condition);
        EXPECT_EQ(execute(unit, read_config).status, sam_status_good);
    }
}

TEST(UnitAttentionModel, DescriptionErrors) {
    struct conf_case {
        const char* lines;
        const char* error;
    };
    const std::string long_vendor_text = "t10_vendor_id = " + std::string(256, 'V');
    // The faulty key stands on the fourth line of each text, hence the ":4" in the messages.
    const conf_case cases[] = {
        {"[expander e]\nport = 0\naddress = 0,0,0\nunit_attention = reset\n",
         "enclosure.conf:4: unit_attention is power_on or none"},
        {"[disk]\nport = 0\naddress = 0,1,0\nunit_attention = power_on\n",
         "enclosure.conf:4: unknown key 'unit_attention' for a disk"},
        {"[expander e]\nport = 0\naddress = 0,0,0\nt10_vendor_id = TVX SIM\n",
         "enclosure.conf:4: 't10_vendor_id' takes one value (use double quotes for blanks)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        std::string error;
        EXPECT_FALSE(parse_enclosure_conf(c.lines, ".", error));
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    EXPECT_FALSE(parse_enclosure_conf(
        "[expander e]\nport = 0\naddress = 0,0,0\n" + long_vendor_text + "\n", ".", error));
    EXPECT_EQ(error, "enclosure.conf:4: t10_vendor_id is a designator of at most 255 bytes");
    // "t10_vendor_id = " is 16 characters long, so substr keeps exactly 255 V's: the longest
    // designator accepted, one byte shorter than the text refused above.
    EXPECT_TRUE(parse_enclosure_conf("[expander e]\nport = 0\naddress = 0,0,0\n" +
                                         long_vendor_text.substr(0, 16 + 255) + "\n",
                                     ".", error))
        << error;
}

TEST(UnitAttentionModel, AT10VendorIdDesignatorComesFirst) {
    sim_state_dir dir;
    auto loaded = state_with(dir, {"t10_vendor_id = \"TVX     SIM\""});
    const auto page = execute(expander_of(loaded), inquiry_83);
    ASSERT_EQ(page.status, sam_status_good);
    // The page length adds up the three designators with their 4-byte headers: (4 + 11) + (4 + 8)
    // + (4 + 8) = 39 = 0x27. The vendor ID is 11 bytes because "TVX" is padded to 8 before "SIM".
    const bytes expected = {0x0D, 0x83, 0x00, 0x27, // header, page length 39
                            0x02, 0x01, 0x00, 0x0B, // ASCII, LU, T10 vendor ID
                            'T',  'V',  'X',  ' ',  ' ',  ' ',  ' ',  ' ',  'S', 'I', 'M', //
                            0x01, 0x03, 0x00, 0x08,                         // binary, LU, NAA
                            0x50, 0x09, 0x21, 0x40, 0x1A, 0x2B, 0x3C, 0x3F, //
                            0x61, 0xA3, 0x00, 0x08, // SAS, target device, NAA
                            0x50, 0x09, 0x21, 0x40, 0x1A, 0x2B, 0x3B, 0x3F};
    EXPECT_EQ(page.data, expected);
}
