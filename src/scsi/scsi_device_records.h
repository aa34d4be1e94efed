// SPDX-License-Identifier: BSD-2-Clause
// The expander record that discovery fills for each enclosure-services unit, and the type of the
// run's device list. A leaf: the transport below the expander layer
// fills these records, and everything above reads them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "scsi/flash_map.h"

struct scsi_device_scan_data {
    std::uint8_t port_number = 0;
    std::uint8_t path_id = 0;
    std::uint8_t target_id = 0;
    std::uint8_t lun = 0;
    std::array<char, 32> platform_name{}; // significant length 20
    std::array<char, 64> device_name{};   // terminated
    std::array<char, 32> sas_address{};   // terminated, 16 digits
    std::array<char, 32> enclosure_id{};  // terminated, 16 digits
    std::array<char, 16> usc_sas_address{};
    std::array<char, 24> serial_number{}; // fixed width
    std::array<char, 8> vendor_id{};      // fixed width
    std::array<char, 16> product_id{};    // fixed width
    std::array<char, 4> revision{};       // fixed width; zeros when discovery did not see it
    std::array<char, 256> bmc_ip{};       // terminated; room for any VPD 0x85 address text
    std::array<std::array<char, 32>, firmware_region_count> firmware_version{}; // terminated
    std::array<char, 8> mfg_version{};                                          // terminated
    std::int32_t vendor_firmware = 0;
    std::int32_t firmware_present = 0;
    std::int32_t mfg_valid = 0;
    std::int32_t mfg_in_firmware_region = 0;
    // How far the page chain of region 3 reached when the run read it (the whole region when the
    // chain ran past the bytes read): a shorter image written later is followed by erased bytes
    // up to here.
    std::uint32_t mfg_image_end = 0;
    // Why each flash region is damaged (a write that did not finish), terminated; empty when the
    // region shows no damage or was not examined.
    std::array<std::array<char, 64>, flash_region_count> region_damage{};
};

inline constexpr int device_list_slots = 256;
using scsi_device_list = std::array<std::unique_ptr<scsi_device_scan_data>, device_list_slots>;

// The run's device list, its count and free pointer are members of scsi_run_context
// (scsi/scsi_run_context.h).
