// SPDX-License-Identifier: BSD-2-Clause
// The list, information and reset commands.
#include <array>
#include <cstdio>

#include "commands/mirvos_expander_control_function.h"
#include "expander/flash_region_damage.h"
#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"
#include "scsi/flash_map.h"
#include "scsi/scsi_generic_assistance_windows.h"

namespace {

// Printed as "%.*s" with the field's full size: up to the first zero byte, never past the field.
template <std::size_t N> int whole(const std::array<char, N>&) {
    // The size comes from the array's type, so the precision follows the field if its length
    // changes; the cast is needed because printf's `*` takes an int, not a size_t.
    return static_cast<int>(N);
}

// Ends a version line: the reason in parentheses when the region is damaged.
void print_damage_reason(const scsi_device_scan_data& t, std::size_t region) {
    const auto& damage = t.region_damage[region];
    // An empty reason means no damage was recorded. The newline is printed either way, so callers
    // leave their line open and must not end it themselves.
    if (damage[0] != '\0') {
        std::printf(" (%.*s)", whole(damage), damage.data());
    }
    std::printf("\n");
}

// Overwrites the version in the record itself, so the later print needs no special case. snprintf
// cuts the word to N - 1 characters and terminates it.
template <std::size_t N> void store_damaged(std::array<char, N>& version) {
    std::snprintf(version.data(), version.size(), "%s", "DAMAGED");
}

} // namespace

int mirvos_expander_list_function(const scsi_run_context& context) {
    if (context.device_number == 0) {
        return status_no_enclosure;
    }
    std::printf("    PRODUCT ID  \tSAS ADDRESS\t\tDEVICE NAME\n");
    // Bounded by the slot count as well as the device count, so a count above the number of slots
    // cannot index past the list.
    for (std::uint32_t i = 0; i < context.device_number && i < device_list_slots; ++i) {
        const scsi_device_scan_data* record = context.ptr_scsi_device_scan_data_list[i].get();
        // The first empty slot ends the listing, which still counts as success; records behind a
        // gap would not be shown.
        if (record == nullptr) {
            break;
        }
        std::printf("%02d) %.*s\t%.*s\t%.*s\n", static_cast<int>(i + 1), 16,
                    record->product_id.data(), 16, record->sas_address.data(),
                    whole(record->device_name), record->device_name.data());
    }
    return status_success;
}

// Each fetch runs only if the one before succeeded, and the first failure is returned. The report
// is printed only after every check has passed, so an error never leaves it half printed.
int mirvos_expander_information_function(expander_run_context& context,
                                         scsi_device_scan_data* target) {
    int status = fetch_expander_firmware_information(context, target);
    if (status == status_success) {
        status = fetch_expander_eeprom_information(context, target);
    }
    if (status == status_success) {
        status = fetch_expander_bmc_ip(context, target);
    }
    if (status != status_success) {
        return status;
    }
    if (platform_bundle(target->platform_name) != 0) {
        print_region_damage(target, mfg_region);
        return status_incompatible_platform;
    }
    // Has to come before the region_damage tests below, which decide both the version texts and
    // the reasons printed.
    if (const int examined = read_flash_region_damage(context, target);
        examined != status_success) {
        return examined;
    }
    // A damaged region shows no version: what its header or first page says describes an image
    // the region holds only in part.
    for (std::size_t region = 0; region <= last_firmware_region; ++region) {
        if (target->region_damage[region][0] != '\0') {
            store_damaged(target->firmware_version[region]);
        }
    }
    // The manufacturing image's version has its own field outside firmware_version, so the loop
    // above does not cover it.
    if (target->region_damage[mfg_region][0] != '\0') {
        store_damaged(target->mfg_version);
    }
    const auto& t = *target;
    std::printf("UNIT SPECIFIC INFORMATION:\n");
    std::printf("    SAS ADDRESS    - %.*s\n", 16, t.sas_address.data());
    std::printf("    ENCLOSURE ID   - %.*s\n", 16, t.enclosure_id.data());
    std::printf("\n");
    std::printf("ENCLOSURE INFORMATION:\n");
    std::printf("    PLATFORM NAME  - %.*s\n", 20, t.platform_name.data());
    std::printf("    SERIAL NUMBER  - %.*s\n", 24, t.serial_number.data());
    std::printf("    VENDOR ID      - %.*s\n", 8, t.vendor_id.data());
    std::printf("    PRODUCT ID     - %.*s\n", 16, t.product_id.data());
    std::printf("\n");
    std::printf("VERSION INFORMATION:\n");
    for (int region = 0; region < static_cast<int>(firmware_region_count); ++region) {
        const auto& version = t.firmware_version[static_cast<std::size_t>(region)];
        // The line stays open for print_damage_reason: a damaged region 1 reads "FLASH REGION 1 -
        // DAMAGED (reason)", an undamaged one ends after its version.
        std::printf("    FLASH REGION %d - %.*s", region, whole(version), version.data());
        print_damage_reason(t, static_cast<std::size_t>(region));
    }
    std::printf("    FLASH REGION 3 - %.*s", whole(t.mfg_version), t.mfg_version.data());
    print_damage_reason(t, mfg_region);
    // These regions have no version to show, so they get a line only when damaged.
    for (std::size_t region = first_zoning_region; region < t.region_damage.size(); ++region) {
        if (t.region_damage[region][0] != '\0') {
            std::printf("    FLASH REGION %u - DAMAGED", static_cast<unsigned>(region));
            print_damage_reason(t, region);
        }
    }
    std::printf("\n");
    std::printf("DEVICE INFORMATION:\n");
    std::printf("    DEVICE NAME    - %.*s\n", whole(t.device_name), t.device_name.data());
    std::printf("    BMC IP         - %.*s\n", whole(t.bmc_ip), t.bmc_ip.data());
    return status_success;
}

// The platform is checked before anything is written, so a refused expander is not reset.
int mirvos_expander_reset_function(expander_run_context& context, scsi_device_scan_data* target) {
    if (platform_bundle(target->platform_name) != 0) {
        return status_incompatible_platform;
    }
    constexpr std::array<std::uint8_t, 3> reset_data{0x00, 0x00, 0x00};
    if (scsi_write_buffer(context, target,
                          {buffer_mode_vendor_specific, expander_reset_buffer_id, 0},
                          static_cast<int>(reset_data.size()), reset_data) != 0) {
        return status_transfer_failed;
    }
    // Reached once the write has returned 0; nothing here waits for the expander to come back.
    std::printf("\rExpander in reset status\n");
    return status_success;
}
