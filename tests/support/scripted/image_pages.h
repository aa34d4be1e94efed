// Building manufacturing images page by page for unit tests, independently of the tool's own
// page walks.
#pragma once

#include <cstdint>
#include <vector>

namespace scripted {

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

} // namespace scripted
