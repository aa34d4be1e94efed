// SPDX-License-Identifier: BSD-2-Clause
// Saving whole flash regions into a folder before a command rewrites them.
#include "expander/flash_region_backup.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <vector>

#include "general/program_general_usage.h"
#include "scsi/flash_map.h"
#include "scsi/scsi_generic_assistance_windows.h"

namespace {

// Copies whole flash regions from an expander into files before they are rewritten, and reads the
// name of such a file back into its buffer ID and SAS address. The call made before a write skips
// regions already saved in this run and hands the others to the save, which reads the region,
// builds a name from address, region number and UTC time, and takes the first free name. Writer
// and reader of the names share the extension rule and this attempt limit, so a change to the name
// format has to be made on both sides.
constexpr int name_attempts = 99;

// No range is checked here: an ID above the manufacturing region counts as a zone region, so
// callers rule out foreign IDs first.
const char* extension_of(std::uint8_t buffer_id) {
    if (buffer_id < mfg_region_buffer_id) {
        return "fw";
    }
    return buffer_id == mfg_region_buffer_id ? "bin" : "zone";
}

std::string utc_time_text() {
    const std::time_t now = std::time(nullptr);
    std::array<char, 32> text{};
    const std::tm* utc = std::gmtime(&now);
    if (utc == nullptr || std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", utc) == 0) {
        // The fallback has the same shape as a real time, so the name reader still accepts it.
        return "00000000T000000Z";
    }
    return text.data();
}

std::string backup_path(const char* directory, const std::string& stem, const char* extension,
                        int attempt) {
    std::string name = stem;
    // The first attempt carries no suffix, so the names run "...Z.bin", "...Z-2.bin" and so on to
    // "...Z-99.bin".
    if (attempt > 1) {
        name += '-';
        name += std::to_string(attempt);
    }
    name += ".";
    name += extension;
    return (std::filesystem::path(directory) / name).string();
}

bool all_of_class(std::string_view text, bool (*in_class)(char)) {
    for (const char c : text) {
        if (!in_class(c)) {
            return false;
        }
    }
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The SAS address text as the record holds it: digits and upper-case letters.
bool is_address_digit(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'F');
}

// "YYYYMMDDTHHMMSSZ", then nothing or "-2" to "-99" (the attempt that found a free name).
bool is_time_and_attempt(std::string_view text) {
    constexpr std::size_t time_length = 16;
    // The size test has to come first, since text[8] and text[15] exist only with 16 characters.
    if (text.size() < time_length || !all_of_class(text.substr(0, 8), is_digit) || text[8] != 'T' ||
        !all_of_class(text.substr(9, 6), is_digit) || text[15] != 'Z') {
        return false;
    }
    const std::string_view attempt = text.substr(time_length);
    if (attempt.empty()) {
        return true;
    }
    // Two digits at most keep stoi in range, and a leading zero is refused: "-2" passes, "-02"
    // does not.
    if (attempt.size() < 2 || attempt.size() > 3 || attempt[0] != '-' || attempt[1] == '0' ||
        !all_of_class(attempt.substr(1), is_digit)) {
        return false;
    }
    const int number = std::stoi(std::string(attempt.substr(1)));
    return number >= 2 && number <= name_attempts;
}

} // namespace

flash_region_backup_name flash_region_backup_name_read(std::string_view path) {
    const auto separator = path.find_last_of("/\\");
    const std::string_view name =
        separator == std::string_view::npos ? path : path.substr(separator + 1);
    constexpr std::size_t address_length = 16;
    constexpr std::string_view region_word = "-region";
    // "<address>-regionN-" takes 25 characters.
    const std::size_t after_region = address_length + region_word.size() + 2;
    // The size test comes first so that the digit at index 23 and the hyphen at index 24 can be
    // read; at least one more character must follow them.
    if (name.size() <= after_region ||
        !all_of_class(name.substr(0, address_length), is_address_digit) ||
        name.substr(address_length, region_word.size()) != region_word ||
        name[after_region - 1] != '-') {
        return {};
    }
    const char digit = name[address_length + region_word.size()];
    if (digit < '0' || digit > '5') {
        return {};
    }
    const auto buffer_id = static_cast<std::uint8_t>(flash_region_0_buffer_id + (digit - '0'));
    const std::string_view rest = name.substr(after_region);
    const auto dot = rest.rfind('.');
    // The region decides the extension, so a name whose two parts disagree is refused, as is one
    // without a dot.
    if (dot == std::string_view::npos || rest.substr(dot + 1) != extension_of(buffer_id) ||
        !is_time_and_attempt(rest.substr(0, dot))) {
        return {};
    }
    return {buffer_id, std::string(name.substr(0, address_length))};
}

int flash_region_backup_length(std::uint8_t buffer_id) {
    // A length of 0 marks an ID outside the flash regions; the save turns it into a syntax error
    // before it reads anything.
    if (buffer_id < flash_region_0_buffer_id || buffer_id > zone_region_secondary) {
        return 0;
    }
    if (buffer_id < mfg_region_buffer_id) {
        return firmware_region_length;
    }
    return buffer_id == mfg_region_buffer_id ? mfg_region_length : zone_region_size;
}

int flash_region_backup_save(scsi_run_context& context, const scsi_device_scan_data* target,
                             const char* directory, std::uint8_t buffer_id,
                             std::string& saved_path) {
    const int length = flash_region_backup_length(buffer_id);
    if (length == 0) {
        return status_invalid_syntax;
    }
    std::vector<std::uint8_t> region(static_cast<std::size_t>(length));
    // The whole region is in memory before a file is created, so a failed read leaves no partial
    // copy behind.
    if (scsi_read_buffer(context, target, {buffer_mode_data, buffer_id, 0}, length, region) != 0) {
        return status_fetch_failed;
    }
    const std::string stem = std::string(target->sas_address.data()) + "-region" +
                             std::to_string(buffer_id - flash_region_0_buffer_id) + "-" +
                             utc_time_text();
    for (int attempt = 1; attempt <= name_attempts; ++attempt) {
        std::string path = backup_path(directory, stem, extension_of(buffer_id), attempt);
        const int error = new_file_write_synced(path.c_str(), region);
        if (error == 0) {
            saved_path = std::move(path);
            return status_success;
        }
        // Only a name already taken is worth another attempt. Any other error ends the loop and
        // gives the same status as 99 taken names.
        if (error != EEXIST) {
            break;
        }
    }
    return status_incorrect_directory;
}

int flash_region_backup_before_write(expander_run_context& context,
                                     const scsi_device_scan_data* target,
                                     std::span<const std::uint8_t> buffer_ids) {
    if (context.flash_backup_directory == nullptr) {
        return status_success;
    }
    for (const std::uint8_t buffer_id : buffer_ids) {
        // A later copy could hold what this run has already written, so the first one stands.
        if (context.saved_in_this_run[buffer_id]) {
            continue;
        }
        std::string path;
        const int status = flash_region_backup_save(context, target, context.flash_backup_directory,
                                                    buffer_id, path);
        // The first failure ends the loop, and the regions behind it stay unsaved. Those saved
        // before it keep their files and marks.
        if (status != status_success) {
            return status;
        }
        // The mark is set only after a successful save, so a region that failed is tried again on
        // the next call.
        context.saved_in_this_run[buffer_id] = true;
        // strnlen bounds the copy of the address to the array when it holds no NUL.
        context.flash_region_backups_saved.push_back(
            {path, buffer_id - flash_region_0_buffer_id,
             std::string(target->sas_address.data(),
                         strnlen(target->sas_address.data(), target->sas_address.size()))});
        std::printf("\rRegion %d saved in %s\n", buffer_id - flash_region_0_buffer_id,
                    path.c_str());
        std::fflush(stdout);
    }
    return status_success;
}
