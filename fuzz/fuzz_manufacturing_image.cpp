// SPDX-License-Identifier: BSD-2-Clause
// The manufacturing image walks (measuring, page lookup, page size) and the field editor on an
// arbitrary image. Input: page id, page instance, field width, the length the walks are given
// (16 bits), the field text (a chunk), then the image.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "expander/manufacturing_image.h"
#include "fuzz/fuzz_input.h"
#include "general/program_general_usage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_reader reader{{data, size}};
    const std::uint8_t page_id = fuzz_take_byte(reader);
    const std::uint8_t page_instance = fuzz_take_byte(reader);
    const std::uint8_t width = fuzz_take_byte(reader);
    std::uint32_t length = fuzz_take_u16(reader);
    const auto text_bytes = fuzz_take_chunk(reader);
    // Exactly as long as the input says: a read past it is a fault the sanitizer sees.
    std::vector<std::uint8_t> image(reader.rest.begin(), reader.rest.end());
    if (length == 0xFFFF) {
        length = static_cast<std::uint32_t>(image.size());
    }
    const std::uint32_t bound = std::min<std::uint32_t>(length, image.size());

    mfg_chain_end chain_end = mfg_chain_end::inside;
    const std::uint32_t measured = manufacturing_image_size(image, length, &chain_end);
    fuzz_require(measured <= std::max<std::uint32_t>(bound, 8));
    const int found = binary_address_goto(image, length, page_id, page_instance);
    fuzz_require(found < 0 || (found >= 16 && static_cast<std::uint32_t>(found) <= bound));
    if (found >= 0) {
        const std::uint32_t page = static_cast<std::uint32_t>(found) - mfg_page_header_size;
        fuzz_require(page + 4 + binary_page_size(image, page + 4) <= bound);
    }

    const std::vector<char> text(text_bytes.begin(), text_bytes.end());
    std::array<std::uint8_t, 8> address{};
    new_sasaddr_transform(text, address);

    // The editor changes only the page it edits.
    const std::vector<std::uint8_t> before = image;
    if (binary_edit(image, text, {page_id, page_instance}, length, width) != status_success) {
        fuzz_require(image == before);
        return 0;
    }
    fuzz_require(found >= 0);
    const std::uint32_t page = static_cast<std::uint32_t>(found) - mfg_page_header_size;
    const std::uint32_t page_end = page + 4 + binary_page_size(before, page + 4);
    for (std::size_t i = 0; i < image.size(); ++i) {
        fuzz_require(image[i] == before[i] || (i >= page && i < page_end));
    }
    return 0;
}
