// SPDX-License-Identifier: BSD-2-Clause
// Manufacturing images and firmware region images of the emulated expander.
#include "emulator/enclosure_images.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "emulator/enclosure_layout.h"
#include "emulator/flash_page_chain.h"

namespace {

// Page ids and instances of the manufacturing image.
constexpr std::uint8_t page_unit = 254;    // 0xFE: unit identity
constexpr std::uint8_t page_product = 255; // 0xFF: product description
constexpr std::uint8_t page_connectors = 238;
constexpr std::uint8_t instance_sas_address = 0;
constexpr std::uint8_t instance_enclosure_id = 1;
constexpr std::uint8_t instance_serial_number = 2;
constexpr std::uint8_t instance_inquiry_ids = 1;
constexpr std::uint8_t instance_phy_description = 5;
constexpr std::uint8_t instance_platform = 15;
constexpr std::uint8_t instance_connector_description = 7;
// A page id the firmware never looks up; its pages only pad the image to its flash size.
constexpr std::uint8_t page_filler = 0x10;

// Phy kinds in the phy description page.
constexpr std::uint8_t phy_kind_vacant = 0x00;
constexpr std::uint8_t phy_kind_connector = 0x10;
constexpr std::uint8_t phy_kind_bay = 0x20;

constexpr std::size_t connector_record_size = 16;
constexpr std::size_t connector_table_offset = 4;

void put_text(std::vector<std::uint8_t>& data, std::size_t offset, std::string_view text,
              std::size_t width, const char* field) {
    if (text.size() > width) {
        throw std::invalid_argument(std::string(field) + " longer than its field");
    }
    std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(offset), width, ' ');
    std::copy(text.begin(), text.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Upper 32 bits as a little-endian word, then the lower 32 bits as a little-endian word.
void put_sas_address(std::vector<std::uint8_t>& data, const sas_address_bytes& address) {
    constexpr std::array<int, 8> order{3, 2, 1, 0, 7, 6, 5, 4};
    for (std::size_t i = 0; i < order.size(); ++i) {
        data[i] = address[order[i]];
    }
}

sas_address_bytes get_sas_address(std::span<const std::uint8_t> data) {
    constexpr std::array<int, 8> order{3, 2, 1, 0, 7, 6, 5, 4};
    sas_address_bytes address{};
    for (std::size_t i = 0; i < order.size(); ++i) {
        address[order[i]] = data[i];
    }
    return address;
}

std::vector<std::uint8_t> sas_address_page(const sas_address_bytes& address) {
    std::vector<std::uint8_t> data(16, 0x00);
    put_sas_address(data, address);
    return data;
}

std::vector<std::uint8_t> serial_number_page(const std::string& serial_number) {
    std::vector<std::uint8_t> data(28, 0x00);
    data[3] = 24;
    put_text(data, 4, serial_number, 24, "serial number");
    return data;
}

std::vector<std::uint8_t> inquiry_ids_page(const manufacturing_image_description& desc) {
    std::vector<std::uint8_t> data(28, 0x00);
    put_text(data, 0, desc.vendor_id, 8, "vendor identification");
    put_text(data, 8, desc.product_id, 16, "product identification");
    put_text(data, 24, "0001", 4, "product revision");
    return data;
}

// Data byte 0: number of entries + 3; entry i at data offset 4 + 4i describes phy i with its
// phy number, bay or connector number, kind and a reserved byte.
std::vector<std::uint8_t> phy_description_page(const manufacturing_image_description& desc) {
    std::vector<std::uint8_t> data(4 + 4 * static_cast<std::size_t>(desc.phy_count), 0x00);
    data[0] = static_cast<std::uint8_t>(desc.phy_count + 3);
    for (int phy = 0; phy < desc.phy_count; ++phy) {
        const auto entry = data.begin() + 4 + 4 * phy;
        entry[0] = static_cast<std::uint8_t>(phy);
        switch (enclosure_phy_role(desc, phy)) {
        case phy_role::bay:
            entry[1] = static_cast<std::uint8_t>(phy);
            entry[2] = phy_kind_bay;
            break;
        case phy_role::connector:
            entry[1] = static_cast<std::uint8_t>(enclosure_phy_connector(desc, phy));
            entry[2] = phy_kind_connector;
            break;
        case phy_role::vacant:
            entry[2] = phy_kind_vacant;
            break;
        }
    }
    return data;
}

std::vector<std::uint8_t> platform_page(const manufacturing_image_description& desc) {
    std::vector<std::uint8_t> data(64, 0x00);
    data[0] = 0x01; // layout revision of this page
    data[8] = desc.mfg_major;
    data[9] = desc.mfg_minor;
    put_text(data, 36, desc.platform_name, 20, "platform name");
    return data;
}

// One 16-byte record per connector: index, its four phys, the phy count, then the name
// "Connector" and the connector letter. The firmware recognises a record by the 'C' of the name
// with a letter A-D nine bytes behind it, and takes the phys from the five to two bytes before
// the 'C'; the name's other letters are lower case so that nothing else in the page has that
// shape.
std::vector<std::uint8_t> connector_description_page(const manufacturing_image_description& desc) {
    constexpr std::string_view name = "Connector";
    std::vector<std::uint8_t> data(
        connector_table_offset + connector_record_size * desc.connector_count, 0x00);
    data[0] = static_cast<std::uint8_t>(desc.connector_count);
    data[1] = connector_record_size;
    for (int c = 0; c < desc.connector_count; ++c) {
        const auto record = data.begin() + static_cast<std::ptrdiff_t>(connector_table_offset +
                                                                       connector_record_size * c);
        record[0] = static_cast<std::uint8_t>(c);
        for (int k = 0; k < 4; ++k) {
            record[1 + k] = static_cast<std::uint8_t>(enclosure_connector_first_phy(desc, c) + k);
        }
        record[5] = 4;
        std::copy(name.begin(), name.end(), record + 6);
        record[15] = static_cast<std::uint8_t>('A' + c);
    }
    return data;
}

} // namespace

std::vector<std::uint8_t> build_manufacturing_image(const manufacturing_image_description& desc) {
    check_enclosure_layout(desc);
    std::vector<std::uint8_t> image(manufacturing_image_signature.begin(),
                                    manufacturing_image_signature.end());
    append_flash_page(image, page_unit, instance_sas_address, sas_address_page(desc.sas_address));
    append_flash_page(image, page_unit, instance_enclosure_id, sas_address_page(desc.enclosure_id));
    append_flash_page(image, page_unit, instance_serial_number,
                      serial_number_page(desc.serial_number));
    append_flash_page(image, page_product, instance_inquiry_ids, inquiry_ids_page(desc));
    append_flash_page(image, page_product, instance_phy_description, phy_description_page(desc));
    append_flash_page(image, page_product, instance_platform, platform_page(desc));
    append_flash_page(image, page_connectors, instance_connector_description,
                      connector_description_page(desc));

    // Filler pages up to the minimum size; a shortfall under one page header gets an empty page.
    std::uint8_t filler_instance = 0;
    do {
        const std::size_t missing =
            desc.minimum_size > image.size() ? desc.minimum_size - image.size() : 0;
        const std::size_t data_size =
            std::min(missing > flash_page_header_size ? missing - flash_page_header_size : 0,
                     flash_page_max_data);
        append_flash_page(image, page_filler, filler_instance++,
                          std::vector<std::uint8_t>(data_size, 0x00));
    } while (image.size() < desc.minimum_size);
    return image;
}

std::optional<manufacturing_identity>
read_manufacturing_identity(std::span<const std::uint8_t> image) {
    if (image.size() < manufacturing_image_signature.size() ||
        !std::equal(manufacturing_image_signature.begin(), manufacturing_image_signature.end(),
                    image.begin())) {
        return std::nullopt;
    }
    const auto sas = find_live_flash_page(image, page_unit, instance_sas_address);
    const auto enclosure = find_live_flash_page(image, page_unit, instance_enclosure_id);
    const auto ids = find_live_flash_page(image, page_product, instance_inquiry_ids);
    if (!sas || sas->size() < 8 || !enclosure || enclosure->size() < 8 || !ids ||
        ids->size() < 24) {
        return std::nullopt;
    }
    manufacturing_identity identity;
    identity.sas_address = get_sas_address(*sas);
    identity.enclosure_id = get_sas_address(*enclosure);
    std::copy_n(ids->begin(), 8, identity.vendor_id.begin());
    std::copy_n(ids->begin() + 8, 16, identity.product_id.begin());
    return identity;
}

std::vector<std::uint8_t> build_firmware_image(const firmware_image_description& desc) {
    constexpr std::size_t header_size = 256;
    constexpr std::string_view title = "TVX SAS EXPANDER FIRMWARE";
    std::vector<std::uint8_t> image(std::max(desc.size, header_size), 0x00);

    // Header: marker (0-3), image size (4-7), header size (8-9), body sum (12-15), version
    // (36-39), title (64-88).
    image[0] = 0x5A;
    image[1] = 0xA5;
    image[2] = 0x01;
    image[3] = 0x00;
    const auto size32 = static_cast<std::uint32_t>(desc.size);
    for (int i = 0; i < 4; ++i) {
        image[4 + i] = static_cast<std::uint8_t>(size32 >> (8 * i));
    }
    image[8] = static_cast<std::uint8_t>(header_size & 0xFF);
    image[9] = static_cast<std::uint8_t>(header_size >> 8);
    // Without the maker tag the title starts behind it: "SAS EXPANDER FIRMWARE".
    const std::string_view shown = desc.maker_tag ? title : title.substr(4);
    std::copy(shown.begin(), shown.end(), image.begin() + 64);
    // Version bytes 36-39, little-endian: byte 39 is printed first.
    for (int i = 0; i < 4; ++i) {
        image[36 + i] = desc.version[3 - i];
    }

    // Body: xorshift32 seeded with the version, so that different versions differ throughout.
    std::uint32_t state =
        0x9E3779B9u ^ (static_cast<std::uint32_t>(desc.version[0]) << 24 |
                       static_cast<std::uint32_t>(desc.version[1]) << 16 |
                       static_cast<std::uint32_t>(desc.version[2]) << 8 | desc.version[3]);
    std::uint32_t body_sum = 0;
    for (std::size_t i = header_size; i < image.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image[i] = static_cast<std::uint8_t>(state >> 24);
        body_sum += image[i];
    }
    for (int i = 0; i < 4; ++i) {
        image[12 + i] = static_cast<std::uint8_t>(body_sum >> (8 * i));
    }
    image.resize(desc.size);
    return image;
}
