// SPDX-License-Identifier: BSD-2-Clause
// Byte images for an emulated expander's flash: manufacturing images, firmware region images and
// zoning regions. Used to create the default enclosure, by the expander model when it resets (its
// identity comes from its manufacturing image) and by tests that need such images.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A 64-bit SAS address or enclosure logical identifier, most significant byte first.
using sas_address_bytes = std::array<std::uint8_t, 8>;

inline constexpr std::array<std::uint8_t, 8> manufacturing_image_signature{0xF9, 0x04, 0x10, 0x08,
                                                                           0xFF, 0xFF, 0x00, 0x01};
inline constexpr std::array<std::uint8_t, 8> zoning_region_signature{0xF9, 0x04, 0x20, 0x08,
                                                                     0xFF, 0xFF, 0x00, 0x02};
inline constexpr std::size_t zoning_page_size = 8336;
inline constexpr std::size_t zoning_phy_count = 48; // entries of a zoning page's phy zone table

struct manufacturing_image_description {
    sas_address_bytes sas_address{};
    sas_address_bytes enclosure_id{};
    std::string vendor_id;     // space-padded to 8
    std::string product_id;    // space-padded to 16
    std::string serial_number; // space-padded to 24
    std::string platform_name; // space-padded to 20
    std::uint8_t mfg_major = 16;
    std::uint8_t mfg_minor = 1;
    int phy_count = 48;
    int bay_count = 24;              // phys 0 .. bay_count-1 serve bays 0 .. bay_count-1
    int connector_count = 4;         // four phys each, after the bays; remaining phys vacant
    std::size_t minimum_size = 4096; // a filler page makes the chain at least this long
};

// Phys 0 .. bay_count-1 serve the bays, the next 4 * connector_count phys form the connectors A,
// B, C, D in that order, and the remaining phys up to phy_count are vacant.
// The description is refused with std::invalid_argument when the counts do not fit (negative,
// more than 4 connectors, bays and connectors beyond phy_count, phy_count above 252 or 0) or a
// text is longer than its field.

// A complete image: signature, pages 254/0, 254/1, 254/2, 255/1, 255/5, 255/15, 238/7 and
// filler pages, each with a correct checksum. The vector ends where the page chain ends; its
// length is at least minimum_size (exactly, unless fewer than 8 bytes were missing).
std::vector<std::uint8_t> build_manufacturing_image(const manufacturing_image_description& desc);

struct manufacturing_identity {
    sas_address_bytes sas_address{};
    sas_address_bytes enclosure_id{};
    std::array<char, 8> vendor_id{};
    std::array<char, 16> product_id{};
};

// Reads pages 254/0, 254/1 and 255/1 of an image; nullopt when the signature or a page is missing
// or a page does not fit in the bytes given.
std::optional<manufacturing_identity>
read_manufacturing_identity(std::span<const std::uint8_t> image);

struct firmware_image_description {
    std::array<std::uint8_t, 4> version{}; // printed as version[0].version[1].version[2].version[3]
    bool maker_tag = true;                 // the "TVX" tag in the header
    std::size_t size = 0x40000;
};

// A firmware image: a 256-byte header (version at bytes 36-39, little-endian, the maker tag) and
// a deterministic body that depends on the version. A size under 256 gives the header's first
// `size` bytes.
std::vector<std::uint8_t> build_firmware_image(const firmware_image_description& desc);

// A zoning region image of `region_size` bytes (0xFF behind the chain): the zoning region
// signature and one live zoning page whose fixed part is the default zoning page's and whose phy
// zone table puts the connectors of the image in zone groups 8 to 11 (A to D), the bays in bay
// zone groups (16 to 30, cycling through all fifteen) and vacant phys in zone group 1 with the
// flags 0x04. Phys of the table beyond phy_count count as vacant; phys beyond the table's 48 are
// not in it. Throws std::invalid_argument for phy counts the manufacturing image refuses or a
// region too small for the signature and the page.
std::vector<std::uint8_t> build_zoning_region(const manufacturing_image_description& desc,
                                              std::size_t region_size);
