// SPDX-License-Identifier: BSD-2-Clause
// Recovery after a power cut, for every command that writes flash. Each command runs with
// --backup on a copy of one enclosure, and the power goes at a WRITE BUFFER of the run: the
// first, a middle one and the last of each region it writes (the String Out for -n, which writes
// none). Then -i must name every region the cut left neither as it was nor as the finished
// command makes it (in what the expander reads of it), and no other; the recovery block of the
// README, run as written, must bring every region back byte for byte. The places come from the
// command log of a clean run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "flash_write_expectations.h"
#include "support/cli/cli_runner.h"
#include "support/sim/sim_state.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<std::uint8_t>;
using region_map = std::map<std::uint8_t, bytes>;

constexpr std::uint8_t all_regions[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85};
const std::string transfer_failed = "\rError, transfering data to the device failed\n";
const std::string recovery_marker = "<!-- power-cut recovery: checked -->";

region_map read_regions(const fs::path& state) {
    region_map regions;
    for (const std::uint8_t id : all_regions) {
        regions[id] = sim_read_region(state, "expander0", id);
    }
    return regions;
}

// The lines of the fenced block that follows the recovery marker in the README.
std::string recovery_script() {
    std::ifstream readme(fs::path(MIRVOS_SOURCE_DIR) / "README.md");
    std::string line;
    std::string script;
    bool armed = false;
    bool inside = false;
    while (std::getline(readme, line)) {
        if (line == recovery_marker) {
            armed = true;
        } else if (armed && line.starts_with("```")) {
            if (inside) {
                break;
            }
            inside = true;
        } else if (inside) {
            script += line + "\n";
        }
    }
    return script;
}

// The files every command reads, the folder of the copy --restore puts back, and a state every
// run starts from: the default expander, which holds a UNIT ATTENTION at power-on.
struct recovery_fixture {
    temporary_directory files;
    sim_state_dir state;
    sim_enclosure enclosure;
    region_map regions;
    fs::path update = files.path() / "update";
    fs::path older = files.path() / "older";
    fs::path zoning = files.path() / "zoning.txt";
    fs::path restored_copy = older / "500921401A2B3C3F-region1-20260101T000000Z.fw";
    fs::path bin = files.path() / "bin";

    recovery_fixture() {
        sim_expander expander;
        expander.extra_lines = {"unit_attention = power_on"};
        enclosure.expanders = {expander};
        sim_create_state(state.path, enclosure);
        regions = read_regions(state.path);
        sim_write_file(update / "update.fw", flash_expect::firmware_file(40000));
        sim_write_file(update / "update.bin",
                       build_manufacturing_image(flash_expect::factory_image()));
        // A saved region 1 that holds other firmware than the expander's.
        bytes copy = flash_expect::firmware_file(40000);
        copy.resize(0x180000, 0xFF);
        sim_write_file(restored_copy, copy);
        // The pattern the expander holds, for -z down.
        const cli_result up = run({"-z", "up", "-d", zoning.string()}, state.path, files.path());
        EXPECT_EQ(up.exit_status, 0) << up.standard_output;
        // The README calls the program "mirvos".
        fs::create_directories(bin);
        fs::create_symlink(MIRVOS_SIM_BINARY, bin / "mirvos");
    }

    cli_result run(std::vector<std::string> arguments, const fs::path& on, const fs::path& in,
                   const fs::path& log = {}) const {
        std::vector<std::pair<std::string, std::string>> environment{
            {"MIRVOS_SIM_DIR", on.string()}};
        if (!log.empty()) {
            environment.emplace_back("MIRVOS_SIM_COMMAND_LOG", log.string());
        }
        return run_cli(MIRVOS_SIM_BINARY, {std::move(arguments), environment, in});
    }
};

struct write_command {
    std::string label;
    std::vector<std::string> arguments; // --backup=saved is added
};

std::vector<write_command> write_commands(const recovery_fixture& f) {
    const std::string update = f.update.string();
    return {
        {"-f 0", {"-f", "0", "-d", update + "/update.fw"}},
        {"-f all", {"-f", "all", "-d", update + "/update.fw"}},
        {"-a usc", {"-a", "usc", "-d", update}},
        {"-c std", {"-c", "std", "-d", update + "/update.bin"}},
        {"-c foc", {"-c", "foc", "-d", update + "/update.bin"}},
        {"-n", {"-n", "CUT-SERIAL-0001"}},
        {"-p", {"-p", "CUT-PRODUCT"}},
        {"-v", {"-v", "CUTVEND"}},
        {"-z down", {"-z", "down", "-d", f.zoning.string()}},
        {"-z init", {"-z", "init"}},
        {"--restore", {"--restore=" + f.restored_copy.string()}},
    };
}

// A cut: the fault line that strikes there.
struct cut_place {
    std::string fault;
    std::string label;
};

// From the clean run's log: per region written, its first, a middle and its last WRITE BUFFER;
// the String Out pages when no region is written.
std::vector<cut_place> cut_places(const fs::path& log_file) {
    std::map<std::string, int> writes; // by buffer ID
    int string_outs = 0;
    std::ifstream log(log_file);
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        std::string unit, opcode, byte_2;
        fields >> unit >> opcode >> byte_2;
        if (opcode == "3B" && byte_2 >= "80" && byte_2 <= "85") {
            ++writes[byte_2];
        } else if (opcode == "1D") {
            ++string_outs;
        }
    }
    std::vector<cut_place> places;
    for (const auto& [buffer, count] : writes) {
        std::vector<int> chosen;
        for (const int call : {1, (count + 1) / 2, count}) {
            if (chosen.empty() || chosen.back() != call) {
                chosen.push_back(call);
            }
        }
        for (const int call : chosen) {
            places.push_back({"write_buffer buffer=0x" + buffer + " calls=" + std::to_string(call) +
                                  " power_cut",
                              "WRITE BUFFER " + buffer + " #" + std::to_string(call)});
        }
    }
    for (int call = 1; writes.empty() && call <= string_outs; ++call) {
        places.push_back({"send_diagnostic calls=" + std::to_string(call) + " power_cut",
                          "String Out #" + std::to_string(call)});
    }
    return places;
}

// What a page-chain region (3 to 5) holds for the expander: its bytes up to the end of the chain
// of pages that follows the 8-byte signature. Bytes behind the chain (the rest of an older, longer
// chain that a cut left there) are never read by the expander.
bytes chain_part(const bytes& region) {
    std::size_t end = 8;
    while (end + 8 <= region.size() && (region[end] == 0xF9 || region[end] == 0xF8) &&
           region[end + 2] == 0xFF && region[end + 3] == 0xFF) {
        const std::size_t next = end + 4 + region[end + 4] + 256u * region[end + 5];
        if (next > region.size()) {
            break;
        }
        end = next;
    }
    return {region.begin(),
            region.begin() + static_cast<std::ptrdiff_t>(std::min(end, region.size()))};
}

// The cut left the region neither as it was nor as the finished command leaves it, in what the
// expander reads of it: the whole firmware region, the page chain of the others.
bool left_mixed(std::uint8_t id, const bytes& left, const bytes& before, const bytes& after) {
    if (id < 0x83) {
        return left != before && left != after;
    }
    const bytes used = chain_part(left);
    return used != chain_part(before) && used != chain_part(after);
}

bool names_damage(const std::string& information, std::uint8_t id) {
    const int region = id - 0x80;
    return information.find("FLASH REGION " + std::to_string(region) + " - DAMAGED") !=
               std::string::npos ||
           information.find("Flash region " + std::to_string(region) + " is damaged") !=
               std::string::npos;
}

} // namespace

TEST(power_cut_recovery, EveryCutOfEveryWriteIsNamedAndRestoredByTheReadmeBlock) {
#ifdef _WIN32
    GTEST_SKIP() << "the README's recovery block is a POSIX shell script";
#endif
    const recovery_fixture f;
    const std::string script = recovery_script();
    ASSERT_NE(script.find("--restore"), std::string::npos) << "no recovery block in README.md";
    const std::string path = f.bin.string() + ":" + std::getenv("PATH");
    int cases = 0;
    int damaged_named = 0;
    for (const write_command& command : write_commands(f)) {
        SCOPED_TRACE(command.label);
        std::vector<std::string> arguments = command.arguments;
        arguments.push_back("--backup=saved");

        // The clean run: where to cut, and the regions the finished command leaves.
        const temporary_directory clean;
        fs::copy(f.state.path, clean.path() / "state", fs::copy_options::recursive);
        fs::create_directory(clean.path() / "saved");
        const cli_result finished =
            f.run(arguments, clean.path() / "state", clean.path(), clean.path() / "commands.log");
        ASSERT_EQ(finished.exit_status, 0) << finished.standard_output;
        const region_map after = read_regions(clean.path() / "state");
        const std::vector<cut_place> places = cut_places(clean.path() / "commands.log");
        ASSERT_FALSE(places.empty());

        for (const cut_place& place : places) {
            SCOPED_TRACE(place.label);
            ++cases;
            const temporary_directory work;
            const fs::path state = work.path() / "state";
            fs::copy(f.state.path, state, fs::copy_options::recursive);
            fs::create_directory(work.path() / "saved");
            sim_enclosure cut = f.enclosure;
            cut.expanders[0].faults = {place.fault};
            sim_write_conf(state, sim_render_conf(cut));

            const cli_result failed = f.run(arguments, state, work.path());
            EXPECT_EQ(failed.exit_status, 4);
            EXPECT_TRUE(failed.standard_output.ends_with(transfer_failed))
                << failed.standard_output;

            // Power again: the fault is gone, the expander answers.
            sim_write_conf(state, sim_render_conf(f.enclosure));
            const region_map left = read_regions(state);
            const cli_result information = f.run({"-i"}, state, work.path());
            for (const std::uint8_t id : all_regions) {
                const bool mixed = left_mixed(id, left.at(id), f.regions.at(id), after.at(id));
                EXPECT_EQ(names_damage(information.standard_output, id), mixed)
                    << "region 0x" << std::hex << int{id} << "\n"
                    << information.standard_output;
                damaged_named += mixed ? 1 : 0;
            }

            const cli_result recovery =
                run_cli("/bin/bash", {{"-c", script},
                                      {{"MIRVOS_SIM_DIR", state.string()}, {"PATH", path}},
                                      work.path()});
            EXPECT_EQ(recovery.exit_status, 0) << recovery.standard_output;
            const region_map restored = read_regions(state);
            for (const std::uint8_t id : all_regions) {
                EXPECT_TRUE(restored.at(id) == f.regions.at(id))
                    << "region 0x" << std::hex << int{id} << " not restored";
            }
        }
    }
    std::printf("power cuts: %d cases, %d damaged regions named by -i\n", cases, damaged_named);
}
