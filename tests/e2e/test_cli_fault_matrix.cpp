// SPDX-License-Identifier: BSD-2-Clause
// The fault-injection matrix: every command that talks to the expander, run on an emulated
// enclosure with each kind of fault injected at the first, a middle and the last command (or port
// open) of the run. The positions come from the command log of a clean run of the same command.
// Each run must end with the status of the operation the fault struck and its message, without a
// signal, after sending what the clean run sent up to the fault, and leave in flash exactly the
// pieces written before the fault. The figures (cases run, cases held) are printed at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "flash_write_expectations.h"
#include "support/cli/cli_runner.h"
#include "support/cli/expected_banner.h"
#include "support/sim/sim_state.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using region_map = std::map<std::uint8_t, bytes>;

constexpr std::size_t piece_size = 16384;
constexpr std::uint8_t all_regions[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85};

// One line of the command log: a command handed to a unit, or an open of a port.
struct log_line {
    std::string text;
    bool open = false;
    std::string device; // open: the port's device name
    std::string opcode; // command: operation code, CDB byte 2, status
    std::string byte_2;
    std::string status;
};

std::vector<log_line> read_log(const std::filesystem::path& file) {
    std::vector<log_line> lines;
    std::ifstream in(file);
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream fields(text);
        log_line line;
        line.text = text;
        std::string first, second, third, fourth;
        fields >> first >> second >> third >> fourth;
        line.open = second == "open";
        if (line.open) {
            line.device = first;
        } else {
            line.opcode = second;
            line.byte_2 = third;
            line.status = fourth;
        }
        lines.push_back(line);
    }
    return lines;
}

bool is_region_write(const log_line& line) {
    return !line.open && line.opcode == "3B" && line.byte_2 >= "80" && line.byte_2 <= "85";
}

std::uint8_t buffer_of(const log_line& line) {
    return static_cast<std::uint8_t>(std::stoi(line.byte_2, nullptr, 16));
}

enum class fault_kind {
    port_not_opened,
    port_in_use,
    not_delivered,
    busy,
    check_condition,
    read_back_differs
};

struct kind_entry {
    fault_kind kind;
    const char* name;
};

constexpr kind_entry fault_kinds[] = {
    {fault_kind::port_not_opened, "port not opened"},
    {fault_kind::port_in_use, "port in use"},
    {fault_kind::not_delivered, "not delivered"},
    {fault_kind::busy, "BUSY"},
    {fault_kind::check_condition, "CHECK CONDITION"},
    {fault_kind::read_back_differs, "read-back differs"},
};

bool is_port_fault(fault_kind kind) {
    return kind == fault_kind::port_not_opened || kind == fault_kind::port_in_use;
}

// The files the commands read, and the file -z up writes.
struct command_files {
    temporary_directory directory;
    std::filesystem::path update = directory.path() / "update";
    std::filesystem::path zoning = directory.path() / "zoning.txt";

    command_files() {
        sim_write_file(update / "update.fw", flash_expect::firmware_file(40000));
        sim_write_file(update / "update.bin",
                       build_manufacturing_image(flash_expect::factory_image()));
    }
};

struct device_command {
    std::string label; // without the temporary paths
    std::vector<std::string> arguments;
};

std::vector<device_command> device_commands(const command_files& files) {
    const std::string update = files.update.string();
    return {
        {"-i", {"-i"}},
        {"-x", {"-x"}},
        {"-r", {"-r"}},
        {"-f all -d FILE.fw", {"-f", "all", "-d", update + "/update.fw"}},
        {"-a usc -d DIR", {"-a", "usc", "-d", update}},
        {"-c std -d FILE.bin", {"-c", "std", "-d", update + "/update.bin"}},
        {"-n TEXT", {"-n", "FAULT-SERIAL-0001"}},
        {"-p TEXT", {"-p", "FAULT-PRODUCT"}},
        {"-v TEXT", {"-v", "FAULTVND"}},
        {"-z up -d FILE", {"-z", "up", "-d", files.zoning.string()}},
    };
}

std::string message(int status) {
    static const std::map<int, std::string> texts{
        {4, "Error, transfering data to the device failed"},
        {5, "Error, fetching infromation from the device failed"},
        {7, "Error, no enclosure has been found"},
        {8, "Error, incorrect SAS address or device name"},
        {17, "Error, enclosure is missing zoning setting"},
    };
    return "\r" + texts.at(status) + "\n";
}

// The state every run starts from: one expander with sensors, its regions and zoning.
struct template_state {
    sim_state_dir state;
    sim_enclosure enclosure;
    region_map regions;

    template_state() {
        enclosure.expanders = {sim_expander{}};
        sim_create_state(state.path, enclosure);
        for (const std::uint8_t id : all_regions) {
            regions[id] = sim_read_region(state.path, "expander0", id);
        }
    }
};

struct run_outcome {
    cli_result result;
    std::vector<log_line> log;
    region_map regions;
};

// Runs the command on a copy of the template state, with the port section and expander faults
// given.
run_outcome run_on_copy(const template_state& from, const std::vector<std::string>& arguments,
                        const std::string& port_section, const std::string& fault) {
    const temporary_directory place;
    const auto state = place.path() / "state";
    std::filesystem::copy(from.state.path, state, std::filesystem::copy_options::recursive);
    sim_enclosure enclosure = from.enclosure;
    if (!fault.empty()) {
        enclosure.expanders[0].faults = {fault};
    }
    sim_write_conf(state, port_section + sim_render_conf(enclosure));
    const auto log = place.path() / "commands.log";
    run_outcome outcome;
    outcome.result =
        run_cli(MIRVOS_SIM_BINARY,
                {arguments,
                 {{"MIRVOS_SIM_DIR", state.string()}, {"MIRVOS_SIM_COMMAND_LOG", log.string()}},
                 place.path()});
    outcome.log = read_log(log);
    for (const std::uint8_t id : all_regions) {
        outcome.regions[id] = sim_read_region(state, "expander0", id);
    }
    return outcome;
}

// Where a fault is put: the line of the clean log it strikes (the command, or the open of port 0),
// and its number among the commands (or among the opens of port 0) of the run, counted from 1.
struct injection {
    std::size_t line = 0;
    std::size_t number = 0;
};

bool is_port_zero_open(const log_line& line) {
    return line.open && line.device == "\\\\.\\SCSI0:";
}

// The first, a middle and the last of the candidate lines (fewer when they coincide).
std::vector<injection> first_middle_last(const std::vector<log_line>& log,
                                         bool (*counted)(const log_line&), std::size_t from,
                                         std::size_t to) {
    std::vector<injection> candidates;
    std::size_t number = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (counted(log[i])) {
            ++number;
            if (i >= from && i < to) {
                candidates.push_back({i, number});
            }
        }
    }
    std::vector<injection> chosen;
    if (candidates.empty()) {
        return chosen;
    }
    for (const std::size_t at :
         {std::size_t{0}, (candidates.size() - 1) / 2, candidates.size() - 1}) {
        if (chosen.empty() || chosen.back().line != candidates[at].line) {
            chosen.push_back(candidates[at]);
        }
    }
    return chosen;
}

bool is_command(const log_line& line) {
    return !line.open;
}

// Read-back differs applies from the first piece written to a flash region to the last piece read
// back from one.
std::vector<injection> read_back_positions(const std::vector<log_line>& log) {
    std::size_t first = log.size();
    std::size_t last = 0;
    std::set<std::string> written;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (is_region_write(log[i])) {
            first = std::min(first, i);
            written.insert(log[i].byte_2);
        } else if (!log[i].open && log[i].opcode == "3C" && written.contains(log[i].byte_2)) {
            last = i;
        }
    }
    if (first >= log.size() || last < first) {
        return {};
    }
    return first_middle_last(log, is_command, first, last + 1);
}

// The status a run ends with when the command at `line` and every later one fails (or every open
// of the port from the one before `line` on): that of the operation the command belongs to.
int status_when_failing_from(const std::vector<log_line>& log, std::size_t line, bool port) {
    const bool first_command =
        std::none_of(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(line), is_command);
    if (first_command) {
        // Discovery: no expander is found, or none with a usable SAS address to select.
        return port ? 7 : 8;
    }
    const log_line& command = log[line];
    if (command.opcode == "3C" && (command.byte_2 == "84" || command.byte_2 == "85")) {
        return 17; // no zoning region can be read
    }
    if (command.opcode == "12" || command.opcode == "1C") {
        return 5; // identity pages, enclosure-services pages, management address
    }
    const bool written_before =
        std::any_of(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(line), is_region_write);
    if (command.opcode == "3C" && command.byte_2 == "83" && !written_before) {
        return 5; // the manufacturing image read before anything is written
    }
    return 4; // firmware headers, writes, read-backs, String Out, the reset
}

// The regions after a run that carried out the clean run's commands before `end`: each WRITE
// BUFFER to a region put its 16 KiB piece of the new contents in place, in order from offset 0.
region_map written_before(const region_map& old_regions, const region_map& new_regions,
                          const std::vector<log_line>& log, std::size_t end) {
    region_map expected = old_regions;
    std::map<std::uint8_t, std::size_t> pieces;
    for (std::size_t i = 0; i < end; ++i) {
        if (!is_region_write(log[i])) {
            continue;
        }
        const std::uint8_t id = buffer_of(log[i]);
        const std::size_t offset = piece_size * pieces[id]++;
        const bytes& source = new_regions.at(id);
        const std::size_t length = std::min(piece_size, source.size() - offset);
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(offset), length,
                    expected[id].begin() + static_cast<std::ptrdiff_t>(offset));
    }
    return expected;
}

std::size_t piece_number(const std::vector<log_line>& log, std::size_t line) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < line; ++i) {
        count +=
            !log[i].open && log[i].opcode == log[line].opcode && log[i].byte_2 == log[line].byte_2;
    }
    return count;
}

struct case_expectation {
    int status = 0;
    std::size_t same_lines = 0; // leading lines of the log the faulty run repeats
    region_map regions;
};

case_expectation expect_for(fault_kind kind, const injection& at, const std::vector<log_line>& log,
                            const region_map& old_regions, const region_map& new_regions) {
    case_expectation expected;
    if (is_port_fault(kind)) {
        // The open fails; the command it would have carried is the next line.
        const std::size_t carried = at.line + 1;
        if (carried >= log.size() || log[carried].open) {
            ADD_FAILURE() << "the open carries no command";
            return expected;
        }
        expected.status = status_when_failing_from(log, carried, true);
        expected.same_lines = at.line;
        expected.regions = written_before(old_regions, new_regions, log, carried);
        return expected;
    }
    expected.same_lines = at.line;
    if (kind != fault_kind::read_back_differs) {
        expected.status = status_when_failing_from(log, at.line, false);
        expected.regions = written_before(old_regions, new_regions, log, at.line);
        return expected;
    }
    // One command is carried out with its first byte inverted; the transfer it belongs to goes on
    // to its end, and the read-back of that region then finds the difference.
    expected.status = 4;
    std::size_t end = at.line + 1;
    while (end < log.size() && !log[end].open && log[end].byte_2 == log[at.line].byte_2 &&
           (log[end].opcode == "3B" || log[end].opcode == "3C")) {
        ++end;
    }
    expected.regions = written_before(old_regions, new_regions, log, end);
    if (is_region_write(log[at.line])) {
        const std::uint8_t id = buffer_of(log[at.line]);
        expected.regions[id][piece_size * piece_number(log, at.line)] ^= 0xFF;
    }
    return expected;
}

std::string port_section_for(fault_kind kind, const injection& at) {
    if (!is_port_fault(kind)) {
        return {};
    }
    return std::string("[port 0]\nstate = ") +
           (kind == fault_kind::port_in_use ? "in-use" : "unopenable") +
           "\nopens = " + std::to_string(at.number) + "-\n\n";
}

std::string fault_for(fault_kind kind, const injection& at) {
    const std::string from = std::to_string(at.number);
    switch (kind) {
    case fault_kind::not_delivered:
        return "any calls=" + from + "- not_delivered";
    case fault_kind::busy:
        return "any calls=" + from + "- busy";
    case fault_kind::check_condition:
        return "any calls=" + from + "- check_condition";
    case fault_kind::read_back_differs:
        return "any calls=" + from + " corrupt";
    default:
        return {};
    }
}

std::vector<injection> positions_for(fault_kind kind, const std::vector<log_line>& log) {
    if (is_port_fault(kind)) {
        return first_middle_last(log, is_port_zero_open, 0, log.size());
    }
    if (kind == fault_kind::read_back_differs) {
        return read_back_positions(log);
    }
    return first_middle_last(log, is_command, 0, log.size());
}

int failed_parts() {
    const auto* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) {
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    }
    return failed;
}

std::string first_difference(const bytes& actual, const bytes& expected) {
    if (actual.size() != expected.size()) {
        return "size " + std::to_string(actual.size()) + " instead of " +
               std::to_string(expected.size());
    }
    const auto at = std::mismatch(actual.begin(), actual.end(), expected.begin());
    return "first difference at byte " + std::to_string(at.first - actual.begin());
}

} // namespace

TEST(fault_matrix, EveryCommandEndsWithTheStatusOfTheFailureAndKeepsWhatWasWritten) {
    const command_files files;
    const template_state start;
    int cases_run = 0;
    int cases_held = 0;
    std::string figures;

    for (const auto& [label, arguments] : device_commands(files)) {
        const run_outcome clean = run_on_copy(start, arguments, "", "");
        ASSERT_EQ(clean.result.exit_status, 0) << label << clean.result.standard_output;
        int command_cases = 0;
        int command_held = 0;
        for (const auto& [kind, kind_name] : fault_kinds) {
            for (const injection& at : positions_for(kind, clean.log)) {
                const std::string what = label + ", " + kind_name + " at " +
                                         (is_port_fault(kind) ? "open " : "command ") +
                                         std::to_string(at.number) + " (" +
                                         clean.log[at.line].text + ")";
                SCOPED_TRACE(what);
                const int failures_before = failed_parts();
                const case_expectation expected =
                    expect_for(kind, at, clean.log, start.regions, clean.regions);
                const run_outcome run =
                    run_on_copy(start, arguments, port_section_for(kind, at), fault_for(kind, at));

                EXPECT_EQ(run.result.signal_number, 0);
                EXPECT_EQ(run.result.exit_status, expected.status);
                EXPECT_NE(run.result.exit_status, 0);
                const std::string& output = run.result.standard_output;
                EXPECT_TRUE(output.starts_with(expected_banner()));
                EXPECT_TRUE(output.ends_with(message(expected.status))) << testing::PrintToString(
                    output.substr(output.size() - std::min<std::size_t>(output.size(), 80)));
                if (kind == fault_kind::port_in_use && expected.status == 7) {
                    EXPECT_EQ(output, expected_banner() +
                                          "\\\\.\\SCSI0:: in use by other process\n" + message(7));
                }
                EXPECT_EQ(run.result.standard_error, "");
                ASSERT_GE(run.log.size(), expected.same_lines);
                for (std::size_t i = 0; i < expected.same_lines; ++i) {
                    EXPECT_EQ(run.log[i].text, clean.log[i].text) << "log line " << i + 1;
                }
                for (const std::uint8_t id : all_regions) {
                    EXPECT_TRUE(run.regions.at(id) == expected.regions.at(id))
                        << "region 0x" << std::hex << int{id} << std::dec << ": "
                        << first_difference(run.regions.at(id), expected.regions.at(id));
                }

                const bool held = failed_parts() == failures_before;
                ++command_cases;
                command_held += held ? 1 : 0;
            }
        }
        cases_run += command_cases;
        cases_held += command_held;
        figures += "  " + label + ": " + std::to_string(command_cases) + " cases, " +
                   std::to_string(command_held) + " held\n";
    }
    std::printf("fault matrix:\n%s  all: %d cases run, %d held\n", figures.c_str(), cases_run,
                cases_held);
    EXPECT_EQ(cases_held, cases_run);
}
