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
#include <cstdint>
#include <span>

#include "expander/expander_assistance.h"
#include "scsi/flash_map.h"

inline constexpr std::array<std::uint8_t, 8> ptr_binary_mfg_starter{0xF9, 0x04, 0x10, 0x08,
                                                                    0xFF, 0xFF, 0x00, 0x01};

inline constexpr std::uint8_t mfg_page_live = 0xF9;
inline constexpr std::uint8_t mfg_page_retired = 0xF8;
inline constexpr std::uint32_t mfg_page_header_size = 8;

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
int binary_edit(std::span<std::uint8_t> image, std::span<const char> text, std::uint8_t page_id,
                std::uint8_t page_instance, std::uint32_t length, std::uint32_t width);

// The value 0-15 of a hexadecimal digit (either case), or -1.
int hex_digit_value(char character);

// Adds the 16 hexadecimal digits of text into bytes (zero on entry), most significant first.
// 0, or -1 at the first character that is not a hexadecimal digit (a terminator, or the end of
// the span, before 16 characters included).
int new_sasaddr_transform(std::span<const char> text, std::span<std::uint8_t, 8> bytes);

// Reading the image and the expander information.
inline constexpr std::uint32_t mfg_smallest_usable_image = 4096;

// Reads `length` bytes of the region into buffer (at most buffer.size()) and returns the measured
// image size, 0 when no image was found, or -1 when a read failed. For region 3 (0x83) an image
// is looked for inside flash region 0 when region 3 does not begin with the signature.
int manufacturing_image_acquire(const scsi_device_scan_data* record, std::span<std::uint8_t> buffer,
                                std::uint8_t buffer_id, int length,
                                mfg_chain_end* chain_end = nullptr);

// Fills the record's image fields from region 3 (or the region-0 fallback): status_success,
// status_fetch_failed when a read fails, status_missing_required_data when a usable image lacks
// the USC or identification page.
int fetch_expander_mfg_information(scsi_device_scan_data* record);
// The firmware versions of regions 0 to 2: status_success, or status_transfer_failed when a
// region header cannot be read (the regions before it are filled in). read_ is the same read,
// under the name the --json report uses.
int fetch_expander_firmware_information(scsi_device_scan_data* record);
int read_expander_firmware_information(scsi_device_scan_data* record);
// The unit serial number and the management address: status_success, or status_fetch_failed
// when the expander does not answer.
int fetch_expander_eeprom_information(scsi_device_scan_data* record);
int fetch_expander_bmc_ip(scsi_device_scan_data* record);

// 0 when the image in the file carries the same 20-byte platform name, else -1.
int platform_comparison(const char* path, const std::array<char, 32>& platform_name);
