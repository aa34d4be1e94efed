// SPDX-License-Identifier: BSD-2-Clause
// The list command on a device list built by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "commands/mirvos_expander_control_function.h"
#include "expander/expander_run_context.h"
#include "general/program_general_usage.h"

namespace {
// The run's context, as main holds it for a run.
expander_run_context context;
} // namespace

namespace {

// Fixture that fills the context's device list by hand, with no device scan. The context outlives
// each test, so TearDown must empty it.
class ListCommand : public ::testing::Test {
  protected:
    void TearDown() override {
        for (auto& record : context.ptr_scsi_device_scan_data_list) {
            record.reset();
        }
        // Goes with the emptied slots: add() uses this count as the next free index.
        context.device_number = 0;
    }
    void add(int count) {
        for (int i = 0; i < count; ++i) {
            auto record = std::make_unique<scsi_device_scan_data>();
            // product_id has no terminator and bmc_ip follows it directly.
            std::memcpy(record->product_id.data(), "PRODUCT-ID-16CHR", 16);
            // Copies 9 bytes, the 8 characters and their terminator. A print of product_id without
            // a limit of 16 characters would run on into this address.
            std::memcpy(record->bmc_ip.data(), "10.0.0.1", 9);
            std::snprintf(record->sas_address.data(), record->sas_address.size(), "50092140%08X",
                          0x1000 + i);
            std::snprintf(record->device_name.data(), record->device_name.size(), "SCSI%d:0,0,0",
                          i);
            context.ptr_scsi_device_scan_data_list[context.device_number++] = std::move(record);
        }
    }
    std::string run(int expected_status) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(mirvos_expander_list_function(context), expected_status);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(ListCommand, EmptyListPrintsNothing) {
    // An empty list gives its own status and not even the header.
    EXPECT_EQ(run(status_no_enclosure), "");
}

TEST_F(ListCommand, PrintsHeaderAndNumberedLines) {
    // 101 records reach both number forms: padded to two digits (01) and grown to three (101).
    add(101);
    const std::string out = run(status_success);
    const std::string header = "    PRODUCT ID  \tSAS ADDRESS\t\tDEVICE NAME\n";
    ASSERT_EQ(out.substr(0, header.size()), header);
    EXPECT_NE(out.find("\n01) PRODUCT-ID-16CHR\t5009214000001000\tSCSI0:0,0,0\n"),
              std::string::npos);
    EXPECT_NE(out.find("\n99) PRODUCT-ID-16CHR\t5009214000001062\tSCSI98:0,0,0\n"),
              std::string::npos);
    EXPECT_TRUE(out.ends_with("\n101) PRODUCT-ID-16CHR\t5009214000001064\tSCSI100:0,0,0\n"));
    // One header line + 101 device lines = 102.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 102);
}

} // namespace
