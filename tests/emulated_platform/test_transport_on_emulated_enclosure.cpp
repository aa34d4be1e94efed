// SPDX-License-Identifier: BSD-2-Clause
// The transport of the tool on the emulated enclosure: discovery finds the default expander with
// its identities, and the transfer engine moves whole regions, retrying what the enclosure's
// declared faults refuse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>

#include "expander/expander_assistance.h"
#include "expander/expander_run_context.h"
#include "platforms/emulated/platform_emulated.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "support/sim/sim_state.h"

namespace {

class TransportOnEmulatedEnclosure : public testing::Test {
  protected:
    sim_state_dir dir;
    void use_state() {
        ::setenv("MIRVOS_SIM_DIR", dir.path.c_str(), 1);
        emulated_platform_forget_state();
        context.scsi_write_present_flag = 0;
    }
    void TearDown() override {
        release_device_records(list);
        emulated_platform_forget_state();
    }
    // A fresh context per test, as main holds one for a run.
    expander_run_context context;
    scsi_device_list& list = context.ptr_scsi_device_scan_data_list;
};

std::string text(const std::array<char, 32>& field) {
    return field.data();
}

TEST_F(TransportOnEmulatedEnclosure, DiscoveryFindsTheDefaultExpander) {
    sim_create_default_state(dir.path);
    use_state();
    ASSERT_EQ(scsi_device_scan(context), 1);
    const auto& record = *list[0];
    EXPECT_STREQ(record.device_name.data(), "SCSI0:0,0,0");
    EXPECT_EQ(text(record.sas_address), "500921401A2B3C3F");
    // The enclosure logical ID ends in E; discovery shows every identity with a final F.
    EXPECT_EQ(text(record.enclosure_id), "500921401A2B3B3F");
    EXPECT_EQ(std::string(record.vendor_id.begin(), record.vendor_id.end()), "TVX     ");
    EXPECT_EQ(std::string(record.product_id.begin(), record.product_id.end()), "SIM-2U24-EXP    ");
}

TEST_F(TransportOnEmulatedEnclosure, DiscoveryWalksPortsAsDeclared) {
    sim_enclosure enclosure;
    enclosure.ports = {{1, "in-use", false}, {3, "present", true}};
    sim_expander first;
    first.write_regions = false;
    sim_expander second = first;
    second.name = "second";
    second.port = 9; // port 3 opens (its listing fails), so the failures before 9 are 4 to 8
    second.mfg.sas_address[6] = 0x55;
    sim_expander too_far = first;
    too_far.name = "too_far";
    too_far.port = 18; // behind eight absent ports: never reached
    enclosure.expanders = {first, second, too_far};
    sim_create_state(dir.path, enclosure);
    use_state();
    testing::internal::CaptureStdout();
    const int found = scsi_device_scan(context);
    const auto printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(found, 2);
    EXPECT_STREQ(list[1]->device_name.data(), "SCSI9:0,0,0");
    EXPECT_EQ(text(list[1]->sas_address), "500921401A2B553F");
    EXPECT_EQ(printed, "\\\\.\\SCSI1:: in use by other process\n");
}

TEST_F(TransportOnEmulatedEnclosure, WholeRegionWithRetriesAndVerification) {
    sim_enclosure enclosure;
    sim_expander expander;
    expander.faults = {"write_buffer buffer=0x81 calls=2-3 busy",
                       "read_buffer buffer=0x82 calls=5 corrupt"};
    enclosure.expanders = {expander};
    sim_create_state(dir.path, enclosure);
    use_state();
    ASSERT_EQ(scsi_device_scan(context), 1);
    const auto* record = list[0].get();

    std::vector<std::uint8_t> image(0x180000);
    std::iota(image.begin(), image.end(), 0);
    const int length = static_cast<int>(image.size());
    // Two refusals of one piece are within the engine's retries.
    ASSERT_EQ(scsi_write_buffer(context, record, {2, 0x81, 0}, length, image), 0);
    EXPECT_EQ(scsi_write_buffer_verification(context, record, 0x81, length, image), 0);
    EXPECT_EQ(sim_read_region(dir.path, "expander0", 0x81), image);

    // Read-back data that differ are found by the verification.
    ASSERT_EQ(scsi_write_buffer(context, record, {2, 0x82, 0}, length, image), 0);
    EXPECT_NE(scsi_write_buffer_verification(context, record, 0x82, length, image), 0);
    EXPECT_EQ(sim_read_region(dir.path, "expander0", 0x82), image);
}

TEST_F(TransportOnEmulatedEnclosure, OneByteWipeOfABufferTheExpanderLacksCountsAsDone) {
    sim_create_default_state(dir.path);
    use_state();
    ASSERT_EQ(scsi_device_scan(context), 1);
    const std::uint8_t ff[] = {0xFF};
    EXPECT_EQ(scsi_write_buffer(context, list[0].get(), {2, 0x10, 0}, 1, ff), 0);
    EXPECT_EQ(scsi_write_buffer(context, list[0].get(), {2, 0x84, 0}, 1, ff), 0);
    const auto zoning = sim_read_region(dir.path, "expander0", 0x84);
    EXPECT_TRUE(std::all_of(zoning.begin(), zoning.end(), [](auto b) { return b == 0xFF; }));
}

} // namespace
