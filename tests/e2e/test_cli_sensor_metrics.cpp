// SPDX-License-Identifier: BSD-2-Clause
// --metrics=FILE with -x: the sensor readings written to FILE in the Prometheus text format,
// replacing it whole, while the report on the console stays as it is without the option.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli/cli_files.h"
#include "support/cli/cli_runner.h"
#include "support/cli/expected_banner.h"
#include "support/sim/sim_state.h"

namespace fs = std::filesystem;

namespace {

// Checks the file written by --metrics against complete expected texts, put together from the help
// constants and sample(). metrics_file_of() sets up an expander with the given elements, runs the
// command and hands back the file's text; tests that also look at the console output or at an
// earlier file call run_sim() themselves. Samples are grouped under their metric's help text, in
// the order status, fan speed, temperature, voltage. Listing the output folder shows that neither
// successful nor failed runs leave another file beside the metrics file.
cli_result run_sim(const sim_state_dir& state, const std::vector<std::string>& arguments) {
    return run_cli(MIRVOS_SIM_BINARY,
                   {arguments, {{"MIRVOS_SIM_DIR", state.path.string()}}, state.path});
}

// Runs the sensor command with a metrics file of that name on an expander with these elements
// (arguments: the command line for the file's path) and returns what the file holds; the run must
// succeed.
std::string
metrics_file_of(const std::vector<std::string>& elements, const char* name,
                const std::function<std::vector<std::string>(const std::string& file)>& arguments) {
    sim_state_dir state;
    sim_expander expander;
    expander.elements = elements;
    sim_enclosure enclosure;
    enclosure.expanders = {expander};
    sim_create_state(state.path, enclosure);
    temporary_directory out;
    const fs::path file = out.path() / name;
    const cli_result result = run_sim(state, arguments(file.string()));
    // EXPECT, because ASSERT returns without a value and does not compile in a function that
    // returns a string. After a failure the file is still read.
    EXPECT_EQ(result.exit_status, 0) << result.standard_output;
    return file_text(file);
}

// This and the next three constants are the HELP and TYPE lines of one metric each. They are
// compared to the letter, so a changed help text in the program needs the same change here.
const std::string status_help =
    "# HELP mirvos_element_status_code Element status code reported by the enclosure services "
    "processor (0 unsupported, 1 OK, 2 critical, 3 noncritical, 4 unrecoverable, 5 not installed, "
    "6 unknown, 7 not available, 8 no access).\n"
    "# TYPE mirvos_element_status_code gauge\n";
const std::string fan_help = "# HELP mirvos_fan_speed_rpm Actual fan speed in revolutions per "
                             "minute.\n# TYPE mirvos_fan_speed_rpm gauge\n";
const std::string temperature_help =
    "# HELP mirvos_temperature_celsius Temperature in degrees Celsius.\n"
    "# TYPE mirvos_temperature_celsius gauge\n";
const std::string voltage_help =
    "# HELP mirvos_voltage_volts Voltage in volts.\n# TYPE mirvos_voltage_volts gauge\n";

// One sample of the default enclosure's expander (of its primary subenclosure unless given).
std::string sample(const std::string& metric, const std::string& type, int index,
                   const std::string& label, const std::string& value, int subenclosure = 0) {
    // The label goes in as given, so callers pass it already escaped. The address is fixed: an
    // expander set up with another sas_address would not match. Index 1, label Fan 1, value 6000
    // and subenclosure 1 give a line with subenclosure="1" and element_index="1" that ends in
    // label="Fan 1"} 6000.
    return metric + "{sas_address=\"500921401A2B3C3F\",subenclosure=\"" +
           std::to_string(subenclosure) + "\",element_type=\"" + type + "\",element_index=\"" +
           std::to_string(index) + "\",label=\"" + label + "\"} " + value + "\n";
}

} // namespace

TEST(sensor_metrics, DefaultEnclosureReportUnchangedAndEveryReadingInTheFile) {
    sim_state_dir state;
    sim_create_default_state(state.path);
    temporary_directory out;
    // The run without the option supplies the text to compare with; it uses the same state, so the
    // option is the only difference between the two.
    const cli_result plain = run_sim(state, {"-x"});
    const cli_result with_metrics =
        run_sim(state, {"-x", "--metrics=" + (out.path() / "mirvos.prom").string()});
    EXPECT_EQ(with_metrics.exit_status, 0);
    EXPECT_EQ(with_metrics.standard_output, plain.standard_output);
    EXPECT_EQ(with_metrics.standard_error, "");

    const std::string s = "mirvos_element_status_code";
    // All fourteen elements have a status sample. The power supplies appear in that first group
    // only, since they have no measured value.
    const std::string expected =
        status_help + sample(s, "power_supply", 1, "PSU 1", "1") +
        sample(s, "power_supply", 2, "PSU 2", "1") + sample(s, "cooling", 1, "Fan 1", "1") +
        sample(s, "cooling", 2, "Fan 2", "1") + sample(s, "cooling", 3, "Fan 3", "1") +
        sample(s, "cooling", 4, "Fan 4", "1") + sample(s, "temperature_sensor", 1, "Ambient", "1") +
        sample(s, "temperature_sensor", 2, "Expander Chip", "1") +
        sample(s, "temperature_sensor", 3, "PSU 1 Hotspot", "1") +
        sample(s, "temperature_sensor", 4, "PSU 2 Hotspot", "1") +
        sample(s, "voltage_sensor", 1, "12V Rail", "1") +
        sample(s, "voltage_sensor", 2, "5V Rail", "1") +
        sample(s, "voltage_sensor", 3, "3.3V Rail", "1") +
        sample(s, "voltage_sensor", 4, "1.0V Core", "1") + fan_help +
        sample("mirvos_fan_speed_rpm", "cooling", 1, "Fan 1", "8420") +
        sample("mirvos_fan_speed_rpm", "cooling", 2, "Fan 2", "8390") +
        sample("mirvos_fan_speed_rpm", "cooling", 3, "Fan 3", "8510") +
        sample("mirvos_fan_speed_rpm", "cooling", 4, "Fan 4", "8460") + temperature_help +
        sample("mirvos_temperature_celsius", "temperature_sensor", 1, "Ambient", "24") +
        sample("mirvos_temperature_celsius", "temperature_sensor", 2, "Expander Chip", "52") +
        sample("mirvos_temperature_celsius", "temperature_sensor", 3, "PSU 1 Hotspot", "38") +
        sample("mirvos_temperature_celsius", "temperature_sensor", 4, "PSU 2 Hotspot", "37") +
        voltage_help + sample("mirvos_voltage_volts", "voltage_sensor", 1, "12V Rail", "12.05") +
        sample("mirvos_voltage_volts", "voltage_sensor", 2, "5V Rail", "5.02") +
        sample("mirvos_voltage_volts", "voltage_sensor", 3, "3.3V Rail", "3.31") +
        sample("mirvos_voltage_volts", "voltage_sensor", 4, "1.0V Core", "1.00");
    EXPECT_EQ(file_text(out.path() / "mirvos.prom"), expected);
    // A working file left beside mirvos.prom would show up here.
    EXPECT_EQ(names_in(out.path()), std::vector<std::string>{"mirvos.prom"});
}

// Status codes other than OK, values at the ends of their ranges, labels that need escaping or
// hold bytes that are not printable ASCII, and types the report does not show.
TEST(sensor_metrics, StatusesEdgeValuesAndLabelsThatNeedEscaping) {
    // A raw value holds the four bytes of the status element, with the status code in the low bits
    // of the first. 03FD1E00 is status 3 with a speed made of the low three bits of FDh and all of
    // 1Eh: 51Eh is 1310, times 10 gives 13100 rpm. Temperature byte FFh is 255 less the offset of
    // 20, so 235. Voltage 0005h counts hundredths, so 0.05.
    const std::string written = metrics_file_of(
        {
            "controller \"ESC A\"",
            "power_supply \"PS \\\"A\\\"\" status=2",
            "power_supply \"PS\\\\B\" status=5",
            "cooling \"Fan\\x01\\xC3\\xA9\" raw=03FD1E00",
            "enclosure \"Chassis\" raw=01404040",
            "temperature \"Cold\" raw=01000000",
            "temperature \"Hot\" raw=0100FF00",
            "voltage \"-3V3\" centivolts=-330",
            "voltage \"Tiny\" raw=01000005",
        },
        "m.prom", [](const std::string& file) {
            // Uses shortened option names and passes the path as an argument of its own, so these
            // spellings are covered too.
            return std::vector<std::string>{"--sen", "--met", file};
        });

    const std::string s = "mirvos_element_status_code";
    // In the file a quote or backslash of a label gets a backslash in front, and each byte that is
    // not printable ASCII becomes one question mark: 01h, C3h and A9h give three. The controller
    // and the enclosure element have no sample at all.
    EXPECT_EQ(
        written,
        status_help + sample(s, "power_supply", 1, "PS \\\"A\\\"", "2") +
            sample(s, "power_supply", 2, "PS\\\\B", "5") + sample(s, "cooling", 1, "Fan???", "3") +
            sample(s, "temperature_sensor", 1, "Cold", "1") +
            sample(s, "temperature_sensor", 2, "Hot", "1") +
            sample(s, "voltage_sensor", 1, "-3V3", "1") +
            sample(s, "voltage_sensor", 2, "Tiny", "1") + fan_help +
            sample("mirvos_fan_speed_rpm", "cooling", 1, "Fan???", "13100") + temperature_help +
            // A temperature of 0 is reserved: no reading, no sample.
            sample("mirvos_temperature_celsius", "temperature_sensor", 2, "Hot", "235") +
            voltage_help + sample("mirvos_voltage_volts", "voltage_sensor", 1, "-3V3", "-3.30") +
            sample("mirvos_voltage_volts", "voltage_sensor", 2, "Tiny", "0.05"));
}

// Two subenclosures with elements of the same names give samples that differ in the subenclosure
// label (the element index counts within each type header); an element whose status is
// unsupported keeps its status sample and gives no reading.
TEST(sensor_metrics, EverySampleIsUniqueAcrossSubenclosures) {
    // The last element's first byte is 00h, status unsupported. Its value bytes 0500h would read
    // as 12.80 V, so a reading that slipped through would be visible in the file.
    const std::string written = metrics_file_of(
        {
            "cooling \"Fan 1\" rpm=8420",
            "temperature \"Inlet\" celsius=24",
            "cooling \"Fan 1\" rpm=6000 subenclosure=1",
            "temperature \"Inlet\" celsius=30 subenclosure=1",
            "voltage \"Aux\" raw=00000500 subenclosure=1",
        },
        "m", [](const std::string& file) {
            return std::vector<std::string>{"-x", "--metrics=" + file};
        });

    const std::string s = "mirvos_element_status_code";
    // The index starts again at 1 in subenclosure 1, so only the subenclosure label tells the two
    // Fan 1 samples apart. The voltage help text ends the file with no sample below it: the header
    // is written even when no element gives a reading.
    EXPECT_EQ(written,
              status_help + sample(s, "cooling", 1, "Fan 1", "1") +
                  sample(s, "temperature_sensor", 1, "Inlet", "1") +
                  sample(s, "cooling", 1, "Fan 1", "1", 1) +
                  sample(s, "temperature_sensor", 1, "Inlet", "1", 1) +
                  sample(s, "voltage_sensor", 1, "Aux", "0", 1) + fan_help +
                  sample("mirvos_fan_speed_rpm", "cooling", 1, "Fan 1", "8420") +
                  sample("mirvos_fan_speed_rpm", "cooling", 1, "Fan 1", "6000", 1) +
                  temperature_help +
                  sample("mirvos_temperature_celsius", "temperature_sensor", 1, "Inlet", "24") +
                  sample("mirvos_temperature_celsius", "temperature_sensor", 1, "Inlet", "30", 1) +
                  voltage_help);
}

// A run that cannot write the file, or reads no readings, leaves what was there.
TEST(sensor_metrics, FailedRunsLeaveTheEarlierFile) {
    // One folder and one file serve all the cases, so every run has to leave them as it found
    // them.
    temporary_directory out;
    const fs::path file = out.write_file("mirvos.prom", "earlier\n");
    const std::string option = "--metrics=" + file.string();
    const std::string invalid_syntax = "\rError, invalid syntax or incomplete command\n";
    // Status 2 stands for --metrics without -x and for a value that is absent or looks like an
    // option, 18 for -x together with -i, 11 for a path that cannot be the file, 5 for a page that
    // cannot be read and 12 for a platform that is not accepted. The last argument names the case
    // in failure messages.
    struct run_case {
        std::vector<std::string> fault_or_mfg; // an expander fault, or "no-platform"
        std::vector<std::string> arguments;
        int exit_status;
        std::string output_after_banner;
    } const cases[] = {
        {{}, {option}, 2, invalid_syntax},
        {{}, {"-i", option}, 2, invalid_syntax},
        {{}, {"-r", option}, 2, invalid_syntax},
        {{}, {"-x", "--metrics=-x"}, 2, invalid_syntax},
        {{}, {"-x", "--metrics"}, 2, invalid_syntax},
        {{}, {"-x", "-i", option}, 18, "\rError, command options conflicted\n"},
        {{},
         {"-x", "--metrics=" + (out.path() / "none" / "m.prom").string()},
         11,
         "\rError, incorrect file directory\n"},
        // A folder is never replaced by the file.
        {{}, {"-x", "--metrics=" + out.path().string()}, 11, "\rError, incorrect file directory\n"},
        {{},
         {"-x", "--metrics=" + out.path().string() + "/"},
         11,
         "\rError, incorrect file directory\n"},
        {{"receive_diagnostic page=0x02 check_condition"},
         {"-x", option},
         5,
         "\rError, fetching infromation from the device failed\n"},
        {{"no-platform"}, {"-x", option}, 12, "\rError, incompatible platform\n"},
    };
    for (const run_case& c : cases) {
#ifdef _WIN32
        // Windows refuses a folder as the metrics file only when the report is written.
        if (c.exit_status == 11 &&
            c.arguments.back().find(out.path().string()) != std::string::npos &&
            c.arguments.back().find("mirvos.prom") == std::string::npos) {
            continue;
        }
#endif
        sim_state_dir state;
        sim_expander expander;
        // The marker is handled here and never reaches the simulator as a fault. An empty list
        // takes the other branch and sets no faults.
        if (!c.fault_or_mfg.empty() && c.fault_or_mfg[0] == "no-platform") {
            // Built from a count, because a string made from a literal of NUL characters would end
            // at the first one and be empty.
            expander.mfg.platform_name = std::string(20, '\0');
        } else {
            expander.faults = c.fault_or_mfg;
        }
        sim_enclosure enclosure;
        enclosure.expanders = {expander};
        sim_create_state(state.path, enclosure);
        const cli_result result = run_sim(state, c.arguments);
        const std::string name = c.arguments.back();
        EXPECT_EQ(result.exit_status, c.exit_status) << name;
        // Banner and error are the whole output, so an unusable path is refused before any line of
        // the report is printed.
        EXPECT_EQ(result.standard_output, expected_banner() + c.output_after_banner) << name;
        EXPECT_EQ(file_text(file), "earlier\n") << name;
        EXPECT_EQ(names_in(out.path()), std::vector<std::string>{"mirvos.prom"}) << name;
    }
}

TEST(sensor_metrics, ReplacesTheFileAndResetsAfterwardsWithR) {
    sim_state_dir state;
    sim_create_default_state(state.path);
    temporary_directory out;
    const fs::path file = out.write_file("mirvos.prom", "earlier\n");
    const cli_result result = run_sim(state, {"-x", "-r", "--metrics=" + file.string()});
    EXPECT_EQ(result.exit_status, 0);
    // The reset message comes after the last voltage line, so the report is complete before the
    // reset is announced.
    EXPECT_TRUE(result.standard_output.ends_with("1.0V Core       \t 1.00 V\n\n.\rExpander in "
                                                 "reset status\n"))
        << result.standard_output;
    // Only the beginning is compared, which is enough to show that the earlier text was replaced
    // and not added to.
    EXPECT_TRUE(file_text(file).starts_with(status_help));
    EXPECT_EQ(names_in(out.path()), std::vector<std::string>{"mirvos.prom"});
}
