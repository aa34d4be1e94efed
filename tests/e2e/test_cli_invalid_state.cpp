// SPDX-License-Identifier: BSD-2-Clause
// A state directory that cannot be loaded because something other than a regular file stands
// where a replay or region file should be: the run reports it on standard error, naming the line
// or the file, and goes on as with an enclosure without ports; it never aborts or blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/cli/cli_runner.h"
#include "support/sim/sim_state.h"

namespace {

// Standard error stays a text stream, which ends lines with CR LF on Windows.
#ifdef _WIN32
constexpr const char* text_line_end = "\r\n";
#else
constexpr const char* text_line_end = "\n";
#endif

cli_result list_units(const std::filesystem::path& state) {
    return run_cli(MIRVOS_SIM_BINARY, {{"-l"}, {{"MIRVOS_SIM_DIR", state.string()}}, state});
}

} // namespace

TEST(invalid_state, WhatIsNotARegularFileIsReportedWithItsLineOrName) {
    sim_state_dir empty;
    sim_write_conf(empty.path, "");
    const cli_result without_ports = list_units(empty.path);
    ASSERT_EQ(without_ports.standard_error, "");

    struct state_case {
        const char* name;
        const char* replay; // the replay_diagnostic value, or nullptr
        bool region_is_directory;
        const char* reason; // after "mirvos-sim: DIR: "; {dir} stands for the state directory
    };
    const state_case cases[] = {
        {"replay names a directory", "pages", false,
         "enclosure.conf:4: cannot read {dir}/pages (a regular file of up to 4194304 bytes)"},
#ifndef _WIN32
        {"replay names a device", "/dev/zero", false,
         "enclosure.conf:4: cannot read /dev/zero (a regular file of up to 4194304 bytes)"},
#endif
        {"directory instead of a region file", nullptr, true,
         "cannot read {dir}/e-region-0x80.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_state_dir state;
        std::string conf = "[expander e]\nport = 0\naddress = 0,0,0\n";
        if (c.replay != nullptr) {
            conf += "replay_diagnostic = ";
            conf += c.replay;
            conf += '\n';
        }
        sim_write_conf(state.path, conf);
        std::filesystem::create_directory(state.path / "pages");
        if (c.region_is_directory) {
            std::filesystem::create_directory(region_file_path(state.path, "e", 0x80));
        }
        std::string reason(c.reason);
        if (const auto at = reason.find("{dir}/"); at != std::string::npos) {
            // The file is named as the system joins paths ("\\" on Windows).
            reason.replace(at, 6,
                           state.path.string() +
                               static_cast<char>(std::filesystem::path::preferred_separator));
        }
        std::string expected_error = "mirvos-sim: ";
        expected_error += state.path.string();
        expected_error += ": ";
        expected_error += reason;
        expected_error += text_line_end;

        const cli_result result = list_units(state.path);
        EXPECT_EQ(result.signal_number, 0);
        EXPECT_EQ(result.exit_status, without_ports.exit_status);
        EXPECT_EQ(result.standard_output, without_ports.standard_output);
        EXPECT_EQ(result.standard_error, expected_error);
    }
}
