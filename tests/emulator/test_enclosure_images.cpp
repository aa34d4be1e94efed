// SPDX-License-Identifier: BSD-2-Clause
// Checks the flash images of the emulated enclosure against the page format the tool reads:
// every page is walked and decoded here on its own, not with the builders' helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "emulator/enclosure_images.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// A page takes 4 + size bytes in the image: marker, checksum and two 0xFF bytes, then the part
// that the size field counts.
struct walked_page {
    std::size_t offset; // of the page header
    std::uint8_t marker;
    std::uint8_t id;
    std::uint8_t instance;
    // Counted from the size field itself, so it covers the two size bytes, instance, id and data.
    // The data is therefore size - 4 bytes long.
    std::size_t size; // the size field
    bool checksum_ok;
};

// Walks the chain from offset 8 as the tool does; fails the test when a page runs past the end.
std::vector<walked_page> walk_chain(const bytes& image, std::size_t* end = nullptr) {
    std::vector<walked_page> pages;
    std::size_t offset = 8;
    // Retired pages (0xF8) are walked too, since the live pages behind them are reachable only
    // through their sizes. Erased flash ends the loop because 0xFF is neither marker.
    while (offset < image.size() && (image[offset] == 0xF9 || image[offset] == 0xF8) &&
           image[offset + 2] == 0xFF && image[offset + 3] == 0xFF) {
        // Little-endian: the bytes 0x8C 0x20 give 140 + 256 * 32 = 8332, so that page ends 8336
        // bytes after its start.
        const std::size_t size = image[offset + 4] + 256u * image[offset + 5];
        EXPECT_LE(offset + 4 + size, image.size()) << "page at " << offset << " runs past the end";
        // EXPECT_LE records the failure but lets the function go on, so this break is what keeps
        // the sum below from reading past the image.
        if (offset + 4 + size > image.size()) {
            break;
        }
        // The sum leaves out the first four bytes. Changing the marker from 0xF9 to 0xF8 therefore
        // retires a page without making its checksum wrong.
        unsigned sum = 0;
        for (std::size_t i = offset + 4; i < offset + 4 + size; ++i) {
            sum += image[i];
        }
        pages.push_back({offset, image[offset], image[offset + 7], image[offset + 6], size,
                         (sum & 0xFF) == image[offset + 1]});
        // Moves on by at least 4 bytes even when the size field is 0, so the loop always comes to
        // an end.
        offset += 4 + size;
    }
    // This is the offset at which the walk stopped: behind the last good page, or at the header of
    // a page that runs past the end.
    if (end != nullptr) {
        *end = offset;
    }
    return pages;
}

// Data of the first live page with that id and instance.
std::span<const std::uint8_t> page_data(const bytes& image, int id, int instance) {
    // The returned span points into image and holds no copy, so the image must outlive it. Do not
    // pass a temporary.
    for (const auto& p : walk_chain(image)) {
        if (p.marker == 0xF9 && p.id == id && p.instance == instance) {
            return std::span(image).subspan(p.offset + 8, p.size - 4);
        }
    }
    // The failure is not fatal and the caller goes on with an empty span. Callers that index the
    // data directly need their own ASSERT on its size first.
    ADD_FAILURE() << "no page " << id << "/" << instance;
    return {};
}

// Returns the whole fixed-width field with its padding, so callers compare it with padded() text.
// A field outside the page fails the test and gives an empty string.
std::string text_at(std::span<const std::uint8_t> data, std::size_t offset, std::size_t width) {
    if (data.size() < offset + width) {
        ADD_FAILURE() << "field at " << offset << " outside the page";
        return {};
    }
    return std::string(data.begin() + offset, data.begin() + offset + width);
}

// The phys stay in the order in which the page stores them, which need not be ascending.
struct connector_record {
    char letter;
    std::array<std::uint8_t, 4> phys;
};

// Every place in the page data that the tool takes for a connector record.
std::vector<connector_record> connector_records(std::span<const std::uint8_t> data) {
    std::vector<connector_record> found;
    for (std::size_t j = 0; j < data.size(); ++j) {
        // The search goes by value at every byte and not by record stride: 0x43, with a letter 'A'
        // to 'D' nine bytes later. A phy number of 67 is also 0x43, so unlucky data could look
        // like a record. The tests compare the number of records found to rule that out.
        if (data[j] == 0x43 && j + 9 < data.size() && data[j + 9] >= 0x41 && data[j + 9] <= 0x44) {
            // The four phy numbers lie 5 to 2 bytes before the 0x43. A match nearer to the start
            // has no room for them, so it is reported here and then left out, as j - 5 would wrap.
            EXPECT_GE(j, 5u);
            if (j >= 5) {
                found.push_back({static_cast<char>(data[j + 9]),
                                 {data[j - 5], data[j - 4], data[j - 3], data[j - 2]}});
            }
        }
    }
    return found;
}

// One four-byte entry of page 255/5, of which only bytes 1 (bay) and 2 (kind) are kept. The tests
// expect kind 0x20 for a bay and 0x00 for a vacant phy.
struct phy_entry {
    int bay;
    std::uint8_t kind;
};

std::vector<phy_entry> phy_entries(std::span<const std::uint8_t> data) {
    std::vector<phy_entry> entries;
    // The first byte holds the phy count plus 3, so 48 phys are stored as 51. A value below 3
    // would make the subtraction below wrap to a huge count.
    if (data.empty() || data[0] < 3) {
        ADD_FAILURE() << "phy description page without a count";
        return entries;
    }
    const std::size_t count = data[0] - 3u;
    EXPECT_GE(data.size(), 4 + 4 * count);
    // The second condition keeps the reads inside the page when the size check above has failed,
    // because that check does not stop the function.
    for (std::size_t i = 0; i < count && 4 + 4 * i + 3 < data.size(); ++i) {
        entries.push_back({data[4 + 4 * i + 1], data[4 + 4 * i + 2]});
    }
    return entries;
}

// Phy, bay and connector counts and the minimum size keep the defaults of the description type.
// Tests that depend on a layout set them on their copy.
manufacturing_image_description sample_description() {
    manufacturing_image_description desc;
    desc.sas_address = {0x50, 0x09, 0x21, 0x40, 0x00, 0x12, 0x34, 0x3F};
    desc.enclosure_id = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    desc.vendor_id = "MAKER";
    desc.product_id = "JBOD 24";
    desc.serial_number = "SN-0001";
    desc.platform_name = "TVXSTOR24";
    desc.mfg_major = 15;
    desc.mfg_minor = 3;
    return desc;
}

// The text must not be longer than width, or the unsigned subtraction wraps and the string
// constructor throws.
std::string padded(const std::string& text, std::size_t width) {
    return text + std::string(width - text.size(), ' ');
}

TEST(ManufacturingImage, ChainHoldsEveryPageWithCorrectChecksumsAndReachesTheMinimumSize) {
    struct layout_case {
        int phys, bays, connectors;
        std::size_t minimum_size;
    };
    // The layouts cover vacant phys and none: 48/24/4 uses 24 + 4 * 4 = 40 phys and leaves 8
    // vacant, while 16/8/2 uses all 16. The last one has no connectors, so its connector page must
    // yield no record.
    const layout_case cases[] = {
        {48, 24, 4, 4096},   // the usual enclosure
        {48, 24, 4, 0},      // no padding asked for: still one filler page
        {36, 12, 4, 200000}, // several filler pages
        {100, 60, 4, 4096},  // connector phys 60-75 include the byte values 0x41-0x44
        {16, 8, 2, 4096},    {8, 8, 0, 4096},
    };
    // Pairs of id and instance in chain order. The damage test below relies on this order too when
    // it takes the page at index 3 as 255/1.
    const std::pair<int, int> expected_order[] = {{254, 0}, {254, 1},  {254, 2}, {255, 1},
                                                  {255, 5}, {255, 15}, {238, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.phys << " phys, " << c.bays << " bays, "
                                        << c.connectors << " connectors, min " << c.minimum_size);
        auto desc = sample_description();
        desc.phy_count = c.phys;
        desc.bay_count = c.bays;
        desc.connector_count = c.connectors;
        desc.minimum_size = c.minimum_size;
        const bytes image = build_manufacturing_image(desc);

        ASSERT_GE(image.size(), 8u);
        EXPECT_EQ(bytes(image.begin(), image.begin() + 8),
                  (bytes{0xF9, 0x04, 0x10, 0x08, 0xFF, 0xFF, 0x00, 0x01}));
        std::size_t end = 0;
        const auto pages = walk_chain(image, &end);
        EXPECT_EQ(end, image.size()) << "the image ends where its chain ends";
        EXPECT_GE(image.size(), c.minimum_size);
        // Padding may overshoot by fewer than 8 bytes: a minimum of 4096 allows 4096 to 4103
        // bytes, and a minimum of 0 allows at most 1031.
        EXPECT_LT(image.size(), std::max<std::size_t>(c.minimum_size, 1024) + 8);
        // Strictly greater, because at least one filler page must follow the seven fixed ones even
        // when no padding is asked for.
        ASSERT_GT(pages.size(), std::size(expected_order));
        for (std::size_t i = 0; i < pages.size(); ++i) {
            EXPECT_EQ(pages[i].marker, 0xF9) << "page " << i;
            EXPECT_TRUE(pages[i].checksum_ok) << "page " << i;
            // page_data takes 4 from the size to get the data length, which would wrap for a
            // smaller value.
            EXPECT_GE(pages[i].size, 4u) << "page " << i;
            if (i < std::size(expected_order)) {
                EXPECT_EQ(pages[i].id, expected_order[i].first) << "page " << i;
                EXPECT_EQ(pages[i].instance, expected_order[i].second) << "page " << i;
            } else {
                // A filler page with one of these ids could be mistaken for real content. 187 is
                // 0xBB, the id of the zoning page.
                const std::set<int> looked_up{254, 255, 238, 187};
                EXPECT_FALSE(looked_up.count(pages[i].id)) << "filler page " << i;
            }
        }

        const auto entries = phy_entries(page_data(image, 255, 5));
        ASSERT_EQ(entries.size(), static_cast<std::size_t>(c.phys));
        for (int phy = 0; phy < c.phys; ++phy) {
            // Phys are laid out in a fixed order: bays first, then four per connector, then vacant
            // ones. With 48/24/4, phys 0-23 are bays, 24-39 belong to connectors and 40-47 are
            // vacant.
            if (phy < c.bays) {
                EXPECT_EQ(entries[phy].kind, 0x20) << "phy " << phy;
                EXPECT_EQ(entries[phy].bay, phy) << "phy " << phy;
            } else if (phy < c.bays + 4 * c.connectors) {
                EXPECT_NE(entries[phy].kind, 0x20) << "connector phy " << phy;
                EXPECT_NE(entries[phy].kind, 0x00) << "connector phy " << phy;
            } else {
                EXPECT_EQ(entries[phy].kind, 0x00) << "vacant phy " << phy;
            }
        }

        const auto records = connector_records(page_data(image, 238, 7));
        // Fails on a missing record as well as on stray bytes taken for one, and makes the
        // indexing below valid.
        ASSERT_EQ(records.size(), static_cast<std::size_t>(c.connectors));
        for (int k = 0; k < c.connectors; ++k) {
            // In the 100/60/4 layout connector 'D' has k = 3, so its phys start at 60 + 12 = 72
            // and end at 75.
            const int first = c.bays + 4 * k;
            EXPECT_EQ(records[k].letter, 'A' + k);
            std::array<std::uint8_t, 4> phys = records[k].phys;
            // Only the set of phys per connector is checked. Sorting the copy leaves the stored
            // order free.
            std::sort(phys.begin(), phys.end());
            EXPECT_EQ(phys, (std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(first),
                                                         static_cast<std::uint8_t>(first + 1),
                                                         static_cast<std::uint8_t>(first + 2),
                                                         static_cast<std::uint8_t>(first + 3)}));
        }
    }
}

TEST(ManufacturingImage, IdentityFieldsSitWhereTheToolReadsAndEditsThem) {
    auto desc = sample_description();
    // Eight different bytes make the stored order visible: each half of four bytes is reversed on
    // its own, so 01 23 45 67 becomes 67 45 23 01. The two addresses are swapped against the
    // sample.
    desc.sas_address = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    desc.enclosure_id = {0x50, 0x09, 0x21, 0x40, 0x00, 0x12, 0x34, 0x3F};
    const bytes image = build_manufacturing_image(desc);

    const auto sas = page_data(image, 254, 0);
    ASSERT_GE(sas.size(), 16u);
    EXPECT_EQ(bytes(sas.begin(), sas.begin() + 8),
              (bytes{0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD, 0xAB, 0x89}));
    const auto enclosure = page_data(image, 254, 1);
    ASSERT_GE(enclosure.size(), 8u);
    EXPECT_EQ(bytes(enclosure.begin(), enclosure.begin() + 8),
              (bytes{0x40, 0x21, 0x09, 0x50, 0x3F, 0x34, 0x12, 0x00}));

    const auto serial = page_data(image, 254, 2);
    ASSERT_GE(serial.size(), 28u);
    // This byte holds the width of the padded field and not the length of the text, which is 7
    // here.
    EXPECT_EQ(serial[3], 24);
    EXPECT_EQ(text_at(serial, 4, 24), padded("SN-0001", 24));

    const auto ids = page_data(image, 255, 1);
    EXPECT_EQ(text_at(ids, 0, 8), padded("MAKER", 8));
    EXPECT_EQ(text_at(ids, 8, 16), padded("JBOD 24", 16));

    const auto platform = page_data(image, 255, 15);
    ASSERT_GE(platform.size(), 56u);
    char version[8];
    // The minor version 3 must print with two digits. Two bytes give at most "255.255", which fits
    // the buffer with its terminator.
    std::snprintf(version, sizeof version, "%02d.%02d", platform[8], platform[9]);
    EXPECT_STREQ(version, "15.03");
    EXPECT_EQ(text_at(platform, 36, 20), padded("TVXSTOR24", 20));
}

TEST(ManufacturingImage, RefusesDescriptionsThatDoNotFit) {
    struct bad_case {
        const char* what;
        bool layout; // the zoning region refuses it too
        void (*change)(manufacturing_image_description&);
    };
    // Each name is one character longer than its field of 8, 16, 24 or 20. A phy count of 253 is
    // the first that fails, because the page stores the count plus 3 and 256 does not fit in a
    // byte.
    const bad_case cases[] = {
        {"bays and connectors beyond the phys", true,
         [](manufacturing_image_description& d) { d.bay_count = 33; }},
        {"five connectors", true,
         [](manufacturing_image_description& d) { d.connector_count = 5; }},
        {"negative bays", true, [](manufacturing_image_description& d) { d.bay_count = -1; }},
        {"no phys", true,
         [](manufacturing_image_description& d) {
             // All three are cleared together. With bays or connectors left in, the description
             // would be refused for exceeding the phys and the zero count would go untested.
             d.phy_count = d.bay_count = d.connector_count = 0;
         }},
        {"phy count past one byte", true,
         [](manufacturing_image_description& d) { d.phy_count = 253; }},
        {"vendor of 9", false,
         [](manufacturing_image_description& d) { d.vendor_id = "123456789"; }},
        {"product of 17", false,
         [](manufacturing_image_description& d) { d.product_id = std::string(17, 'P'); }},
        {"serial of 25", false,
         [](manufacturing_image_description& d) { d.serial_number = std::string(25, 'S'); }},
        {"platform of 21", false,
         [](manufacturing_image_description& d) { d.platform_name = std::string(21, 'N'); }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one bad value at a time is responsible for the
        // exception.
        auto desc = sample_description();
        c.change(desc);
        EXPECT_THROW(build_manufacturing_image(desc), std::invalid_argument) << c.what;
        if (c.layout) {
            EXPECT_THROW(build_zoning_region(desc, 0x20000), std::invalid_argument) << c.what;
        }
    }
    // The longest names that fit must be accepted, which catches a limit that is one too strict.
    auto full = sample_description();
    full.vendor_id = "12345678";
    full.product_id = std::string(16, 'P');
    full.serial_number = std::string(24, 'S');
    full.platform_name = std::string(20, 'N');
    full.phy_count = 40; // bays and connectors exactly fill the phys
    EXPECT_NO_THROW(build_manufacturing_image(full));
}

TEST(ManufacturingIdentity, ReadsBackWhatWasBuilt) {
    const auto desc = sample_description();
    bytes image = build_manufacturing_image(desc);
    // As read from flash: the image followed by erased bytes.
    image.resize(0x10000, 0xFF);
    // The reader must stop at the erased bytes behind the chain and still return what it found in
    // front of them.
    const auto identity = read_manufacturing_identity(image);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->sas_address, desc.sas_address);
    EXPECT_EQ(identity->enclosure_id, desc.enclosure_id);
    // The identity keeps the fields at full width, so the padding is part of the comparison.
    EXPECT_EQ(std::string(identity->vendor_id.begin(), identity->vendor_id.end()),
              padded("MAKER", 8));
    EXPECT_EQ(std::string(identity->product_id.begin(), identity->product_id.end()),
              padded("JBOD 24", 16));
}

TEST(ManufacturingIdentity, SkipsRetiredPagesAndFindsTheLiveCopyBehindThem) {
    // signature, retired 254/0 with one address, then live 254/0, 254/1 and 255/1.
    const bytes header{0xF9, 0x04, 0x10, 0x08, 0xFF, 0xFF, 0x00, 0x01};
    // Builds a page by hand with the high size byte at 0, so data may be at most 251 bytes. The
    // checksum also stays 0, although 254/1 below sums to 0x1B, so the test requires the reader to
    // accept pages with a wrong checksum.
    auto page = [](std::uint8_t marker, std::uint8_t id, std::uint8_t instance, bytes data) {
        const std::size_t size = data.size() + 4;
        bytes p{marker, 0, 0xFF, 0xFF, static_cast<std::uint8_t>(size), 0, instance, id};
        // Reserved before the insert, which GCC 12 at -O3 otherwise misreads as out of bounds.
        p.reserve(8 + data.size());
        p.insert(p.end(), data.begin(), data.end());
        return p;
    };
    bytes image = header;
    // The retired 254/0 comes first and holds only 0x11 bytes. A reader that ignores the marker
    // would return those as the address.
    for (const bytes& p :
         {page(0xF8, 254, 0, bytes(8, 0x11)),
          page(0xF9, 254, 0, {0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD, 0xAB, 0x89}),
          page(0xF9, 254, 1, bytes(8, 0x22)),
          page(0xF9, 255, 1, bytes{'V', 'E', 'N', 'D', 'O', 'R', ' ', ' ', 'P', 'R', 'O', 'D',
                                   'U', 'C', 'T', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '})}) {
        image.insert(image.end(), p.begin(), p.end());
    }
    const auto identity = read_manufacturing_identity(image);
    ASSERT_TRUE(identity.has_value());
    // The page stores each half reversed, so getting ascending bytes back shows that the reader
    // undoes the swap.
    EXPECT_EQ(identity->sas_address,
              (sas_address_bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(identity->enclosure_id,
              (sas_address_bytes{0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22}));
    EXPECT_EQ(std::string(identity->product_id.begin(), identity->product_id.end()),
              "PRODUCT         ");
}

TEST(ManufacturingIdentity, NothingWhenTheImageIsDamagedOrIncomplete) {
    const bytes good = build_manufacturing_image(sample_description());
    const auto pages = walk_chain(good);
    // Stops the test before pages[3] is read from a chain that is too short.
    ASSERT_GE(pages.size(), 4u);
    const std::size_t vendor_page = pages[3].offset; // 255/1

    struct damage_case {
        const char* what;
        bytes image;
    };
    bytes bad_signature = good;
    // Only the third signature byte changes, to the value that the zoning region has there. The
    // pages behind it stay intact, so the signature alone must cause the refusal.
    bad_signature[2] = 0x20;
    bytes retired_vendor = good;
    // The image has no second 255/1, so retiring this one leaves no live vendor page to fall back
    // on.
    retired_vendor[vendor_page] = 0xF8;
    bytes broken_chain = good;
    // A page header needs 0xFF in its third and fourth bytes, so the walk stops here and 254/0 is
    // the only page still reachable.
    broken_chain[pages[1].offset + 2] = 0x00; // chain ends in front of 254/1
    bytes overlong_page = good;
    overlong_page[vendor_page + 4] = 0xFF; // 255/1 claims more bytes than there are
    overlong_page[vendor_page + 5] = 0xFF;
    bytes short_vendor = good; // 255/1 shrunk to 8 data bytes, the rest of the chain cut off
    // 12 is 4 + 8 data bytes: enough for the vendor, but the product needs the 16 bytes after it.
    short_vendor[vendor_page + 4] = 12;
    short_vendor[vendor_page + 5] = 0;
    // The shrunk page ends at 4 + 12 = 16 bytes, exactly where the image now ends. The chain
    // itself is valid, which leaves the short data as the only reason to refuse.
    short_vendor.resize(vendor_page + 16);

    const damage_case cases[] = {
        {"empty", {}},
        {"signature only", bytes(good.begin(), good.begin() + 8)},
        {"other signature", bad_signature},
        {"cut inside 255/1", bytes(good.begin(), good.begin() + vendor_page + 20)},
        {"255/1 retired", retired_vendor},
        {"chain broken before 254/1", broken_chain},
        {"255/1 runs past the end", overlong_page},
        {"255/1 too short for the product", short_vendor},
    };
    for (const auto& c : cases) {
        // Damage must give an empty result and not an exception, which would fail the test.
        EXPECT_FALSE(read_manufacturing_identity(c.image).has_value()) << c.what;
    }
}

TEST(FirmwareImage, HeaderCarriesTheVersionAndTheTagTheToolLooksFor) {
    struct firmware_case {
        std::array<std::uint8_t, 4> version;
        bool tag;
        std::size_t size;
        const char* printed;
    };
    const firmware_case cases[] = {
        {{16, 16, 0, 0}, true, 0x40000, "16.16.00.00"},
        {{1, 2, 3, 4}, false, 4096, "01.02.03.04"},
        {{15, 15, 0, 0}, true, 0x180000, "15.15.00.00"},
        {{0, 0, 0, 0}, true, 256, "00.00.00.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        firmware_image_description desc;
        desc.version = c.version;
        desc.maker_tag = c.tag;
        desc.size = c.size;
        const bytes image = build_firmware_image(desc);
        ASSERT_EQ(image.size(), c.size);

        char printed[16];
        std::snprintf(printed, sizeof printed, "%02d.%02d.%02d.%02d", image[39], image[38],
                      image[37], image[36]);
        EXPECT_STREQ(printed, c.printed);
        // Built from iterators, so zero bytes do not cut it short and the search for the tag
        // covers all 256 bytes. The smallest case is just that long.
        const std::string header(image.begin(), image.begin() + 256);
        EXPECT_EQ(header.find("TVX") != std::string::npos, c.tag);
        // A header of nothing but 0xFF could not be told from erased flash.
        EXPECT_FALSE(std::all_of(image.begin(), image.begin() + 256,
                                 [](std::uint8_t b) { return b == 0xFF; }));
        // A manufacturing image signature inside firmware would be taken for an image.
        const bytes mfg_signature{0xF9, 0x04, 0x10, 0x08, 0xFF, 0xFF, 0x00, 0x01};
        EXPECT_EQ(
            std::search(image.begin(), image.end(), mfg_signature.begin(), mfg_signature.end()),
            image.end());
        EXPECT_EQ(build_firmware_image(desc), image) << "not deterministic";
    }

    firmware_image_description older;
    older.version = {16, 16, 0, 0};
    firmware_image_description newer = older;
    newer.version = {16, 17, 0, 0};
    const bytes a = build_firmware_image(older);
    const bytes b = build_firmware_image(newer);
    // The comparison starts at 256 because the version in the header makes the first part differ
    // anyway.
    EXPECT_NE(bytes(a.begin() + 256, a.end()), bytes(b.begin() + 256, b.end()))
        << "bodies of different versions must differ";

    firmware_image_description tiny;
    // 40 bytes end right behind the version field at 36 to 39. Such a small image must be cut off
    // with the version intact, not refused.
    tiny.size = 40;
    tiny.version = {1, 2, 3, 4};
    const bytes cut = build_firmware_image(tiny);
    ASSERT_EQ(cut.size(), 40u);
    EXPECT_EQ(cut[39], 1);
    EXPECT_EQ(cut[36], 4);
}

// The factory zone permission table, row by row: the zone groups each row reaches.
const std::map<int, std::vector<int>> factory_rows = {
    {3, {1, 10}},
    {8, {1, 8, 16, 20, 21, 22, 26, 27, 28, 30}},
    {9, {1, 9, 17, 20, 23, 24, 26, 27, 29, 30}},
    {10, {1, 3, 10, 18, 21, 23, 25, 26, 28, 29, 30}},
    {11, {1, 11, 19, 22, 24, 25, 27, 28, 29, 30}},
    {16, {1, 8, 16}},
    {17, {1, 9, 17}},
    {18, {1, 10, 18}},
    {19, {1, 11, 19}},
    {20, {1, 8, 9, 16, 17, 20}},
    {21, {1, 8, 10, 16, 18, 21}},
    {22, {1, 8, 11, 16, 19, 22}},
    {23, {1, 9, 10, 17, 18, 23}},
    {24, {1, 9, 11, 17, 19, 24}},
    {25, {1, 10, 11, 18, 19, 25}},
    {26, {1, 8, 9, 10, 16, 17, 18, 26}},
    {27, {1, 8, 9, 11, 16, 17, 19, 27}},
    {28, {1, 8, 10, 11, 16, 18, 19, 28}},
    {29, {1, 9, 10, 11, 17, 18, 19, 29}},
    {30, {1, 8, 9, 10, 11, 16, 17, 18, 19, 30}},
};

// Group g is bit g % 8 of byte g / 8, lowest bit first: group 10 is bit 2 of byte 1. The row must
// have 32 bytes. The groups come out in ascending order, so they compare directly with the lists
// above.
std::vector<int> reached_groups(std::span<const std::uint8_t> row) {
    std::vector<int> groups;
    for (int g = 0; g < 256; ++g) {
        if (row[g / 8] & (1u << (g % 8))) {
            groups.push_back(g);
        }
    }
    return groups;
}

TEST(ZoningRegion, HoldsOneLiveZoningPageWithTheFactoryFixedPart) {
    const bytes region = build_zoning_region(sample_description(), 0x20000);
    ASSERT_EQ(region.size(), 0x20000u);
    EXPECT_EQ(bytes(region.begin(), region.begin() + 8),
              (bytes{0xF9, 0x04, 0x20, 0x08, 0xFF, 0xFF, 0x00, 0x02}));
    std::size_t end = 0;
    const auto pages = walk_chain(region, &end);
    ASSERT_EQ(pages.size(), 1u);
    // The page is 8 header bytes, 40 preamble bytes, 256 rows of 32 bytes and 96 bytes of phy zone
    // table, 8336 in all, behind the 8-byte signature.
    EXPECT_EQ(end, 8u + 8336u);
    EXPECT_TRUE(
        std::all_of(region.begin() + end, region.end(), [](std::uint8_t b) { return b == 0xFF; }));

    const std::span<const std::uint8_t> page(region.data() + 8, 8336);
    // The checksum byte is compared with itself, since it varies with the phy zone table; the walk
    // has verified it separately. The size bytes 0x8C 0x20 are 8332, the page without its first
    // four bytes.
    EXPECT_EQ(bytes(page.begin(), page.begin() + 8),
              (bytes{0xF9, page[1], 0xFF, 0xFF, 0x8C, 0x20, 0x00, 0xBB}));
    EXPECT_TRUE(pages[0].checksum_ok);

    for (std::size_t i = 8; i < 48; ++i) {
        EXPECT_EQ(page[i], i == 12 ? 0x01 : 0x00) << "preamble byte " << i;
    }
    for (int row = 0; row < 256; ++row) {
        // Any row without an entry in the factory table reaches group 1 only, while row 1 reaches
        // all 256 groups.
        std::vector<int> expected{1};
        if (row == 1) {
            expected.clear();
            for (int g = 0; g < 256; ++g) {
                expected.push_back(g);
            }
        } else if (factory_rows.count(row)) {
            expected = factory_rows.at(row);
        }
        // Rows start behind the preamble at 48. Row 255 starts at 8208 and ends at 8240, where the
        // phy zone table begins.
        EXPECT_EQ(reached_groups(page.subspan(48 + 32 * row, 32)), expected) << "row " << row;
    }
    // The factory page's checksum with an all-zero phy zone table is 0x69.
    unsigned fixed_sum = 0;
    // Starts at 4 like every page checksum and stops in front of the phy zone table, so the result
    // does not depend on the layout.
    for (std::size_t i = 4; i < 8240; ++i) {
        fixed_sum += page[i];
    }
    EXPECT_EQ(fixed_sum & 0xFF, 0x69u);

    // One byte too few for signature and page must be refused. The exact fit below is accepted and
    // leaves no erased bytes at the end.
    EXPECT_THROW(build_zoning_region(sample_description(), 8 + 8335), std::invalid_argument);
    EXPECT_EQ(build_zoning_region(sample_description(), 8 + 8336).size(), 8u + 8336u);
}

// Reads the zoning pattern the way the pattern writer does: connectors and bays from the
// manufacturing image, zone groups and flags from the zoning page.
TEST(ZoningRegion, PhyZoneTableMakesAValidPatternWithTheManufacturingImage) {
    struct layout_case {
        int phys, bays, connectors;
    };
    // The table covers 48 phys whatever the enclosure has. With 36 phys its entries 36-47 belong
    // to no phy, and with 60 phys those from 48 on have no entry. The connector phys stay below 48
    // in all four layouts, the last one using 40-47.
    for (const auto& c : {layout_case{48, 24, 4}, layout_case{48, 12, 4}, layout_case{36, 20, 2},
                          layout_case{60, 40, 2}}) {
        SCOPED_TRACE(testing::Message() << c.phys << "/" << c.bays << "/" << c.connectors);
        auto desc = sample_description();
        desc.phy_count = c.phys;
        desc.bay_count = c.bays;
        desc.connector_count = c.connectors;
        const bytes mfg = build_manufacturing_image(desc);
        const bytes region = build_zoning_region(desc, 0x20000);
        // Two bytes for each of 48 phys, zone group first and then flags, at the end of the page.
        const std::span<const std::uint8_t> table(region.data() + 8 + 8240, 96);
        auto group = [&](std::size_t phy) { return table[2 * phy]; };
        auto flags = [&](std::size_t phy) { return table[2 * phy + 1]; };

        const auto records = connector_records(page_data(mfg, 238, 7));
        ASSERT_EQ(records.size(), static_cast<std::size_t>(c.connectors));
        for (std::size_t k = 0; k < records.size(); ++k) {
            for (const std::uint8_t phy : records[k].phys) {
                // Connector 'A' is in group 8 and each further one in the next, up to 11 for 'D'.
                // These are the groups that factory rows 16 to 30 grant to the bays.
                EXPECT_EQ(group(phy), 8 + k) << "connector phy " << int(phy);
                EXPECT_EQ(flags(phy), 0x00) << "connector phy " << int(phy);
            }
        }

        std::set<int> bay_groups;
        const auto entries = phy_entries(page_data(mfg, 255, 5));
        std::set<std::size_t> bay_or_connector;
        for (const auto& r : records) {
            bay_or_connector.insert(r.phys.begin(), r.phys.end());
        }
        // Phys from 48 on are described in the manufacturing image but lie outside the zone table,
        // so group() must not be called for them.
        for (std::size_t phy = 0; phy < entries.size() && phy < 48; ++phy) {
            if (entries[phy].kind == 0x20) {
                bay_or_connector.insert(phy);
                // Factory rows 16 to 30 reach the 15 non-empty subsets of connector groups 8 to
                // 11: row 16 only 8, row 20 both 8 and 9, row 30 all four.
                EXPECT_GE(group(phy), 16) << "bay phy " << phy;
                EXPECT_LE(group(phy), 30) << "bay phy " << phy;
                EXPECT_EQ(flags(phy), 0x00) << "bay phy " << phy;
                bay_groups.insert(group(phy));
            }
        }
        // Runs over the whole table, so entries beyond the enclosure's phy count must look vacant
        // as well.
        for (std::size_t phy = 0; phy < 48; ++phy) {
            if (!bay_or_connector.count(phy)) {
                EXPECT_EQ(group(phy), 1) << "vacant phy " << phy;
                EXPECT_EQ(flags(phy), 0x04) << "vacant phy " << phy;
            }
        }
        // The bays must use a new group until all 15 are taken: 12 bays show 12 groups, and 24
        // bays show 15.
        EXPECT_EQ(bay_groups.size(), std::min<std::size_t>(c.bays, 15))
            << "the bays should show many different connector sets";
    }
}

} // namespace
