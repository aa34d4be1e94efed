// SPDX-License-Identifier: BSD-2-Clause
// error_message: the message, the released device records and the exit status.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "expander/expander_assistance.h"
#include "expander/expander_run_context.h"
#include "general/program_general_usage.h"

namespace {
// The run's context, as main holds it for a run.
expander_run_context context;
} // namespace

namespace {

// Reports at exit how many slots of the device list still hold a record.
void report_remaining_records() {
    int remaining = 0;
    for (const auto& record : context.ptr_scsi_device_scan_data_list) {
        remaining += record != nullptr;
    }
    // stderr is used because stdout goes to the file by then, and the death test matches its
    // pattern against stderr.
    std::fprintf(stderr, "remaining records: %d\n", remaining);
}

// Runs error_message with stdout going to a file (in the child process of the death test).
[[noreturn]] void error_message_into(const std::string& output_path, int status) {
    // No test expects 99, so a failed redirection cannot pass for a result. _Exit skips the exit
    // handlers.
    if (std::freopen(output_path.c_str(), "wb", stdout) == nullptr) {
        std::_Exit(99);
    }
    // Registered before the call because error_message ends the process. The handler runs ahead of
    // the destruction of the static context, which was constructed earlier, so the slots can still
    // be read.
    std::atexit(report_remaining_records);
    error_message(status);
}

// Binary mode keeps the carriage return and newline as written. A file that cannot be opened gives
// an empty string.
std::string read_all(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Runs error_message in child processes and checks the exit status, the count on stderr and the
// text in the output file from the parent. What the child releases does not change the parent's
// context, so the parent clears its own slots before and after each test.
class error_message_run : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time from sharing a file.
        output_path = (std::filesystem::temp_directory_path() /
                       ("mirvos-error-message-" + std::to_string(::getpid())))
                          .string();
        for (auto& record : context.ptr_scsi_device_scan_data_list) {
            record.reset();
        }
        // Null here means that there is nothing to release yet. Tests that need the release point
        // it at the list in the same context; it owns nothing, so clearing it frees no record.
        context.ptr_free_device_buffer = nullptr;
        context.device_number = 0;
        // error_message takes just a status, so the release is registered with it as a function.
        // The lambda needs no capture because context has static storage.
        error_message_release([] { release_free_device_buffer(context); });
    }
    void TearDown() override {
        std::filesystem::remove(output_path);
        for (auto& record : context.ptr_scsi_device_scan_data_list) {
            record.reset();
        }
        context.ptr_free_device_buffer = nullptr;
    }
    // Slots not named stay empty, which lets a test leave a gap. Each number has to be below
    // device_list_slots.
    void fill_slots(std::initializer_list<int> slots) {
        for (int slot : slots) {
            context.ptr_scsi_device_scan_data_list[slot] =
                std::make_unique<scsi_device_scan_data>();
        }
    }

    std::string output_path;
};

} // namespace

TEST_F(error_message_run, PrintsTheMessageBetweenCarriageReturnAndNewline) {
    // The parent sees the low eight bits of the status: -255 becomes 1 and 258 becomes 2. The
    // message is chosen by the whole value, and a status without one prints just the carriage
    // return and newline.
    struct entry {
        int status;
        int exit_status;
        const char* output;
    } const cases[] = {
        {1, 1, "\rError, missing a correct function factor\n"},
        {2, 2, "\rError, invalid syntax or incomplete command\n"},
        {3, 3, "\rError, SES transmission failed\n"},
        {4, 4, "\rError, transfering data to the device failed\n"},
        {5, 5, "\rError, fetching infromation from the device failed\n"},
        {6, 6, "\rError, device doesn't contain required data\n"},
        {7, 7, "\rError, no enclosure has been found\n"},
        {8, 8, "\rError, incorrect SAS address or device name\n"},
        {9, 9, "\rError, manufacturing page region is empty\n"},
        {10, 10, "\rError, incompatible file type or directory\n"},
        {11, 11, "\rError, incorrect file directory\n"},
        {12, 12, "\rError, incompatible platform\n"},
        {13, 13, "\rError, the file is oversize\n"},
        {16, 16, "\rError, unable to resolve configuration region of choosen enclosure\n"},
        {17, 17, "\rError, enclosure is missing zoning setting\n"},
        {18, 18, "\rError, command options conflicted\n"},
        {19, 19, "\rError, too many options and arguments have input\n"},
        {20, 20, "\rError, reset option is not able to go with specific options\n"},
        {224, 224, "\rError, error input in zone pattern\n"},
        {227, 227, "\rError, incompatiable expander firmware version for zoning\n"},
        {254, 254, "\rError, memory allocation failed\n"},
        {255, 255, "\rError, program error\n"},
        {14, 14, "\r\n"},
        {15, 15, "\r\n"},
        {21, 21, "\r\n"},
        {223, 223, "\r\n"},
        {225, 225, "\r\n"},
        {253, 253, "\r\n"},
        {0, 0, "\r\n"},
        {-1, 255, "\r\n"}, // compared as unsigned: not the message of 255
        {-255, 1, "\r\n"},
        {256 + 2, 2, "\r\n"}, // above 255: no message, although the exit status wraps to 2
    };
    for (const entry& expected : cases) {
        // No slot is filled, so the count is 0 for each status. Each child truncates the output
        // file, so the text read next comes from this status alone.
        EXPECT_EXIT(error_message_into(output_path, expected.status),
                    ::testing::ExitedWithCode(expected.exit_status), "remaining records: 0")
            << "status " << expected.status;
        EXPECT_EQ(read_all(output_path), expected.output) << "status " << expected.status;
    }
}

// The records exist but ptr_free_device_buffer is still null, so all three are left at exit.
TEST_F(error_message_run, ReleasesNothingBeforeTheScan) {
    fill_slots({0, 1, 2});
    EXPECT_EXIT(error_message_into(output_path, 7), ::testing::ExitedWithCode(7),
                "remaining records: 3");
    EXPECT_EQ(read_all(output_path), "\rError, no enclosure has been found\n");
}

// Slots 0 and 1 are released, the empty slot 2 ends the pass, and the record in slot 3 is the one
// that remains.
TEST_F(error_message_run, ReleasesTheRecordsUpToTheFirstEmptySlot) {
    context.ptr_free_device_buffer = &context.ptr_scsi_device_scan_data_list;
    fill_slots({0, 1, 3});
    EXPECT_EXIT(error_message_into(output_path, 4), ::testing::ExitedWithCode(4),
                "remaining records: 1");
}

// With no empty slot to stop it, the pass has to end at device_list_slots.
TEST_F(error_message_run, ReleasesAFullList) {
    context.ptr_free_device_buffer = &context.ptr_scsi_device_scan_data_list;
    for (int slot = 0; slot < device_list_slots; ++slot) {
        fill_slots({slot});
    }
    EXPECT_EXIT(error_message_into(output_path, 254), ::testing::ExitedWithCode(254),
                "remaining records: 0");
    EXPECT_EQ(read_all(output_path), "\rError, memory allocation failed\n");
}
