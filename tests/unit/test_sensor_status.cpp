// SPDX-License-Identifier: BSD-2-Clause
// The element walk over the Configuration, Enclosure Status and Element Descriptor pages, and the
// sensor report, through the scripted platform.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/enclosure_element_status.h"
#include "commands/mirvos_expander_control_function.h"
#include "commands/sensor_metrics.h"
#include "expander/expander_run_context.h"
#include "general/program_general_usage.h"
#include "scsi/platform.h"
#include "support/scripted/scripted_expander.h"

namespace {
// The run's context, as main holds it for a run.
expander_run_context context;
} // namespace

namespace {

using bytes = std::vector<std::uint8_t>;

// One element as the pages will carry it: the label goes into the Element Descriptor page, the
// four status bytes unchanged into the Enclosure Status page. Byte 0 is the status code, and bytes
// 1 to 3 hold the reading, whose place depends on the type.
struct element_spec {
    std::string label;
    std::array<std::uint8_t, 4> status;
};

// One type and the elements that follow it. build_pages stores the element count in a single byte,
// so 255 elements is the most a type can have; 256 would be written as 0.
struct type_spec {
    std::uint8_t type;
    std::string label;
    std::vector<element_spec> elements;
};

// Each page is 4096 zeroed bytes, the allocation length the commands ask for. Whatever build_pages
// leaves unset reads as zero, including the page length in bytes 2 and 3.
struct ses_pages {
    bytes configuration = bytes(4096, 0);
    bytes status = bytes(4096, 0);
    bytes descriptors = bytes(4096, 0);
};

// Writes a descriptor at cursor, clipped to the buffer as a longer page is by the allocation
// length.
void put_descriptor(bytes& page, std::size_t& cursor, const std::string& text) {
    // The descriptor is built whole first: two zero bytes, the text length as a big-endian 16-bit
    // value, then the text. For 511 characters the header is 00 00 01 FF.
    bytes descriptor(4 + text.size(), 0);
    descriptor[2] = static_cast<std::uint8_t>(text.size() >> 8);
    descriptor[3] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), descriptor.begin() + 4);
    // The position is checked for each byte, so a descriptor that straddles the end of the page is
    // cut there and one that starts past it writes nothing.
    for (std::size_t i = 0; i < descriptor.size() && cursor + i < page.size(); ++i) {
        page[cursor + i] = descriptor[i];
    }
    // The cursor moves by the full size even when the text was clipped, so later descriptors also
    // fall past the end instead of landing inside the cut one.
    cursor += descriptor.size();
}

// The three pages as read into their 4096-byte buffers.
ses_pages build_pages(const std::vector<type_spec>& types, std::uint8_t descriptor_length = 36) {
    ses_pages pages;
    pages.configuration[0] = 0x01;
    // Bytes 10 and 11 belong to the one enclosure descriptor, which starts at byte 8: the number
    // of types it declares and the number of its bytes after the first four. Byte 1 of the page
    // stays zero, meaning no secondary subenclosures.
    pages.configuration[10] = static_cast<std::uint8_t>(types.size());
    pages.configuration[11] = descriptor_length;
    pages.status[0] = 0x02;
    pages.descriptors[0] = 0x07;
    // The type headers start after the 8-byte page header and the enclosure descriptor of 4 +
    // descriptor_length bytes, which is byte 48 with the default of 36.
    std::size_t header = 8 + descriptor_length + 4;
    std::size_t status = 8;
    std::size_t descriptor = 8;
    for (const auto& t : types) {
        pages.configuration[header] = t.type;
        pages.configuration[header + 1] = static_cast<std::uint8_t>(t.elements.size());
        header += 4;
        // Each type has an overall status element ahead of its own ones. It stays zero here but
        // takes its four bytes, and the type's label takes the matching place in the descriptor
        // page.
        status += 4;
        put_descriptor(pages.descriptors, descriptor, t.label);
        for (const auto& e : t.elements) {
            // An element that no longer fits whole is left out while status keeps advancing, so
            // nothing is written outside the page.
            if (status + 4 <= 4096) {
                std::copy(e.status.begin(), e.status.end(), pages.status.begin() + status);
            }
            status += 4;
            put_descriptor(pages.descriptors, descriptor, e.label);
        }
    }
    return pages;
}

// Fixture on port 2 with a unit at target 5. A test hands its pages to answer_pages, then either
// takes the printed text through report or calls scsi_inquiry_enclosure_status to look at the
// walked list itself.
class SensorStatus : public scripted::expander_test {
  protected:
    SensorStatus() : expander_test(2, {0, 5, 0}) {}
    void SetUp() override {
        expander_test::SetUp();
        // The report turns away a record whose platform name is empty before it sends a command,
        // so the tests need some name here.
        record.platform_name[0] = 'T';
    }

    void answer_pages(const ses_pages& pages) {
        // The handler keeps its own copy of the pages, so a caller may pass a temporary, and the
        // same page can be answered again in a second walk.
        scripted::set_handler([pages](const scripted::request& r) {
            // RECEIVE DIAGNOSTIC RESULTS (0x1C) is the one command answered with data, and byte 2
            // chooses the page. Other commands and pages get CHECK CONDITION.
            if (r.cdb_bytes[0] != 0x1C) {
                return scripted::status(2);
            }
            switch (r.cdb_bytes[2]) {
            case 0x01:
                return scripted::data(pages.configuration);
            case 0x02:
                return scripted::data(pages.status);
            case 0x07:
                return scripted::data(pages.descriptors);
            default:
                return scripted::status(2);
            }
        });
    }
    // Runs the report with stdout captured and returns the text. The status is checked in here, so
    // a test that expects a refusal passes its code; the default 0 is success.
    std::string report(int expected_status = 0) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(mirvos_expander_ses_status_function(context, &record), expected_status);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(SensorStatus, PrintsTheFourTypesWithTheirValues) {
    // A fan's speed is the low three bits of byte 1 followed by byte 2, in units of 10 RPM: 0x51E
    // is 1310, shown as 13100. Fan B also has the upper five bits of byte 1 set and must read the
    // same. Temperatures carry an offset of 20, so 0x3C gives 40 and 0x00 gives -20. Voltages are
    // signed 16-bit hundredths: 0xFB50 is -1200, shown as -12.00.
    answer_pages(build_pages({
        {0x07, "Controller", {{"ESC A", {1, 0, 0, 0}}}},
        {0x02, "Power Supply", {{"PS1", {1, 0, 0, 0}}, {"PS2", {5, 0, 0, 0}}}},
        {0x03, "Cooling", {{"Fan A", {1, 0x05, 0x1E, 0}}, {"Fan B", {1, 0xFD, 0x1E, 0}}}},
        {0x0E, "Enclosure", {{"Chassis", {1, 0x3C, 0x3C, 0x3C}}}},
        {0x04, "Temperature", {{"Inlet", {1, 0, 0x3C, 0}}, {"Cold corner", {1, 0, 0x00, 0}}}},
        {0x12,
         "Voltage",
         {{"12V", {1, 0, 0x04, 0xB5}},
          {"3V3", {1, 0, 0x01, 0x4A}},
          {"Tiny", {1, 0, 0x00, 0x05}},
          {"-12V", {1, 0, 0xFB, 0x50}},
          {"-5V", {1, 0, 0xFE, 0x0C}},
          {"Below zero", {1, 0, 0xFF, 0xFB}},
          {"Top", {1, 0, 0x7F, 0xFF}}}},
        {0x12, "No voltages", {}},
    }));
    // The controller and enclosure types leave no line, the supply with status code 5 is still
    // listed, and a type without elements keeps its heading. "Below zero" holds -5 hundredths: its
    // whole part is 0, so a sign taken from the whole part alone would be lost.
    EXPECT_EQ(report(), "[Power Supply]\n"
                        "PWS1               \tPS1\n"
                        "PWS2               \tPS2\n"
                        "\n"
                        "[Cooling]\n"
                        "Fan A           \t13100 RPM\n"
                        "Fan B           \t13100 RPM\n"
                        "\n"
                        "[Temperature]\n"
                        "Inlet           \t   40 C\n"
                        "Cold corner     \t  -20 C\n"
                        "\n"
                        "[Voltage]\n"
                        "12V             \t12.05 V\n"
                        "3V3             \t 3.30 V\n"
                        "Tiny            \t 0.05 V\n"
                        "-12V            \t-12.00 V\n"
                        "-5V             \t-5.00 V\n"
                        "Below zero      \t-0.05 V\n"
                        "Top             \t327.67 V\n"
                        "\n"
                        "[No voltages]\n"
                        "\n");
    const auto& sent = scripted::requests();
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::uint8_t page = std::array<std::uint8_t, 3>{0x01, 0x02, 0x07}[i];
        // Byte 1 is the page-code-valid bit, and 0x10 0x00 is the big-endian allocation length
        // 4096, the size of the page buffers.
        EXPECT_EQ(sent[i].cdb(), (bytes{0x1C, 0x01, page, 0x10, 0x00, 0x00}));
        EXPECT_EQ(sent[i].target_id, 5);
    }
    ASSERT_EQ(scripted::opens().size(), 1u) << "one open for the three pages";
    EXPECT_EQ(scripted::opens()[0].desired_access, generic_read | generic_write);
    EXPECT_EQ(scripted::opens()[0].share_mode, file_share_read | file_share_write);
}

// The element table decides for every output which types are shown: codes outside the four (the
// table's last, the first past it, vendor-specific ones) leave no line in the report and no
// sample in the metrics, and do not shift the numbering of the types that are shown.
TEST_F(SensorStatus, OnlyTheFourTypesOfTheElementTableAreReported) {
    // The types that are not shown carry the same valid fan reading, so one that slipped through
    // would appear with the label Other 1.
    const std::array<std::uint8_t, 4> fan_reading{1, 0x05, 0x1E, 0};
    std::vector<type_spec> types;
    for (const std::uint8_t code : {0x00, 0x13, 0x19, 0x1A, 0x7F, 0x80, 0xFF}) {
        types.push_back({code, "Other", {{"Other 1", fan_reading}}});
    }
    // Cooling is put ahead of power, against the order of their codes: the report follows the
    // order of the page.
    types.push_back({0x03, "Cooling", {{"Fan A", fan_reading}}});
    types.push_back({0x02, "Power", {{"PSU", {1, 0, 0, 0}}}});
    answer_pages(build_pages(types));
    EXPECT_EQ(report(), "[Cooling]\n"
                        "Fan A           \t13100 RPM\n"
                        "\n"
                        "[Power]\n"
                        "PWS1               \tPSU\n"
                        "\n");

    enclosure_element_status_list list;
    ASSERT_EQ(scsi_inquiry_enclosure_status(context, &record, list), 0);
    // The list holds all nine types, so the walk itself drops none of them. What to show is
    // decided later, by the report and by the metrics.
    ASSERT_EQ(list.types.size(), types.size());
    const std::string metrics = sensor_metrics_text("5000000000000001", list);
    EXPECT_EQ(metrics.find("Other"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("element_type=\"cooling\",element_index=\"1\",label=\"Fan A\"} 13100"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("element_type=\"power_supply\",element_index=\"1\",label=\"PSU\"} 1"),
              std::string::npos)
        << metrics;

    // The counter is an int so that the loop can end after 0xFF; a byte would wrap to 0 and never
    // leave the range.
    for (int code = 0; code <= 0xFF; ++code) {
        const element_type_description* described =
            element_type_lookup(static_cast<std::uint8_t>(code));
        // Codes 0x00 to 0x19 have an entry in the table, and the lookup gives null from 0x1A on.
        ASSERT_EQ(described != nullptr, code < 0x1A) << code;
        const bool reported = code == 0x02 || code == 0x03 || code == 0x04 || code == 0x12;
        // element_type_reported has to accept a null pointer and answer false, since described is
        // null here from 0x1A on.
        EXPECT_EQ(element_type_reported(described), reported) << code;
        // A power supply is shown without a reading, so three of the four shown types have one:
        // cooling, temperature and voltage.
        EXPECT_EQ(described != nullptr && described->reading != nullptr, reported && code != 0x02)
            << code;
    }
}

// Lengths of 256 and 511 need the upper length byte. Taken from the lower byte alone, 256 would
// read as 0 and the walk would take label text for the next descriptor.
TEST_F(SensorStatus, DescriptorsOf256BytesOrMoreKeepTheLabelsInStep) {
    const std::string long_text(256, 'T');
    const std::string longer_text(0x1FF, 'V');
    answer_pages(build_pages({
        {0x04, long_text, {{"Inlet", {1, 0, 0x3C, 0}}, {longer_text, {1, 0, 0x3D, 0}}}},
        {0x12, "Voltage", {{"12V", {1, 0, 0x04, 0xB5}}}},
    }));
    enclosure_element_status_list list;
    ASSERT_EQ(scsi_inquiry_enclosure_status(context, &record, list), 0);
    ASSERT_EQ(list.types.size(), 2u);
    EXPECT_EQ(list.types[0].label, long_text);
    ASSERT_EQ(list.types[0].elements.size(), 2u);
    EXPECT_EQ(list.types[0].elements[0].label, "Inlet");
    EXPECT_EQ(list.types[0].elements[1].label, longer_text);
    std::string expected(1, '[');
    expected += long_text;
    expected += "]\nInlet           \t   40 C\n";
    // Labels are padded to 16 characters but not cut, so the 511-character one runs in full and
    // the tab follows it directly.
    expected += longer_text;
    expected += "\t   41 C\n\n[Voltage]\n12V             \t12.05 V\n\n";
    EXPECT_EQ(report(), expected);
}

// The type headers of all subenclosures stand together behind the last enclosure descriptor, so
// the walk has to step over each descriptor by its own length, and add up the type counts, before
// it reaches the first header.
TEST_F(SensorStatus, SecondarySubenclosuresAreWalkedToTheirTypes) {
    const std::vector<type_spec> types = {
        {0x03, "Cooling", {{"Fan A", {1, 0x01, 0x2C, 0}}}},
        {0x12, "Voltage", {{"12V", {1, 0, 0x04, 0xB5}}}},
        {0x03, "Cooling B", {{"Fan B1", {1, 0x01, 0x90, 0}}, {"Fan B2", {1, 0x01, 0x91, 0}}}},
        {0x02, "Power Supply B", {{"PS B", {1, 0, 0, 0}}}},
        {0x04, "Temperature C", {{"Inlet C", {1, 0, 0x3C, 0}}}},
    };
    struct enclosure_spec {
        std::uint8_t type_count;
        std::uint8_t length; // bytes after the descriptor's first four
    };
    // The primary subenclosure holds two types, the secondary ones two and one; their descriptors
    // differ in length.
    const std::vector<enclosure_spec> enclosures = {{2, 36}, {2, 48}, {1, 12}};
    // The status and descriptor pages serve as built, because they depend on the types alone. The
    // configuration page is laid out again below, since build_pages writes a single enclosure.
    ses_pages pages = build_pages(types);
    pages.configuration.assign(4096, 0);
    pages.configuration[0] = 0x01;
    // Byte 1 counts the secondary subenclosures without the primary one, so three descriptors give
    // 2.
    pages.configuration[1] = static_cast<std::uint8_t>(enclosures.size() - 1);
    std::size_t cursor = 8;
    for (std::size_t e = 0; e < enclosures.size(); ++e) {
        pages.configuration[cursor + 1] = static_cast<std::uint8_t>(e);
        pages.configuration[cursor + 2] = enclosures[e].type_count;
        pages.configuration[cursor + 3] = enclosures[e].length;
        // A descriptor body that would read as type headers if the walk stopped short.
        std::fill_n(pages.configuration.begin() + static_cast<std::ptrdiff_t>(cursor + 4),
                    enclosures[e].length, std::uint8_t{0x12});
        // The descriptors take 40, 52 and 16 bytes, so the cursor goes from 8 to 48, 100 and 116,
        // and the first type header stands at byte 116.
        cursor += 4u + enclosures[e].length;
    }
    for (const auto& t : types) {
        pages.configuration[cursor] = t.type;
        pages.configuration[cursor + 1] = static_cast<std::uint8_t>(t.elements.size());
        cursor += 4;
    }
    answer_pages(pages);
    // Five types appear, the sum 2 + 2 + 1 over the descriptors. Fan B2 shows the 10 RPM step:
    // 0x191 is 401, printed as 4010.
    EXPECT_EQ(report(), "[Cooling]\n"
                        "Fan A           \t 3000 RPM\n"
                        "\n"
                        "[Voltage]\n"
                        "12V             \t12.05 V\n"
                        "\n"
                        "[Cooling B]\n"
                        "Fan B1          \t 4000 RPM\n"
                        "Fan B2          \t 4010 RPM\n"
                        "\n"
                        "[Power Supply B]\n"
                        "PWS1               \tPS B\n"
                        "\n"
                        "[Temperature C]\n"
                        "Inlet C         \t   40 C\n"
                        "\n");
}

TEST_F(SensorStatus, EnclosureDescriptorsPastThePageEndTheWalk) {
    // 255 secondary subenclosures of 259 bytes each run far past the 4096-byte buffer.
    ses_pages pages = build_pages({{0x03, "Cooling", {{"Fan", {1, 0, 1, 0}}}}});
    pages.configuration.assign(4096, 0);
    pages.configuration[0] = 0x01;
    pages.configuration[1] = 255;
    // Descriptors start at 8, 267 and so on up to 3893. That is the 16th, whose first four bytes
    // still fit although its body runs past the end.
    for (std::size_t cursor = 8; cursor + 4 <= 4096; cursor += 259) {
        pages.configuration[cursor + 2] = 1;
        pages.configuration[cursor + 3] = 255;
    }
    answer_pages(pages);
    enclosure_element_status_list list;
    EXPECT_EQ(scsi_inquiry_enclosure_status(context, &record, list), 0);
    // type_count adds up what the descriptors declare, one type each, while types holds what was
    // walked. The type headers would follow the last descriptor, outside the buffer, so none is
    // read, and the call still returns 0.
    EXPECT_EQ(list.type_count, 16); // the descriptors inside the buffer
    EXPECT_TRUE(list.types.empty());
}

// A type count of zero is a success with an empty report, not an error.
TEST_F(SensorStatus, NoTypesPrintNothing) {
    answer_pages(build_pages({}));
    EXPECT_EQ(report(), "");
}

// The name is checked before the device is opened, so the script sees neither an open nor a
// command.
TEST_F(SensorStatus, EmptyPlatformNameIsRefusedWithoutTraffic) {
    record.platform_name[0] = '\0';
    EXPECT_EQ(report(status_incompatible_platform), "");
    EXPECT_TRUE(scripted::requests().empty());
    EXPECT_TRUE(scripted::opens().empty());
}

TEST_F(SensorStatus, AFailedPageReadGivesStatus5AfterAllThreeReads) {
    answer_pages(build_pages({{0x03, "Cooling", {{"Fan", {1, 0, 1, 0}}}}}));
    // Queued answers are used ahead of the handler's. The configuration read succeeds and the
    // other two fail with 8 and 2; the result is the first failure, not the last.
    scripted::queue_answer(scripted::data(bytes(4096, 0)));
    scripted::queue_answer(scripted::status(8));
    scripted::queue_answer(scripted::status(2));
    enclosure_element_status_list list;
    EXPECT_EQ(scsi_inquiry_enclosure_status(context, &record, list), 8);
    EXPECT_EQ(scripted::requests().size(), 3u);

    // Here the first read is lost and the handler answers the other two. The report replaces the
    // failure with its own status.
    scripted::queue_answer(scripted::not_delivered());
    EXPECT_EQ(report(status_fetch_failed), "") << "nothing of the report is printed";
    EXPECT_EQ(scripted::requests().size(), 6u);
    record.port_number = 7; // absent
    EXPECT_EQ(scsi_inquiry_enclosure_status(context, &record, list), -1);
    EXPECT_EQ(scsi_inquiry_enclosure_status(context, nullptr, list), -1);
}

// Running out of page is not an error: the call returns 0 with the entries that fit, and
// type_count still gives the declared number.
TEST_F(SensorStatus, WalkStopsAtTheEndOfThePageBuffers) {
    struct Case {
        const char* name;
        std::vector<type_spec> types;
        std::size_t walked_types;
        std::size_t elements_of_last;
    };
    // Four-byte status elements and empty descriptors: 1022 entries fit behind the headers.
    std::vector<type_spec> many(5, type_spec{0x03, "", {}});
    // Each type takes 256 entries, one overall and 255 elements. Three types use 768 of the 1022,
    // which leaves 254 for the fourth: its overall entry and 253 elements. The fifth finds no room
    // and is not in the list.
    for (auto& t : many) {
        t.elements.assign(255, element_spec{"", {1, 0, 1, 0}});
    }
    // Descriptors of 255 characters: 15 of 259 bytes fit.
    type_spec long_labels{0x04, std::string(255, 'T'), {}};
    // The type's label takes one of the 15 whole descriptors, leaving 14 for elements. The 16th
    // starts at byte 3893 with 203 bytes left, and an element whose label is cut off is not kept,
    // although its status bytes are in the buffer.
    long_labels.elements.assign(20, element_spec{std::string(255, 'L'), {1, 0, 0x30, 0}});
    const Case cases[] = {
        {"status elements run out", many, 4, 253},
        {"descriptors run out", {long_labels}, 1, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer_pages(build_pages(c.types));
        enclosure_element_status_list list;
        EXPECT_EQ(scsi_inquiry_enclosure_status(context, &record, list), 0);
        EXPECT_EQ(list.type_count, c.types.size());
        ASSERT_EQ(list.types.size(), c.walked_types);
        EXPECT_EQ(list.types.back().elements.size(), c.elements_of_last);
        EXPECT_EQ(list.types.back().label, c.types[c.walked_types - 1].label);
        for (const auto& element : list.types.back().elements) {
            // The elements of a case are all alike, so the first one serves as the expected value
            // for each; an entry read from a wrong offset would differ.
            EXPECT_EQ(element.status, c.types[c.walked_types - 1].elements[0].status);
            EXPECT_EQ(element.label, c.types[c.walked_types - 1].elements[0].label);
        }
    }
}

} // namespace
