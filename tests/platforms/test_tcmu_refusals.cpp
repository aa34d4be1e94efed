// SPDX-License-Identifier: BSD-2-Clause
// mirvos-tcmu refuses, with a message and status 1, what it cannot serve before it changes
// anything in the kernel: a user other than root, an invalid state, a kernel without configfs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/statfs.h>
#include <unistd.h>

#include "support/cli/cli_runner.h"

namespace fs = std::filesystem;

namespace {

const fs::path tcmu_binary = MIRVOS_TCMU_BINARY;

// The state directory reaches the program only through MIRVOS_SIM_DIR, so each run works on the
// temporary directory of its own test.
cli_result run_tcmu(const fs::path& state, std::vector<std::string> arguments = {}) {
    return run_cli(tcmu_binary, {std::move(arguments), {{"MIRVOS_SIM_DIR", state.string()}}, {}});
}

// The directory can exist while nothing is mounted on it, so the type of the filesystem found
// there is compared. A failing statfs counts as not mounted.
bool configfs_mounted() {
    struct statfs info {};
    return ::statfs("/sys/kernel/config", &info) == 0 && info.f_type == 0x62656570;
}

} // namespace

TEST(TcmuRefusals, AnInvalidStateIsReportedAsMirvosSimReportsIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to get past the root check";
    }
    struct state_case {
        const char* name;
        const char* conf;
        std::string reason; // empty: the load error, as mirvos-sim prints it
    };
    // The syntax row gives an address of two numbers on the third line of the file, which the
    // loader rejects. The other two rows load without error and are refused later, when the plan
    // is made.
    const state_case cases[] = {
        {"syntax", "[expander e]\nport = 0\naddress = 0,0\n", ""},
        {"path 1", "[expander e]\nport = 0\naddress = 1,0,0\n",
         "port 0, address 1,0,0: the loopback fabric has only path (channel) 0"},
        {"empty", "", "the enclosure has no unit to serve"},
    };
    for (const auto& c : cases) {
        temporary_directory state;
        state.write_file("enclosure.conf", c.conf);
        auto expected = "mirvos-tcmu: " + state.path().string() + ": " + c.reason + "\n";
        if (c.reason.empty()) {
            // For a load error the expected text is taken from a run of mirvos-sim on the same
            // state, so the two programs cannot drift apart in wording.
            const auto sim = run_cli(MIRVOS_SIM_BINARY,
                                     {{"-l"}, {{"MIRVOS_SIM_DIR", state.path().string()}}, {}});
            // Only the program name in front is exchanged; everything after it must match to the
            // last byte.
            expected = "mirvos-tcmu" + sim.standard_error.substr(std::string("mirvos-sim").size());
            EXPECT_NE(sim.standard_error.find("enclosure.conf:3:"), std::string::npos);
        }
        const auto result = run_tcmu(state.path());
        EXPECT_EQ(result.exit_status, 1) << c.name;
        EXPECT_EQ(result.standard_output, "") << c.name;
        EXPECT_EQ(result.standard_error, expected) << c.name;
    }
}

TEST(TcmuRefusals, AKernelWithoutConfigfsIsRefusedWithTheMountToDo) {
    // Without root the earlier user check would answer instead, and with configfs mounted the
    // refusal would not happen at all.
    if (::geteuid() != 0 || configfs_mounted()) {
        GTEST_SKIP() << "needs root and a host without configfs";
    }
    temporary_directory state;
    const auto result = run_tcmu(state.path() / "sim");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_error, "mirvos-tcmu: configfs is not mounted on /sys/kernel/config "
                                     "(mount -t configfs configfs /sys/kernel/config)\n");
}

TEST(TcmuRefusals, AUserOtherThanRootIsRefused) {
    temporary_directory state;
    std::vector<std::string> arguments;
    fs::path program = tcmu_binary;
    // A test run by root has to give up its rights first, so setpriv becomes the program and
    // mirvos-tcmu its last argument. Any other user starts mirvos-tcmu directly, and both ways
    // must end in the same refusal.
    if (::geteuid() == 0) {
        // Dropped to nobody for this run.
        arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", tcmu_binary.string()};
        program = "/usr/bin/setpriv";
    }
    const auto result =
        run_cli(program, {arguments, {{"MIRVOS_SIM_DIR", state.path().string()}}, {}});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_error,
              "mirvos-tcmu: must be run as root (it changes the kernel's target configuration)\n");
    EXPECT_TRUE(fs::is_empty(state.path())) << "nothing is loaded or created before the check";
}

// There is no skip for other users here, so the arguments have to be judged before the check for
// root.
TEST(TcmuRefusals, ArgumentsGetTheUsageAndStatus2) {
    temporary_directory state;
    const auto help = run_tcmu(state.path(), {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(help.standard_output.rfind("Usage: mirvos-tcmu\n", 0), 0u);
    const auto wrong = run_tcmu(state.path(), {"-l"});
    EXPECT_EQ(wrong.exit_status, 2);
    EXPECT_EQ(wrong.standard_output, "");
    // A wrong argument prints the same text as --help, but to standard error and with status 2.
    EXPECT_EQ(wrong.standard_error, help.standard_output);
}
