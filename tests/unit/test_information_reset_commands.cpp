// SPDX-License-Identifier: BSD-2-Clause
// The information and reset commands on the scripted platform: the exact reset request and what it
// prints, and the information reads that run before the platform check.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/mirvos_expander_control_function.h"
#include "expander/expander_run_context.h"
#include "general/program_general_usage.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "support/scripted/scripted_expander.h"

namespace {
// The run's context, as main holds it for a run.
expander_run_context context;
} // namespace

namespace {

using bytes = std::vector<std::uint8_t>;

class InformationReset : public scripted::expander_test {
  protected:
    InformationReset() : expander_test(4, {0, 3, 0}) {}
    void SetUp() override {
        expander_test::SetUp();
        record.platform_name[0] = 'T';
    }

    template <typename Command> std::string output_of(Command command, int expected_status) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(command(context, &record), expected_status);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(InformationReset, ResetSendsThreeZeroBytesToBufferE9) {
    ASSERT_EQ(context.scsi_write_present_flag, 1)
        << "a run that only resets keeps the initial mode";
    struct Case {
        const char* name;
        std::vector<scripted::answer> answers;
        int status;
        std::string output;
        std::size_t attempts;
    };
    const Case cases[] = {
        {"accepted", {}, status_success, ".\rExpander in reset status\n", 1},
        {"refused three times",
         {scripted::status(2), scripted::status(2), scripted::status(2)},
         status_transfer_failed,
         "",
         3},
        {"never delivered",
         {scripted::not_delivered(), scripted::not_delivered(), scripted::not_delivered()},
         status_transfer_failed,
         "",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const auto& a : c.answers) {
            scripted::queue_answer(a);
        }
        EXPECT_EQ(output_of(mirvos_expander_reset_function, c.status), c.output);
        const auto& sent = scripted::requests();
        ASSERT_EQ(sent.size(), c.attempts);
        for (const auto& r : sent) {
            EXPECT_EQ(r.cdb(), (bytes{0x3B, 0x01, 0xE9, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00}));
            EXPECT_EQ(r.data_out, (bytes{0x00, 0x00, 0x00}));
            EXPECT_EQ(r.target_id, 3);
        }
    }
}

TEST_F(InformationReset, WithoutPlatformNameNothingIsPrinted) {
    record.platform_name[0] = '\0';
    EXPECT_EQ(output_of(mirvos_expander_reset_function, status_incompatible_platform), "");
    EXPECT_TRUE(scripted::opens().empty()) << "the reset must not touch the expander";

    // The information command reads the region headers, the serial number and the management
    // address before it looks at the platform name.
    EXPECT_EQ(output_of(mirvos_expander_information_function, status_incompatible_platform), "");
    std::vector<std::pair<std::uint8_t, std::uint8_t>> sent; // operation code, buffer or page
    for (const auto& r : scripted::requests()) {
        sent.emplace_back(r.cdb_bytes[0], r.cdb_bytes[2]);
    }
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> expected{
        {0x3C, 0x80}, {0x3C, 0x81}, {0x3C, 0x82}, {0x12, 0x80}, {0x12, 0x85}, {0x1C, 0x07}};
    EXPECT_EQ(sent, expected);
}

} // namespace
