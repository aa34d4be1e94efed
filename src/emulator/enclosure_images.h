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

struct manufacturing_image_description {
    sas_address_bytes sas_address{};
    sas_address_bytes enclosure_id{};
    std::string vendor_id;      // space-padded to 8
    std::string product_id;     // space-padded to 16
    std::string serial_number;  // space-padded to 24
    std::string platform_name;  // space-padded to 20
    std::uint8_t mfg_major = 16;
    std::uint8_t mfg_minor = 1;
    int phy_count = 48;
    int bay_count = 24;        // phys 0 .. bay_count-1 serve bays 0 .. bay_count-1
    int connector_count = 4;   // four phys each, after the bays; remaining phys vacant
    std::size_t minimum_size = 4096;  // a filler page makes the chain at least this long
};

// A complete image: signature, pages 254/0, 254/1, 254/2, 255/1, 255/5, 255/15, 238/7 and a
// filler page, each with a correct checksum, followed by 0xFF up to the chain's end only.
std::vector<std::uint8_t> build_manufacturing_image(const manufacturing_image_description& desc);

struct manufacturing_identity {
    sas_address_bytes sas_address{};
    sas_address_bytes enclosure_id{};
    std::array<char, 8> vendor_id{};
    std::array<char, 16> product_id{};
};

// Reads pages 254/0, 254/1 and 255/1 of an image; nullopt when the signature or a page is missing
// or a page does not fit in the bytes given.
std::optional<manufacturing_identity> read_manufacturing_identity(std::span<const std::uint8_t> image);

struct firmware_image_description {
    std::array<std::uint8_t, 4> version{};  // printed as version[0].version[1].version[2].version[3]
    bool maker_tag = true;                  // the "TVX" tag in the header
    std::size_t size = 0x40000;
};

// A firmware image: a 256-byte header (version at bytes 36-39, little-endian, the maker tag) and
// a deterministic body.
std::vector<std::uint8_t> build_firmware_image(const firmware_image_description& desc);

// A zoning region image of `region_size` bytes (0xFF behind the chain): the zoning region
// signature and one live zoning page whose fixed part is the default zoning page's and whose phy
// zone table puts the connectors of the image in zone groups 8 to 11 (A to D), the bays in bay
// zone groups and vacant phys in zone group 1.
std::vector<std::uint8_t> build_zoning_region(const manufacturing_image_description& desc,
                                              std::size_t region_size);
