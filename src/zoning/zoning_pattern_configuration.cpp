// SPDX-License-Identifier: BSD-2-Clause
// The platform description of the zoning pattern file (which phy serves which bay, which phys
// form which connector, which phys are vacant), read from the manufacturing image, and the
// firmware test shared by the pattern writer and reader.
#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <string>
#include <vector>

#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"
#include "scsi/flash_map.h"
#include "zoning/zoning_pattern_configuration.h"

namespace {

constexpr std::size_t phy_entries_offset = 4;
constexpr std::size_t phy_entry_size = 4;
constexpr std::uint8_t phy_count_bias = 3; // data byte 0 holds the number of entries plus 3
constexpr std::uint8_t phy_kind_vacant = 0x00;
constexpr std::uint8_t phy_kind_bay = 0x20;

// A connector record: 'C' at j, its letter A-D at j + 9, its four phys at j - 5 to j - 2.
constexpr std::uint8_t connector_mark = 'C';
constexpr std::size_t connector_letter_distance = 9;
constexpr std::size_t connector_phys_distance = 5;

constexpr int firmware_gate_version = 15;

// The data bytes of the page whose data starts at `data` (its size field counts the 4 bytes of
// size, instance and id too). The lookup only finds pages that lie wholly inside the image.
std::span<const std::uint8_t> page_data(std::span<const std::uint8_t> image, int data) {
    const auto start = static_cast<std::size_t>(data);
    const std::uint32_t size = binary_page_size(image, static_cast<std::uint32_t>(start - 4));
    const std::size_t length = size > 4 ? size - 4 : 0;
    return image.subspan(start, std::min(length, image.size() - start));
}

struct phy_description {
    std::uint8_t bay_count = 0;
    std::array<std::uint8_t, zone_table_phy_count> bay_to_phy{};
    std::bitset<zone_table_phy_count> vacant;
};

// Entry i (data offset 4 + 4i) describes phy i: byte 1 the bay number, byte 2 the phy kind.
bool read_phy_description(std::span<const std::uint8_t> data, phy_description& phys) {
    if (data.empty() || data[0] < phy_count_bias) {
        return false;
    }
    const std::size_t count = data[0] - phy_count_bias;
    if (count > zone_table_phy_count || phy_entries_offset + phy_entry_size * count > data.size()) {
        return false;
    }
    for (std::size_t phy = 0; phy < count; ++phy) {
        const auto entry = data.subspan(phy_entries_offset + phy_entry_size * phy, phy_entry_size);
        if (entry[2] == phy_kind_bay) {
            if (entry[1] >= zone_table_phy_count) {
                return false;
            }
            phys.bay_to_phy[entry[1]] = static_cast<std::uint8_t>(phy);
            ++phys.bay_count;
        } else if (entry[2] == phy_kind_vacant) {
            phys.vacant.set(phy);
        }
    }
    return true;
}

// Records are found by their content, in page order. Only records that lie wholly inside the
// page data count.
bool read_connector_description(std::span<const std::uint8_t> data,
                                zone_platform_description& platform) {
    for (std::size_t j = connector_phys_distance; j + connector_letter_distance < data.size();
         ++j) {
        const std::uint8_t letter = data[j + connector_letter_distance];
        if (data[j] != connector_mark || letter < 'A' || letter > 'D') {
            continue;
        }
        if (platform.connector_count == zone_connector_slots) {
            return false;
        }
        auto& group = platform.connector_phys[platform.connector_count];
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(j - connector_phys_distance),
                    group.size(), group.begin());
        if (std::any_of(group.begin(), group.end(),
                        [](std::uint8_t phy) { return phy >= zone_table_phy_count; })) {
            return false;
        }
        insertion_sort(group, static_cast<std::uint8_t>(group.size()));
        ++platform.connector_count;
    }
    return true;
}

} // namespace

int zone_platform_configuration(scsi_run_context& context, const scsi_device_scan_data* record,
                                zone_platform_description& platform,
                                std::span<std::uint8_t, zone_phy_table_size> table) {
    platform = {};
    std::vector<std::uint8_t> image(mfg_region_length, 0xFF);
    // A region that cannot be read is a failed read, not a region without an image: taken as
    // one, it would describe no connectors and the pattern would repeat phy 0's group four times.
    const int size = manufacturing_image_acquire(context, record, image, mfg_region_buffer_id);
    if (size < 0) {
        return status_fetch_failed;
    }
    if (image[0] != ptr_binary_mfg_starter[0]) {
        return status_success;
    }
    const auto length = static_cast<std::uint32_t>(size);

    phy_description phys;
    const int phy_page = binary_address_goto(image, length, mfg_page_phy_description);
    if (phy_page >= 0 && !read_phy_description(page_data(image, phy_page), phys)) {
        return status_zone_pattern_error;
    }
    zone_platform_description found;
    const int connector_page = binary_address_goto(image, length, mfg_page_connector_description);
    if (connector_page >= 0 &&
        !read_connector_description(page_data(image, connector_page), found)) {
        return status_zone_pattern_error;
    }

    platform.bay_count = phys.bay_count;
    platform.bay_to_phy = phys.bay_to_phy;
    platform.connector_count = found.connector_count;
    platform.connector_phys = found.connector_phys;
    for (std::size_t phy = 0; phy < zone_table_phy_count; ++phy) {
        if (phys.vacant.test(phy)) {
            table[2 * phy + 1] = zone_flags_vacant;
        }
    }
    return status_success;
}

int zone_firmware_check(scsi_run_context& context, scsi_device_scan_data* record) {
    if (const int read = fetch_expander_firmware_information(context, record);
        read != status_success) {
        return read;
    }
    const auto& version = record->firmware_version[0];
    const std::string text(version.begin(), std::find(version.begin(), version.end(), '\0'));
    if (text.size() < 4 || std::strtol(text.c_str() + 3, nullptr, 10) <= firmware_gate_version) {
        return status_zoning_firmware_too_old;
    }
    return status_success;
}
