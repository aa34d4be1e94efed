// SPDX-License-Identifier: BSD-2-Clause
// The sg3_utils hex page reader: arbitrary text into bytes, the bytes split into diagnostic and
// into VPD pages. Input: the text.
#include <cstdlib>
#include <string>
#include <string_view>

#include "emulator/hex_pages.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto bytes = parse_hex_bytes(text, error);
    if (!bytes) {
        fuzz_require(!error.empty());
        return 0;
    }
    // Two hex digits at most per byte, each byte a token of its own.
    fuzz_require(bytes->size() <= size / 2 + 1);
    for (const page_family family : {page_family::diagnostic, page_family::vpd}) {
        const auto pages = split_pages(*bytes, family, error);
        if (!pages) {
            continue;
        }
        // Whole pages, each with its 4-byte header and the length it announces.
        std::size_t total = 0;
        for (const auto& [code, page] : *pages) {
            fuzz_require(page.size() >= 4);
            fuzz_require(page.size() == 4 + (std::size_t{page[2]} << 8 | page[3]));
            fuzz_require(page[family == page_family::diagnostic ? 0 : 1] == code);
            total += page.size();
        }
        fuzz_require(total <= bytes->size());
    }
    return 0;
}
