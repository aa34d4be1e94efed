// SPDX-License-Identifier: BSD-2-Clause
// The files the tool writes (-z up, --metrics, the --backup copies; the region upload, which the
// command line does not reach, has its unit test): links
// that another user planted in a shared folder never redirect a write, every file is synced
// before it takes its name and its folder after, and a copy cut short by a failed write is
// removed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "flash_write_expectations.h"
#include "support/cli/cli_files.h"

using namespace flash_expect;
namespace fs = std::filesystem;

namespace {

constexpr uid_t folder_owner = 4711;
constexpr uid_t other_user = 4712;

// One way the tool writes a file: the arguments that write `file` on the default enclosure.
struct output_kind {
    const char* name;
    const char* file_name;
    std::vector<std::string> (*arguments)(const std::string& file);
};

const output_kind outputs[] = {
    {"-z up", "zoning.txt",
     [](const std::string& file) {
         return std::vector<std::string>{"-z", "up", "-d", file};
     }},
    {"--metrics", "mirvos.prom",
     [](const std::string& file) {
         return std::vector<std::string>{"-x", "--metrics=" + file};
     }},
};

// A folder like /tmp, of another user: sticky and writable by everyone.
struct shared_folder {
    temporary_directory folder;
    shared_folder() {
        EXPECT_EQ(::chown(folder.path().c_str(), folder_owner, folder_owner), 0);
        EXPECT_EQ(::chmod(folder.path().c_str(), 01777), 0);
    }
    void plant_link(const fs::path& destination, const std::string& name) const {
        fs::create_symlink(destination, folder.path() / name);
        EXPECT_EQ(::lchown((folder.path() / name).c_str(), other_user, other_user), 0);
    }
};

} // namespace

// A link planted under the temporary name is passed over (the output is written beside it);
// one planted as the output itself is refused with 11 and a message. The file the links name
// is untouched either way.
TEST(output_files, LinksAnotherUserPlantedInASharedFolderRedirectNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "links of another user need root (lchown)";
    }
    for (const output_kind& output : outputs) {
        SCOPED_TRACE(output.name);
        sim_state_dir state;
        sim_create_default_state(state.path);
        const fs::path victim = state.path / "victim";
        sim_write_file(victim, bytes{'k', 'e', 'e', 'p'});

        shared_folder shared;
        const fs::path file = shared.folder.path() / output.file_name;
        shared.plant_link(victim, std::string(output.file_name) + ".tmp");
        const cli_result written = run_sim(state, output.arguments(file.string()));
        EXPECT_EQ(written.exit_status, 0) << written.standard_output;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(fs::read_symlink(file.string() + ".tmp"), victim);

        fs::remove(file);
        shared.plant_link(victim, output.file_name);
        const cli_result refused = run_sim(state, output.arguments(file.string()));
        EXPECT_EQ(refused.exit_status, 11);
        EXPECT_TRUE(refused.standard_output.ends_with("\rError, incorrect file directory\n"))
            << refused.standard_output;
        EXPECT_EQ(refused.standard_error,
                  "Refusing to follow the symbolic link " + file.string() +
                      ": it is in a sticky world-writable folder and owned by neither this user "
                      "nor the folder's owner\n");
        EXPECT_EQ(fs::read_symlink(file), victim);
        EXPECT_EQ(file_text(victim), "keep");
        EXPECT_EQ(
            names_in(shared.folder.path()),
            (std::vector<std::string>{output.file_name, std::string(output.file_name) + ".tmp"}));
    }
}

// With a library that logs the calls: every output file is synced under its temporary name, then
// renamed over the target, then its folder is synced; each backup copy is synced, then its
// folder.
TEST(output_files, EveryFileIsSyncedBeforeItsNameAndItsFolderAfter) {
    const auto log_of = [](const sim_state_dir& state, const std::vector<std::string>& arguments) {
        const fs::path log = state.path / "sync.log";
        fs::remove(log);
        const cli_result result =
            run_cli(MIRVOS_SIM_BINARY, {arguments,
                                        {{"MIRVOS_SIM_DIR", state.path.string()},
                                         {"LD_PRELOAD", MIRVOS_SYNC_LOG_LIBRARY},
                                         {"MIRVOS_SYNC_LOG", log.string()}},
                                        state.path});
        EXPECT_EQ(result.exit_status, 0) << result.standard_output;
        std::vector<std::string> lines;
        std::istringstream text(file_text(log));
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        return lines;
    };
    // The position of the line in the log, after `from`; fails the test when it is not there.
    const auto position = [](const std::vector<std::string>& lines, const std::string& line,
                             std::size_t from) {
        const auto found =
            std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), line);
        EXPECT_NE(found, lines.end()) << "no \"" << line << "\" after line " << from;
        return static_cast<std::size_t>(found - lines.begin());
    };

    for (const output_kind& output : outputs) {
        SCOPED_TRACE(output.name);
        sim_state_dir state;
        sim_create_default_state(state.path);
        const fs::path folder = fs::canonical(state.path);
        const std::string file = (folder / output.file_name).string();
        const auto lines = log_of(state, output.arguments(file));
        const std::size_t synced = position(lines, "fsync " + file + ".tmp", 0);
        const std::size_t renamed = position(lines, "rename " + file + ".tmp " + file, synced);
        position(lines, "fsync " + folder.string(), renamed);
    }

    sim_state_dir state;
    create_expander_state(state, plain_expander());
    const fs::path folder = fs::canonical(state.path) / "saved";
    fs::create_directory(folder);
    sim_write_file(state.path / "new.fw", firmware_file(40000));
    const auto lines = log_of(state, {"-f", "all", "-d", (state.path / "new.fw").string(),
                                      "--backup=" + folder.string()});
    const std::vector<std::string> saved = names_in(folder);
    ASSERT_EQ(saved.size(), 3u);
    std::size_t from = 0;
    for (const std::string& name : saved) {
        from = position(lines, "fsync " + (folder / name).string(), from);
        from = position(lines, "fsync " + folder.string(), from);
    }
}

// A write past the file size limit (ulimit -f) fails the copy: the run ends with 11 before any
// write to the flash, and no part of the copy is left.
TEST(output_files, ABackupCutShortByTheFileSizeLimitIsRemoved) {
    sim_state_dir state;
    create_expander_state(state, plain_expander());
    const fs::path folder = state.path / "saved";
    fs::create_directory(folder);
    sim_write_file(state.path / "new.fw", firmware_file(40000));
    const region_contents before = read_regions(state);
    // 1000 KiB: the first firmware region (1.5 MiB) is cut part way.
    const cli_result result = run_cli(
        "/bin/sh", {{"-c", "ulimit -f 1000 && exec \"$0\" \"$@\"", MIRVOS_SIM_BINARY, "-f", "all",
                     "-d", (state.path / "new.fw").string(), "--backup=" + folder.string()},
                    {{"MIRVOS_SIM_DIR", state.path.string()}},
                    state.path});
    EXPECT_EQ(result.exit_status, 11) << result.standard_output;
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{});
    expect_regions(state, before, {});
}
