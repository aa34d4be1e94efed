// SPDX-License-Identifier: BSD-2-Clause
// The manufacturing image: page format, measuring, lookup and field editing, and reading the
// image and the version and identity information of an expander into its record.
//
// An image is the 8-byte signature followed by a chain of pages:
//   page offset 0 marker (0xF9 live, 0xF8 retired), 1 checksum, 2-3 0xFF 0xFF,
//   4-5 page size (little-endian, bytes from offset 4 to the page end), 6 instance, 7 id, 8 data.
// The checksum is the 8-bit sum of the page-size bytes from page offset 4.
//
// The walks never look outside min(length, image.size()) bytes: a page whose 8-byte header or
// whose extent (4 + page size) does not fit ends the chain in front of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "expander/expander_assistance.h"
#include "scsi/flash_map.h"

inline constexpr std::array<std::uint8_t, 8> ptr_binary_mfg_starter{0xF9, 0x04, 0x10, 0x08,
                                                                    0xFF, 0xFF, 0x00, 0x01};

inline constexpr std::uint8_t mfg_page_live = 0xF9;
inline constexpr std::uint8_t mfg_page_retired = 0xF8;
inline constexpr std::uint32_t mfg_page_header_size = 8;

// The pages the tool reads and edits, by page id and page instance. Field offsets count from the
// page's data (page offset 8).
struct mfg_page_address {
    std::uint8_t id;
    std::uint8_t instance;
};
// Unit-specific configuration (USC), page id 254.
inline constexpr std::uint8_t mfg_page_id_usc = 254;
// SAS address and enclosure logical ID: 8 bytes at data offset 0, in mfg_sas_address_byte_order;
// the information command reads the first 16 bytes of the SAS address page.
inline constexpr mfg_page_address mfg_page_sas_address{mfg_page_id_usc, 0};
inline constexpr mfg_page_address mfg_page_enclosure_logical_id{mfg_page_id_usc, 1};
inline constexpr std::size_t mfg_usc_address_size = 8;
inline constexpr std::size_t mfg_usc_address_read_width = 16;
// Serial number: its length byte at data offset 3, then the text.
inline constexpr mfg_page_address mfg_page_serial_number{mfg_page_id_usc, 2};
inline constexpr std::size_t mfg_serial_number_length_offset = 3;
inline constexpr std::size_t mfg_serial_number_offset = 4;
inline constexpr std::size_t mfg_serial_number_width = 24;
// Identification, page id 255.
inline constexpr std::uint8_t mfg_page_id_identification = 255;
// Vendor identification (data offset 0) and product identification (data offset 8).
inline constexpr mfg_page_address mfg_page_vendor_product{mfg_page_id_identification, 1};
inline constexpr std::size_t mfg_vendor_id_offset = 0;
inline constexpr std::size_t mfg_vendor_id_width = 8;
inline constexpr std::size_t mfg_product_id_offset = 8;
inline constexpr std::size_t mfg_product_id_width = 16;
// Which phy serves a bay and which phys are vacant (read by the zoning pattern file).
inline constexpr mfg_page_address mfg_page_phy_description{mfg_page_id_identification, 5};
// MFG version (major at data offset 8, minor at 9) and platform name (20 bytes at 36).
inline constexpr mfg_page_address mfg_page_platform{mfg_page_id_identification, 15};
inline constexpr std::size_t mfg_version_major_offset = 8;
inline constexpr std::size_t mfg_version_minor_offset = 9;
inline constexpr std::size_t mfg_platform_name_offset = 36;
inline constexpr std::size_t mfg_platform_name_width = 20;
// Which phys form which connector (read by the zoning pattern file).
inline constexpr mfg_page_address mfg_page_connector_description{238, 7};
// The zoning page, in the page chain of a zoning region (its layout:
// zoning/mirvos_zoning_function.h).
inline constexpr std::uint8_t zone_page_id = 0xBB;
inline constexpr std::uint8_t zone_page_instance = 0x00;

// The 8 bytes of a SAS address as the USC pages and the enclosure logical ID String Out record
// hold them: stored byte i is byte mfg_sas_address_byte_order[i] of the address (B0 the most
// significant), that is B3 B2 B1 B0 B7 B6 B5 B4.
inline constexpr std::array<std::size_t, 8> mfg_sas_address_byte_order{3, 2, 1, 0, 7, 6, 5, 4};

// Where a measuring walk stopped.
enum class mfg_chain_end {
    inside,  // at a byte that starts no page, or exactly at the end of the bytes given
    cut_off, // at a page whose header or body runs past the end of the bytes given
};

// The offset just past the last whole page of the chain; 8 when no page follows and bytes 0-7
// are not all 0xFF, 0 when no page follows and they are (or fewer than 8 bytes are given).
// `chain_end`, when given, tells whether the chain ran past the bytes given: an image measured
// as cut_off is incomplete and must not be written back as a whole image.
std::uint32_t manufacturing_image_size(std::span<const std::uint8_t> image, std::uint32_t length,
                                       mfg_chain_end* chain_end = nullptr);

// The data offset (page start + 8) of the first live page with that id and instance, or -1.
int binary_address_goto(std::span<const std::uint8_t> image, std::uint32_t length,
                        std::uint8_t page_id, std::uint8_t page_instance);
inline int binary_address_goto(std::span<const std::uint8_t> image, std::uint32_t length,
                               mfg_page_address page) {
    return binary_address_goto(image, length, page.id, page.instance);
}

// The little-endian 16-bit value at offset; bytes outside the image read as zero.
std::uint32_t binary_page_size(std::span<const std::uint8_t> image, std::uint32_t offset);

// Replaces one field of page (id, instance) and recomputes the page checksum. The text is bounded
// by its span (a fixed-width record field, or a terminated text with its terminator); at most
// `width` of its bytes are copied.
//   254/0, 254/1: the SAS address text (16 hexadecimal digits), width unused;
//   255/1: vendor identification (width 8, data offset 0) or product identification (width 16,
//          data offset 8);
//   254/2: the width as a length byte at data offset 3, then the text at data offset 4.
// status_success; status_missing_required_data (the image unchanged) when the page is missing
// within the length or the field does not fit inside the page; status_incorrect_target (the image
// unchanged) when the SAS address text is not hexadecimal.
int binary_edit(std::span<std::uint8_t> image, std::span<const char> text, mfg_page_address page,
                std::uint32_t length, std::uint32_t width);

// The value 0-15 of a hexadecimal digit (either case), or -1.
int hex_digit_value(char character);

// Adds the 16 hexadecimal digits of text into bytes (zero on entry), most significant first.
// 0, or -1 at the first character that is not a hexadecimal digit (a terminator, or the end of
// the span, before 16 characters included).
int new_sasaddr_transform(std::span<const char> text, std::span<std::uint8_t, 8> bytes);

// Reading the image and the expander information.
inline constexpr std::uint32_t mfg_smallest_usable_image = 4096;

// Reads the region's first buffer.size() bytes into buffer and returns the measured
// image size, 0 when no image was found, or -1 when a read failed. For region 3 (0x83) an image
// is looked for inside flash region 0 when region 3 does not begin with the signature.
int manufacturing_image_acquire(scsi_run_context& context, const scsi_device_scan_data* record,
                                std::span<std::uint8_t> buffer, std::uint8_t buffer_id,
                                mfg_chain_end* chain_end = nullptr);

// Fills the record's image fields from region 3 (or the region-0 fallback): status_success,
// status_fetch_failed when a read fails, status_missing_required_data when a usable image lacks
// the USC or identification page.
int fetch_expander_mfg_information(scsi_run_context& context, scsi_device_scan_data* record);
// The firmware versions of regions 0 to 2: status_success, or status_transfer_failed when a
// region header cannot be read (the regions before it are filled in).
int fetch_expander_firmware_information(scsi_run_context& context, scsi_device_scan_data* record);
// The unit serial number and the management address: status_success, or status_fetch_failed
// when the expander does not answer.
int fetch_expander_eeprom_information(scsi_run_context& context, scsi_device_scan_data* record);
int fetch_expander_bmc_ip(scsi_run_context& context, scsi_device_scan_data* record);

// 0 when the image in the file carries the same 20-byte platform name, else -1.
int platform_comparison(const char* path, const std::array<char, 32>& platform_name);
