// SPDX-License-Identifier: BSD-2-Clause
// The sensor report on emulated enclosures: the default enclosure, the printed value formats, the
// element types that are walked but not printed, and a replayed real enclosure read the same way
// as sg3_utils' sg_ses reads the captured pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli/cli_runner.h"
#include "support/cli/expected_banner.h"
#include "support/sim/sg3_utils_decoder.h"
#include "support/sim/sim_state.h"

namespace {

// Compares the sensor report of simulated enclosures with literal text and, except on Windows,
// with what sg_ses makes of the same pages. For the cross-checks report_readings() parses the
// command's report and sg_ses_readings() parses the sg_ses output, both into lists of reading, so
// that two very different layouts can be compared as kind, label and value. The remaining tests
// build an expander from element lines, run -x and compare the complete output, banner included.
cli_result run_sim(const sim_state_dir& state, const std::vector<std::string>& arguments) {
    return run_cli(MIRVOS_SIM_BINARY,
                   {arguments, {{"MIRVOS_SIM_DIR", state.path.string()}}, state.path});
}

// sg_ses is a Linux program: the cross-checks with it run on Linux only.
#ifndef _WIN32
std::string trim(const std::string& text) {
    // Removes spaces only; tabs stay. For an empty or all-blank text both searches give npos, so
    // that case is settled before substr, which would throw on such a start.
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// One measured element: its kind (RPM, C or V), descriptor text and value as printed.
struct reading {
    std::string kind;
    std::string label;
    std::string value;
    // Lets EXPECT_EQ compare whole vectors, so the order of the elements counts too. Values are
    // compared as text: 5.02 and 5.020 would differ.
    bool operator==(const reading&) const = default;
};

// GoogleTest prints the elements of a failed comparison through this operator; without it they
// would appear as raw bytes.
std::ostream& operator<<(std::ostream& out, const reading& r) {
    return out << r.kind << " '" << r.label << "' " << r.value;
}

// The fan, temperature and voltage lines of a sensor report; with power supplies, their lines
// too (kind PWS, no value).
std::vector<reading> report_readings(const std::string& report, bool power_supplies = false) {
    // The line "Fan 1", padding, tab, " 8420 RPM" gives the padded label, 8420 and RPM. Headings,
    // blank lines and the banner have no tab followed by a number and one of these units, so they
    // fall through.
    static const std::regex line(R"(^(.*)\t *(-?[0-9.]+) (RPM|C|V)$)");
    static const std::regex power_supply(R"(^PWS[0-9]+ *\t(.*)$)");
    std::vector<reading> readings;
    std::istringstream lines(report);
    std::string text;
    std::smatch m;
    while (std::getline(lines, text)) {
        if (std::regex_match(text, m, line)) {
            // The matches point into text, which the next getline overwrites; storing them as
            // strings here makes the copies that outlive it.
            readings.push_back({m[3], trim(m[1]), m[2]});
        } else if (power_supplies && std::regex_match(text, m, power_supply)) {
            readings.push_back({"PWS", trim(m[1]), ""});
        }
    }
    return readings;
}

// The same elements as sg_ses decodes them (individual elements only, not the overall ones).
std::vector<reading> sg_ses_readings(const std::string& decoded, bool power_supplies = false) {
    // Both numbers in the brackets must be plain digits. An overall element, shown with -1 as its
    // second number, therefore does not match and is not taken for a sensor.
    static const std::regex header(
        R"(^(.*) \[[0-9]+,([0-9]+)\]  Element type: (Cooling|Temperature sensor|Voltage sensor)$)");
    static const std::regex power_supply(R"(^(.*) \[[0-9]+,[0-9]+\]  Element type: Power supply$)");
    static const std::regex value(
        R"((?:Actual speed=([0-9]+) rpm)|(?:Temperature=(-?[0-9]+) C)|(?:Voltage: (-?[0-9.]+) volts))");
    std::vector<reading> readings;
    std::istringstream lines(decoded);
    std::string text;
    std::smatch m;
    // sg_ses prints an element's heading and its value on separate lines. The heading's kind and
    // label wait here until the value line completes them; an empty kind means that no element is
    // waiting.
    reading pending;
    while (std::getline(lines, text)) {
        if (std::regex_match(text, m, header)) {
            const std::string type = m[3];
            // Translates the element type into the unit that the command's report prints, so both
            // parsers use the same kinds.
            pending = {type == "Cooling"          ? "RPM"
                       : type == "Voltage sensor" ? "V"
                                                  : "C",
                       trim(m[1]), ""};
        } else if (!pending.kind.empty() && std::regex_search(text, m, value)) {
            // Just one of the three alternatives can have matched: speed is group 1, temperature
            // group 2, voltage group 3.
            pending.value = m[1].matched ? m[1] : m[2].matched ? m[2] : m[3];
            readings.push_back(pending);
            // Cleared so that a later line with a similar value cannot add the same element twice.
            pending = {};
        } else if (power_supplies && std::regex_match(text, m, power_supply)) {
            readings.push_back({"PWS", trim(m[1]), ""});
            pending = {};
        } else if (text.find("Element type:") != std::string::npos) {
            // Reached by the headings that are not collected: overall elements, other types, and
            // power supplies when they were not asked for. Without this reset, a sensor that
            // printed no value would pick up the value of a following element.
            pending = {};
        }
    }
    return readings;
}
#endif

} // namespace

TEST(sensor_command, DefaultEnclosure) {
    sim_state_dir state;
    sim_create_default_state(state.path);
    const cli_result result = run_sim(state, {"-x"});
    EXPECT_EQ(result.exit_status, 0);
    // Labels are padded to 16 characters before the tab and values to a width of 5, so 8420 gets
    // one space, 24 gets three and 12.05 none. Power supplies have a number and a label but no
    // value.
    EXPECT_EQ(result.standard_output, expected_banner() + "[Power Supply]\n"
                                                          "PWS1               \tPSU 1\n"
                                                          "PWS2               \tPSU 2\n"
                                                          "\n"
                                                          "[Cooling]\n"
                                                          "Fan 1           \t 8420 RPM\n"
                                                          "Fan 2           \t 8390 RPM\n"
                                                          "Fan 3           \t 8510 RPM\n"
                                                          "Fan 4           \t 8460 RPM\n"
                                                          "\n"
                                                          "[Temperature Sensor]\n"
                                                          "Ambient         \t   24 C\n"
                                                          "Expander Chip   \t   52 C\n"
                                                          "PSU 1 Hotspot   \t   38 C\n"
                                                          "PSU 2 Hotspot   \t   37 C\n"
                                                          "\n"
                                                          "[Voltage Sensor]\n"
                                                          "12V Rail        \t12.05 V\n"
                                                          "5V Rail         \t 5.02 V\n"
                                                          "3.3V Rail       \t 3.31 V\n"
                                                          "1.0V Core       \t 1.00 V\n"
                                                          "\n");
}

// Value formats and the types the report leaves out; a control byte of a label (a line feed, an
// escape) is printed as \xNN, so that each element stays one line and the terminal is not
// steered; quotes, backslashes and bytes of other character sets (here invalid UTF-8) are printed
// as they are.
TEST(sensor_command, ValueFormatsUnprintedTypesAndEscapedLabels) {
    struct sensor_case {
        const char* name;
        std::vector<std::string> elements;
        std::string report; // after the banner
    };
    // Fan A and Fan B differ only in the upper bits of the second byte: 05h and FDh both leave 5
    // in the low three bits, so each is 51Eh, 1310 times 10, 13100 RPM. A temperature byte of 0 is
    // printed as -20 C, the bare offset. -12.00 is wider than the column of 5 and simply runs
    // over. In the second group an escape counts with its printed length: \x1B[31mRed is 11
    // characters and gets 5 spaces.
    const sensor_case cases[] = {
        {"value formats and unprinted types",
         {
             "controller \"ESC A\"",
             "power_supply \"PS1\"",
             "power_supply \"PS2\"",
             "cooling \"Fan A\" raw=01051E00",
             "cooling \"Fan B\" raw=01FD1E00",
             "enclosure \"Chassis\" raw=01404040",
             "temperature \"Inlet\" celsius=40",
             "temperature \"Cold corner\" raw=01000000",
             "voltage \"12V\" volts=12.05",
             "voltage \"3V3\" centivolts=330",
             "voltage \"Tiny\" raw=01000005",
             "voltage \"-12V\" volts=-12.00",
             "voltage \"-3V3\" centivolts=-330",
         },
         "[Power Supply]\n"
         "PWS1               \tPS1\n"
         "PWS2               \tPS2\n"
         "\n"
         "[Cooling]\n"
         "Fan A           \t13100 RPM\n"
         "Fan B           \t13100 RPM\n"
         "\n"
         "[Temperature Sensor]\n"
         "Inlet           \t   40 C\n"
         "Cold corner     \t  -20 C\n"
         "\n"
         "[Voltage Sensor]\n"
         "12V             \t12.05 V\n"
         "3V3             \t 3.30 V\n"
         "Tiny            \t 0.05 V\n"
         "-12V            \t-12.00 V\n"
         "-3V3            \t-3.30 V\n"
         "\n"},
        {"control bytes of labels escaped",
         {
             "power_supply \"PS \\\"A\\\"\"",
             "power_supply \"PS\\\\B\"",
             "cooling \"Fan\\x01\\x0A2\" rpm=8420",
             "temperature \"\\x1B[31mRed\" celsius=40",
             "temperature \"Temp\\xC3\" celsius=41",
         },
         "[Power Supply]\n"
         "PWS1               \tPS \"A\"\n"
         "PWS2               \tPS\\B\n"
         "\n"
         "[Cooling]\n"
         "Fan\\x01\\x0A2    \t 8420 RPM\n"
         "\n"
         "[Temperature Sensor]\n"
         "\\x1B[31mRed     \t   40 C\n"
         "Temp\xC3           \t   41 C\n"
         "\n"},
    };
    for (const sensor_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_state_dir state;
        sim_expander expander;
        expander.elements = c.elements;
        sim_enclosure enclosure;
        enclosure.expanders = {expander};
        sim_create_state(state.path, enclosure);
        const cli_result result = run_sim(state, {"-x"});
        EXPECT_EQ(result.exit_status, 0);
        // The whole output is compared, so a line for the controller or the enclosure element
        // would fail the first case.
        EXPECT_EQ(result.standard_output, expected_banner() + c.report);
    }
}

TEST(sensor_command, LabelsOf256CharactersOrMoreComeWhole) {
    // Far beyond the 16 columns of the label field, so the expected line has no padding and the
    // tab follows the last L directly. The voltage line after it shows that the next element is
    // still read and padded as usual.
    const std::string long_label(300, 'L');
    std::string temperature = "temperature \"";
    temperature += long_label;
    temperature += "\" celsius=40";
    sim_state_dir state;
    sim_expander expander;
    expander.elements = {temperature, "voltage \"12V\" volts=12.05"};
    sim_enclosure enclosure;
    enclosure.expanders = {expander};
    sim_create_state(state.path, enclosure);
    const cli_result result = run_sim(state, {"-x"});
    EXPECT_EQ(result.exit_status, 0);
    std::string expected = expected_banner();
    expected += "[Temperature Sensor]\n";
    expected += long_label;
    expected += "\t   40 C\n\n[Voltage Sensor]\n12V             \t12.05 V\n\n";
    EXPECT_EQ(result.standard_output, expected);
}

TEST(sensor_command, UnreadablePageEndsTheRunBeforeTheReport) {
    sim_state_dir state;
    sim_expander expander;
    // Only page 07h fails, the one with the element descriptors. The expected output has no
    // section heading, so the pages are read before the first line of the report is printed.
    expander.faults = {"receive_diagnostic page=0x07 check_condition"};
    sim_enclosure enclosure;
    enclosure.expanders = {expander};
    sim_create_state(state.path, enclosure);
    const cli_result result = run_sim(state, {"-x"});
    EXPECT_EQ(result.exit_status, 5);
    EXPECT_EQ(result.standard_output,
              expected_banner() + "\rError, fetching infromation from the device failed\n");
}

#ifndef _WIN32
TEST(sensor_command, ReplayedEnclosureReadsAsSgSesReadsIt) {
    const std::string capture = std::string(MIRVOS_FIXTURES) + "/ses_areca_all.hex";
    sim_state_dir state;
    // This expander gets its pages from the captured file instead of element lines. The same file
    // goes to sg_ses below, so both programs decode the same bytes.
    sim_write_conf(state.path, "[expander replayed]\n"
                               "port = 0\n"
                               "address = 0,0,0\n"
                               "sas_address = 500921401A2B3C3F\n"
                               "replay_diagnostic = \"" +
                                   capture + "\"\n");
    const cli_result result = run_sim(state, {"-x"});
    // Stops here on a failed run, as its output holds no report to compare.
    ASSERT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;

    const std::string decoded = sg_ses_decode(capture);
    const std::vector<reading> expected = sg_ses_readings(decoded, true);
    // Two empty lists would compare equal, so a change in the sg_ses wording that defeats the
    // patterns has to fail here.
    ASSERT_FALSE(expected.empty()) << "sg_ses printed no fan, temperature or voltage:\n" << decoded;
    EXPECT_EQ(report_readings(result.standard_output, true), expected) << result.standard_output;
}

TEST(sensor_command, SecondarySubenclosuresReadAsSgSesReadsThem) {
    sim_state_dir state;
    sim_expander expander;
    expander.elements = {
        "power_supply \"PSU 1\"",
        "cooling \"Fan 1\" rpm=8420",
        "temperature \"Ambient\" celsius=24",
        "voltage \"12V Rail\" volts=12.05",
        "power_supply \"Tray PSU\" subenclosure=1",
        "cooling \"Tray Fan 1\" rpm=6000 subenclosure=1",
        "cooling \"Tray Fan 2\" rpm=6100 subenclosure=1",
        "temperature \"Tray Inlet\" celsius=30 subenclosure=1",
        "voltage \"Tray -12V\" volts=-12.00 subenclosure=1",
        "controller \"ESC B\" subenclosure=1",
    };
    // Returns the file with the pages of this expander for sg_ses to decode, while the command
    // runs on the same state directory.
    const auto hex_file = sim_write_ses_pages(state.path, expander);

    const cli_result result = run_sim(state, {"-x"});
    ASSERT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
    const std::string decoded = sg_ses_decode(hex_file);
    const std::vector<reading> expected = sg_ses_readings(decoded, true);
    // Ten elements are defined and the controller is not collected, which leaves nine: four of the
    // primary subenclosure and five of subenclosure 1. The exact count shows that the second
    // subenclosure was parsed too, before the lists are compared.
    ASSERT_EQ(expected.size(), 9u) << decoded;
    EXPECT_EQ(report_readings(result.standard_output, true), expected) << result.standard_output;
}
#endif
