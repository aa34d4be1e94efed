// SPDX-License-Identifier: BSD-2-Clause
// The manufacturing image update cycle of the unit information updates.
#include "commands/mfg_update_cycle.h"

#include "expander/flash_region_backup.h"
#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"
#include "scsi/flash_map.h"
#include "scsi/scsi_generic_assistance_windows.h"

namespace {} // namespace

// Runs a read-modify-write of the manufacturing image in flash region 3, with the change itself
// supplied by the caller. The read fills a buffer and measures the image; the edit, backup and
// write then follow on that one buffer. The steps are also callable singly, in which case the
// caller must keep this order and stop at the first failure.
int mfg_update_precheck(const scsi_device_scan_data* target) {
    if (platform_bundle(target->platform_name) != 0) {
        return status_incompatible_platform;
    }
    if (target->mfg_valid == 0 || target->mfg_in_firmware_region == 1) {
        return status_mfg_region_empty;
    }
    return status_success;
}

int mfg_update_read(scsi_run_context& context, const scsi_device_scan_data* target,
                    mfg_update_image& image) {
    image.bytes.assign(mfg_image_read_length, 0);
    mfg_chain_end chain_end = mfg_chain_end::inside;
    // The size stays signed until the failure test below, because a negative value means the read
    // failed and would turn into a huge length once cast.
    const int size =
        manufacturing_image_acquire(context, target, image.bytes, mfg_region_buffer_id, &chain_end);
    if (size < 0) {
        return status_fetch_failed;
    }
    if (chain_end == mfg_chain_end::cut_off) {
        return status_missing_required_data;
    }
    image.size = static_cast<std::uint32_t>(size);
    return status_success;
}

int mfg_update_backup(expander_run_context& context, const scsi_device_scan_data* target) {
    constexpr std::array<std::uint8_t, 1> region{mfg_region_buffer_id};
    return flash_region_backup_before_write(context, target, region);
}

int mfg_update_write(scsi_run_context& context, const scsi_device_scan_data* target,
                     const mfg_update_image& image) {
    // Only the measured part is written, not the whole read buffer. The size is not measured again
    // after an edit, so an edit must not change the image's length.
    const int length = static_cast<int>(image.size);
    // The verification runs only if the write succeeded.
    if (scsi_write_buffer(context, target, {buffer_mode_data, mfg_region_buffer_id, 0}, length,
                          image.bytes) != 0 ||
        scsi_write_buffer_verification(context, target, mfg_region_buffer_id, length,
                                       image.bytes) != 0) {
        return status_transfer_failed;
    }
    return status_success;
}

int mfg_update_cycle(expander_run_context& context, const scsi_device_scan_data* target,
                     const std::function<int(mfg_update_image&)>& edit) {
    int status = mfg_update_precheck(target);
    if (status == status_success) {
        mfg_update_image image;
        status = mfg_update_read(context, target, image);
        if (status == status_success) {
            status = edit(image);
        }
        if (status == status_success) {
            // Backing up after the edit means that a refused edit leaves no backup and no write
            // behind.
            status = mfg_update_backup(context, target);
        }
        if (status == status_success) {
            status = mfg_update_write(context, target, image);
        }
    }
    return status;
}
