// SPDX-License-Identifier: BSD-2-Clause
// Target lookup in the device list, the device-name check and the platform test.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "expander/expander_assistance.h"
#include "expander/expander_run_context.h"

namespace {
// The run's context, as main holds it for a run.
expander_run_context context;
} // namespace

namespace {

// Zeroing first leaves zero bytes after a text shorter than the field. A text of N bytes or more
// is cut to N and has no terminating zero.
template <std::size_t N> void set_text(std::array<char, N>& field, const std::string& text) {
    field.fill('\0');
    std::memcpy(field.data(), text.data(), std::min(text.size(), N));
}

class device_list : public ::testing::Test {
  protected:
    void TearDown() override {
        // The context outlives each test, so leftover records would be found by the next one. The
        // loop walks the whole array, not just the counted part, because a test may lower
        // device_number while later slots are still filled, as LooksOnlyAtTheCountedRecords does.
        for (auto& record : context.ptr_scsi_device_scan_data_list) {
            record.reset();
        }
        context.device_number = 0;
    }

    // The list owns the record; the returned pointer is borrowed and holds until TearDown resets
    // the slot. Tests compare it with what a lookup returns, so identity is checked, not equal
    // content.
    scsi_device_scan_data* add(const std::string& device_name, const std::string& sas_address) {
        auto record = std::make_unique<scsi_device_scan_data>();
        set_text(record->device_name, device_name);
        set_text(record->sas_address, sas_address);
        scsi_device_scan_data* raw = record.get();
        context.ptr_scsi_device_scan_data_list[context.device_number++] = std::move(record);
        return raw;
    }
};

} // namespace

// "SCSI1:0,1," is one character short of the second name and "SCSI1:0,1,00" one too long; both
// must miss, so a shared beginning is not enough.
TEST_F(device_list, LooksUpByExactDeviceName) {
    scsi_device_scan_data* first = add("SCSI1:0,0,0", "5009214000000A3F");
    scsi_device_scan_data* second = add("SCSI1:0,1,0", "5009214000000B3F");
    scsi_device_scan_data* third = add("SCSI12:0,1,0", "5009214000000C3F");
    struct entry {
        const char* text;
        scsi_device_scan_data* expected;
    } const cases[] = {
        {"SCSI1:0,0,0", first},    {"SCSI1:0,1,0", second},
        {"SCSI12:0,1,0", third},   {"SCSI1:0,1,", nullptr},
        {"SCSI1:0,1,00", nullptr}, {"scsi1:0,1,0", nullptr},
        {"SCSI9:0,0,0", nullptr},  {"", nullptr},
    };
    for (const entry& expected : cases) {
        EXPECT_EQ(target_expander_lookup_via_device_name(context, expected.text), expected.expected)
            << expected.text;
    }
}

// The first and third records hold the same address and the lookup must return the first, so the
// lower slot wins.
TEST_F(device_list, LooksUpBySasAddressInListOrder) {
    scsi_device_scan_data* first = add("SCSI1:0,0,0", "5009214000000A3F");
    scsi_device_scan_data* second = add("SCSI2:0,0,0", "5009214000000B3F");
    add("SCSI3:0,0,0", "5009214000000A3F"); // the same expander seen through another port
    scsi_device_scan_data* vendor = add("SCSI4:0,0,0", "500605B0000272AF");
    struct entry {
        const char* text;
        scsi_device_scan_data* expected;
    } const cases[] = {
        {"5009214000000A3F", first},
        {"5009214000000B3F", second},
        {"5009214000000B3FXYZ", second}, // only the first 16 characters count
        {"5009214000000b3F", nullptr},   // case-sensitive
        {"5009214000000D3F", nullptr},
        // the 16th character counts too; only the chip vendor range lets it differ from F
        {"5009214000000B3E", nullptr},
        {"500605B0000272AF", vendor},
        {"500605B0000272A0", nullptr},
        {"500605B0000272A", nullptr},
    };
    for (const entry& expected : cases) {
        EXPECT_EQ(target_expander_lookup_via_sas_address(context, expected.text), expected.expected)
            << expected.text;
    }
}

TEST_F(device_list, LooksOnlyAtTheCountedRecords) {
    add("SCSI1:0,0,0", "5009214000000A3F");
    add("SCSI2:0,0,0", "5009214000000B3F");
    // Slot 1 keeps its record, but the count now ends before it: lookups go by device_number, not
    // by which slots are filled.
    context.device_number = 1;
    EXPECT_EQ(target_expander_lookup_via_sas_address(context, "5009214000000B3F"), nullptr);
    EXPECT_EQ(target_expander_lookup_via_device_name(context, "SCSI2:0,0,0"), nullptr);
}

TEST(device_name_check, AcceptsTextsBeginningWithScsi) {
    const char* accepted[] = {"SCSI", "SCSI0:0,0,0", "SCSIanything"};
    const char* rejected[] = {"", "SCS", "scsi0:0,0,0", " SCSI0", "5009214000000A3F"};
    for (const char* text : accepted) {
        // Both sides are char pointers, so this compares addresses: an accepted text comes back as
        // the very pointer passed in.
        EXPECT_EQ(device_name_verification(text), text) << text;
    }
    for (const char* text : rejected) {
        EXPECT_EQ(device_name_verification(text), nullptr) << text;
    }
}

TEST(platform_test, RefusesOnlyAnEmptyName) {
    std::array<char, 32> name{};
    EXPECT_EQ(platform_bundle(name), 255);
    // Five bytes include the terminating zero. The word NULL counts as a name here, not as a
    // missing one.
    std::memcpy(name.data(), "NULL", 5);
    EXPECT_EQ(platform_bundle(name), 0);
    name.fill('\0');
    name[1] = 'X'; // a name whose first byte is zero
    EXPECT_EQ(platform_bundle(name), 255);
    name[0] = ' ';
    EXPECT_EQ(platform_bundle(name), 0);
}

TEST(device_records, ReleaseStopsAtTheFirstEmptySlot) {
    scsi_device_list list;
    list[0] = std::make_unique<scsi_device_scan_data>();
    list[1] = std::make_unique<scsi_device_scan_data>();
    // Slot 2 stays empty, so the release clears 0 and 1 and does not reach 3. Records must sit in
    // adjacent slots from 0 to be released by this call.
    list[3] = std::make_unique<scsi_device_scan_data>();
    release_device_records(list);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(list[1], nullptr);
    EXPECT_NE(list[3], nullptr);
}
