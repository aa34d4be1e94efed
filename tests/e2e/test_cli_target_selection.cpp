// SPDX-License-Identifier: BSD-2-Clause
// Choosing the target expander among the discovered ones (by SAS address, by device name, or
// implicitly when only one expander exists) and what runs on it: one command, then the reset.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli/cli_runner.h"
#include "support/cli/expected_banner.h"
#include "support/sim/sim_state.h"

namespace {

const std::string incorrect_target = "\rError, incorrect SAS address or device name\n";
// Both texts begin exactly where the output before them ends: the tests append them to the banner
// or to a report and compare the sum as a whole, so the leading "." and carriage return count.
const std::string reset_done = ".\rExpander in reset status\n";

// Expanders with erased flash; enough for discovery, which reads only their identities.
std::string expander_section(const std::string& name, int port, const std::string& address,
                             const std::string& sas_address) {
    // The section ends after its last key with a single newline and no closing line, so a caller
    // can append more keys to the same expander (the fault test adds element and fault lines) or
    // put another section straight after it.
    return "[expander " + name + "]\nport = " + std::to_string(port) + "\naddress = " + address +
           "\nsas_address = " + sas_address + "\nenclosure_id = " + sas_address + "\n";
}

// Each call writes the enclosure into a directory of its own, so a reset or write in one run can't
// influence the next. Tests that need two runs on the same enclosure use run_default instead.
cli_result run_on(const std::string& enclosure, const std::vector<std::string>& arguments) {
    temporary_directory state;
    state.write_file("enclosure.conf", enclosure);
    return run_cli(MIRVOS_SIM_BINARY,
                   {arguments, {{"MIRVOS_SIM_DIR", state.path().string()}}, state.path()});
}

// The whole standard output is compared, so a report or reset message printed beside the error
// fails the check too, not only a wrong status.
void expect_no_target(const std::string& enclosure, const std::vector<std::string>& arguments) {
    std::string shown;
    for (const std::string& argument : arguments) {
        shown += " " + argument;
    }
    const cli_result result = run_on(enclosure, arguments);
    EXPECT_EQ(result.exit_status, 8) << shown;
    EXPECT_EQ(result.standard_output, expected_banner() + incorrect_target) << shown;
    EXPECT_EQ(result.standard_error, "") << shown;
}

// Port 0 holds two expanders, port 2 the first one again (the same SAS address).
const std::string three_expanders = expander_section("a", 0, "0,0,0", "5009214000000A3F") +
                                    expander_section("b", 0, "0,1,0", "5009214000000B3F") +
                                    expander_section("c", 2, "0,0,0", "5009214000000A3F");

} // namespace

TEST(target_selection, NamesNoExpanderThatWasNotFound) {
    // The names are near misses. 5009214000000C3F differs from a and b only in character 14, and
    // SCSI0:0,1, and SCSI0:0,1,00 are one character shorter and longer than b's SCSI0:0,1,0, so a
    // comparison of beginnings in either direction would wrongly accept one of them.
    const std::vector<std::vector<std::string>> runs = {
        {"-i"}, // more than one expander and no -t
        {"-r"},
        {"-i", "-t", "5009214000000C3F"},
        {"-i", "-t", "SCSI0:0,2,0"},
        {"-i", "-t", "SCSI0:0,1,"},   // the beginning of a name
        {"-i", "-t", "SCSI0:0,1,00"}, // a name continued
        {"-i", "-t", "SCSI1:0,0,0"},
    };
    for (const auto& arguments : runs) {
        expect_no_target(three_expanders, arguments);
    }
}

TEST(target_selection, TheOnlyExpanderMustHaveAValidAddress) {
    // Character 15 of a maker address must be 3, 7, B or F.
    expect_no_target(expander_section("a", 0, "0,0,0", "5009214000000A1F"), {"-i"});
    // The reset is refused in the same way as the report: with 1 as character 15, being the only
    // expander isn't enough to be chosen without -t.
    expect_no_target(expander_section("a", 0, "0,0,0", "5009214000000A1F"), {"-r"});
}

TEST(target_selection, ReportsOnTheChosenExpander) {
    struct entry {
        std::string target;
        std::string device_name;
        std::string sas_address;
    } const cases[] = {
        {"SCSI0:0,1,0", "SCSI0:0,1,0", "5009214000000B3F"},
        {"5009214000000b3f", "SCSI0:0,1,0", "5009214000000B3F"},
        {"SCSI2:0,0,0", "SCSI2:0,0,0", "5009214000000A3F"},
        // two expanders share the address: the one found first
        {"5009214000000A3F", "SCSI0:0,0,0", "5009214000000A3F"},
        {"0x5009214000000a3f", "SCSI0:0,0,0", "5009214000000A3F"},
    };
    // Expanders a and c have the same address, so the address line alone can't tell them apart;
    // the device name line shows which one answered. For 5009214000000A3F that must be SCSI0:0,0,0
    // (a), not SCSI2:0,0,0 (c).
    for (const entry& expected : cases) {
        const cli_result result = run_on(three_expanders, {"-i", "-t", expected.target});
        EXPECT_EQ(result.exit_status, 0) << expected.target;
        // The newline belongs to the searched text, so a longer value that merely starts with the
        // expected one doesn't match.
        EXPECT_NE(
            result.standard_output.find("    SAS ADDRESS    - " + expected.sas_address + "\n"),
            std::string::npos)
            << expected.target << result.standard_output;
        EXPECT_NE(
            result.standard_output.find("    DEVICE NAME    - " + expected.device_name + "\n"),
            std::string::npos)
            << expected.target << result.standard_output;
    }
}

// This is the same enclosure that is refused without -t above; the device name selects the
// expander whatever its address, and the report shows that address unchanged.
TEST(target_selection, AnExpanderWithAnInvalidAddressIsReachedByName) {
    const cli_result result =
        run_on(expander_section("a", 0, "0,0,0", "5009214000000A1F"), {"-i", "-t", "SCSI0:0,0,0"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_NE(result.standard_output.find("    SAS ADDRESS    - 5009214000000A1F\n"),
              std::string::npos)
        << result.standard_output;
}

namespace {

// The caller owns the state directory, so what one run changes is still there for the next run and
// for reading regions afterwards.
cli_result run_default(const sim_state_dir& state, const std::vector<std::string>& arguments) {
    return run_cli(MIRVOS_SIM_BINARY,
                   {arguments, {{"MIRVOS_SIM_DIR", state.path.string()}}, state.path});
}

} // namespace

TEST(dispatch, AFunctionWithoutItsPathLeavesOnlyTheReset) {
    // The first three sets name a function but give no -d, so only -r has anything to do. The last
    // is a plain reset with a target, which must print the same.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-f", "all", "-r"},
                                                      {"-c", "usc", "-r"},
                                                      {"-a", "usc", "-r"},
                                                      {"-r", "-t", "500921401A2B3C3F"}}) {
        sim_state_dir state;
        sim_create_default_state(state.path);
        // Region 0x83 is read before the run because -c writes there when it has a file; equal
        // bytes afterwards show that the incomplete function wrote nothing.
        const auto region_3 = sim_read_region(state.path, "expander0", 0x83);
        const cli_result result = run_default(state, arguments);
        EXPECT_EQ(result.exit_status, 0) << arguments[0];
        EXPECT_EQ(result.standard_output, expected_banner() + reset_done) << arguments[0];
        EXPECT_EQ(sim_read_region(state.path, "expander0", 0x83), region_3) << arguments[0];
    }
}

TEST(dispatch, AFunctionWithoutItsPathAndWithoutResetIsIncomplete) {
    // With no -r there is nothing left to run, so the same omission that is tolerated above ends
    // with status 2.
    for (const char* function : {"-f", "-c", "-a"}) {
        sim_state_dir state;
        sim_create_default_state(state.path);
        const cli_result result = run_default(state, {function, "all"});
        EXPECT_EQ(result.exit_status, 2) << function;
        EXPECT_EQ(result.standard_output,
                  expected_banner() + "\rError, invalid syntax or incomplete command\n")
            << function;
    }
}

TEST(dispatch, TheListNeverResets) {
    sim_state_dir state;
    sim_create_default_state(state.path);
    const cli_result list = run_default(state, {"-l"});
    const cli_result list_and_reset = run_default(state, {"-l", "-r"});
    ASSERT_EQ(list.exit_status, 0);
    EXPECT_EQ(list_and_reset.exit_status, 0);
    EXPECT_EQ(list_and_reset.standard_output, list.standard_output);
    // Equal outputs prove that no reset was reported only if the plain listing doesn't contain the
    // message itself.
    EXPECT_EQ(list.standard_output.find("Expander in reset status"), std::string::npos);
}

TEST(dispatch, TheResetFollowsOnlyASuccessfulCommand) {
    sim_state_dir state;
    sim_create_default_state(state.path);
    // The sensor report comes first; a failing command leaves the expander alone.
    const cli_result sensors = run_default(state, {"-x"});
    // This run comes second because it resets the shared expander; the output it is compared with
    // must come from before that reset.
    const cli_result sensors_and_reset = run_default(state, {"-x", "-r"});
    ASSERT_EQ(sensors.exit_status, 0);
    EXPECT_EQ(sensors_and_reset.exit_status, 0);
    EXPECT_EQ(sensors_and_reset.standard_output, sensors.standard_output + reset_done);

    // The appended lines still belong to expander a. The fault makes the read of diagnostic page
    // 0x02 fail, so -x ends with status 5 and the -r after it must not run.
    const cli_result refused = run_on(expander_section("a", 0, "0,0,0", "5009214000000A3F") +
                                          "element = cooling \"Fan 1\" rpm=5000\n"
                                          "fault = receive_diagnostic page=0x02 check_condition\n",
                                      {"-x", "-r"});
    EXPECT_EQ(refused.exit_status, 5);
    EXPECT_EQ(refused.standard_output.find("Expander in reset status"), std::string::npos)
        << refused.standard_output;
}
