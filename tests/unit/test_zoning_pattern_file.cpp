// SPDX-License-Identifier: BSD-2-Clause
// The zoning pattern file: the platform description read from the manufacturing image, the
// firmware test, the writer and the reader, on the scripted platform and through real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"
#include "support/image_pages.h"
#include "support/scripted/scripted_expander.h"
#include "support/scripted/scripted_platform.h"
#include "zoning/mirvos_zoning_function.h"
#include "zoning/zoning_pattern_configuration.h"

namespace {
// The run's context, as main holds it for a run.
zoning_run_context context;
} // namespace

namespace {

using bytes = std::vector<std::uint8_t>;
using phy_table = std::array<std::uint8_t, zone_phy_table_size>;

// These values go into the third byte of a phy entry. In the tests a bay entry fills `bay_to_phy`,
// a vacant entry gets the flags 0x04 in the phy table, and a connector entry does neither:
// connector phys come from the connector page.
constexpr std::uint8_t kind_vacant = 0x00;
constexpr std::uint8_t kind_connector = 0x10;
constexpr std::uint8_t kind_bay = 0x20;

// Puts the marker first and the data last, unlike the image_pages function it forwards to.
void append_page(bytes& image, std::uint8_t marker, std::uint8_t id, std::uint8_t instance,
                 const bytes& data) {
    image_pages::append_page(image, id, instance, data, marker);
}

// `bay` is the bay number for a bay phy. For other kinds the helpers put a connector index or 0
// there.
struct phy_entry {
    std::uint8_t bay;
    std::uint8_t kind;
};

// Data byte 0 the entry count plus 3, entry i at data offset 4 + 4i.
bytes phy_page(const std::vector<phy_entry>& entries) {
    bytes data(4 + 4 * entries.size(), 0x00);
    // An empty page thus has 3 in byte 0, and 48 entries give 51. The refusal test changes this
    // byte by hand to claim more entries than the page holds.
    data[0] = static_cast<std::uint8_t>(entries.size() + 3);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        data[4 + 4 * i] = static_cast<std::uint8_t>(i);
        data[5 + 4 * i] = entries[i].bay;
        data[6 + 4 * i] = entries[i].kind;
    }
    return data;
}

// 16-byte records after a 4-byte head: index, the four phys, 4, "Connector", the letter.
bytes connector_page(const std::vector<std::array<std::uint8_t, 4>>& groups) {
    const std::string name = "Connector";
    bytes data(4 + 16 * groups.size(), 0x00);
    data[0] = static_cast<std::uint8_t>(groups.size());
    data[1] = 16;
    for (std::size_t c = 0; c < groups.size(); ++c) {
        // For the group {23, 21, 22, 20} as the first record the 16 bytes are 0, 23, 21, 22, 20,
        // 4, the nine letters of the name, and 'A'. The phys keep the order given, so a test can
        // list them unsorted.
        const auto record = data.begin() + static_cast<std::ptrdiff_t>(4 + 16 * c);
        record[0] = static_cast<std::uint8_t>(c);
        std::copy(groups[c].begin(), groups[c].end(), record + 1);
        record[5] = 4;
        std::copy(name.begin(), name.end(), record + 6);
        // The letter wraps after D, so a fifth record is again a well-formed 'A'. The
        // five-connector case is then refused for its count and not for its letter.
        record[15] = static_cast<std::uint8_t>('A' + c % 4);
    }
    return data;
}

// An empty optional leaves the page out of the image, which is a different case from a page that
// is present and has no entries.
struct platform_pages {
    std::optional<bytes> phys = std::nullopt;
    std::optional<bytes> connectors = std::nullopt;
};

// Signature, the identity pages, the platform pages and a filler page up to 4096 bytes.
bytes manufacturing_image(const platform_pages& pages) {
    bytes image(ptr_binary_mfg_starter.begin(), ptr_binary_mfg_starter.end());
    append_page(image, mfg_page_live, 254, 0, bytes(16, 0x11));
    bytes identity(56, 0x20);
    identity[8] = 16;
    identity[9] = 1;
    append_page(image, mfg_page_live, 255, 15, identity);
    if (pages.phys) {
        append_page(image, mfg_page_live, 255, 5, *pages.phys);
    }
    if (pages.connectors) {
        append_page(image, mfg_page_live, 238, 7, *pages.connectors);
    }
    // The 8 leaves room for what the page takes besides its data, so the image ends at 4096 bytes.
    // The subtraction is unsigned, so the pages before it must stay within 4088 bytes.
    append_page(image, mfg_page_live, 0x10, 0, bytes(4096 - image.size() - 8, 0x5A));
    return image;
}

// The enclosure of the default emulated one: bays 0-23 on phys 0-23, connectors A-D on phys
// 24-27, 28-31, 32-35, 36-39 (the records list them from the highest phy down), phys 40-47
// vacant.
platform_pages enclosure_24_bays() {
    std::vector<phy_entry> entries;
    for (std::uint8_t phy = 0; phy < 48; ++phy) {
        // Connector phys carry their connector index in the bay byte: phy 29 gives (29 - 24) / 4 =
        // 1, the second connector.
        entries.push_back(phy < 24 ? phy_entry{phy, kind_bay}
                          : phy < 40
                              ? phy_entry{static_cast<std::uint8_t>((phy - 24) / 4), kind_connector}
                              : phy_entry{0, kind_vacant});
    }
    std::vector<std::array<std::uint8_t, 4>> groups;
    for (std::uint8_t c = 0; c < 4; ++c) {
        const auto first = static_cast<std::uint8_t>(24 + 4 * c);
        groups.push_back({static_cast<std::uint8_t>(first + 3),
                          static_cast<std::uint8_t>(first + 2),
                          static_cast<std::uint8_t>(first + 1), first});
    }
    return {phy_page(entries), connector_page(groups)};
}

// A small enclosure whose bays are not on the phys of their numbers: bay 0 on phy 10, bay 1 on
// phy 11, bay 2 on phy 5; connector A on phys 20-23 (listed 23, 21, 22, 20), B on phys 30-33;
// phys 40-47 vacant, the others connector phys.
platform_pages enclosure_3_bays() {
    std::vector<phy_entry> entries(48, phy_entry{0, kind_connector});
    // The index is the phy and the first value is the bay, so a mix-up of the two directions shows
    // up in the tests that use this enclosure.
    entries[10] = {0, kind_bay};
    entries[11] = {1, kind_bay};
    entries[5] = {2, kind_bay};
    for (std::size_t phy = 40; phy < 48; ++phy) {
        entries[phy] = {0, kind_vacant};
    }
    // The first record is out of order and the second ascending; the platform description is
    // expected to hold both sorted.
    return {phy_page(entries), connector_page({{23, 21, 22, 20}, {30, 31, 32, 33}})};
}

// Each phy has two neighbouring bytes, the zone group and then the flags: phy 47 uses bytes 94 and
// 95. The index is not checked, so callers must pass a phy the table holds.
void set_phy(phy_table& table, std::size_t phy, std::uint8_t group, std::uint8_t flags) {
    table[2 * phy] = group;
    table[2 * phy + 1] = flags;
}

// Every phy in zone group 1 with the flags 0x10, as in the default zoning page.
phy_table default_table() {
    phy_table table{};
    for (std::size_t phy = 0; phy < 48; ++phy) {
        set_phy(table, phy, 1, 0x10);
    }
    return table;
}

// A firmware region header with the version bytes 36-39 (printed from byte 39 down).
bytes firmware_header(std::array<std::uint8_t, 4> printed) {
    bytes header(256, 0xFF);
    // Byte 0 tells this header from an erased region. The firmware test depends on the difference:
    // an erased region and a header whose version bytes are still 0xFF are separate cases there.
    header[0] = 0x00;
    for (std::size_t i = 0; i < 4; ++i) {
        // The first printed component goes to the highest byte: {16, 15, 99, 99} puts 16 into byte
        // 39, 15 into byte 38 and 99 into bytes 37 and 36.
        header[39 - i] = printed[i];
    }
    return header;
}

using file_handle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Returns a temporary file positioned at its start. Without the rewind the reader would begin
// behind the text and meet the end of the file at once. The handle closes the file, and a tmpfile
// is removed when closed.
file_handle file_holding(const std::string& text) {
    file_handle file(std::tmpfile(), &std::fclose);
    EXPECT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file.get());
    std::rewind(file.get());
    return file;
}

std::string contents_of(std::FILE* file) {
    // Besides going back to the first line, the rewind is what C requires between writing to a
    // stream and reading from it.
    std::rewind(file);
    std::string text;
    // `c` stays an int so that a byte 0xFF in the file is not taken for EOF.
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

class ZonePattern : public scripted::expander_test {
  protected:
    ZonePattern() : expander_test(3) {}
    void SetUp() override {
        expander_test::SetUp();
        // Clearing the map keeps an image or a firmware header of an earlier case out of the next
        // one.
        buffers.clear();
        buffers[0x80] = bytes(0x80000, 0xFF); // header, and the window searched for an image
        buffers[0x81] = firmware_header({16, 16, 0, 0});
        buffers[0x82] = firmware_header({16, 16, 0, 0});
        buffers[0x83] = bytes(0x20000, 0xFF);
        set_firmware(firmware_header({16, 16, 0, 0}));
        scripted::set_handler(scripted::buffer_device(buffers));
    }

    void set_firmware(const bytes& header) {
        // Replaces just the start of region 0; the rest keeps its content, so set_firmware and a
        // set_image further back in the same buffer can be combined.
        std::copy(header.begin(), header.end(), buffers[0x80].begin());
    }
    void set_image(const bytes& image, std::size_t offset = 0, std::uint8_t buffer_id = 0x83) {
        // Copies over the existing buffer without growing it, so the offset plus the image size
        // must fit the buffer made in SetUp.
        std::copy(image.begin(), image.end(), buffers[buffer_id].begin() + offset);
    }

    // Runs the writer and hands back what it left in the file, on failure too, so tests can check
    // the lines written before a refusal. `table` is passed by reference because the writer marks
    // vacant phys in it.
    int write_pattern(phy_table& table, std::string& text) {
        file_handle file(std::tmpfile(), &std::fclose);
        EXPECT_NE(file, nullptr);
        const int status = zone_pattern_output(context, &record, file.get(), table);
        text = contents_of(file.get());
        return status;
    }
    // Runs the reader on `text` and returns its status. Standard output is captured on each call,
    // and its content is passed on when `printed` is given, as the reader prints messages of its
    // own.
    int read_pattern(const std::string& text, phy_table& table, std::string* printed = nullptr) {
        const file_handle file = file_holding(text);
        testing::internal::CaptureStdout();
        const int status = zone_pattern_input(context, &record, file.get(), table);
        const std::string output = testing::internal::GetCapturedStdout();
        if (printed != nullptr) {
            *printed = output;
        }
        return status;
    }

    std::map<std::uint8_t, bytes> buffers;
};

// The table the 30-line pattern is written from: connectors A, B, I and X; bays 0-14 in the fifteen
// bay groups 16-30, bay 15 X, bays 16-23 in groups 17-24.
phy_table table_of_every_letter() {
    phy_table table = default_table();
    for (std::size_t phy = 24; phy < 32; ++phy) {
        // Phys 24-27 get zone group 8, which the pattern names A, and phys 28-31 group 9, which it
        // names B.
        set_phy(table, phy, static_cast<std::uint8_t>(8 + (phy - 24) / 4), 0x00);
    }
    for (std::size_t phy = 32; phy < 36; ++phy) {
        set_phy(table, phy, 1, 0x10);
    }
    for (std::size_t phy = 36; phy < 40; ++phy) {
        set_phy(table, phy, 1, 0x04);
    }
    for (std::size_t bay = 0; bay < 24; ++bay) {
        // The bay number can serve as the phy because the 24-bay enclosure has bay n on phy n. Bay
        // 14 gets group 30, and bay 16 gets 16 + 16 % 15 = 17.
        set_phy(table, bay, static_cast<std::uint8_t>(16 + bay % 15), 0x00);
    }
    // Has to follow the loop, which has just put bay 15 into group 16.
    set_phy(table, 15, 1, 0x04);
    return table;
}

// The bay letter sets count up from zone group 16: the four single letters are 16-19, the pairs
// 20-25, the triples 26-29 and ABCD is 30. Bay 23 in group 24 is therefore written as BD. Two
// headers, four connectors and 24 bays make the 30 lines.
const std::string pattern_of_every_letter = "[EXTERNALPORT]\n"
                                            "01=A\n02=B\n03=I\n04=X\n"
                                            "[BAYSETTING]\n"
                                            "00=A\n01=B\n02=C\n03=D\n04=AB\n05=AC\n06=AD\n07=BC\n"
                                            "08=BD\n09=CD\n10=ABC\n11=ABD\n12=ACD\n13=BCD\n"
                                            "14=ABCD\n15=X\n"
                                            "16=B\n17=C\n18=D\n19=AB\n20=AC\n21=AD\n22=BC\n23=BD\n";

TEST_F(ZonePattern, PlatformDescriptionFromTheManufacturingImage) {
    set_image(manufacturing_image(enclosure_3_bays()));
    phy_table table{};
    // 0x77 is a value the platform description does not write, so a changed byte stands out in the
    // loop at the end.
    std::fill(table.begin(), table.end(), 0x77);
    zone_platform_description platform;
    platform.bay_count = 9; // results are reset
    ASSERT_EQ(zone_platform_configuration(context, &record, platform, table), 0);

    EXPECT_EQ(platform.bay_count, 3);
    EXPECT_EQ(platform.bay_to_phy[0], 10);
    EXPECT_EQ(platform.bay_to_phy[1], 11);
    EXPECT_EQ(platform.bay_to_phy[2], 5);
    EXPECT_EQ(platform.connector_count, 2);
    // The record lists 23, 21, 22, 20. The description holds the phys in ascending order, which
    // makes the first one the connector's lowest phy.
    EXPECT_EQ(platform.connector_phys[0], (std::array<std::uint8_t, 4>{20, 21, 22, 23}));
    EXPECT_EQ(platform.connector_phys[1], (std::array<std::uint8_t, 4>{30, 31, 32, 33}));
    EXPECT_EQ(platform.connector_phys[2], (std::array<std::uint8_t, 4>{}));
    for (std::size_t phy = 0; phy < 48; ++phy) {
        SCOPED_TRACE(phy);
        EXPECT_EQ(table[2 * phy], 0x77) << "zone groups are not touched";
        EXPECT_EQ(table[2 * phy + 1], phy >= 40 ? 0x04 : 0x77);
    }
}

// A record is known by an upper-case 'C' with a letter A to D nine bytes further on. Its four phys
// start five bytes before the 'C'. In the first record 'C' is at offset 5, 'D' at 14 and the phys
// at 0-3, where connector_page would have its head, so the head takes no part in the search.
TEST_F(ZonePattern, ConnectorRecordsAreFoundByTheirContent) {
    // A record right at the page start, a 'C' without a letter behind it, a lower-case 'c', and
    // a record whose letter is the last data byte.
    bytes data = {3, 2, 1, 0, 0xEE, 'C', 'o', 'n', 'n', 'e', 'c', 't', 'o', 'r', 'D'};
    // The first 'C' has 'E' nine bytes on, beyond the letters A to D, and the lower-case 'c' has a
    // proper 'A' at that distance. Neither counts. The bytes 7, 6, 5, 4, 0 at the end are the phys
    // and the gap byte of the record that follows.
    const bytes noise = {'C', 0, 0, 0, 0, 0, 0, 0, 0,   'E', 9, 9, 9, 9, 'c',
                         0,   0, 0, 0, 0, 0, 0, 0, 'A', 7,   6, 5, 4, 0};
    data.insert(data.end(), noise.begin(), noise.end());
    const bytes last = {'C', 0, 0, 0, 0, 0, 0, 0, 0, 'B'};
    data.insert(data.end(), last.begin(), last.end());
    set_image(manufacturing_image({.connectors = data}));
    phy_table table{};
    zone_platform_description platform;
    ASSERT_EQ(zone_platform_configuration(context, &record, platform, table), 0);
    EXPECT_EQ(platform.bay_count, 0);
    ASSERT_EQ(platform.connector_count, 2);
    EXPECT_EQ(platform.connector_phys[0], (std::array<std::uint8_t, 4>{0, 1, 2, 3}));
    EXPECT_EQ(platform.connector_phys[1], (std::array<std::uint8_t, 4>{4, 5, 6, 7}));
}

TEST_F(ZonePattern, PlatformDescriptionsTheTablesCannotHoldAreRefused) {
    std::vector<phy_entry> full(48, phy_entry{0, kind_connector});
    full[47] = {47, kind_bay};
    // Phy 0 is vacant so that an accepted page leaves a mark in the table. In the bay 48 case this
    // entry comes before the bad one, so marking while still checking would show.
    full[0] = {0, kind_vacant};
    bytes short_page = phy_page({{0, kind_bay}, {1, kind_bay}});
    // Byte 0 is the count plus 3, so 6 claims three entries.
    short_page[0] = 6; // three entries, two present
    bytes bay_48 = phy_page(full);
    // Entry 47 starts at data offset 192 and its bay byte is at 193. 47 is the highest bay number
    // accepted.
    bay_48[4 + 4 * 47 + 1] = 48;
    std::vector<phy_entry> too_many = full;
    too_many.push_back({0, kind_vacant});
    // The same four phys are used for each connector, and four such records pass, so repeated phys
    // are no reason for a refusal.
    const std::array<std::uint8_t, 4> a{0, 1, 2, 3};
    struct Case {
        const char* name;
        platform_pages pages;
        int status;
    };
    const Case cases[] = {
        {"48 entries, bay 47", {.phys = phy_page(full)}, 0},
        {"no entries", {.phys = bytes{3, 0, 0, 0}}, 0},
        {"data byte 0 below 3", {.phys = bytes{2, 0, 0, 0}}, 224},
        {"49 entries", {.phys = phy_page(too_many)}, 224},
        {"entries beyond the page", {.phys = short_page}, 224},
        {"bay number 48", {.phys = bay_48}, 224},
        {"four connectors", {.connectors = connector_page({a, a, a, a})}, 0},
        {"five connectors", {.connectors = connector_page({a, a, a, a, a})}, 224},
        {"connector phy 48", {.connectors = connector_page({{0, 1, 48, 3}})}, 224},
        {"connector phy 47", {.connectors = connector_page({{0, 1, 47, 3}})}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_image(manufacturing_image(c.pages));
        phy_table table = default_table();
        zone_platform_description platform;
        EXPECT_EQ(zone_platform_configuration(context, &record, platform, table), c.status);
        if (c.status != 0) {
            EXPECT_EQ(table, default_table()) << "nothing marked";
            // The writer and the reader build on the same description. A bad page stops the writer
            // before its first line, and the reader even on an empty file.
            phy_table other = default_table();
            std::string text;
            EXPECT_EQ(write_pattern(other, text), 224);
            EXPECT_EQ(text, "");
            EXPECT_EQ(read_pattern("", other), 224);
        }
    }
    SetUp();
    set_image(manufacturing_image({.phys = phy_page(full)}));
    phy_table table = default_table();
    zone_platform_description platform;
    ASSERT_EQ(zone_platform_configuration(context, &record, platform, table), 0);
    // The count is the number of bay entries and not the highest bay number plus one: here it is 1
    // with bay 47 in use.
    EXPECT_EQ(platform.bay_count, 1);
    EXPECT_EQ(platform.bay_to_phy[47], 47);
    EXPECT_EQ(table[1], 0x04);
}

TEST_F(ZonePattern, WriterWritesEveryConnectorAndBayLetter) {
    set_image(manufacturing_image(enclosure_24_bays()));
    // Phys 40-47 start with the flags 0x10 from the default table, so the 0x04 found further down
    // was set by the writer.
    phy_table table = table_of_every_letter();
    std::string text;
    ASSERT_EQ(write_pattern(table, text), 0);
    EXPECT_EQ(text, pattern_of_every_letter);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 30);
    for (std::size_t phy = 40; phy < 48; ++phy) {
        EXPECT_EQ(table[2 * phy + 1], 0x04) << "vacant phy " << phy << " marked";
    }

    // The connector's lowest phy decides between I and X (its record lists it last).
    for (std::size_t phy = 33; phy < 36; ++phy) {
        // Phy 32 keeps the flags 0x10 and the other three phys of the connector lose theirs; the
        // line is still 03=I.
        set_phy(table, phy, 1, 0x00);
    }
    ASSERT_EQ(write_pattern(table, text), 0);
    EXPECT_EQ(text, pattern_of_every_letter);
}

// The writer works line by line and stops at the first connector or bay without a letter, leaving
// the earlier lines in the file. Connector letters stand for groups 8 upwards and bay letters for
// 16 to 30, so 12 has no name on a connector, and 8, 15 and 31 have none on a bay.
TEST_F(ZonePattern, WriterRefusesZoningThePatternCannotName) {
    struct Case {
        const char* name;
        std::size_t phy;
        std::uint8_t group;
        std::uint8_t flags;
        std::string written; // what stays in the file
    };
    const std::string ports = "[EXTERNALPORT]\n01=A\n02=B\n03=I\n04=X\n[BAYSETTING]\n";
    const Case cases[] = {
        {"connector phys in two zone groups", 29, 8, 0x00, "[EXTERNALPORT]\n01=A\n"},
        {"connector in zone group 1 with flags 0", 24, 1, 0x00, "[EXTERNALPORT]\n"},
        {"connector I without flags on its lowest phy", 32, 1, 0x00,
         "[EXTERNALPORT]\n01=A\n02=B\n"},
        {"connector in zone group 12", 36, 12, 0x00, "[EXTERNALPORT]\n01=A\n02=B\n03=I\n"},
        {"bay in zone group 1 with flags 0x10", 5, 1, 0x10,
         ports + "00=A\n01=B\n02=C\n03=D\n04=AB\n"},
        {"bay in zone group 1 with flags 0", 0, 1, 0x00, ports},
        {"bay in zone group 31", 23, 31, 0x00,
         pattern_of_every_letter.substr(0, pattern_of_every_letter.find("23="))},
        {"bay in zone group 15", 1, 15, 0x00, ports + "00=A\n"},
        {"bay in zone group 8", 1, 8, 0x00, ports + "00=A\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_image(manufacturing_image(enclosure_24_bays()));
        phy_table table = table_of_every_letter();
        // Changes a single phy of an otherwise nameable table, so the refusal comes from this
        // entry. Phy 29 moved to group 8, for instance, leaves the second connector split between
        // groups 8 and 9.
        set_phy(table, c.phy, c.group, c.flags);
        std::string text;
        EXPECT_EQ(write_pattern(table, text), 224);
        EXPECT_EQ(text, c.written);
    }
}

TEST_F(ZonePattern, FirmwareGate) {
    struct Case {
        const char* name;
        bytes header;
        int status;
    };
    const bytes erased(256, 0xFF);
    bytes versionless = erased;
    // With byte 0 set, the region no longer looks erased, but the version bytes are still 0xFF.
    versionless[0] = 0x00;
    const Case cases[] = {
        {"15.15.00.00", firmware_header({15, 15, 0, 0}), 227},
        {"16.16.00.00", firmware_header({16, 16, 0, 0}), 0},
        {"15.16.00.00: the second component counts", firmware_header({15, 16, 0, 0}), 0},
        {"16.15.99.99", firmware_header({16, 15, 99, 99}), 227},
        {"100.16.00.00: three-digit first component", firmware_header({100, 16, 0, 0}), 227},
        {"NULL: empty region", erased, 227},
        {"ERROR: header without version", versionless, 227},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_firmware(c.header);
        set_image(manufacturing_image(enclosure_24_bays()));
        // This stale version would pass the gate, so the 227 cases show that the version is read
        // from the region again before it is tested.
        std::snprintf(record.firmware_version[0].data(), 32, "99.99.99.99"); // refreshed
        phy_table table = table_of_every_letter();
        std::string text;
        EXPECT_EQ(write_pattern(table, text), c.status);
        EXPECT_EQ(text, c.status == 0 ? pattern_of_every_letter : "");
        if (c.status != 0) {
            EXPECT_EQ(table, table_of_every_letter()) << "table untouched";
        }
        phy_table read = default_table();
        EXPECT_EQ(read_pattern(pattern_of_every_letter, read), c.status);
        // The reader applies the gate at its [EXTERNALPORT] header only.
        EXPECT_EQ(read_pattern("[PORTPHY]\n", read), 224);
    }
}

// A region 3 that cannot be read is a failed read, not a region without an image: the writer and
// the reader stop with status 5, the writer before it writes a line.
TEST_F(ZonePattern, UnreadableManufacturingImageIsAFailedRead) {
    // Answers READ BUFFER (0x3C) for buffer 0x83 with status 2, CHECK CONDITION, and hands other
    // requests to the normal device. The firmware version stays readable, so the failure comes
    // from the image alone.
    scripted::set_handler([device = scripted::buffer_device(buffers)](const scripted::request& r) {
        return r.cdb_bytes[0] == 0x3C && r.cdb_bytes[2] == 0x83 ? scripted::status(2) : device(r);
    });
    phy_table table = default_table();
    set_phy(table, 0, 10, 0x00);
    // One copy serves all three calls: neither the description, the writer nor the reader may
    // change the table when the read fails, not even to mark vacant phys.
    const phy_table before = table;
    zone_platform_description platform;
    EXPECT_EQ(zone_platform_configuration(context, &record, platform, table), 5);
    std::string text;
    EXPECT_EQ(write_pattern(table, text), 5);
    EXPECT_EQ(text, "");
    EXPECT_EQ(read_pattern("[EXTERNALPORT]\n[BAYSETTING]\n", table), 5);
    EXPECT_EQ(table, before);
}

TEST_F(ZonePattern, WithoutManufacturingImageThereAreNoBaysNorConnectors) {
    struct Case {
        const char* name;
        bool image_in_region_0;
        std::string written;
    };
    // The writer puts out four connector lines even when none was found. Their phys are all 0 in
    // an empty description, so each line shows the letter of phy 0, which the test puts into group
    // 10, the connector letter C.
    const std::string empty_platform = "[EXTERNALPORT]\n01=C\n02=C\n03=C\n04=C\n[BAYSETTING]\n";
    const Case cases[] = {
        {"region 3 and region 0 erased", false, empty_platform},
        {"image found in firmware region 0", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.image_in_region_0) {
            // Region 3 stays erased here. The image lies at an uneven offset inside region 0, so
            // it has to be found by searching.
            set_image(manufacturing_image(enclosure_3_bays()), 0x20000 + 0x345, 0x80);
        }
        phy_table table = default_table();
        set_phy(table, 0, 10, 0x00);
        zone_platform_description platform;
        ASSERT_EQ(zone_platform_configuration(context, &record, platform, table), 0);
        EXPECT_EQ(platform.bay_count, c.image_in_region_0 ? 3 : 0);
        EXPECT_EQ(platform.connector_count, c.image_in_region_0 ? 2 : 0);
        if (c.image_in_region_0) {
            continue;
        }
        std::string text;
        EXPECT_EQ(write_pattern(table, text), 0);
        EXPECT_EQ(text, c.written);
        EXPECT_EQ(read_pattern("", table), 0);
        EXPECT_EQ(read_pattern("[EXTERNALPORT]\n[BAYSETTING]\n", table), 0);
        // With no connectors the reader accepts a file without assignments, but number 1 is
        // already beyond the connector count.
        EXPECT_EQ(read_pattern("[EXTERNALPORT]\n01=A\n", table), 224);
    }
}

TEST_F(ZonePattern, WrittenPatternReadsBackIntoTheSameTable) {
    set_image(manufacturing_image(enclosure_24_bays()));
    phy_table table = table_of_every_letter();
    // Group 30 is written as ABCD, which the reader turns back into the same group and flags.
    set_phy(table, 15, 30, 0x00); // no X bay: the reader gives X bays the flags 0
    std::string text;
    ASSERT_EQ(write_pattern(table, text), 0);

    phy_table read = default_table();
    ASSERT_EQ(read_pattern(text, read), 0);
    // The writer marked the vacant phys in `table` and the reader does the same in `read`, so the
    // whole tables can be compared.
    EXPECT_EQ(read, table);
}

TEST_F(ZonePattern, BaySetToXByTheReaderIsNotWrittenBack) {
    set_image(manufacturing_image(enclosure_24_bays()));
    phy_table read = default_table();
    ASSERT_EQ(read_pattern(pattern_of_every_letter, read), 0);
    phy_table expected = table_of_every_letter();
    // The reader stores an X bay as group 1 with flags 0, while the writer wants the flags 0x04 to
    // write X. Writing the table back therefore stops at bay 15, after the line for bay 14.
    set_phy(expected, 15, 1, 0x00);
    for (std::size_t phy = 40; phy < 48; ++phy) {
        expected[2 * phy + 1] = 0x04; // vacant
    }
    EXPECT_EQ(read, expected);
    std::string text;
    EXPECT_EQ(write_pattern(read, text), 224);
    EXPECT_EQ(text, pattern_of_every_letter.substr(0, pattern_of_every_letter.find("15=X")));
}

// One expected table entry. A list of them is applied in order with set_phy, so a later entry for
// the same phy wins.
struct change {
    std::size_t phy;
    std::uint8_t group;
    std::uint8_t flags;
};
using changes = std::vector<change>;

// Takes `a` by value, so the named lists in ReaderLines can be combined again and again without
// being changed.
changes operator+(changes a, const changes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Covers four phys in a row from `first`, which fits the connectors of enclosure_3_bays and the
// remapped ones in the cases.
changes phys(std::size_t first, std::uint8_t group, std::uint8_t flags) {
    return {{first, group, flags},
            {first + 1, group, flags},
            {first + 2, group, flags},
            {first + 3, group, flags}};
}

// The connectors and bays of enclosure_3_bays.
changes connector(int number, std::uint8_t group, std::uint8_t flags) {
    return phys(number == 1 ? 20 : 30, group, flags);
}
changes bays(std::initializer_list<std::pair<int, std::uint8_t>> groups) {
    // Repeats the bay positions of enclosure_3_bays, so the two have to be changed together. Bay 2
    // maps to phy 5, for example.
    constexpr std::array<std::size_t, 3> phy_of_bay{10, 11, 5};
    changes result;
    for (const auto& [bay, group] : groups) {
        result.push_back({phy_of_bay[static_cast<std::size_t>(bay)], group, 0x00});
    }
    return result;
}

// Turns each line feed into CR LF, so the same pattern text can be tested with both line ends.
std::string crlf(const std::string& text) {
    std::string result;
    for (const char c : text) {
        result += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return result;
}

// Runs one pattern file per case on the three-bay enclosure and compares status, whole table and
// printed text. Table entries set before a refused line stay set. Missing or doubled connector
// lines are refused too, but with the entries of all other lines in the table.
TEST_F(ZonePattern, ReaderLines) {
    const std::string ports = "[EXTERNALPORT]\n01=A\n02=B\n";
    const std::string bay_lines = "[BAYSETTING]\n00=C\n01=D\n02=X\n";
    const std::string in_bays = ports + "[BAYSETTING]\n";
    const changes ports_set = connector(1, 8, 0) + connector(2, 9, 0);
    // Bay letters C and D are groups 18 and 19, and X is group 1 with flags 0.
    const changes bays_set = bays({{0, 18}, {1, 19}, {2, 1}});
    const changes all = ports_set + bays_set;
    // Printed once for each [PORTPHY] header, so the case with two headers expects it twice.
    const std::string remapped =
        "After PHYs of connector remapped, zoning patterns can't backtracking\n";
    struct Case {
        std::string name;
        std::string text;
        int status;
        changes set; // table entries the file sets (also those set before a refused line)
        std::string printed = "";
        std::uint8_t firmware_second = 16;
    };
    // A line may have 255 characters without its line end: "02=" and 252 letters pass, one letter
    // more is refused. Bay letters form a set, so BA, AAB and AB all give group 20. Remap lines
    // complete a connector with four phys of one letter; a fifth phy, or a connector line after
    // three, is refused. After a remap the file needs lines for the remapped connectors alone, so
    // 01 is enough there although the enclosure has two.
    const Case cases[] = {
        {"plain file", ports + bay_lines, 0, all},
        {"CR LF line ends", crlf(ports + bay_lines), 0, all},
        {"no line end after the last line", in_bays + "00=C\n01=D\n02=X", 0, all},
        {"lower case letters", "[EXTERNALPORT]\n01=a\n02=b\n[BAYSETTING]\n00=c\n01=d\n02=x\n", 0,
         all},
        {"letters in any order and repeated, after blanks",
         in_bays + "00=BA\n   01=AAB\n\t02=AB\r\n", 0,
         ports_set + bays({{0, 20}, {1, 20}, {2, 20}})},
        {"comments, blank lines, blanks before =",
         "# zoning\n\n   \n \r\n\t\r\n[EXTERNALPORT]\n   # A\n01 =A\n02=B\n[BAYSETTING]\n#00=A\n"
         "00=C\n01=D\n02=X\n",
         0, all},
        {"bay sets of three and four letters", in_bays + "00=ABCD\n01=DCB\n02=ACD\n", 0,
         ports_set + bays({{0, 30}, {1, 29}, {2, 28}})},
        {"connectors I and X", "[EXTERNALPORT]\n01=I\n02=x\n" + bay_lines, 0,
         connector(1, 1, 0x10) + connector(2, 1, 0x04) + bays_set},
        {"a bay twice and another missing: the later line wins", in_bays + "00=A\n01=C\n00=B\n", 0,
         ports_set + bays({{0, 17}, {1, 18}})},
        {"names followed by anything",
         "[EXTERNALPORTS]\n01=A\n02=B\n[BAYSETTING\n00=C\n01=D\n02=X\n", 0, all},
        {"after [BAYSETTING] every assignment is a bay line",
         in_bays + "00=C\n[EXTERNALPORT]\n01=D\n02=X\n", 0, all},
        {"lines of 255 characters",
         std::string("#").append(254, '-') + "\r\n" + in_bays +
             "00=C\n01=D\n02=" + std::string(252, 'a') + "\r\n",
         0, ports_set + bays({{0, 18}, {1, 19}, {2, 16}})},
        {"assignment of 256 characters", in_bays + "00=C\n01=D\n02=" + std::string(253, 'A'), 224,
         ports_set + bays({{0, 18}, {1, 19}})},
        {"comment of 256 characters",
         "#" + std::string(255, '-') + "\n" + ports + bay_lines,
         224,
         {}},
        {"blank after the letters", in_bays + "00=A \n", 224, ports_set},
        {"blanks around =", in_bays + "00 = A\n", 224, ports_set},
        {"bay letters A and I", in_bays + "00=AI\n", 224, ports_set},
        {"bay letter I", in_bays + "00=I\n", 224, ports_set},
        {"bay letters A and X", in_bays + "00=AX\n", 224, ports_set},
        {"no letters", in_bays + "00=\n", 224, ports_set},
        {"no number", in_bays + "=A\n", 224, ports_set},
        {"no decimal number", in_bays + "x=A\n", 224, ports_set},
        {"number -1", in_bays + "-1=A\n", 224, ports_set},
        {"number beyond any range", in_bays + "99999999999999999999=A\n", 224, ports_set},
        {"no =", in_bays + "00A\n", 224, ports_set},
        {"comment after the letters", in_bays + "00=A #bay 0\n", 224, ports_set},
        {"two carriage returns", in_bays + "00=A\r\r\n", 224, ports_set},
        {"bay number equal to the bay count", in_bays + "03=A\n", 224, ports_set},
        {"connector letters A and B", "[EXTERNALPORT]\n01=AB\n", 224, {}},
        {"connector letter E", "[EXTERNALPORT]\n01=E\n", 224, {}},
        {"connector letters I and X", "[EXTERNALPORT]\n01=IX\n", 224, {}},
        {"connector 0", "[EXTERNALPORT]\n00=A\n", 224, {}},
        {"connector beyond the connector count", "[EXTERNALPORT]\n03=A\n", 224, {}},
        {"a bay line missing", in_bays + "00=C\n01=D\n", 224, ports_set + bays({{0, 18}, {1, 19}})},
        {"a connector line missing", "[EXTERNALPORT]\n01=A\n" + bay_lines, 224,
         connector(1, 8, 0) + bays_set},
        {"a connector given twice", ports + "01=A\n" + bay_lines, 224, all},
        {"blank before the section name", "[ EXTERNALPORT]\n01=A\n", 224, {}},
        {"section name in lower case", "[externalport]\n01=A\n", 224, {}},
        {"unknown section", ports + "[ZONES]\n", 224, ports_set},
        {"assignment before any section",
         "01=A\n" + ports,
         224,
         {},
         "unexpacted parameter inside the file\n"},
        {"[PORTPHY] after [EXTERNALPORT]", "[EXTERNALPORT]\n01=A\n[PORTPHY]\n", 224,
         connector(1, 8, 0)},
        {"remapped connector A",
         "[PORTPHY]\n03=A\n01=A\n02=a\n00=A\n[EXTERNALPORT]\n01=C\n" + bay_lines, 0,
         phys(0, 10, 0) + bays_set, remapped},
        {"remapped onto phy 47",
         "[PORTPHY]\n44=A\n45=A\n46=A\n47=A\n[EXTERNALPORT]\n01=I\n" + bay_lines, 0,
         phys(44, 1, 0x10) + bays_set, remapped},
        {"two [PORTPHY] headers",
         "[PORTPHY]\n[PORTPHY]\n00=A\n01=A\n02=A\n03=A\n[EXTERNALPORT]\n01=X\n" + bay_lines, 0,
         phys(0, 1, 0x04) + bays_set, remapped + remapped},
        {"remapped phy 48",
         "[PORTPHY]\n45=A\n46=A\n47=A\n48=A\n[EXTERNALPORT]\n01=I\n" + bay_lines,
         224,
         {},
         remapped},
        {"remap letter I", "[PORTPHY]\n05=I\n", 224, {}, remapped},
        {"remap letters A and B", "[PORTPHY]\n05=AB\n", 224, {}, remapped},
        {"a fifth phy for A", "[PORTPHY]\n00=A\n01=A\n02=A\n03=A\n04=A\n", 224, {}, remapped},
        {"connector line inside a group of four remap lines",
         "[PORTPHY]\n00=A\n01=A\n02=A\n03=A\n04=B\n05=B\n06=B\n[EXTERNALPORT]\n01=C\n",
         224,
         {},
         remapped},
        {"remap lines completing no connector",
         "[PORTPHY]\n00=A\n01=A\n02=A\n03=B\n[EXTERNALPORT]\n01=A\n",
         224,
         {},
         remapped},
        {"firmware 16.15 at [EXTERNALPORT]", ports + bay_lines, 227, {}, "", 15},
        {"firmware 16.15 without [EXTERNALPORT]", bay_lines, 224, bays_set, "", 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_image(manufacturing_image(enclosure_3_bays()));
        set_firmware(firmware_header({16, c.firmware_second, 0, 0}));
        phy_table expected = default_table();
        for (std::size_t phy = 40; phy < 48; ++phy) {
            // Expected in the refused cases as well: the vacant phys are marked even when the
            // first line of the file is refused or the firmware is too old.
            expected[2 * phy + 1] = 0x04; // vacant
        }
        for (const auto& entry : c.set) {
            // Has to come after the vacant marks. The case that remaps onto phys 44-47 replaces
            // their 0x04 with group 1 and flags 0x10.
            set_phy(expected, entry.phy, entry.group, entry.flags);
        }
        phy_table table = default_table();
        std::string printed;
        EXPECT_EQ(read_pattern(c.text, table, &printed), c.status);
        // Comparing the whole table also catches entries the file should not have touched, such as
        // the old phys 20-23 of a remapped connector.
        EXPECT_EQ(table, expected);
        EXPECT_EQ(printed, c.printed);
    }
}

} // namespace
