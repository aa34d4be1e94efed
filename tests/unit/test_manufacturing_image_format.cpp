// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Builds manufacturing images byte by byte and checks how the expander code measures them, finds a
// page, reads a page size, parses a SAS address and edits a field. make_page() lays out an 8-byte
// header (marker, checksum, two 0xFF bytes, little-endian size, instance, ID) followed by counting
// data, and make_image() strings pages together behind the signature, so offsets can be worked out
// by hand: 16 data bytes make a page of 24. Tests then damage single bytes or shorten the length
// passed in. measure() supplies the length where an edit should be carried out, and page_sum()
// recomputes the checksum independently.
struct page_spec {
    std::uint8_t id;
    std::uint8_t instance;
    std::size_t data_size;
    std::uint8_t marker = mfg_page_live;
};

// One page with `data_size` data bytes 0x00, 0x01, ... and a correct checksum.
bytes make_page(const page_spec& spec) {
    // The stored size counts from the size field itself to the last data byte: 2 size bytes,
    // instance, ID and data. 16 data bytes give 20 while the page occupies 24, so the next page
    // starts at page + size + 4.
    const std::size_t page_size = spec.data_size + 4;
    bytes page{spec.marker,
               0,
               0xFF,
               0xFF,
               static_cast<std::uint8_t>(page_size & 0xFF),
               static_cast<std::uint8_t>(page_size >> 8),
               spec.instance,
               spec.id};
    // A data byte equals its own offset (modulo 256), so a moved or overwritten byte shows up in a
    // comparison and the value before an edit is known.
    for (std::size_t i = 0; i < spec.data_size; ++i) {
        page.push_back(static_cast<std::uint8_t>(i));
    }
    std::uint8_t sum = 0;
    // The sum starts at offset 4: it covers size, instance, ID and data, but not the marker, the
    // checksum itself or the two 0xFF bytes.
    for (std::size_t i = 4; i < page.size(); ++i) {
        sum = static_cast<std::uint8_t>(sum + page[i]);
    }
    page[1] = sum;
    return page;
}

// The signature, the pages, then `trailer` bytes of 0xFF.
bytes make_image(const std::vector<page_spec>& pages, std::size_t trailer = 16) {
    // The signature takes 8 bytes, so the first page starts at offset 8; the fixed offsets in the
    // tests rest on this.
    bytes image(ptr_binary_mfg_starter.begin(), ptr_binary_mfg_starter.end());
    for (const auto& spec : pages) {
        const bytes page = make_page(spec);
        image.insert(image.end(), page.begin(), page.end());
    }
    // 0xFF is no page marker, so the trailer ends the chain. With a trailer of 0 the last page
    // ends together with the buffer.
    image.insert(image.end(), trailer, 0xFF);
    return image;
}

// Adds up the page from its stored size, modulo 256, without calling the code under test. The page
// has to lie whole in the image, because the size is not compared with the buffer here.
std::uint8_t page_sum(const bytes& image, std::size_t page) {
    const std::size_t size = image[page + 4] + 256u * image[page + 5];
    std::uint8_t sum = 0;
    for (std::size_t i = page + 4; i < page + 4 + size; ++i) {
        sum = static_cast<std::uint8_t>(sum + image[i]);
    }
    return sum;
}

// Passes the full buffer size as the length, so the walk is limited by the buffer end alone.
std::uint32_t measure(const bytes& image, mfg_chain_end* end = nullptr) {
    return manufacturing_image_size(image, static_cast<std::uint32_t>(image.size()), end);
}

} // namespace

// The expected size is the offset just behind the last page counted: 8 for the signature alone, 0
// when the bytes are erased or fewer than 8 are given. The end value tells whether the chain
// stopped inside the length or a page was cut off.
TEST(ManufacturingImageSize, MeasuresTheChainOfWholePages) {
    struct Case {
        const char* name;
        bytes image;
        // Kept apart from image.size(), so a row can cut the chain short or claim more than the
        // buffer holds.
        std::uint32_t length;
        std::uint32_t size;
        mfg_chain_end end;
    };
    auto broken_marker_bytes = make_image({{255, 1, 24}, {255, 15, 60}});
    broken_marker_bytes[8 + 32 + 2] = 0x00; // second page: bytes 2-3 are 00 FF
    auto size_zero = make_image({});
    const bytes zero_page{0xF9, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFE};
    // Size 0 moves the walk on by the 4 bytes that a page size does not count, from 8 to 12. There
    // it meets the page's own size byte 0x00, which is no marker, hence the expected 12.
    size_zero.insert(size_zero.begin() + 8, zero_page.begin(), zero_page.end());
    auto oversize_first = make_image({{254, 0, 16}});
    // Offsets 12 and 13 are the size field of the page at 8. It now claims 0xFFFF bytes, so not
    // even the first page is whole and just the 8 signature bytes count.
    oversize_first[12] = 0xFF;
    oversize_first[13] = 0xFF;
    const auto chain = make_image({{254, 0, 16}, {255, 1, 24}, {255, 15, 60}});
    // A retired page still takes up room, so its 32 bytes count here although the lookup skips it.
    const auto retired = make_image({{255, 1, 24, mfg_page_retired}, {255, 1, 24}});
    const auto no_trailer = make_image({{254, 0, 16}, {255, 1, 24}}, 0);
    // One byte other than 0xFF among the first 8 is enough for these to be counted, so 8 is
    // expected and not 0.
    auto not_signature = bytes(16, 0xFF);
    not_signature[3] = 0x00;

    // The pages of the chain start at 8, 32 and 64 and end at 132. A length of 131 leaves out the
    // last page, 37 shows 5 header bytes of the second, and 34 shows just its marker and checksum;
    // each gives cut_off and the start of the incomplete page. A length of 0xFFFFFFFF is held to
    // the buffer and gives 132.
    const Case cases[] = {
        {"erased", bytes(9, 0xFF), 9, 0, mfg_chain_end::inside},
        {"signature only", make_image({}), 24, 8, mfg_chain_end::inside},
        {"other first bytes, no page", not_signature, 16, 8, mfg_chain_end::inside},
        {"fewer than 8 bytes", bytes(5, 0x00), 5, 0, mfg_chain_end::inside},
        {"chain", chain, static_cast<std::uint32_t>(chain.size()), 8 + 24 + 32 + 68,
         mfg_chain_end::inside},
        {"retired pages count", retired, static_cast<std::uint32_t>(retired.size()), 8 + 32 + 32,
         mfg_chain_end::inside},
        {"bytes 2-3 not FF FF end the chain", broken_marker_bytes,
         static_cast<std::uint32_t>(broken_marker_bytes.size()), 8 + 32, mfg_chain_end::inside},
        {"page size 0 advances by 4", size_zero, static_cast<std::uint32_t>(size_zero.size()), 12,
         mfg_chain_end::inside},
        {"last page ends exactly at the length", no_trailer,
         static_cast<std::uint32_t>(no_trailer.size()), 8 + 24 + 32, mfg_chain_end::inside},
        {"length cuts the last page", chain, 8 + 24 + 32 + 67, 8 + 24 + 32, mfg_chain_end::cut_off},
        {"length cuts a page header", chain, 8 + 24 + 5, 8 + 24, mfg_chain_end::cut_off},
        {"length cuts between marker and bytes 2-3", chain, 8 + 24 + 2, 8 + 24,
         mfg_chain_end::cut_off},
        {"page size past the buffer", oversize_first,
         static_cast<std::uint32_t>(oversize_first.size()), 8, mfg_chain_end::cut_off},
        {"length beyond the buffer", chain, 0xFFFFFFFFu, 8 + 24 + 32 + 68, mfg_chain_end::inside},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so the check fails if the function leaves
        // it unwritten.
        mfg_chain_end end =
            c.end == mfg_chain_end::inside ? mfg_chain_end::cut_off : mfg_chain_end::inside;
        EXPECT_EQ(manufacturing_image_size(c.image, c.length, &end), c.size) << c.name;
        EXPECT_EQ(end, c.end) << c.name;
    }
}

TEST(ManufacturingImageSize, PageSizeRunningPastTheBytesGivenIsNeverFollowed) {
    // The page claims 0xFFFF bytes but the buffer ends 4 bytes after its header: the walk must
    // neither count it nor look behind the span it was given.
    auto image = make_image({{254, 0, 16}}, 0);
    bytes tail = make_page({255, 15, 4});
    tail[4] = 0xFF;
    tail[5] = 0xFF;
    image.insert(image.end(), tail.begin(), tail.end());
    // Spans exactly the 44 bytes of the image, while the length 0x10000 passed below reaches far
    // past them.
    const std::span<const std::uint8_t> exact(image);
    mfg_chain_end end = mfg_chain_end::inside;
    EXPECT_EQ(manufacturing_image_size(exact, 0x10000, &end), 8u + 24u);
    EXPECT_EQ(end, mfg_chain_end::cut_off);
    // The lookup keeps the same rule: ID and instance match, but a page that is not whole is not
    // found.
    EXPECT_EQ(binary_address_goto(exact, 0x10000, 255, 15), -1);
}

// The offset returned is that of the page's data, 8 behind its marker: the third page starts at
// 64, so 72 is expected. No match gives -1.
TEST(BinaryAddressGoto, FindsTheFirstLivePageWithinTheLength) {
    const auto chain = make_image({{254, 0, 16}, {255, 1, 24}, {255, 15, 60}});
    const auto retired_then_live =
        make_image({{255, 1, 24, mfg_page_retired}, {254, 0, 16}, {255, 1, 24}});
    const auto retired_only = make_image({{255, 1, 24, mfg_page_retired}, {254, 0, 16}});
    const auto duplicates = make_image({{255, 1, 24}, {255, 1, 24}});
    // manufacturing_image_size() would end the chain at the changed page; the lookup walks over it
    // and finds the data of the second page at 40.
    auto unchecked_bytes = make_image({{254, 0, 16}, {255, 15, 60}});
    unchecked_bytes[10] = 0x12; // bytes 2-3 of the first page are not looked at by the lookup
    // A page of size 0 ends 4 bytes behind its start, on its own size byte (0x00): the live page
    // behind its header is not part of the chain.
    auto behind_size_zero = make_image({{255, 15, 60}});
    const bytes zero_page{0xF9, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFE};
    behind_size_zero.insert(behind_size_zero.begin() + 8, zero_page.begin(), zero_page.end());
    struct Case {
        const char* name;
        const bytes& image;
        std::uint32_t length;
        std::uint8_t id;
        std::uint8_t instance;
        int offset;
    };
    // The length 200 is larger than these buffers, so there the buffer end is the limit. With 64
    // the third page starts right at the length, and with 131 it lacks its last byte; both give
    // -1.
    const Case cases[] = {
        {"first page", chain, 200, 254, 0, 16},
        {"third page", chain, 200, 255, 15, 8 + 24 + 32 + 8},
        {"id and instance both count", chain, 200, 255, 0, -1},
        {"instance and id not swapped", chain, 200, 0, 254, -1},
        {"retired copy skipped", retired_then_live, 200, 255, 1, 8 + 32 + 24 + 8},
        {"retired copy only", retired_only, 200, 255, 1, -1},
        {"earlier duplicate wins", duplicates, 200, 255, 1, 16},
        {"page beyond the length", chain, 8 + 24 + 32, 255, 15, -1},
        {"page cut by the length", chain, 8 + 24 + 32 + 67, 255, 15, -1},
        {"bytes 2-3 not tested", unchecked_bytes, 200, 255, 15, 8 + 24 + 8},
        {"page size 0 advances by 4", behind_size_zero, 200, 255, 15, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(binary_address_goto(c.image, c.length, c.id, c.instance), c.offset) << c.name;
    }
}

TEST(BinaryAddressGoto, StopsAtTheFirstNonMarkerByte) {
    auto image = make_image({{254, 0, 16}, {255, 15, 60}});
    // Offset 32 is the marker of the second page. Its ID, instance and size stay intact, so the -1
    // comes from the marker alone.
    image[8 + 24] = 0x00;
    EXPECT_EQ(binary_address_goto(image, 200, 255, 15), -1);
}

// The offset names the size field, not the page start. At 2 the high byte lies outside the 3 bytes
// and counts as 0, giving 0x00FF; at 3 nothing is left and the result is 0.
TEST(BinaryPageSize, ReadsLittleEndianAndNothingOutsideTheImage) {
    const bytes image{0x34, 0x12, 0xFF};
    EXPECT_EQ(binary_page_size(image, 0), 0x1234u);
    EXPECT_EQ(binary_page_size(image, 2), 0x00FFu);
    EXPECT_EQ(binary_page_size(image, 3), 0u);
}

TEST(NewSasaddrTransform, ConvertsSixteenHexDigits) {
    struct Case {
        std::string text;
        int result;
        std::array<std::uint8_t, 8> bytes;
    };
    // Text behind the sixteenth digit is ignored. The literal with \x80 is split because the
    // escape would otherwise take in the hexadecimal digits after it; the text still has 16
    // characters, so the byte itself causes the -1.
    const Case cases[] = {
        {"0123456789ABCDEF", 0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"0123456789abcdef", 0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"500921401234567F-and-more", 0, {0x50, 0x09, 0x21, 0x40, 0x12, 0x34, 0x56, 0x7F}},
        {"0123456789ABCDEG", -1, {}},
        {"0123456789ABCDE", -1, {}},
        {"01234567\x80"
         "9ABCDEF",
         -1,
         {}},
        {"", -1, {}},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 8> out{};
        EXPECT_EQ(new_sasaddr_transform(c.text, out), c.result) << c.text;
        // What a refused text leaves in the output is not checked.
        if (c.result == 0) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

TEST(BinaryEdit, WritesEachFieldAndItsChecksum) {
    const auto original = make_image({{254, 0, 16}, {254, 1, 16}, {254, 2, 32}, {255, 1, 24}});
    // Each start is the previous one plus its data size plus 8: 8, 8 + 24 = 32, 32 + 24 = 56, 56 +
    // 40 = 96.
    const std::size_t usc_0 = 8, usc_1 = 32, serial = 56, identification = 96;
    struct Case {
        const char* name;
        std::uint8_t id;
        std::uint8_t instance;
        std::string text;
        std::uint32_t width;
        std::size_t page;
        std::size_t first_changed; // data offset
        bytes field;
    };
    const std::string serial_text = "SN-0123456789ABCDEFGHIJK";
    // The braces make a vector with the single byte 24, not 24 bytes. It is the text length,
    // stored at data offset 3 in front of the text at 4.
    bytes serial_field{24};
    serial_field.insert(serial_field.end(), serial_text.begin(), serial_text.end());
    // An address is stored as two 4-byte halves, each with its bytes reversed: 01234567 becomes 67
    // 45 23 01. On page 255/1 the width picks the field: 8 writes data offset 0, 16 writes data
    // offset 8. For the address, widths 0 and 16 give the same result.
    const Case cases[] = {
        {"SAS address",
         254,
         0,
         "0123456789ABCDEF",
         0,
         usc_0,
         0,
         {0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD, 0xAB, 0x89}},
        {"SAS address in lower case",
         254,
         0,
         "0123456789abcdef",
         16,
         usc_0,
         0,
         {0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD, 0xAB, 0x89}},
        {"enclosure logical ID",
         254,
         1,
         "500921401234567F",
         0,
         usc_1,
         0,
         {0x40, 0x21, 0x09, 0x50, 0x7F, 0x56, 0x34, 0x12}},
        {"vendor identification",
         255,
         1,
         "VENDORXY",
         8,
         identification,
         0,
         {'V', 'E', 'N', 'D', 'O', 'R', 'X', 'Y'}},
        {"product identification", 255, 1, "PRODUCT-0123456Z", 16, identification, 8,
         bytes{'P', 'R', 'O', 'D', 'U', 'C', 'T', '-', '0', '1', '2', '3', '4', '5', '6', 'Z'}},
        {"serial number with its length", 254, 2, serial_text, 24, serial, 3, serial_field},
    };
    for (const auto& c : cases) {
        auto image = original;
        ASSERT_EQ(binary_edit(image, c.text, {c.id, c.instance}, measure(image), c.width),
                  status_success)
            << c.name;
        const std::size_t data = c.page + 8;
        for (std::size_t i = 0; i < image.size(); ++i) {
            const bool in_field =
                i >= data + c.first_changed && i < data + c.first_changed + c.field.size();
            // The checksum at page + 1 is the one byte outside the field that may differ; it is
            // checked after the loop.
            if (in_field) {
                EXPECT_EQ(image[i], c.field[i - data - c.first_changed]) << c.name << " at " << i;
            } else if (i != c.page + 1) {
                EXPECT_EQ(image[i], original[i]) << c.name << " changed byte " << i;
            }
        }
        // The texts in the table change the data sum, so an equal checksum here would mean that it
        // was not rewritten.
        EXPECT_NE(image[c.page + 1], original[c.page + 1]) << c.name;
        EXPECT_EQ(image[c.page + 1], page_sum(image, c.page)) << c.name;

        auto again = image;
        binary_edit(again, c.text, {c.id, c.instance}, measure(again), c.width);
        EXPECT_EQ(again, image) << c.name << ": repeating the edit changed the image";
    }
}

// An empty text copies nothing (and copies from no address): the field keeps its bytes, the
// serial number's length becomes 0, and the checksum still matches.
TEST(BinaryEdit, AnEmptyTextLeavesTheFieldAsItWas) {
    const auto original = make_image({{255, 1, 24}, {254, 2, 40}});
    auto image = original;
    binary_edit(image, std::span<const char>{}, {255, 1}, measure(image), 8);
    EXPECT_EQ(image, original);
    binary_edit(image, std::span<const char>{}, {254, 2}, measure(image), 0);
    // The second page starts at 8 + 32 = 40 and its data at 48. make_page() put 3 at this place,
    // so the 0 shows that the length was written.
    EXPECT_EQ(image[48 + 3], 0);
    EXPECT_EQ(image[41], page_sum(image, 40));
}

TEST(BinaryEdit, EditsTheEarlierOfTwoLivePagesAndSkipsRetiredOnes) {
    // The pages start at 8, 40 and 72. The edit belongs to the one at 40; the retired copy before
    // it and the live copy behind it keep their bytes.
    const auto original = make_image({{255, 1, 24, mfg_page_retired}, {255, 1, 24}, {255, 1, 24}});
    auto image = original;
    binary_edit(image, "ABCDEFGH", {255, 1}, measure(image), 8);
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + 40, image.begin()));
    EXPECT_EQ(std::string(image.begin() + 48, image.begin() + 56), "ABCDEFGH");
    EXPECT_EQ(image[41], page_sum(image, 40));
    EXPECT_TRUE(std::equal(original.begin() + 72, original.end(), image.begin() + 72));
}

TEST(BinaryEdit, OtherPagesOnlyGetTheirChecksumRecomputed) {
    auto stale = make_image({{255, 15, 60}});
    // One more than the right sum, so a recomputed checksum can be told from an untouched one.
    stale[9] = static_cast<std::uint8_t>(stale[9] + 1);
    auto image = stale;
    binary_edit(image, "ignored", {255, 15}, measure(image), 7);
    EXPECT_EQ(image[9], page_sum(image, 8));
    // With the old checksum put back, equality shows that no other byte changed and the text was
    // ignored.
    image[9] = stale[9];
    EXPECT_EQ(image, stale);
}

TEST(BinaryEdit, RefusesMissingPagesFieldsOutsideThePageAndBadDigits) {
    struct Case {
        const char* name;
        bytes image;
        std::uint32_t length;
        std::uint8_t id;
        std::uint8_t instance;
        std::string text;
        std::uint32_t width;
        int status;
    };
    // The pages start at 8, 32 and 68. The second has 28 data bytes: a serial number of 24 from
    // data offset 4 just fits, one of 28 would end at 32.
    const auto full = make_image({{254, 0, 16}, {254, 2, 28}, {255, 1, 24}});
    const auto full_length = static_cast<std::uint32_t>(full.size());
    // The last page claims more bytes than the buffer holds.
    auto cut = make_image({{254, 0, 16}, {255, 1, 24}}, 0);
    // The low size byte of the second page becomes 0x40 instead of 0x1C, so the page claims 68
    // bytes from offset 32 while the buffer ends at 64.
    cut[8 + 24 + 4] = 0x40;
    // A page that is absent, retired, cut off or too short for the field gives one status, a text
    // without 16 hexadecimal digits the other. The short pages miss narrowly: the product field
    // needs data bytes 8 to 23 where 20 exist, the address 8 where 7 exist.
    const Case cases[] = {
        {"page missing", full, full_length, 254, 1, "0123456789ABCDEF", 0,
         status_missing_required_data},
        {"only a retired copy", make_image({{254, 0, 16, mfg_page_retired}}), 40, 254, 0,
         "0123456789ABCDEF", 0, status_missing_required_data},
        {"page beyond the length", full, 8 + 24, 254, 2, std::string(24, 'S'), 24,
         status_missing_required_data},
        {"page size past the buffer", cut, 0xFFFF, 255, 1, "ABCDEFGH", 8,
         status_missing_required_data},
        {"product identification past the page", make_image({{255, 1, 20}}), 40, 255, 1,
         std::string(16, 'P'), 16, status_missing_required_data},
        {"serial number past the page", full, full_length, 254, 2, std::string(28, 'S'), 28,
         status_missing_required_data},
        {"SAS address past the page", make_image({{254, 0, 7}}), 40, 254, 0, "0123456789ABCDEF", 0,
         status_missing_required_data},
        {"not a hexadecimal digit", full, full_length, 254, 0, "0123456789ABCDEG", 0,
         status_incorrect_target},
        {"too few digits", full, full_length, 254, 0, "0123456789ABCDE", 0,
         status_incorrect_target},
    };
    for (const auto& c : cases) {
        auto image = c.image;
        EXPECT_EQ(binary_edit(image, c.text, {c.id, c.instance}, c.length, c.width), c.status)
            << c.name;
        // A refusal has to come before the first write, so field and checksum both stay as they
        // were.
        EXPECT_EQ(image, c.image) << c.name << ": a refused edit changed the image";
    }
}
