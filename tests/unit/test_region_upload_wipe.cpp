// SPDX-License-Identifier: BSD-2-Clause
// The region upload and wipe on the scripted platform: which region each selector reaches, the
// exact requests and output, the output file that is either written whole or not at all, and a
// wipe of every buffer ID that the expander mostly refuses.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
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

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// Runs the upload and wipe commands against a scripted device and compares status, printed text,
// recorded requests and files with what is expected. The fixture's SetUp() fills one buffer per
// region, installs a handler that serves them and makes an empty folder; output_of() then runs a
// command and returns what it printed. Tests with tables call SetUp() again for each row, so
// requests, handler and folder start afresh, and a row that needs another handler installs it
// after that call. The run context is shared by the tests, and the SetUp() defined here does not
// touch it.
constexpr std::uint8_t write_buffer = 0x3B;
constexpr std::uint8_t read_buffer = 0x3C;
constexpr std::size_t firmware_bytes = 0x180000;
// 128 KiB, twice the file size limit set in the failed upload test, so that writing this region
// breaks off halfway there.
constexpr std::size_t mfg_bytes = 0x20000;

// The sense bytes of ILLEGAL REQUEST, INVALID FIELD IN CDB with which an expander refuses a
// buffer ID it does not have.
const bytes invalid_field_sense{0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A,
                                0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00};

// A file that cannot be opened reads as empty, so a missing output file fails the comparison
// instead of stopping the test.
bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An existing file is truncated first. The stream closes when the function returns, so the content
// is in place before a command runs.
void write_file(const fs::path& path, const bytes& content) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
}

class RegionUploadWipe : public scripted::expander_test {
  protected:
    RegionUploadWipe() : expander_test(1, {0, 0, 2}) {}
    void SetUp() override {
        expander_test::SetUp();
        // With an empty platform name both commands end in status_incompatible_platform, so the
        // record needs a name that is not empty.
        record.platform_name[0] = 'T';
        buffers.clear();
        for (std::uint8_t id = 0x80; id <= 0x83; ++id) {
            bytes content(id == 0x83 ? mfg_bytes : firmware_bytes);
            // Each region counts up from its own start byte, ID times 7 modulo 256: 0x80, 0x87,
            // 0x8E and 0x95, wrapping after 0xFF. A file filled from the wrong region therefore
            // differs from its first byte on.
            std::iota(content.begin(), content.end(), static_cast<std::uint8_t>(id * 7));
            buffers[id] = content;
        }
        scripted::set_handler(scripted::buffer_device(buffers));
        // The process ID and the test name keep parallel runs apart. Within one test the path
        // stays the same, so a repeated SetUp() reuses it and one TearDown() removes it.
        directory = fs::temp_directory_path() /
                    ("mirvos-upload-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Without this, files of the previous row would still be there when SetUp() is called
        // again and would show up in directory_entries().
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    void TearDown() override {
        expander_test::TearDown();
        fs::remove_all(directory);
    }

    // Runs the operation once with stdout captured. The status check does not end the function
    // when it fails, so the capture is closed in either case.
    template <typename Operation> std::string output_of(Operation op, int expected_status) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(op(), expected_status);
        // Text still held in the C stream's buffer would otherwise be missing from the captured
        // output.
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    // Sorted because the directory iterator gives no fixed order. Names in subfolders are not
    // listed.
    std::vector<std::string> directory_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::map<std::uint8_t, bytes> buffers;
    fs::path directory;
};

TEST_F(RegionUploadWipe, UploadSelectsTheRegionByNumberAndFileEnding) {
    struct Case {
        const char* region;
        const char* file;
        int status;
        int buffer_id; // the region read into the file, or -1
        std::string output;
    };
    const std::string region_0 = "\rFirmware Region 0 - Uploading\rFirmware Region 0 - Uploaded \n";
    // A selector that is not a number counts as region 0, and of a larger number the low byte
    // counts: 257 is 0x101 and reaches region 1. The ending then limits the choice: .bin goes with
    // region 3, .fw with 0 to 2. The ending is case-sensitive and needs a name in front of it.
    const Case cases[] = {
        {"3", "mfg.bin", 0, 0x83,
         "\rMFG page Region 3 - Uploading\rMFG page Region 3 - Uploaded \n"},
        {"0", "region.fw", 0, 0x80, region_0},
        {"all", "region.fw", 0, 0x80, region_0},
        {"x", "region.fw", 0, 0x80, region_0},
        {"257", "region.fw", 0, 0x81,
         "\rFirmware Region 1 - Uploading\rFirmware Region 1 - Uploaded \n"},
        {"2", "region.fw", 0, 0x82,
         "\rFirmware Region 2 - Uploading\rFirmware Region 2 - Uploaded \n"},
        {"3", "region.fw", status_invalid_syntax, -1, ""},
        {"0", "mfg.bin", status_invalid_syntax, -1, ""},
        {"4", "mfg.bin", status_invalid_syntax, -1, ""},
        {"5", "mfg.bin", status_invalid_syntax, -1, ""},
        {"6", "mfg.bin", status_invalid_syntax, -1, ""},
        {"-1", "region.fw", status_invalid_syntax, -1, ""},
        {"3", "MFG.BIN", status_incompatible_file, -1, ""},
        {"1", "region.FW", status_incompatible_file, -1, ""},
        {"3", ".bin", status_incompatible_file, -1, ""},
        {"1", ".fw", status_incompatible_file, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.region) + " " + c.file);
        // Clears the requests and files of the previous row; the checks below look at the whole
        // request list and the whole folder.
        SetUp();
        // The bare names are relative paths without a folder: they stay so, in the test folder.
        const std::string path = std::string(c.file).starts_with(".")
                                     ? std::string(c.file)
                                     : (directory / c.file).string();
        EXPECT_EQ(output_of(
                      [&] {
                          return mirvos_firmware_package_uplaod_function(context, &record, c.region,
                                                                         path.c_str());
                      },
                      c.status),
                  c.output);
        if (c.buffer_id < 0) {
            // A refused selector or file name must be noticed before the device is asked for
            // anything and before a file is created.
            EXPECT_TRUE(scripted::requests().empty());
            EXPECT_FALSE(fs::exists(path));
            continue;
        }
        const auto id = static_cast<std::uint8_t>(c.buffer_id);
        EXPECT_EQ(read_file(path), buffers[id]);
        for (const auto& r : scripted::requests()) {
            EXPECT_EQ(r.cdb_bytes[0], read_buffer);
            // Mode 2 of READ BUFFER reads data from the buffer whose ID is in byte 2.
            EXPECT_EQ(r.cdb_bytes[1], 2);
            EXPECT_EQ(r.cdb_bytes[2], id);
            EXPECT_EQ(r.lun, 2);
        }
        // Nothing but the output file may remain, so a helper file left beside it would fail here.
        EXPECT_EQ(directory_entries(), std::vector<std::string>{c.file});
    }
}

TEST_F(RegionUploadWipe, UploadRefusesAnExpanderWithoutPlatformAfterTheRegionNumber) {
    record.platform_name[0] = '\0';
    const std::string path = (directory / "mfg.bin").string();
    // The platform is missing in both calls. Region 9 still gives the syntax status, which shows
    // that the region is checked first; the valid region 3 gets as far as the platform check.
    EXPECT_EQ(output_of(
                  [&] {
                      return mirvos_firmware_package_uplaod_function(context, &record, "9",
                                                                     path.c_str());
                  },
                  status_invalid_syntax),
              "");
    EXPECT_EQ(output_of(
                  [&] {
                      return mirvos_firmware_package_uplaod_function(context, &record, "3",
                                                                     path.c_str());
                  },
                  status_incompatible_platform),
              "");
    EXPECT_TRUE(scripted::requests().empty());
    EXPECT_TRUE(directory_entries().empty());
}

TEST_F(RegionUploadWipe, FailedUploadLeavesAnEarlierFileAsItWas) {
    const fs::path target = directory / "mfg.bin";
    const bytes earlier(1000, 0x42);
    const std::string uploading = "\rMFG page Region 3 - Uploading";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Undoes what arrange changed in the process itself; handler and folder are renewed by
        // SetUp().
        std::function<void()> restore;
        int status;
        fs::path path;
    };
    // Saved before a row lowers the limit, since the limit holds for the whole process and would
    // reach later tests.
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
    const Case cases[] = {
        {"region read fails",
         [] {
             // Status 2 is CHECK CONDITION; it is returned for each request, so no part of the
             // region arrives.
             scripted::set_handler([](const scripted::request&) { return scripted::status(2); });
         },
         [] {}, status_fetch_failed, target},
        // The file system takes only the first 64 KiB of the 128 KiB.
        {"write fails",
         [] {
             // Exceeding the file size limit raises SIGXFSZ, which ends the process by default.
             // Ignored, it lets the write fail with an error that the command can report.
             std::signal(SIGXFSZ, SIG_IGN);
             rlimit small{0x10000, RLIM_INFINITY};
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
         },
         [&] { setrlimit(RLIMIT_FSIZE, &original); }, status_program_error, target},
        {"folder missing", [] {}, [] {}, status_program_error, directory / "missing" / "mfg.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Has to come after SetUp(), which empties the folder, and before arrange(), which may
        // limit file sizes.
        write_file(target, earlier);
        c.arrange();
        const std::string output = output_of(
            [&] {
                return mirvos_firmware_package_uplaod_function(context, &record, "3",
                                                               c.path.string().c_str());
            },
            c.status);
        // Restored before the checks, so the lowered limit covers nothing but the command.
        c.restore();
        // The line stops at "Uploading": the closing message must not appear when the file was not
        // stored.
        EXPECT_EQ(output, uploading);
        // In the row with the missing folder this is a file the command was not given; it must be
        // untouched there as well.
        EXPECT_EQ(read_file(target), earlier);
        EXPECT_EQ(directory_entries(), std::vector<std::string>{"mfg.bin"});
    }

    // A target that cannot be replaced (a folder of that name) is left as it was, too.
    SetUp();
    // The folder is not empty, so it can be checked below that its content has survived too.
    fs::create_directories(target / "inside");
    EXPECT_EQ(output_of(
                  [&] {
                      return mirvos_firmware_package_uplaod_function(context, &record, "3",
                                                                     target.string().c_str());
                  },
                  status_program_error),
              uploading);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(directory_entries(), std::vector<std::string>{"mfg.bin"});
}

// A link that another user planted in a sticky, world-writable folder is not followed: 11, and
// the file it names keeps its content.
TEST_F(RegionUploadWipe, UploadRefusesALinkAnotherUserPlantedInASharedFolder) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "links of another user need root (lchown)";
    }
    const bytes earlier(1000, 0x42);
    write_file(directory / "mfg.bin", earlier);
    // 01777 is write access for everyone plus the sticky bit, as on a shared temporary folder.
    ASSERT_EQ(::chmod(directory.c_str(), 01777), 0);
    fs::create_symlink(directory / "mfg.bin", directory / "link.bin");
    // lchown() changes the owner of the link itself; chown() would follow it and change mfg.bin
    // instead.
    ASSERT_EQ(::lchown((directory / "link.bin").c_str(), 4712, 4712), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(output_of(
                  [&] {
                      return mirvos_firmware_package_uplaod_function(
                          context, &record, "3", (directory / "link.bin").string().c_str());
                  },
                  status_incorrect_directory),
              "\rMFG page Region 3 - Uploading");
    // The wording of the message is left open; it just has to be there.
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(directory / "mfg.bin"), earlier);
    // The link is still in place, neither replaced by an output file nor removed.
    EXPECT_EQ(directory_entries(), (std::vector<std::string>{"link.bin", "mfg.bin"}));
}

TEST_F(RegionUploadWipe, UploadReplacesAnEarlierFileWhole) {
    const fs::path target = directory / "region.fw";
    // Twice as long as the region, so writing over it without truncating would leave old bytes at
    // the end and fail the comparison.
    write_file(target, bytes(firmware_bytes * 2, 0x42));
    EXPECT_EQ(output_of(
                  [&] {
                      return mirvos_firmware_package_uplaod_function(context, &record, "1",
                                                                     target.string().c_str());
                  },
                  0),
              "\rFirmware Region 1 - Uploading\rFirmware Region 1 - Uploaded \n");
    EXPECT_EQ(read_file(target), buffers[0x81]);
}

TEST_F(RegionUploadWipe, WipeWritesOneErasedByteToEachSelectedBuffer) {
    struct Case {
        const char* region;
        int status;
        std::vector<int> buffer_ids;
    };
    // The IDs 0x00 to 0xBF in ascending order, 192 in all.
    std::vector<int> every_id(0xC0);
    std::iota(every_id.begin(), every_id.end(), 0);
    // A number selects buffer 0x80 plus its low byte: 5 gives 0x85, and 259 is 0x103 and gives
    // 0x83. Regions 0 to 5 are accepted here, more than the upload takes. Other text counts as 0,
    // except the two selectors that address the full range of IDs.
    const Case cases[] = {
        {"5", 0, {0x85}},
        {"0", 0, {0x80}},
        {"x", 0, {0x80}},
        {"259", 0, {0x83}},
        {"all", 0, every_id},
        {"allfw", 0, every_id},
        {"6", status_invalid_syntax, {}},
        {"-1", status_invalid_syntax, {}},
    };
    const std::string wiped = "\rWipe process - Running\rWipe process - Finished\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        SetUp();
        // The expander has only buffers 0x80 to 0x85 and refuses the others.
        scripted::set_handler([](const scripted::request& r) {
            if (r.cdb_bytes[2] >= 0x80 && r.cdb_bytes[2] <= 0x85) {
                return scripted::answer{};
            }
            // With this sense the wipe goes on to the next ID and still ends with status 0.
            return scripted::status(2, invalid_field_sense);
        });
        // Set to a value other than 0 so that the check below can see it cleared, which is
        // expected for refused selectors too.
        context.scsi_write_present_flag = 2;
        EXPECT_EQ(
            output_of(
                [&] { return mirvos_firmware_package_erase_function(context, &record, c.region); },
                c.status),
            c.status == 0 ? wiped : "");
        EXPECT_EQ(context.scsi_write_present_flag, 0);
        std::vector<int> sent;
        for (const auto& r : scripted::requests()) {
            // Mode 2, the buffer ID, offset 0 and a length of 1 in the last length byte, followed
            // by a zero control byte.
            EXPECT_EQ(r.cdb(), (bytes{write_buffer, 0x02, r.cdb_bytes[2], 0, 0, 0, 0, 0, 1, 0}));
            EXPECT_EQ(r.data_out, bytes{0xFF});
            sent.push_back(r.cdb_bytes[2]);
        }
        // Comparing the full list also fixes the order and shows that a refused ID is sent once
        // and not tried again.
        EXPECT_EQ(sent, c.buffer_ids);
    }
}

TEST_F(RegionUploadWipe, WipeStopsAtAWriteThatFails) {
    context.scsi_write_present_flag = 1;
    // Another sense than the refusal of an unknown buffer: a real failure.
    scripted::set_handler([](const scripted::request& r) {
        if (r.cdb_bytes[2] == 0x10) {
            // Byte 2 holds the sense key: 4 here, where the refusal of an unknown buffer has 5.
            return scripted::status(2,
                                    {0x70, 0, 0x04, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x44, 0, 0, 0});
        }
        return scripted::answer{};
    });
    EXPECT_EQ(
        output_of([&] { return mirvos_firmware_package_erase_function(context, &record, "all"); },
                  status_transfer_failed),
        "\rWipe process - Running");
    const auto& sent = scripted::requests();
    // 16 buffers that succeed and 3 tries make 19 requests; an ID after 0x10 would raise the
    // count.
    ASSERT_EQ(sent.size(), 0x10u + 3) << "buffers 0x00 to 0x0F, then three tries of 0x10";
    EXPECT_EQ(sent.back().cdb_bytes[2], 0x10);

    // Drops the 19 requests from above, so the last check covers just the two refused calls.
    SetUp();
    record.platform_name[0] = '\0';
    EXPECT_EQ(
        output_of([&] { return mirvos_firmware_package_erase_function(context, &record, "all"); },
                  status_incompatible_platform),
        "");
    // Region 7 is refused as a syntax error although the platform is missing too: the wipe also
    // checks the region first.
    EXPECT_EQ(
        output_of([&] { return mirvos_firmware_package_erase_function(context, &record, "7"); },
                  status_invalid_syntax),
        "");
    EXPECT_TRUE(scripted::requests().empty());
}

} // namespace
