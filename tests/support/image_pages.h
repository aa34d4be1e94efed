// SPDX-License-Identifier: BSD-2-Clause
// Building manufacturing images page by page for unit tests, independently of the tool's own
// page walks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace image_pages {

// Appends a page (header with marker, checksum, 0xFF 0xFF, size, instance and id, then the data)
// whose checksum is the 8-bit sum of the page bytes from offset 4.
inline void append_page(std::vector<std::uint8_t>& image, std::uint8_t id, std::uint8_t instance,
                        const std::vector<std::uint8_t>& data, std::uint8_t marker = 0xF9) {
    const std::size_t page_size = data.size() + 4;
    std::vector<std::uint8_t> page{marker,
                                   0,
                                   0xFF,
                                   0xFF,
                                   static_cast<std::uint8_t>(page_size & 0xFF),
                                   static_cast<std::uint8_t>(page_size >> 8),
                                   instance,
                                   id};
    page.insert(page.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (std::size_t i = 4; i < page.size(); ++i) {
        sum = static_cast<std::uint8_t>(sum + page[i]);
    }
    page[1] = sum;
    image.insert(image.end(), page.begin(), page.end());
}

// Appends filler pages (id 0x10, data bytes 0x5A, at most 32 KiB each) until the image is `end`
// bytes long; `end` must leave at least 8 bytes for the last filler.
inline void append_filler_pages(std::vector<std::uint8_t>& image, std::size_t end) {
    while (image.size() < end) {
        const std::size_t size = std::min<std::size_t>(end - image.size(), 0x8000);
        append_page(image, 0x10, 0, std::vector<std::uint8_t>(size - 8, 0x5A));
    }
}

} // namespace image_pages
