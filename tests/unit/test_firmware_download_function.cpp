// SPDX-License-Identifier: BSD-2-Clause
// The firmware download and automatic update on the scripted platform: what the front end cannot
// reach (a path of only ".fw", the progress mode left behind for the reset that may follow) and
// how the automatic update joins a directory and an entry name.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "commands/flash_automation_path.h"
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

// Fixture that runs the download from a temporary directory made for the test, so that a test can
// pass a bare relative path; the ".fw" case needs this, as a directory in front would make its
// path longer.
class FirmwareDownload : public scripted::expander_test {
  protected:
    FirmwareDownload() : expander_test(2) {}
    void SetUp() override {
        expander_test::SetUp();
        record.platform_name[0] = 'T';
        directory =
            std::filesystem::temp_directory_path() /
            ("mirvos-fw-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory);
        // Saved before the change of directory, because TearDown has to go back there.
        previous_directory = std::filesystem::current_path();
        std::filesystem::current_path(directory);
        // The file exists, so a refusal of ".fw" cannot come from a missing file.
        std::ofstream(directory / ".fw", std::ios::binary) << "firmware";
        // 40000 bytes need more than one piece, which the BUSY case below relies on.
        std::ofstream(directory / "image.fw", std::ios::binary) << std::string(40000, 'F');
    }
    void TearDown() override {
        // Leaves the directory before deleting it: Windows does not remove a process's current
        // directory.
        std::filesystem::current_path(previous_directory);
        std::filesystem::remove_all(directory);
        expander_test::TearDown();
    }

    int download(const char* region, const char* path) {
        testing::internal::CaptureStdout();
        const int status =
            mirvos_firmware_package_downlaod_function(context, &record, region, path);
        // Pushes out what stdio still buffers before the capture is read.
        std::fflush(stdout);
        output = testing::internal::GetCapturedStdout();
        return status;
    }

    std::filesystem::path directory;
    std::filesystem::path previous_directory;
    std::string output;
};

TEST_F(FirmwareDownload, PathOfOnlyTheSuffixIsTooShort) {
    EXPECT_EQ(download("all", ".fw"), status_incompatible_file);
    EXPECT_EQ(output, "");
    // The path is refused before a request goes to the expander.
    EXPECT_TRUE(scripted::requests().empty());
}

TEST_F(FirmwareDownload, ProgressModeAfterSuccessAndAfterFailure) {
    std::map<std::uint8_t, bytes> buffers;
    scripted::set_handler(scripted::buffer_device(buffers));
    // Starts from a value other than the two expected below, so the 0 after success must come from
    // the download itself.
    context.scsi_write_present_flag = 1;
    ASSERT_EQ(download("1", "image.fw"), status_success);
    EXPECT_EQ(context.scsi_write_present_flag, 0);
    // Region "1" lands in buffer 0x81, and the pieces join up to the 40000 bytes of the file.
    EXPECT_EQ(buffers[0x81], bytes(40000, 'F'));

    // Every try of the second piece of region 2 answers BUSY.
    restart_script();
    // The default answer accepts the first piece; the three BUSY answers then use up the tries of
    // the second.
    scripted::queue_answer({});
    scripted::queue_answers(3, scripted::status(0x08));
    ASSERT_EQ(download("2", "image.fw"), status_transfer_failed);
    EXPECT_EQ(context.scsi_write_present_flag, 2);
    // 1 accepted piece + 3 tries of the next = 4, so nothing more is sent once the third try
    // fails.
    EXPECT_EQ(scripted::requests().size(), 4u);
}

TEST(AutomationEntryPath, SeparatorAddedUnlessPresent) {
    const std::string separator(1, automation_path_separator);
    const std::string directory = "fw";
    EXPECT_EQ(automation_entry_path(directory, "a.fw"), "fw" + separator + "a.fw");
    // A directory that already ends in the separator gets no second one.
    EXPECT_EQ(automation_entry_path(directory + separator, "a.fw"), "fw" + separator + "a.fw");
#ifdef _WIN32
    EXPECT_EQ(automation_entry_path("D:\\fw\\", "a.fw"), "D:\\fw\\a.fw");
    EXPECT_EQ(automation_entry_path("D:\\fw", "a.fw"), "D:\\fw\\a.fw");
#else
    EXPECT_EQ(automation_entry_path("/srv/fw/", "a.fw"), "/srv/fw/a.fw");
    EXPECT_EQ(automation_entry_path("/srv/fw", "a.fw"), "/srv/fw/a.fw");
#endif
}

} // namespace
