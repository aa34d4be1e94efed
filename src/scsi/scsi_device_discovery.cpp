// SPDX-License-Identifier: BSD-2-Clause
// Discovery: probe the SCSI ports, take each port's unit listing and create one expander record
// per enclosure-services unit, with its SAS address and enclosure logical identifier.
#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "general/program_general_usage.h"
#include "scsi/scsi_command_trace.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "scsi/scsi_page_codes.h"
#include "scsi/unit_listing.h"

namespace {

constexpr int port_count = 64;
constexpr int consecutive_failures_allowed = 7;

// Peripheral qualifier 000b (connected), device type 0Dh (enclosure services).
constexpr std::uint8_t enclosure_services_unit = 0x0D;

constexpr int identity_buffer_size = 512;

// Device Identification payload (the page without its 4-byte header): designation descriptors,
// each a 4-byte header (designator type in the low nibble of byte 1, designator length in byte
// 3) and the designator. INQUIRY asks for 252 bytes, so no more than 248 of payload arrive.
constexpr std::size_t designator_header = 4;
constexpr std::size_t delivered_identification_payload = 252 - 4;
constexpr std::uint8_t designator_type_naa = 0x03;
constexpr std::size_t sas_address_designator_length = 8;

// The 8 bytes as 16 upper-case hex digits with F as the 16th; the byte after them is left alone.
void format_identity(std::span<const std::uint8_t> bytes, std::span<char, 32> text) {
    // Two upper-case hex digits a byte, as "%02X" would print them; this runs for every unit.
    static constexpr char hex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < 8; ++i) {
        text[2 * i] = hex[bytes[i] >> 4];
        text[2 * i + 1] = hex[bytes[i] & 0x0F];
    }
    text[15] = 'F';
}

// Payload offset of the SAS address: the designator of the first descriptor that holds an 8-byte
// NAA designator, wherever it stands (devices often list a T10 vendor ID designator first); when
// the page holds none, the designator of the first descriptor.
std::size_t sas_address_designator(std::span<const std::uint8_t, identity_buffer_size> payload) {
    std::size_t descriptor = 0;
    while (descriptor + designator_header <= delivered_identification_payload) {
        const std::size_t length = payload[descriptor + 3];
        const std::size_t designator = descriptor + designator_header;
        if (designator + length > delivered_identification_payload) {
            break;
        }
        if ((payload[descriptor + 1] & 0x0F) == designator_type_naa &&
            length == sas_address_designator_length) {
            return designator;
        }
        descriptor = designator + length;
    }
    return designator_header;
}

// Creates the record of the expander unit listed on port N.
std::unique_ptr<scsi_device_scan_data> expander_record(scsi_run_context& context,
                                                       platform_port& port, int port_number,
                                                       const listed_unit& unit) {
    auto record = std::make_unique<scsi_device_scan_data>();
    record->port_number = static_cast<std::uint8_t>(port_number);
    record->path_id = unit.path_id;
    record->target_id = unit.target_id;
    record->lun = unit.lun;
    std::snprintf(record->device_name.data(), record->device_name.size(), "SCSI%d:%d,%d,%d",
                  port_number, record->path_id, record->target_id, record->lun);
    const auto& inquiry = unit.inquiry;
    std::copy_n(inquiry.begin() + 8, record->vendor_id.size(), record->vendor_id.begin());
    std::copy_n(inquiry.begin() + 16, record->product_id.size(), record->product_id.begin());
    // Inquiry bytes 32-35 (product revision level); zero when the host did not report them.
    std::copy_n(inquiry.begin() + 32, record->revision.size(), record->revision.begin());
    scsi_inquiry_wwn(context, scsi_record_unit(port, *record), record->sas_address,
                     record->enclosure_id);
    return record;
}

enum class walk_result { go_on, list_full };

// Takes the port's units in the listing's order and adds its expanders to the run's device list.
walk_result walk_listing(scsi_run_context& context, platform_port& port, int port_number,
                         std::span<const listed_unit> units, int& count) {
    scsi_device_list& list = context.ptr_scsi_device_scan_data_list;
    for (const listed_unit& unit : units) {
        if (unit.inquiry[0] != enclosure_services_unit) {
            continue;
        }
        if (count == device_list_slots) {
            return walk_result::list_full;
        }
        list[static_cast<std::size_t>(count)] = expander_record(context, port, port_number, unit);
        ++count;
    }
    return walk_result::go_on;
}

} // namespace

int scsi_device_scan(scsi_run_context& context) {
    int count = 0;
    int consecutive_failures = 0;
    context.scsi_ports_in_use.clear();
    context.scsi_ports_listed_incomplete.clear();
    for (int n = 0; n < port_count; ++n) {
        std::array<char, 64> name{};
        scsi_port_device_name(n, name);
        std::uint32_t error = 0;
        auto port = scsi_open_device(context, name.data(), generic_read | generic_write,
                                     file_share_read | file_share_write, &error);
        if (!port) {
            if (error == error_sharing_violation) {
                std::printf("%s: in use by other process\n", name.data());
                context.scsi_ports_in_use.emplace_back(name.data());
            }
            if (++consecutive_failures > consecutive_failures_allowed) {
                break;
            }
            continue;
        }
        consecutive_failures = 0;
        const unit_listing listed = platform_list_units(*port);
        if (listed.result == unit_listing_result::incomplete) {
            std::printf("%s: unit listing incomplete, port skipped\n", name.data());
            context.scsi_ports_listed_incomplete.emplace_back(name.data());
        }
        if (listed.result != unit_listing_result::whole) {
            scsi_trace_listing_failed(context, name.data());
            continue;
        }
        if (walk_listing(context, *port, n, listed.units, count) == walk_result::list_full) {
            break;
        }
    }
    scsi_trace_forget_failures(context);
    return count;
}

int scsi_inquiry_wwn(scsi_run_context& context, const unit_handle& unit,
                     std::span<char, 32> sas_address, std::span<char, 32> enclosure_id) {
    std::array<std::uint8_t, identity_buffer_size> buffer{};
    scsi_inquiry(context, unit, transfer_direction::in, vpd_device_identification, buffer);
    format_identity(std::span<const std::uint8_t>(buffer).subspan(sas_address_designator(buffer),
                                                                  sas_address_designator_length),
                    sas_address);

    buffer.fill(0);
    const int result = scsi_enclosure_service_read(context, unit, ses_configuration_page,
                                                   identity_buffer_size, buffer);
    // Page bytes 12-19: ENCLOSURE LOGICAL IDENTIFIER of the primary enclosure descriptor.
    format_identity(std::span<const std::uint8_t>(buffer).subspan(12, 8), enclosure_id);
    return result;
}
