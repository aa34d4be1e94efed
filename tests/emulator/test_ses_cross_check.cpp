// SPDX-License-Identifier: BSD-2-Clause
// The generated pages read by independent decoders: sg3_utils' sg_ses decodes pages 0x01, 0x02
// and 0x07 from a hex file and must find the declared elements, their labels, conditions and
// values; sg_inq decodes the VPD pages 0x80, 0x83 and 0x85 and must find the declared identity.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "emulator/emulated_expander.h"
#include "support/sim/sg3_utils_decoder.h"
#include "support/sim/sim_state.h"

namespace {

// Builds simulated enclosure state, has the sg3_utils programs decode the pages generated from it,
// and compares their text output with what was declared. For the SES pages, decode() turns the
// sg_ses output into one decoded_element per element header line, and the lines after a header
// fill in that element's status and value. The expected tables therefore follow output order, with
// the overall element (index -1) ahead of the individual elements of its type. For the VPD pages,
// an INQUIRY runs on a loaded unit, its reply goes to a hex file, and the sg_inq output must
// contain a given run of lines.
struct decoded_element {
    std::string label;
    std::string type;
    int index = 0; // -1 for the overall element
    std::string status;
    std::string value;  // "8420 rpm", "24 C", "12.05 volts"
    int type_index = 0; // the type header's position in the Configuration page
};

// Works as a small state machine over the output lines: a header line starts a new element, and a
// status or reading line belongs to the element started last. Lines that match no pattern are
// skipped, so an element without a reading keeps an empty value.
std::vector<decoded_element> decode(const std::string& output) {
    std::vector<decoded_element> elements;
    // The captures are label, type index, element index and type name. "Fan 1 [2,0]  Element type:
    // Cooling" gives "Fan 1", 2, 0 and "Cooling". The two blanks before "Element type" are part of
    // the pattern, and the minus sign is allowed only in the element index, for -1.
    const std::regex header(R"(^(.*) \[(\d+),(-?\d+)\]  Element type: (.*)$)");
    // The letters and blanks must run to the end of the line, so a status followed by a comma or a
    // digit is not taken.
    const std::regex status(R"(status: ([A-Za-z ]+)$)");
    const std::regex speed(R"(Actual speed=(\d+) rpm)");
    const std::regex temperature(R"(Temperature=(-?\d+) C)");
    // The number stays text as printed, so "12.05" is compared digit for digit and no
    // floating-point rounding comes into it.
    const std::regex voltage(R"(Voltage: (-?[0-9.]+) volts)");
    std::istringstream lines(output);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, header)) {
            // The initialisers follow the field order, not the capture order: m[3] is the element
            // index and m[2], the type index, goes last.
            elements.push_back({m[1], m[4], std::stoi(m[3]), "", "", std::stoi(m[2])});
        } else if (elements.empty()) {
            // Lines before the first header have no element to belong to, and back() on an empty
            // vector would be undefined behaviour.
            continue;
        } else if (std::regex_search(line, m, status)) {
            // Status is tried before the readings and a line fills one field at most, so a reading
            // has to stand on a different line from the status to be picked up.
            elements.back().status = m[1];
        } else if (std::regex_search(line, m, speed)) {
            elements.back().value = std::string(m[1]) + " rpm";
        } else if (std::regex_search(line, m, temperature)) {
            elements.back().value = std::string(m[1]) + " C";
        } else if (std::regex_search(line, m, voltage)) {
            elements.back().value = std::string(m[1]) + " volts";
        }
    }
    return elements;
}

TEST(SesCrossCheck, SgSesReadsTheDeclaredElements) {
    sim_state_dir dir;
    sim_expander expander;
    // Elements without a status= are expected to read "OK"; status=5 comes back as "Not installed"
    // and status=2 as "Critical". The 0 C and 0.05 V readings check that zero and small values are
    // still printed as values.
    expander.elements = {
        "array_device_slot \"Bay 00\"",
        "array_device_slot \"Bay 01\" status=5",
        "power_supply \"PSU 1\"",
        "power_supply \"PSU 2\" status=2",
        "cooling \"Fan 1\" rpm=13100",
        "cooling \"Fan 2\" rpm=8420",
        "temperature \"Inlet\" celsius=40",
        "temperature \"Chip\" celsius=0",
        "voltage \"12V\" volts=12.05",
        "voltage \"3.3V\" volts=3.30",
        "voltage \"Standby\" volts=0.05",
        "controller \"Expander\"",
        "enclosure \"Chassis\"",
    };
    // Replaces the text of the overall cooling element, which reads "Cooling" when no type_label
    // is given, as in the subenclosure test below.
    expander.extra_lines = {"type_label = cooling \"Fans In Chassis\""};
    const auto hex_file = sim_write_ses_pages(dir.path, expander);
    const auto output = sg_ses_decode(hex_file);
    const auto decoded = decode(output);

    struct expected_element {
        const char* label;
        const char* type;
        int index;
        const char* status;
        const char* value;
    };
    // Each type opens with its overall element, which reads "Unsupported". sg_ses prints a zero
    // reading for the overall cooling and voltage elements but none for the overall temperature
    // element, hence "0 rpm" and "0.00 volts" beside an empty string.
    const expected_element expected[] = {
        {"Array Device Slot", "Array device slot", -1, "Unsupported", ""},
        {"Bay 00", "Array device slot", 0, "OK", ""},
        {"Bay 01", "Array device slot", 1, "Not installed", ""},
        {"Power Supply", "Power supply", -1, "Unsupported", ""},
        {"PSU 1", "Power supply", 0, "OK", ""},
        {"PSU 2", "Power supply", 1, "Critical", ""},
        {"Fans In Chassis", "Cooling", -1, "Unsupported", "0 rpm"},
        {"Fan 1", "Cooling", 0, "OK", "13100 rpm"},
        {"Fan 2", "Cooling", 1, "OK", "8420 rpm"},
        {"Temperature Sensor", "Temperature sensor", -1, "Unsupported", ""},
        {"Inlet", "Temperature sensor", 0, "OK", "40 C"},
        {"Chip", "Temperature sensor", 1, "OK", "0 C"},
        {"Voltage Sensor", "Voltage sensor", -1, "Unsupported", "0.00 volts"},
        {"12V", "Voltage sensor", 0, "OK", "12.05 volts"},
        {"3.3V", "Voltage sensor", 1, "OK", "3.30 volts"},
        {"Standby", "Voltage sensor", 2, "OK", "0.05 volts"},
        {"Enclosure Services Controller Electronics", "Enclosure services controller electronics",
         -1, "Unsupported", ""},
        {"Expander", "Enclosure services controller electronics", 0, "OK", ""},
        {"Enclosure", "Enclosure", -1, "Unsupported", ""},
        {"Chassis", "Enclosure", 0, "OK", ""},
    };
    // Has to be fatal: the loop runs to decoded.size() and indexes expected with the same counter,
    // so a longer decoded list would read past the array.
    ASSERT_EQ(decoded.size(), std::size(expected)) << output;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        SCOPED_TRACE(expected[i].label);
        EXPECT_EQ(decoded[i].label, expected[i].label);
        EXPECT_EQ(decoded[i].type, expected[i].type);
        EXPECT_EQ(decoded[i].index, expected[i].index);
        EXPECT_EQ(decoded[i].status, expected[i].status);
        EXPECT_EQ(decoded[i].value, expected[i].value);
    }
    // The expected identifier comes from a default sim_expander, which works because this test
    // leaves the expander's mfg data at its defaults. It is lowered first because sg_ses prints
    // the hex digits in lower case.
    EXPECT_NE(output.find("enclosure logical identifier (hex): " +
                          [] {
                              auto text = sas_address_text(sim_expander().mfg.enclosure_id);
                              for (auto& c : text) {
                                  c = static_cast<char>(std::tolower(c));
                              }
                              return text;
                          }()),
              std::string::npos)
        << output;
}

TEST(SesCrossCheck, SgSesReadsSecondarySubenclosures) {
    sim_state_dir dir;
    sim_expander expander;
    // Declared with the subenclosures mixed, while the expected listing is grouped by
    // subenclosure: type headers 0 and 1 belong to the primary one, 2 to subenclosure 1, and 3 and
    // 4 to subenclosure 2. "Tray Fan" is thus element 0 of type 3 and not element 1 of type 0,
    // although both fans are cooling elements.
    expander.elements = {
        "cooling \"Fan 1\" rpm=8420",
        "cooling \"Tray Fan\" rpm=6000 subenclosure=2",
        "voltage \"Tray 12V\" volts=-12.00 subenclosure=2",
        "power_supply \"PSU B\" subenclosure=1",
        "temperature \"Inlet\" celsius=24",
    };
    const auto hex_file = sim_write_ses_pages(dir.path, expander);
    const auto output = sg_ses_decode(hex_file);
    // The Configuration page read on its own: one enclosure descriptor per subenclosure.
    std::string command = "sg_ses --status --page=cf --inhex=";
    command += hex_file.string();
    const auto configuration = decoder_output(command);
    // The count leaves out the primary subenclosure: the elements use 0, 1 and 2, and two of those
    // are secondary.
    EXPECT_NE(configuration.find("number of secondary subenclosures: 2"), std::string::npos)
        << configuration;
    struct expected_element {
        const char* label;
        int type_index;
        int index;
        const char* value;
    };
    const expected_element expected[] = {
        {"Cooling", 0, -1, "0 rpm"},
        {"Fan 1", 0, 0, "8420 rpm"},
        {"Temperature Sensor", 1, -1, ""},
        {"Inlet", 1, 0, "24 C"},
        {"Power Supply", 2, -1, ""},
        {"PSU B", 2, 0, ""},
        {"Cooling", 3, -1, "0 rpm"},
        {"Tray Fan", 3, 0, "6000 rpm"},
        {"Voltage Sensor", 4, -1, "0.00 volts"},
        {"Tray 12V", 4, 0, "-12.00 volts"},
    };
    const auto decoded = decode(output);
    ASSERT_EQ(decoded.size(), std::size(expected)) << output;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        SCOPED_TRACE(expected[i].label);
        EXPECT_EQ(decoded[i].label, expected[i].label);
        // The label alone is ambiguous here, since two overall elements are called "Cooling"; the
        // type index (0 or 3) tells them apart.
        EXPECT_EQ(decoded[i].type_index, expected[i].type_index);
        EXPECT_EQ(decoded[i].index, expected[i].index);
        EXPECT_EQ(decoded[i].value, expected[i].value);
    }
}

TEST(SesCrossCheck, SgInqReadsTheVitalProductDataPages) {
    sim_state_dir dir;
    sim_enclosure enclosure;
    enclosure.expanders = {sim_expander()};
    sim_create_state(dir.path, enclosure);
    auto loaded = sim_load(dir.path);
    // Fatal, because the next line takes ports[0] without a bounds check.
    ASSERT_EQ(loaded.enclosure.ports.size(), 1u);
    auto& unit = loaded.enclosure.ports[0].units[0];

    // sg_inq prints hex digits in lower case, so address text is lowered before it goes into an
    // expected line.
    auto lower = [](std::string text) {
        for (auto& c : text) {
            c = static_cast<char>(std::tolower(c));
        }
        return text;
    };
    struct vpd_case {
        std::uint8_t page;
        std::string expected; // a run of output lines
    };
    // An NAA 5 address is the digit 5, six digits of company ID and nine vendor-specific digits:
    // 500921401a2b3c3f splits into 5, 009214 and 01a2b3c3f. sg_inq drops leading zeros, giving
    // 0x9214 and 0x1a2b3c3f. substr(8) keeps only the last eight digits, so it matches only while
    // the first vendor-specific digit is 0 and the second is not.
    const vpd_case cases[] = {
        {0x80, "Unit serial number: " + unit.serial_number},
        {0x83, "    designator_type: NAA,  code_set: Binary\n"
               "    associated with the Addressed logical unit\n"
               "      NAA 5, IEEE Company_id: 0x9214\n"
               "      Vendor Specific Identifier: 0x" +
                   lower(sas_address_text(unit.sas_address).substr(8)) + "\n      [0x" +
                   lower(sas_address_text(unit.sas_address)) + "]\n"},
        {0x85, "  addressed logical unit, Service type: unspecified\n    " +
                   unit.management_address + "\n"},
    };
    for (const auto& c : cases) {
        // The cast makes the trace show a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(int(c.page));
        // INQUIRY with the EVPD bit set. The allocation length 0x00FC is 252 and has to agree with
        // transfer_length below.
        const std::vector<std::uint8_t> cdb = {0x12, 0x01, c.page, 0x00, 0xFC, 0x00};
        scsi_command_request request;
        request.cdb = cdb;
        request.direction = data_direction::in;
        request.transfer_length = 252;
        const auto result = emulated_unit_execute(unit, request);
        ASSERT_EQ(result.status, sam_status_good);
        const auto hex_file = dir.path / "vpd.hex";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before sg_inq opens it. Each case overwrites the same file.
        std::ofstream(hex_file) << sg_hex_text({result.data});
        char page[8];
        std::snprintf(page, sizeof page, "0x%02x", c.page);
        const auto output =
            decoder_output("sg_inq -p " + std::string(page) + " --inhex=" + hex_file.string());
        EXPECT_NE(output.find(c.expected), std::string::npos) << output;
    }
}

} // namespace

// The identity pages as real devices write them: sg_inq finds the T10 vendor ID designator first
// and the NAA SAS address after it, and the URL as the management address.
TEST(SesCrossCheck, SgInqReadsTheIdentityPagesOfRealDevices) {
    sim_state_dir dir;
    sim_enclosure enclosure;
    sim_expander expander;
    expander.management_address = "https://10.1.2.3/";
    // The quotes keep the blanks, which carry the layout: 8 bytes of vendor ("TVX" padded), then
    // "SIM-2U24-EXP" padded to 16 and the 12-byte serial, 36 bytes in all.
    expander.extra_lines = {"t10_vendor_id = \"TVX     SIM-2U24-EXP    SIM2U24A0001\""};
    enclosure.expanders = {expander};
    sim_create_state(dir.path, enclosure);
    auto loaded = sim_load(dir.path);
    auto& unit = loaded.enclosure.ports[0].units[0];
    // The descriptor lengths include the 4-byte designator header: 36 + 4 = 40 for the vendor ID
    // and 8 + 4 = 12 for the NAA address. Because the text is matched as one unbroken run, it also
    // proves the order of the two designators; others may follow them.
    const std::pair<std::uint8_t, std::string> cases[] = {
        {0x83, "  Designation descriptor number 1, descriptor length: 40\n"
               "    designator_type: T10 vendor identification,  code_set: ASCII\n"
               "    associated with the Addressed logical unit\n"
               "      vendor id: TVX     \n"
               "      vendor specific: SIM-2U24-EXP    SIM2U24A0001\n"
               "  Designation descriptor number 2, descriptor length: 12\n"
               "    designator_type: NAA,  code_set: Binary\n"
               "    associated with the Addressed logical unit\n"
               "      NAA 5, IEEE Company_id: 0x9214\n"
               "      Vendor Specific Identifier: 0x1a2b3c3f\n"
               "      [0x500921401a2b3c3f]\n"},
        {0x85, "  addressed logical unit, Service type: unspecified\n    https://10.1.2.3/\n"},
    };
    for (const auto& [page_code, expected] : cases) {
        SCOPED_TRACE(int(page_code));
        const std::vector<std::uint8_t> cdb = {0x12, 0x01, page_code, 0x00, 0xFC, 0x00};
        scsi_command_request request;
        request.cdb = cdb;
        request.direction = data_direction::in;
        request.transfer_length = 252;
        const auto result = emulated_unit_execute(unit, request);
        ASSERT_EQ(result.status, sam_status_good);
        const auto hex_file = dir.path / "vpd.hex";
        std::ofstream(hex_file) << sg_hex_text({result.data});
        char page[8];
        std::snprintf(page, sizeof page, "0x%02x", page_code);
        const auto output =
            decoder_output("sg_inq -p " + std::string(page) + " --inhex=" + hex_file.string());
        EXPECT_NE(output.find(expected), std::string::npos) << output;
    }
}
