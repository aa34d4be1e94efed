// SPDX-License-Identifier: BSD-2-Clause
// Checks of the -d path, loading of input files, and the byte helpers shared by the tool.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "general/program_general_usage.h"

namespace {

namespace fs = std::filesystem;

bool opens_for_reading(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    std::fclose(file);
    return true;
}

bool lists_as_directory(const char* path) {
    std::error_code error;
    fs::directory_iterator listing(path, error);
    return !error;
}

// Creates the file only when no entry of that name exists, then removes it again, so an entry
// that appears meanwhile is never written to or deleted.
bool creatable_as_new_file(const char* path) {
    int descriptor = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (descriptor < 0) {
        return false;
    }
    ::close(descriptor);
    std::remove(path);
    return true;
}

struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

} // namespace

const char* directory_path_verification(const char* path, std::uint8_t* path_kind) {
    *path_kind = path_kind_file;
    if (path == nullptr || static_cast<signed char>(path[0]) <= '.') {
        return nullptr;
    }
    std::error_code error;
    const fs::file_status entry = fs::symlink_status(path, error);
    if (fs::exists(entry)) {
        const fs::file_status target = fs::status(path, error);
        const bool directory = fs::is_directory(target);
        // A FIFO or a device may block or never end when opened: refused without opening it.
        if (!directory && !fs::is_regular_file(target)) {
            return nullptr;
        }
        if (!directory && opens_for_reading(path)) {
            return path;
        }
        if (lists_as_directory(path)) {
            *path_kind = path_kind_directory;
            return path;
        }
        // Exists but can be neither read nor listed: never created over.
        return nullptr;
    }
    return creatable_as_new_file(path) ? path : nullptr;
}

const char* directory_file_verification(const char* path, const char* ending) {
    struct stat status {};
    if (path == nullptr || ::stat(path, &status) != 0) {
        return nullptr;
    }
    if (ending == nullptr) {
        return path;
    }
    const std::string_view text(path);
    return text.ends_with(std::string_view(ending)) ? path : nullptr;
}

file_data file_data_retrieve(const char* path, std::int32_t* length) {
    file_data loaded;
    struct stat status {};
    // Only a regular file is opened: a FIFO without a writer would block the open.
    if (path == nullptr || ::stat(path, &status) != 0 || !S_ISREG(status.st_mode)) {
        return loaded;
    }
    if (status.st_size > file_size_limit) {
        loaded.status = status_file_oversize;
        return loaded;
    }
    const auto size =
        static_cast<std::size_t>(std::max<decltype(status.st_size)>(status.st_size, 0));
    *length = static_cast<std::int32_t>(size);

    std::vector<std::uint8_t> buffer(size);
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path, "rb"));
    if (!file) {
        return loaded;
    }
    // A file that shrank, grew or failed since its size was taken must not pass as whole.
    if (std::fread(buffer.data(), 1, size, file.get()) != size || std::fgetc(file.get()) != EOF) {
        return loaded;
    }
    loaded.status = status_success;
    loaded.bytes = std::move(buffer);
    return loaded;
}

std::int64_t file_size_retrieve(const char* path) {
    struct stat status {};
    if (path == nullptr || ::stat(path, &status) != 0) {
        return -1;
    }
    return status.st_size;
}

int integer_to_raw_hex_byte(std::uint32_t value, std::span<std::uint8_t> destination,
                            std::uint8_t width) {
    if (width > 4 || width > destination.size()) {
        return -1;
    }
    for (std::size_t index = width; index > 0; --index) {
        destination[index - 1] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    return 0;
}

// Looks at every pattern_length-th byte only: each occurrence inside the data covers exactly one
// sample position, and every pattern byte equal to the sampled byte names one candidate start.
int memory_search(std::span<const std::uint8_t> data, std::span<const std::uint8_t> pattern,
                  std::uint32_t data_length, std::uint32_t pattern_length) {
    const std::size_t size = std::min<std::size_t>(data_length, data.size());
    const std::size_t width = pattern_length;
    if (width == 0 || width > pattern.size()) {
        return -1;
    }
    for (std::size_t sample = width - 1; sample < size; sample += width) {
        for (std::size_t k = 0; k < width; ++k) {
            if (data[sample] != pattern[k]) {
                continue;
            }
            const std::size_t start = sample - k;
            std::size_t matched = 0;
            for (std::size_t m = 0; m < width && start + m < size; ++m) {
                if (data[start + m] == pattern[m]) {
                    ++matched;
                }
            }
            if (matched == width) {
                return static_cast<int>(start);
            }
        }
    }
    return -1;
}

void insertion_sort(std::span<std::uint8_t> bytes, std::uint8_t count) {
    const std::size_t size = std::min<std::size_t>(count, bytes.size());
    for (std::size_t i = 1; i < size; ++i) {
        const std::uint8_t value = bytes[i];
        std::size_t gap = i;
        while (gap > 0 && bytes[gap - 1] > value) {
            bytes[gap] = bytes[gap - 1];
            --gap;
        }
        bytes[gap] = value;
    }
}
