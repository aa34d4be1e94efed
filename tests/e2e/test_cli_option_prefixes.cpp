// SPDX-License-Identifier: BSD-2-Clause
// Every abbreviation of every long option name selects what the full name selects, and the
// abbreviations shared by two names stay ambiguous: a new long name must not change what an
// abbreviation that works today does. Each row runs the full name once as the reference; every
// shorter prefix must give the same output, exit status and files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli/cli_files.h"
#include "support/cli/cli_runner.h"
#include "support/sim/sim_state.h"

namespace fs = std::filesystem;

namespace {

struct prefix_row {
    std::string name;
    // The run's words; "{}" in a word stands for "--" and the name or one of its prefixes.
    std::vector<std::string> arguments;
};

// The prefixes that two long names share: the parser refuses them like an unknown option.
const std::set<std::string> ambiguous_prefixes{"s", "v"};
// The prefixes of an added name that an older name had already, with that name: they keep
// selecting the older name (its own row checks that), not the added one.
const std::map<std::string, std::string> prefixes_of_older_names{
    {"ve", "vendorid"}, {"r", "reset"}, {"re", "reset"}, {"res", "reset"}};

// The output with the command line's word "--<prefix>", as a --json document quotes it in its
// argv, written as "--<name>": the prefix run is then the same bytes as the full name's.
std::string as_spelled_in_full(std::string output, const std::string& prefix,
                               const std::string& name) {
    const std::string quoted = "\"--" + prefix + "\"";
    for (auto at = output.find(quoted); at != std::string::npos; at = output.find(quoted, at)) {
        output.replace(at, quoted.size(), "\"--" + name + "\"");
        at += name.size() + 4;
    }
    return output;
}

class option_prefixes : public ::testing::Test {
  protected:
    sim_state_dir state;
    temporary_directory out;
    void SetUp() override { sim_create_default_state(state.path); }

    // The run with every "{}" replaced by "--" + spelling; the output and the files it wrote.
    std::string run(const prefix_row& row, const std::string& spelling, int& exit_status) {
        std::vector<std::string> arguments;
        for (const std::string& word : row.arguments) {
            std::string filled = word;
            if (const auto at = filled.find("{}"); at != std::string::npos) {
                filled.replace(at, 2, "--" + spelling);
            }
            const auto file = filled.find("FILE");
            if (file != std::string::npos) {
                filled.replace(file, 4, (out.path() / "out.txt").string());
            }
            arguments.push_back(filled);
        }
        fs::remove(out.path() / "out.txt");
        const cli_result result = run_cli(
            MIRVOS_SIM_BINARY, {arguments, {{"MIRVOS_SIM_DIR", state.path.string()}}, state.path});
        exit_status = result.exit_status;
        return result.standard_output + result.standard_error +
               "|file:" + file_text(out.path() / "out.txt");
    }

    void expect_prefixes(const std::vector<prefix_row>& rows) {
        for (const prefix_row& row : rows) {
            int reference_status = -1;
            const std::string reference = run(row, row.name, reference_status);
            // The row must show which option was taken: an unknown option in its place runs
            // differently, so a prefix that turned ambiguous or unknown would show.
            int unknown_status = -1;
            const std::string unknown = run(row, "no-such-option", unknown_status);
            EXPECT_TRUE(unknown_status != reference_status || unknown != reference)
                << "--" << row.name << " runs like an unknown option";
            for (std::size_t length = 1; length < row.name.size(); ++length) {
                const std::string prefix = row.name.substr(0, length);
                const auto older = prefixes_of_older_names.find(prefix);
                if (older != prefixes_of_older_names.end() && older->second != row.name) {
                    continue;
                }
                int status = -1;
                const std::string output = run(row, prefix, status);
                if (ambiguous_prefixes.contains(prefix)) {
                    // Refused like an unknown option.
                    EXPECT_EQ(status, unknown_status) << "--" << prefix;
                    EXPECT_EQ(output, unknown) << "--" << prefix;
                } else {
                    EXPECT_EQ(status, reference_status) << "--" << prefix;
                    EXPECT_EQ(as_spelled_in_full(output, prefix, row.name), reference)
                        << "--" << prefix;
                }
            }
        }
    }
};

} // namespace

TEST_F(option_prefixes, LongNamesOfTheFirstVersion) {
    expect_prefixes({
        {"help", {"{}"}},
        {"list", {"{}"}},
        {"info", {"{}"}},
        {"reset", {"{}"}},
        {"sensor", {"{}"}},
        {"target", {"-i", "{}=5009214000000A3F"}},
        {"directory", {"-i", "{}=.x"}},
        {"upload", {"{}", "-h"}},
        {"carry", {"-i", "{}=std"}},
        {"elid", {"{}", "-h"}},
        {"number", {"-i", "{}=S"}},
        {"sasaddr", {"{}", "-h"}},
        {"productid", {"-i", "{}=P"}},
        {"vendorid", {"-i", "{}=V"}},
        {"vpd", {"{}", "-h"}},
        {"zone", {"-i", "{}=up"}},
        {"auto", {"-i", "{}=usc"}},
        {"flash", {"-i", "{}=all"}},
        {"wipe", {"{}", "-h"}},
    });
}

TEST_F(option_prefixes, AddedLongNames) {
    expect_prefixes({
        {"metrics", {"-x", "{}=FILE"}},
        // A folder that does not exist: nothing is saved or written (status 11).
        {"backup", {"-p", "P", "{}=FILE/no-such-folder"}},
        {"json", {"-l", "{}"}},
        // A bad target ends the run before any command (whose trace would carry its times); an
        // option the parser does not take would make it status 2 instead of 8.
        {"scsi-trace", {"-i", "-t", "bogus", "{}=2"}},
        // Alone on the command line: the version line. "--v" is ambiguous as before and "--ve"
        // is vendorid's; from "--ver" on the prefixes are version's.
        {"version", {"{}"}},
        // A file whose name is not a saved region's: refused with status 10. "--r", "--re" and
        // "--res" still select --reset (its row above).
        {"restore", {"{}=FILE"}},
    });
}
