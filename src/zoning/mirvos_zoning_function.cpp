// The zoning command (-z) and the zoning upload: the expander's current zoning configuration
// saved as a zoning pattern file.
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "front/program_general_usage.h"
#include "zoning/mirvos_zoning_function.h"

namespace {

namespace fs = std::filesystem;

constexpr int temporary_name_attempts = 100;

// A name beside the target that no file has yet: "<target>.tmp", "<target>.tmp1", ...
std::string unused_temporary_name(const char* path) {
    const std::string base = std::string(path) + ".tmp";
    for (int n = 0; n < temporary_name_attempts; ++n) {
        std::string candidate = n == 0 ? base : base + std::to_string(n);
        std::error_code error;
        if (fs::symlink_status(candidate, error).type() == fs::file_type::not_found) {
            return candidate;
        }
    }
    return {};
}

struct temporary_output {
    std::string path; // empty once renamed over the target, or when nothing was created
    std::FILE* file = nullptr;
};

void discard_temporary(temporary_output& output) {
    if (output.file != nullptr) {
        std::fclose(output.file);
        output.file = nullptr;
    }
    if (!output.path.empty()) {
        std::error_code ignored;
        fs::remove(output.path, ignored);
        output.path.clear();
    }
}

// The temporary file of the upload in progress. A helper that ends the run inside the upload
// (through error_message and std::exit) leaves it to this object's destructor.
struct pending_upload_output {
    temporary_output output;
    pending_upload_output() = default;
    pending_upload_output(const pending_upload_output&) = delete;
    pending_upload_output& operator=(const pending_upload_output&) = delete;
    ~pending_upload_output() { discard_temporary(output); }
};
pending_upload_output pending_upload;

// Discards the temporary file when the upload returns without having renamed it.
struct upload_scope {
    upload_scope() = default;
    upload_scope(const upload_scope&) = delete;
    upload_scope& operator=(const upload_scope&) = delete;
    ~upload_scope() { discard_temporary(pending_upload.output); }
};

// Closes the file; false when a write or the close failed.
bool close_output(temporary_output& output) {
    const bool written = std::ferror(output.file) == 0;
    const bool closed = std::fclose(output.file) == 0;
    output.file = nullptr;
    return written && closed;
}

// Replaces the target by the temporary file (std::filesystem::rename replaces an existing file
// on every host, std::rename does not on Windows).
bool replace_target(temporary_output& output, const char* path) {
    std::error_code error;
    fs::rename(output.path, path, error);
    if (error) {
        return false;
    }
    output.path.clear();
    return true;
}

std::vector<std::uint8_t> allocate_region_image() {
    try {
        return std::vector<std::uint8_t>(zone_region_size);
    } catch (const std::bad_alloc&) {
        error_message(status_memory_allocation_failed);
    }
}

} // namespace

int mirvos_zoning_interface_function(scsi_device_scan_data* target, const char* function,
                                     const char* path) {
    if (function == nullptr || std::string_view(function) != "up" || path == nullptr) {
        return status_invalid_syntax;
    }
    return mirvos_upload_zoning_function(target, path);
}

int mirvos_upload_zoning_function(scsi_device_scan_data* target, const char* path) {
    if (platform_bundle(target->platform_name) != 0) {
        return status_incompatible_platform;
    }
    // The pattern goes to a file beside the target, which it replaces only when complete: a
    // failed upload leaves the target as it was.
    const upload_scope scope;
    temporary_output& output = pending_upload.output;
    const std::string temporary = unused_temporary_name(path);
    if (temporary.empty()) {
        return status_incorrect_directory;
    }
    output.file = std::fopen(temporary.c_str(), "w");
    if (output.file == nullptr) {
        return status_incorrect_directory;
    }
    output.path = temporary;

    std::vector<std::uint8_t> image = allocate_region_image();
    std::uint8_t region = 0;
    std::uint32_t page_offset = 0;
    int image_size = 0;
    const int located =
        expander_current_zonging_configuration(target, image, &region, &page_offset, &image_size);
    std::fflush(stdout);
    if (located != status_success) {
        return status_zoning_missing;
    }
    const std::span<const std::uint8_t> page(image.data() + page_offset, zone_page_size);
    const int compared = zone_parameter_comparison(
        std::span<const std::uint8_t>(ptr_zone_page).subspan(zone_page_body_offset),
        page.subspan(zone_page_body_offset));
    const auto table = page.subspan(zone_phy_table_offset, zone_phy_table_size);
    std::copy(table.begin(), table.end(), ptr_zone_configuration.begin());

    int result = status_zone_pattern_error;
    if (compared == status_success) {
        result = zone_pattern_output(target, output.file, ptr_zone_configuration);
    }
    const bool closed = close_output(output);
    if (result != status_success) {
        return result;
    }
    if (!closed || !replace_target(output, path)) {
        return status_incorrect_directory;
    }
    std::printf("\rZone pattern is updated\n");
    return status_success;
}
