// SPDX-License-Identifier: BSD-2-Clause
// What the transport keeps as the run's last failure: not the ports the scan found absent, not a
// one-byte WRITE BUFFER refused as the wipe expects, not a UNIT ATTENTION that was resent; but the
// last attempt of a piece that kept failing, with its sense data.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scsi/scsi_command_trace.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "scsi/scsi_run_context.h"
#include "support/scripted/scripted_expander.h"
#include "support/scripted/scripted_platform.h"

namespace {
// The run's context, as main holds it for a run.
scsi_run_context context;
} // namespace

namespace {

using bytes = std::vector<std::uint8_t>;

const bytes one_byte_refusal = {0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A,
                                0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00};
const bytes power_on = {0x70, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00,
                        0x00, 0x00, 0x00, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00};
const bytes hardware_error = {0x70, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00,
                              0x00, 0x00, 0x00, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00};

class last_failure : public scripted::expander_test {
  protected:
    last_failure() : expander_test(0) {}
    void SetUp() override {
        expander_test::SetUp();
        scsi_trace_forget_failures(context);
        context.scsi_trace_level = 0;
    }
    void TearDown() override {
        context.scsi_trace_level = 0;
        expander_test::TearDown();
    }
};

TEST_F(last_failure, TheScansAbsentPortsAreForgotten) {
    EXPECT_EQ(scsi_device_scan(context), 0);
    EXPECT_EQ(scsi_last_failure(context).what, scsi_failure_report::kind::none);
    EXPECT_EQ(scsi_failure_description(scsi_last_failure(context)),
              "no command failed after the scan");
}

TEST_F(last_failure, AcceptedRefusalsAndResentUnitAttentionsAreNoFailures) {
    context.scsi_trace_level = scsi_trace_commands;
    scripted::queue_answer(scripted::status(2, one_byte_refusal));
    scripted::queue_answer(scripted::status(2, power_on));
    testing::internal::CaptureStderr();
    const bytes erased = {0xFF};
    EXPECT_EQ(scsi_write_buffer(context, &record, {2, 0x81, 0}, 1, erased), 0);
    bytes read(16);
    EXPECT_EQ(scsi_read_buffer(context, &record, {2, 0x83, 0}, 16, read), 0);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(scsi_last_failure(context).what, scsi_failure_report::kind::none);
    EXPECT_NE(trace.find("scsi-trace: #1   counted as success: a one-byte WRITE BUFFER refused "
                         "with INVALID FIELD IN CDB is what erasing a buffer expects"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("(resent after UNIT ATTENTION): GOOD, 16 bytes delivered, scripted: "
                         "delivered"),
              std::string::npos)
        << trace;
}

TEST_F(last_failure, APieceThatKeepsFailingIsKeptWithItsLastAttempt) {
    scripted::queue_answers(3, scripted::status(2, hardware_error));
    bytes read(16);
    EXPECT_EQ(scsi_read_buffer(context, &record, {2, 0x83, 0}, 16, read), 2);
    const scsi_failure_report& failure = scsi_last_failure(context);
    ASSERT_EQ(failure.what, scsi_failure_report::kind::command_failed);
    EXPECT_EQ(failure.command.reason, scsi_send_reason::retry);
    EXPECT_EQ(failure.command.retry, 2);
    // The scripted platform leaves SenseInfoLength as sent: the whole sense area is kept.
    ASSERT_GE(failure.command.sense.size(), hardware_error.size());
    EXPECT_TRUE(
        std::equal(hardware_error.begin(), hardware_error.end(), failure.command.sense.begin()));
    EXPECT_EQ(scsi_failure_description(failure),
              "last failed command: SCSI0:0,0,0 READ BUFFER(10) [3C 02 83 00 00 00 00 00 10 00] "
              "data in 16: CHECK CONDITION, fixed format, current (70h): HARDWARE ERROR, 44h/00h "
              "INTERNAL TARGET FAILURE");

    // A later command that succeeds leaves it; a later failure replaces it.
    EXPECT_EQ(scsi_read_buffer(context, &record, {2, 0x83, 0}, 16, read), 0);
    EXPECT_EQ(scsi_last_failure(context).what, scsi_failure_report::kind::command_failed);
    scripted::queue_answers(3, scripted::not_delivered());
    EXPECT_EQ(scsi_read_buffer(context, &record, {2, 0x80, 0}, 16, read), -1);
    EXPECT_EQ(scsi_failure_description(scsi_last_failure(context)),
              "last failed command: SCSI0:0,0,0 READ BUFFER(10) [3C 02 80 00 00 00 00 00 10 00] "
              "data in 16: not delivered (scripted: not delivered)");
}

} // namespace
