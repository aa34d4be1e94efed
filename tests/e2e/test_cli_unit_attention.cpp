// SPDX-License-Identifier: BSD-2-Clause
// The run after a reset on emulated enclosures: the expander answers its first command (INQUIRY
// excepted) with UNIT ATTENTION, the tool sends that command once more, and every command prints
// what it prints without a reset. A reset that is never delivered is tried three times and ends
// with the transfer error, leaving the expander as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "emulator/default_enclosure.h"
#include "support/cli/cli_runner.h"
#include "support/cli/expected_banner.h"
#include "support/sim/sim_state.h"

namespace {

using bytes = std::vector<std::uint8_t>;

const std::string reset_done = ".\rExpander in reset status\n";
const std::string unit_attention_line = "expander0 1C 01 02 6 29/00";

struct logged_run {
    cli_result result;
    std::vector<std::string> log; // command log lines of this run
};

logged_run run_logged(const sim_state_dir& state, const std::vector<std::string>& arguments) {
    const auto log = state.path / "commands.log";
    std::filesystem::remove(log);
    logged_run run;
    run.result = run_cli(MIRVOS_SIM_BINARY, {arguments,
                                             {{"MIRVOS_SIM_DIR", state.path.string()},
                                              {"MIRVOS_SIM_COMMAND_LOG", log.string()}},
                                             state.path});
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(" open - ") == std::string::npos) { // port opens are not commands
            run.log.push_back(line);
        }
    }
    return run;
}

std::vector<std::string> first_lines(const std::vector<std::string>& log, std::size_t count) {
    return {log.begin(), log.begin() + static_cast<std::ptrdiff_t>(std::min(count, log.size()))};
}

std::size_t count_of(const std::vector<std::string>& log, const std::string& line) {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
}

void create_state(const sim_state_dir& state, const sim_expander& expander) {
    sim_enclosure enclosure;
    enclosure.expanders = {expander};
    sim_create_state(state.path, enclosure);
}

bool attention_waits(const sim_state_dir& state) {
    return std::filesystem::exists(state.path / "expander0-unit-attention");
}

// Region 3 holds another identity than the expander reports: a reset shows in the listing.
void replace_identity_in_image(const sim_state_dir& state) {
    manufacturing_image_description replacement = default_manufacturing_description();
    replacement.sas_address = {0x50, 0x09, 0x21, 0x40, 0x0A, 0xBC, 0xDE, 0x7F};
    replacement.product_id = "RESET-PRODUCT-ID";
    bytes image = build_manufacturing_image(replacement);
    image.resize(small_region_size, 0xFF);
    sim_write_region(state.path, "expander0", 0x83, image);
}

const std::string listing_before = "    PRODUCT ID  \tSAS ADDRESS\t\tDEVICE NAME\n"
                                   "01) SIM-2U24-EXP    \t500921401A2B3C3F\tSCSI0:0,0,0\n";
const std::string listing_after = "    PRODUCT ID  \tSAS ADDRESS\t\tDEVICE NAME\n"
                                  "01) RESET-PRODUCT-ID\t500921400ABCDE7F\tSCSI0:0,0,0\n";

} // namespace

TEST(unit_attention, InformationInTheRunAfterAResetIsTheExpandersOwn) {
    sim_state_dir reference;
    create_state(reference, sim_expander());
    const logged_run expected = run_logged(reference, {"-i"});
    ASSERT_EQ(expected.result.exit_status, 0);
    ASSERT_NE(expected.result.standard_output.find("    ENCLOSURE ID   - 500921401A2B3B3F\n"),
              std::string::npos);

    sim_state_dir state;
    create_state(state, sim_expander());
    const logged_run reset = run_logged(state, {"-r"});
    EXPECT_EQ(reset.result.exit_status, 0);
    EXPECT_EQ(reset.result.standard_output, expected_banner() + reset_done);
    ASSERT_FALSE(reset.log.empty());
    EXPECT_EQ(reset.log.back(), "expander0 3B E9 00");
    EXPECT_TRUE(attention_waits(state));

    // Discovery's INQUIRY is answered; its Configuration page read meets the unit attention
    // and is sent again.
    const logged_run information = run_logged(state, {"-i"});
    EXPECT_EQ(information.result.exit_status, 0);
    EXPECT_EQ(information.result.standard_output, expected.result.standard_output);
    EXPECT_EQ(information.result.standard_error, "");
    EXPECT_EQ(first_lines(information.log, 3),
              (std::vector<std::string>{"expander0 12 83 00", unit_attention_line,
                                        "expander0 1C 01 00"}));
    EXPECT_EQ(information.log.size(), expected.log.size() + 1);
    EXPECT_FALSE(attention_waits(state));

    // Met once, the condition is gone.
    const logged_run again = run_logged(state, {"-i"});
    EXPECT_EQ(again.result.standard_output, expected.result.standard_output);
    EXPECT_EQ(again.log, expected.log);
}

// Each command prints in the run after a reset exactly what it prints on an expander that was
// not reset (the image holds the expander's own identity), and writes the same file.
TEST(unit_attention, EveryCommandWorksInTheRunAfterAReset) {
    const std::vector<std::vector<std::string>> commands = {
        {"-l"}, {"-i"}, {"-x"}, {"-z", "up", "-d", "zoning.txt"}, {"-i", "-r"}};
    for (const auto& arguments : commands) {
        SCOPED_TRACE(arguments.front());
        sim_state_dir reference;
        create_state(reference, sim_expander());
        const logged_run expected = run_logged(reference, arguments);
        ASSERT_EQ(expected.result.exit_status, 0) << expected.result.standard_output;

        sim_state_dir state;
        create_state(state, sim_expander());
        ASSERT_EQ(run_logged(state, {"-r"}).result.exit_status, 0);
        const logged_run after_reset = run_logged(state, arguments);
        EXPECT_EQ(after_reset.result.exit_status, 0);
        EXPECT_EQ(after_reset.result.standard_output, expected.result.standard_output);
        EXPECT_EQ(count_of(after_reset.log, unit_attention_line), 1u);
        if (arguments.front() == "-z") {
            EXPECT_EQ(sim_read_file(state.path / "zoning.txt"),
                      sim_read_file(reference.path / "zoning.txt"));
        }
    }
}

TEST(unit_attention, DeclaredAtPowerOnItIsMetInEveryRun) {
    sim_state_dir reference;
    create_state(reference, sim_expander());
    const logged_run expected = run_logged(reference, {"-i"});

    sim_state_dir state;
    sim_expander expander;
    expander.extra_lines = {"unit_attention = power_on"};
    create_state(state, expander);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const logged_run information = run_logged(state, {"-i"});
        EXPECT_EQ(information.result.exit_status, 0);
        EXPECT_EQ(information.result.standard_output, expected.result.standard_output);
        EXPECT_EQ(first_lines(information.log, 3),
                  (std::vector<std::string>{"expander0 12 83 00", unit_attention_line,
                                            "expander0 1C 01 00"}));
        EXPECT_EQ(count_of(information.log, unit_attention_line), 1u);
        EXPECT_FALSE(attention_waits(state));
    }
}

// The reset request is sent three times (the first sending and two retries); while it is not
// delivered the expander is not reset.
TEST(unit_attention, AResetThatIsNotDeliveredIsTriedThreeTimes) {
    const std::string not_delivered = "expander0 3B E9 not-delivered";
    struct reset_case {
        const char* fault;
        int status;
        std::string output;
        std::vector<std::string> reset_log; // the run's lines of the reset request
        bool reset;
    };
    const reset_case cases[] = {
        {"write_buffer buffer=0xE9 not_delivered",
         4,
         "\rError, transfering data to the device failed\n",
         {not_delivered, not_delivered, not_delivered},
         false},
        {"write_buffer buffer=0xE9 calls=1-2 not_delivered",
         0,
         reset_done,
         {not_delivered, not_delivered, "expander0 3B E9 00"},
         true},
        {"write_buffer buffer=0xE9 calls=1 not_delivered",
         0,
         reset_done,
         {not_delivered, "expander0 3B E9 00"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        sim_state_dir state;
        sim_expander expander;
        expander.faults = {c.fault};
        create_state(state, expander);
        replace_identity_in_image(state);
        const logged_run reset = run_logged(state, {"-r"});
        EXPECT_EQ(reset.result.exit_status, c.status);
        EXPECT_EQ(reset.result.standard_output, expected_banner() + c.output);
        std::vector<std::string> reset_lines;
        for (const auto& line : reset.log) {
            if (line.starts_with("expander0 3B E9")) {
                reset_lines.push_back(line);
            }
        }
        EXPECT_EQ(reset_lines, c.reset_log);
        EXPECT_EQ(attention_waits(state), c.reset);

        const logged_run listing = run_logged(state, {"-l"});
        EXPECT_EQ(listing.result.exit_status, 0);
        EXPECT_EQ(listing.result.standard_output,
                  expected_banner() + (c.reset ? listing_after : listing_before));
        EXPECT_EQ(count_of(listing.log, unit_attention_line), c.reset ? 1u : 0u);
    }
}
