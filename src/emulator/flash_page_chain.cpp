// SPDX-License-Identifier: BSD-2-Clause
#include "emulator/flash_page_chain.h"

#include <numeric>
#include <stdexcept>

namespace {

// Writes a chain of checksummed pages into a byte image and finds a page in it again.
// append_flash_page frames the data with a header whose checksum byte starts as zero, then has
// update_flash_page_checksum fill it in through page_sum. find_live_flash_page steps from header
// to header by the same size field, but does not verify checksums.
std::uint8_t page_sum(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint8_t>(
        std::accumulate(bytes.begin(), bytes.end(), 0u,
                        [](unsigned sum, std::uint8_t b) { return (sum + b) & 0xFFu; }));
}

} // namespace

void append_flash_page(std::vector<std::uint8_t>& image, std::uint8_t page_id,
                       std::uint8_t page_instance, std::span<const std::uint8_t> data) {
    if (data.size() > flash_page_max_data) {
        throw std::invalid_argument("flash page data too long");
    }
    const std::size_t start = image.size();
    // The size counts itself, the instance and the id, hence the extra 4; the limit above keeps it
    // within 16 bits. 256 data bytes give 260, stored as 04 01.
    const auto page_size = static_cast<std::uint16_t>(data.size() + 4);
    image.insert(image.end(),
                 {flash_page_live, 0x00, 0xFF, 0xFF, static_cast<std::uint8_t>(page_size & 0xFF),
                  static_cast<std::uint8_t>(page_size >> 8), page_instance, page_id});
    image.insert(image.end(), data.begin(), data.end());
    update_flash_page_checksum(image, start);
}

void update_flash_page_checksum(std::span<std::uint8_t> image, std::size_t page_offset) {
    const std::size_t page_size = image[page_offset + 4] + 256u * image[page_offset + 5];
    image[page_offset + 1] = page_sum(image.subspan(page_offset + 4, page_size));
}

std::optional<std::span<const std::uint8_t>>
find_live_flash_page(std::span<const std::uint8_t> image, std::uint8_t page_id,
                     std::uint8_t page_instance) {
    std::size_t offset = 8;
    while (offset + flash_page_header_size <= image.size()) {
        const std::uint8_t marker = image[offset];
        if ((marker != flash_page_live && marker != flash_page_retired) ||
            image[offset + 2] != 0xFF || image[offset + 3] != 0xFF) {
            break;
        }
        const std::size_t page_size = image[offset + 4] + 256u * image[offset + 5];
        // A size below 4 would make page_size - 4 wrap. The loop condition guarantees eight bytes
        // from offset, so the subtraction here cannot wrap.
        if (page_size < 4 || page_size > image.size() - offset - 4) {
            break;
        }
        if (marker == flash_page_live && image[offset + 6] == page_instance &&
            image[offset + 7] == page_id) {
            return image.subspan(offset + flash_page_header_size, page_size - 4);
        }
        offset += 4 + page_size;
    }
    return std::nullopt;
}
