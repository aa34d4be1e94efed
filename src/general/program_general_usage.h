// SPDX-License-Identifier: BSD-2-Clause
// Status codes and their messages, the banner and help text, and the small file and byte helpers
// shared by the whole tool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Status codes: 0 is success, every other value is the exit status of the run.
inline constexpr int status_success = 0;
inline constexpr int status_missing_function = 1;
inline constexpr int status_invalid_syntax = 2;
inline constexpr int status_ses_transmission_failed = 3;
inline constexpr int status_transfer_failed = 4;
inline constexpr int status_fetch_failed = 5;
inline constexpr int status_missing_required_data = 6;
inline constexpr int status_no_enclosure = 7;
inline constexpr int status_incorrect_target = 8;
inline constexpr int status_mfg_region_empty = 9;
inline constexpr int status_incompatible_file = 10;
inline constexpr int status_incorrect_directory = 11;
inline constexpr int status_incompatible_platform = 12;
inline constexpr int status_file_oversize = 13;
inline constexpr int status_zoning_region_unresolved = 16;
inline constexpr int status_zoning_missing = 17;
inline constexpr int status_options_conflicted = 18;
inline constexpr int status_too_many_arguments = 19;
inline constexpr int status_reset_conflict = 20;
inline constexpr int status_zone_pattern_error = 224;
inline constexpr int status_zoning_firmware_too_old = 227;
inline constexpr int status_memory_allocation_failed = 254;
inline constexpr int status_program_error = 255;

// Prints "\r", the message of the status (if it has one) and "\n", runs the release registered
// with error_message_release (main's: the device records) and ends the process with the status as
// exit status. Called only from src/front: every function below it returns its status, which
// travels up to main. The one exception is main's new-handler, which ends the run from wherever an
// allocation fails (status 254).
[[noreturn]] void error_message(int status);
// The message of the status, or nullptr when it has none.
const char* status_message_text(int status);
// Functions error_message calls, in the order added, with the status before it releases the
// records and ends the process (reports of a failed run); up to four, none by default. What they
// read of the run they capture (main registers them with its run context).
using run_end_report = std::function<void(int status)>;
void add_run_end_report(run_end_report report);

// Registers what error_message releases before the process ends; an empty function releases
// nothing.
void error_message_release(std::function<void()> release);

int talvexa_banner_function();
int help();
// The version of the tool, "7.10.C": the project version and release letter of CMakeLists.txt.
const char* program_version();

// Writes the text to standard output and flushes it, so that a progress or result line shows at
// once.
void print_and_flush(const char* text);

// Path kinds written by directory_path_verification.
inline constexpr std::uint8_t path_kind_file = 1;
inline constexpr std::uint8_t path_kind_directory = 2;

// Largest file file_data_retrieve loads.
inline constexpr std::int32_t file_size_limit = 0xFFFFFF;

// The -d path check: the path itself when accepted, else nullptr. Sets *path_kind.
const char* directory_path_verification(const char* path, std::uint8_t* path_kind);
// The path when it exists and (if ending is given) ends in it, else nullptr.
const char* directory_file_verification(const char* path, const char* ending);
// What file_data_retrieve loaded: status_success with the whole file in bytes;
// status_file_oversize for a file larger than file_size_limit (nothing is read);
// status_incorrect_directory when the path is no regular file or cannot be read whole.
struct file_data {
    int status = status_incorrect_directory;
    std::vector<std::uint8_t> bytes;
};
// Loads the whole file; length receives the file size once the file status is known and the
// size is within the limit.
file_data file_data_retrieve(const char* path, std::int32_t* length);
std::int64_t file_size_retrieve(const char* path);

int integer_to_raw_hex_byte(std::uint32_t value, std::span<std::uint8_t> destination,
                            std::uint8_t width);
int memory_search(std::span<const std::uint8_t> data, std::span<const std::uint8_t> pattern,
                  std::uint32_t data_length, std::uint32_t pattern_length);
void insertion_sort(std::span<std::uint8_t> bytes, std::uint8_t count);

// Writes the bytes to a new file, never over an existing entry, and has the file and its folder
// entry on stable storage before it returns. 0, or the errno value of the step that failed
// (EEXIST when the name is taken); a file that could not be completed is removed.
int new_file_write_synced(const char* path, std::span<const std::uint8_t> bytes);

// An output file written under an unused temporary name beside its target ("<target>.tmp", ...)
// and moved over the target only once every byte was written, synced and the file closed, so that
// a failed write leaves the target as it was; the folder is synced after the move. The temporary
// file is created as a new entry (never through an existing file or link of that name). A target
// that is a symbolic link is followed: the file it names is replaced and the link stays. A link
// that the kernel's protected_symlinks rule forbids to follow (in a sticky, world-writable folder
// and owned by neither this user nor the folder's owner) is refused, with a message on standard
// error. An existing target that is not a regular file (a folder, a device) is never replaced.
// The new file gets the permission bits (rwx) of the file it replaces. Other hard links of a
// replaced file keep its old content. The temporary file is removed when the record is destroyed
// or the run ends before the commit.
struct replacement_file {
    std::string target;
    std::string temporary; // empty when nothing is pending
    std::FILE* file = nullptr;
    int folder = -1;           // the target's folder while the file is pending (POSIX)
    bool refused_link = false; // the open refused to follow a symbolic link

    replacement_file() = default;
    replacement_file(const replacement_file&) = delete;
    replacement_file& operator=(const replacement_file&) = delete;
    ~replacement_file();
};

// Creates the temporary file with the fopen mode ("w" text, "wb" binary); false when it cannot.
bool replacement_file_open(replacement_file& output, const char* target, const char* mode);
// Flushes the file to the disk, closes it and moves it over the target. False, with the temporary
// file removed, when a write, the close or the move failed.
bool replacement_file_commit(replacement_file& output);
// Closes and removes the temporary file; the target stays as it was.
void replacement_file_discard(replacement_file& output);
