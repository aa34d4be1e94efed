// SPDX-License-Identifier: BSD-2-Clause
// Measuring, searching and editing a manufacturing image held in memory.
#include <algorithm>
#include <cstring>

#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"

namespace {

// Measures, searches and edits a manufacturing image in a caller's buffer, without any device
// access. manufacturing_image_size and binary_address_goto both start behind the 8-byte signature
// and step from page to page with page_end_within, which checks the size stored in a page before
// it is followed. binary_edit finds its page through that lookup, changes one field and then
// renews the page's checksum. The walks test neither the signature nor the checksums, so a caller
// that depends on those has to check them itself.
constexpr std::uint32_t chain_start = 8;

// A length greater than the span is cut to the span, so a caller's wrong length cannot lead a walk
// out of the buffer.
std::uint32_t walk_bound(std::span<const std::uint8_t> image, std::uint32_t length) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(length, image.size()));
}

// Retired pages count too: they stay in the chain, and a walk has to step over them to reach the
// pages behind.
bool is_page_marker(std::uint8_t byte) {
    return byte == mfg_page_live || byte == mfg_page_retired;
}

// The offset behind the page at `offset`, or 0 when its header or extent does not fit below
// bound (a page always ends at least 4 bytes behind its start, so 0 is never a page end).
std::uint32_t page_end_within(std::span<const std::uint8_t> image, std::uint32_t offset,
                              std::uint32_t bound) {
    // The first test keeps bound - 8 from wrapping around when fewer than 8 bytes are given.
    if (bound < mfg_page_header_size || offset > bound - mfg_page_header_size) {
        return 0;
    }
    // The size field counts from page offset 4, hence the extra 4: a page at 8 with size 60 ends
    // at 72. An end equal to bound still fits.
    const std::uint32_t end = offset + 4 + binary_page_size(image, offset + 4);
    return end <= bound ? end : 0;
}

} // namespace

int hex_digit_value(char character) {
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    if (character >= 'A' && character <= 'F') {
        return character - 'A' + 10;
    }
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    return -1;
}

std::uint32_t manufacturing_image_size(std::span<const std::uint8_t> image, std::uint32_t length,
                                       mfg_chain_end* chain_end) {
    const std::uint32_t bound = walk_bound(image, length);
    mfg_chain_end end = mfg_chain_end::inside;
    std::uint32_t offset = chain_start;
    while (offset < bound) {
        if (!is_page_marker(image[offset])) {
            break;
        }
        // A marker in the last three bytes leaves no room for the two bytes tested next, so the
        // page counts as cut off. This has to come before that test, which reads up to offset + 3.
        if (offset + 4 > bound) {
            end = mfg_chain_end::cut_off;
            break;
        }
        if (image[offset + 2] != 0xFF || image[offset + 3] != 0xFF) {
            break;
        }
        const std::uint32_t next = page_end_within(image, offset, bound);
        // The offset stays at the start of the page that does not fit, so the size returned leaves
        // that page out.
        if (next == 0) {
            end = mfg_chain_end::cut_off;
            break;
        }
        offset = next;
    }
    if (chain_end != nullptr) {
        *chain_end = end;
    }
    if (offset != chain_start) {
        return offset;
    }
    // Must come before the test for erased bytes, which reads 8 of them.
    if (bound < chain_start) {
        return 0;
    }
    const bool erased = std::all_of(image.begin(), image.begin() + chain_start,
                                    [](std::uint8_t byte) { return byte == 0xFF; });
    return erased ? 0 : chain_start;
}

// Unlike the measuring walk, this one does not look at the two bytes behind the checksum. Passing
// the measured size as length, as the code that fills the record does, keeps the search within the
// measured chain.
int binary_address_goto(std::span<const std::uint8_t> image, std::uint32_t length,
                        std::uint8_t page_id, std::uint8_t page_instance) {
    const std::uint32_t bound = walk_bound(image, length);
    std::uint32_t offset = chain_start;
    while (offset < bound) {
        const std::uint8_t marker = image[offset];
        if (!is_page_marker(marker)) {
            return -1;
        }
        const std::uint32_t next = page_end_within(image, offset, bound);
        if (next == 0) {
            return -1;
        }
        // A retired page with the same id and instance is passed over, so the live one that
        // replaced it further on is found. Reading offsets 6 and 7 is possible because
        // page_end_within has already made sure of the 8-byte header.
        if (marker == mfg_page_live && image[offset + 6] == page_instance &&
            image[offset + 7] == page_id) {
            return static_cast<int>(offset + mfg_page_header_size);
        }
        offset = next;
    }
    return -1;
}

std::uint32_t binary_page_size(std::span<const std::uint8_t> image, std::uint32_t offset) {
    const auto byte_at = [&](std::size_t position) -> std::uint32_t {
        return position < image.size() ? image[position] : 0;
    };
    // Low byte first: 3Ch 01h gives 60 + 256 = 316. The offset is widened before 1 is added so
    // that it cannot wrap.
    return byte_at(offset) + 256 * byte_at(static_cast<std::size_t>(offset) + 1);
}

// Works in two passes, first the high digit of each byte and then the low one: "5A" makes 50h,
// then 5Ah. The digits are added to what is there, which is why the bytes must start at zero.
// After -1 they may be partly filled and should not be used.
int new_sasaddr_transform(std::span<const char> text, std::span<std::uint8_t, 8> bytes) {
    const auto digit = [&](std::size_t i) {
        return i < text.size() ? hex_digit_value(text[i]) : -1;
    };
    for (std::size_t i = 0; i < 16; i += 2) {
        const int value = digit(i);
        if (value < 0) {
            return -1;
        }
        bytes[i / 2] = static_cast<std::uint8_t>((bytes[i / 2] + value) << 4);
    }
    for (std::size_t i = 1; i < 16; i += 2) {
        const int value = digit(i);
        if (value < 0) {
            return -1;
        }
        bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] + value);
    }
    return 0;
}

int binary_edit(std::span<std::uint8_t> image, std::span<const char> text, mfg_page_address edited,
                std::uint32_t length, std::uint32_t width) {
    const std::uint8_t page_id = edited.id;
    const std::uint8_t page_instance = edited.instance;
    const int found = binary_address_goto(image, length, edited);
    if (found < 0) {
        return status_missing_required_data;
    }
    const auto data = static_cast<std::uint32_t>(found);
    // The lookup returns the offset of the data; the page's own header starts 8 bytes before it.
    const std::uint32_t page = data - mfg_page_header_size;
    const std::uint32_t page_size = binary_page_size(image, page + 4);
    // The lookup only returns pages that lie inside the image; a field must lie inside its page.
    const std::uint32_t page_end = page + 4 + page_size;
    // Adds in 64 bits so that a huge width cannot wrap and seem to fit. For a page at 8 with size
    // 36, data is at 16 and the page ends at 48; a 24-byte serial number with its length byte ends
    // at 16 + 3 + 25 = 44 and fits.
    const auto field_fits = [&](std::uint64_t field_offset, std::uint64_t field_width) {
        return data + field_offset + field_width <= page_end;
    };
    const auto copy_text = [&](std::uint32_t field_offset, std::uint32_t field_width) {
        // A text shorter than the field is copied as far as it goes; the field's remaining bytes
        // keep their old values.
        const std::size_t count = std::min<std::size_t>(field_width, text.size());
        // An empty text may have no address at all, which memcpy must not be given.
        if (count > 0) {
            std::memcpy(image.data() + data + field_offset, text.data(), count);
        }
    };

    const auto is_page = [&](mfg_page_address address) {
        return page_id == address.id && page_instance == address.instance;
    };
    if (is_page(mfg_page_sas_address) || is_page(mfg_page_enclosure_logical_id)) {
        if (!field_fits(0, mfg_usc_address_size)) {
            return status_missing_required_data;
        }
        // Converted in a local array first, so a text with a bad digit leaves the image as it was.
        std::array<std::uint8_t, mfg_usc_address_size> address{};
        if (new_sasaddr_transform(text, address) != 0) {
            return status_incorrect_target;
        }
        // Address 50 01 02 03 04 05 06 07 is stored as 03 02 01 50 07 06 05 04.
        for (std::size_t i = 0; i < mfg_sas_address_byte_order.size(); ++i) {
            image[data + i] = address[mfg_sas_address_byte_order[i]];
        }
    } else if (is_page(mfg_page_vendor_product)) {
        // The width alone picks the field: 16 means the product identification, any other value
        // the vendor identification at offset 0.
        const std::uint32_t field_offset =
            width == mfg_product_id_width ? mfg_product_id_offset : mfg_vendor_id_offset;
        if (!field_fits(field_offset, width)) {
            return status_missing_required_data;
        }
        copy_text(field_offset, width);
    } else if (is_page(mfg_page_serial_number)) {
        if (!field_fits(mfg_serial_number_length_offset, 1 + static_cast<std::uint64_t>(width))) {
            return status_missing_required_data;
        }
        // The length byte holds the width given by the caller, not the number of characters in the
        // text.
        image[data + mfg_serial_number_length_offset] = static_cast<std::uint8_t>(width);
        copy_text(mfg_serial_number_offset, width);
    }

    // Must follow the edit, since the sum covers the new field. It starts at page offset 4,
    // leaving out the marker and the checksum byte, so storing the result does not change the sum.
    std::uint8_t sum = 0;
    for (std::uint32_t i = page + 4; i < page_end; ++i) {
        sum = static_cast<std::uint8_t>(sum + image[i]);
    }
    image[page + 1] = sum;
    return status_success;
}
