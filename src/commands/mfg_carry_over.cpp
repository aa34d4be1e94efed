// SPDX-License-Identifier: BSD-2-Clause
// The manufacturing image download that carries the expander's unit-specific configuration (SAS
// address, enclosure logical ID and, unless told otherwise, vendor and product ID) over into the
// image of a ".bin" file before writing it into flash region 3.
#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <string_view>
#include <utility>

#include "commands/mfg_carry_image.h"
#include "commands/mirvos_expander_control_function.h"
#include "expander/flash_region_backup.h"
#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"
#include "scsi/flash_map.h"
#include "scsi/scsi_generic_assistance_windows.h"

namespace {

// Replaces the image in flash region 3 with one from a file while keeping the unit's own identity
// fields. The command function first checks the mode, the target and the file, then has the edited
// image built in memory, the old region backed up, the new bytes written and then verified. Until
// the write starts, a refusal leaves flash as it was. The damage check and the build each load the
// file for themselves and share only its path. The first step that fails decides the status
// returned.
constexpr std::string_view image_suffix = ".bin";

enum class carry_mode { standard, no_vendor_product, forced };

// Only the first three characters are compared, so "std1" selects standard, while "st" matches
// nothing and returns false with mode unchanged. The text must not be null.
bool mode_from_text(const char* text, carry_mode& mode) {
    const std::string_view prefix = std::string_view(text).substr(0, 3);
    if (prefix == "std") {
        mode = carry_mode::standard;
    } else if (prefix == "nvp") {
        mode = carry_mode::no_vendor_product;
    } else if (prefix == "foc") {
        mode = carry_mode::forced;
    } else {
        return false;
    }
    return true;
}

} // namespace

int mfg_carry_file_check(const char* path) {
    std::int32_t length = 0;
    const file_data loaded = file_data_retrieve(path, &length);
    if (loaded.status == status_file_oversize) {
        return loaded.status;
    }
    // A file that cannot be loaded is refused by the step that needs it.
    if (loaded.status != status_success || loaded.bytes.empty()) {
        return status_success;
    }
    // A file shorter than the signature cannot hold all of it and counts as damaged. An empty file
    // has already returned success above.
    if (loaded.bytes.size() < ptr_binary_mfg_starter.size()) {
        return status_missing_required_data;
    }
    mfg_chain_end chain_end = mfg_chain_end::inside;
    // The measured size is dropped; only chain_end matters here. The limit passed is the file's
    // own length, so a chain running beyond it comes back as cut_off.
    manufacturing_image_size(loaded.bytes, static_cast<std::uint32_t>(loaded.bytes.size()),
                             &chain_end);
    return chain_end == mfg_chain_end::cut_off ? status_missing_required_data : status_success;
}

std::vector<std::uint8_t> mfg_carry_region_bytes(const scsi_device_scan_data* target,
                                                 const mfg_carry_image& image) {
    const std::size_t size = image.size;
    // The larger of the two lengths wins: a 0x500-byte image over an old end of 0x800 gives 0x800
    // bytes, the last 0x300 of them 0xFF, while a 0x900-byte image gets no padding.
    std::vector<std::uint8_t> region(std::max<std::size_t>(size, target->mfg_image_end), 0xFF);
    // copy_n does no bounds check, so image.size must not exceed image.bytes.size().
    std::copy_n(image.bytes.begin(), size, region.begin());
    return region;
}

int mfg_carry_image_build(const scsi_device_scan_data* target, const char* path,
                          bool carry_vendor_product, mfg_carry_image& image) {
    std::int32_t length = 0;
    file_data loaded = file_data_retrieve(path, &length);
    if (loaded.status != status_success) {
        return loaded.status;
    }
    // From here on the caller's image is changed even if a later step fails, so use it only after
    // status_success.
    image.bytes = std::move(loaded.bytes);
    mfg_chain_end chain_end = mfg_chain_end::inside;
    image.size = manufacturing_image_size(
        image.bytes, static_cast<std::uint32_t>(image.bytes.size()), &chain_end);
    // Writing the pages that fit would leave flash with the new pages followed by the rest of
    // the old image.
    if (chain_end == mfg_chain_end::cut_off) {
        return status_missing_required_data;
    }
    // Edits image.bytes in place and passes the measured size, not the file length, as the extent
    // of the image.
    const auto edit = [&](std::span<const char> text, mfg_page_address page, std::size_t width) {
        return binary_edit(image.bytes, text, page, image.size, static_cast<std::uint32_t>(width));
    };
    int status = edit(target->sas_address, mfg_page_sas_address, 0);
    if (status == status_success) {
        status = edit(target->enclosure_id, mfg_page_enclosure_logical_id, 0);
    }
    if (status == status_success && carry_vendor_product) {
        // Vendor and product ID go to the same page; only the text and the width passed tell the
        // two edits apart.
        status = edit(target->vendor_id, mfg_page_vendor_product, mfg_vendor_id_width);
    }
    if (status == status_success && carry_vendor_product) {
        status = edit(target->product_id, mfg_page_vendor_product, mfg_product_id_width);
    }
    return status;
}

int mirvos_flash_mfg_carry_usc_function(expander_run_context& context,
                                        scsi_device_scan_data* target, const char* mode_text,
                                        const char* path) {
    context.scsi_write_present_flag = progress_display_percentage;
    // data() serves as a C string here because the view covers a whole literal, whose terminating
    // NUL follows it.
    if (directory_file_verification(path, image_suffix.data()) == nullptr) {
        return status_incorrect_directory;
    }
    carry_mode mode{};
    if (!mode_from_text(mode_text, mode)) {
        return status_invalid_syntax;
    }
    // Forced mode skips this test and the later comparison with the file's platform, but no other
    // check.
    if (mode != carry_mode::forced && platform_bundle(target->platform_name) != 0) {
        return status_incompatible_platform;
    }
    if (target->mfg_valid == 0 || target->mfg_in_firmware_region != 0) {
        return status_mfg_region_empty;
    }
    const std::string_view file_name(path);
    // The name must be longer than the suffix, so a bare ".bin" is refused, and the match is
    // case-sensitive.
    if (file_name.size() <= image_suffix.size() || !file_name.ends_with(image_suffix)) {
        return status_incompatible_file;
    }
    if (const int damaged = mfg_carry_file_check(path); damaged != status_success) {
        return damaged;
    }
    if (mode != carry_mode::forced && platform_comparison(path, target->platform_name) != 0) {
        return status_incompatible_platform;
    }

    mfg_carry_image image;
    // Only the nvp mode keeps the file's vendor and product ID; standard and forced both carry the
    // unit's.
    const int built =
        mfg_carry_image_build(target, path, mode != carry_mode::no_vendor_product, image);
    if (built != status_success) {
        return built;
    }

    // The backup has to come before the write, which destroys the old content; if it fails,
    // nothing is written.
    constexpr std::array<std::uint8_t, 1> written_region{mfg_region_buffer_id};
    if (const int saved = flash_region_backup_before_write(context, target, written_region);
        saved != status_success) {
        return saved;
    }
    const std::vector<std::uint8_t> region = mfg_carry_region_bytes(target, image);
    const int written = static_cast<int>(region.size());
    print_and_flush("\rMFG page Region 3 - Downloading ");
    if (scsi_write_buffer(context, target, {buffer_mode_data, mfg_region_buffer_id, 0}, written,
                          region) != 0) {
        return status_transfer_failed;
    }
    print_and_flush("\rMFG page Region 3 - Verifying         ");
    // Checks the same bytes and length as were written, so the 0xFF padding is verified along with
    // the image.
    if (scsi_write_buffer_verification(context, target, mfg_region_buffer_id, written, region) !=
        0) {
        return status_transfer_failed;
    }
    std::printf("\rMFG page Region 3 - Finished          \n");
    std::printf("\rNew configuration is uploaded successfully\n");
    context.scsi_write_present_flag = progress_display_none;
    return status_success;
}
