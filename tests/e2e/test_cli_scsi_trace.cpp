// SPDX-License-Identifier: BSD-2-Clause
// --scsi-trace end to end on emulated enclosures. With each kind of fault the fault matrix injects
// (a port that does not open, a port in use, a request not delivered, BUSY, CHECK CONDITION, a
// read-back that differs) and with a UNIT ATTENTION: the trace on standard error names the
// command and the device's answer, every open and every command the enclosure saw appears in it in
// order, and standard output, the exit status and what was sent are exactly those of the same run
// without the option.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli/cli_runner.h"
#include "support/cli/expected_banner.h"
#include "support/sim/sim_state.h"

namespace {

// Runs the simulated program on emulated enclosures and holds the trace it prints on standard
// error against the command log that the simulator writes on its own. run_case builds a fresh
// enclosure from a trace_case, runs the program with the given options in front and returns its
// output together with the log. events_of_log and events_of_trace then reduce the two differently
// worded records to the same short event strings, so that a plain comparison finds a missing,
// extra or misplaced entry. The table drives the main test, while the later tests look at the
// trace levels, bad level values and port naming.
struct trace_case {
    const char* what;
    std::vector<std::string> arguments; // "FW" stands for a firmware file
    std::string port_section;           // enclosure.conf lines before the expander
    std::vector<std::string> faults;
    std::vector<std::string> extra_lines;
    // Compared with the run without the option; the traced run is then compared with that one.
    int exit_status;
    // Patterns of whole lines after "scsi-trace: ", to be found in this order (others between).
    std::vector<std::string> expected;
};

const std::string milliseconds = R"(, \d+\.\d{3} ms)";
// Built from milliseconds and used by the table below. These constants are initialised in the
// order they are written, so the three must keep this order.
const std::string delivered = ", emulated: delivered" + milliseconds;

// A pattern has to match the whole rest of the line, so brackets, parentheses and backslashes that
// are meant literally are escaped. The command bytes and the length after them must agree: in READ
// BUFFER(10), bytes 6 to 8 are 00 40 00, which is 16384. A range such as "opens = 3-" begins at
// that open and has no end, so the case that uses it expects two good opens and then error 5.
const trace_case trace_cases[] = {
    {"CHECK CONDITION on every read of the manufacturing image",
     {"-i"},
     "",
     {"read_buffer buffer=0x83 check_condition"},
     {},
     5,
     {R"(#\d+ SCSI0:0,0,0 READ BUFFER\(10\) \[3C 02 83 00 00 00 00 40 00 00\] data in 16384: )"
      "CHECK CONDITION, 0 bytes delivered" +
          delivered,
      R"(#\d+   sense: fixed format, current \(70h\): HARDWARE ERROR, 44h/00h INTERNAL TARGET )"
      "FAILURE",
      R"(#\d+ SCSI0:0,0,0 READ BUFFER\(10\) \[3C 02 83 [0-9A-F ]+\] data in 16384 \(retry 1 of )"
      R"(2\): CHECK CONDITION, .*)",
      R"(#\d+   sense: .*)",
      R"(#\d+ SCSI0:0,0,0 READ BUFFER\(10\) \[3C 02 83 [0-9A-F ]+\] data in 16384 \(retry 2 of )"
      R"(2\): CHECK CONDITION, .*)"}},
    {"ILLEGAL REQUEST with a field pointer",
     {"-i"},
     "",
     {"read_buffer buffer=0x83 check_condition "
      "sense=70:00:05:00:00:00:00:0A:00:00:00:00:24:00:00:C0:00:02"},
     {},
     5,
     {R"(#\d+ SCSI0:0,0,0 READ BUFFER\(10\) .*: CHECK CONDITION, .*)",
      R"(#\d+   sense: fixed format, current \(70h\): ILLEGAL REQUEST, 24h/00h INVALID FIELD IN )"
      "CDB, field pointer: CDB byte 2"}},
    {"BUSY on the first firmware header",
     {"-i"},
     "",
     {"read_buffer buffer=0x80 busy"},
     {},
     4,
     {R"(#\d+ SCSI0:0,0,0 READ BUFFER\(10\) \[3C 02 80 00 00 00 00 01 00 00\] data in 256: BUSY, )"
      "0 bytes delivered" +
      delivered}},
    {"an INQUIRY not delivered",
     {"-i"},
     "",
     {"inquiry page=0x80 not_delivered"},
     {},
     5,
     {R"(#\d+ SCSI0:0,0,0 INQUIRY \[12 01 80 00 FC 00\] data in 252: not delivered, emulated: )"
      R"(not delivered \(injected fault\))" +
      milliseconds}},
    {"port 0 unopenable for the write",
     {"-f", "0", "-d", "FW"},
     "[port 0]\nstate = unopenable\nopens = 3-\n\n",
     {},
     {},
     4,
     {R"(open \\\\\.\\SCSI0: \(read/write, share read/write\): ok)",
      R"(open \\\\\.\\SCSI0: \(read/write, share read\): ok)",
      R"(open \\\\\.\\SCSI0: \(read/write, share read/write\): error 5 \(access denied\))"}},
    {"port 0 in use by another process",
     {"-i"},
     "[port 0]\nstate = in-use\nopens = 2-\n\n",
     {},
     {},
     5,
     {R"(open \\\\\.\\SCSI0: \(read/write, share read\): error 32 \(in use by another )"
      R"(process\))"}},
    {"a firmware piece that reads back differently",
     {"-f", "0", "-d", "FW"},
     "",
     {"write_buffer buffer=0x80 calls=1 corrupt"},
     {},
     4,
     {R"(#\d+ SCSI0:0,0,0 WRITE BUFFER\(10\) \[3B 02 80 00 00 00 00 40 00 00\] data out 16384: )"
      "GOOD, 16384 bytes delivered" +
          delivered,
      "read-back of buffer 80h differs from what was written, first at byte 0"}},
    {"the UNIT ATTENTION after a reset",
     {"-i"},
     "",
     {},
     {"unit_attention = power_on"},
     0,
     {R"(#\d+ SCSI0:0,0,0 RECEIVE DIAGNOSTIC RESULTS \[1C 01 01 02 00 00\] data in 512: CHECK )"
      "CONDITION, .*",
      R"(#\d+   sense: fixed format, current \(70h\): UNIT ATTENTION, 29h/00h POWER ON, RESET, OR )"
      "BUS DEVICE RESET OCCURRED",
      R"(#\d+ SCSI0:0,0,0 RECEIVE DIAGNOSTIC RESULTS \[1C 01 01 02 00 00\] data in 512 )"
      R"(\(resent after UNIT ATTENTION\): GOOD, \d+ bytes delivered)" +
          delivered}},
};

// Text that ends in a line break gives no extra empty line, and empty text gives no lines. An
// empty line in the middle is kept, and then fails the check that every trace line has its prefix.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.ends_with('\r')) { // Windows writes standard error in text mode
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// What the enclosure's command log and the trace both tell, one entry per open and per command:
// "open NAME ok", "open NAME error N", "OP B2 STATUS" with "AA/QQ" after a CHECK CONDITION.
std::vector<std::string> events_of_log(const std::vector<std::string>& log) {
    std::vector<std::string> events;
    for (const std::string& line : log) {
        std::istringstream fields(line);
        // Fields that a shorter line lacks stay empty. The fifth field is read only to step over
        // it and reach the code that a CHECK CONDITION needs.
        std::string first, second, third, fourth, key, code;
        fields >> first >> second >> third >> fourth >> key >> code;
        if (second == "open") {
            // The log names the cause in a word, the trace gives the Windows error number: 2 is
            // not found, 5 access denied, 32 a sharing violation. Any other word passes through
            // unchanged, which is how "ok" comes out the same on both sides.
            const std::string error = fourth == "absent"       ? "error 2"
                                      : fourth == "unopenable" ? "error 5"
                                      : fourth == "in-use"     ? "error 32"
                                                               : fourth;
            events.push_back("open " + first + " " + error);
            continue;
        }
        // An unlisted status becomes "status" and its value, a form events_of_trace cannot
        // produce. The comparison then fails, so a new status has to be added here before a test
        // can rely on it.
        const std::string status = fourth == "00"              ? "GOOD"
                                   : fourth == "02"            ? "CHECK CONDITION " + code
                                   : fourth == "08"            ? "BUSY"
                                   : fourth == "not-delivered" ? "not delivered"
                                                               : "status " + fourth;
        // A BUSY answer to a read of buffer 0x80 becomes "3C 80 BUSY".
        events.push_back(second + " " + third + " " + status);
    }
    return events;
}

// Lines that fit none of the three patterns add no event, for example the note that a read-back
// differs. The patterns are static because building a std::regex is slow and the function runs for
// every case.
std::vector<std::string> events_of_trace(const std::vector<std::string>& trace) {
    static const std::regex open(R"(scsi-trace: open (\S+) \([^)]*\): (ok|error \d+).*)");
    // Captures the first and third command bytes and the status, and passes over the second byte.
    // The part up to the colon also takes in remarks such as "(retry 1 of 2)", so a repeated
    // command counts as an event of its own, as it does in the log.
    static const std::regex command(
        R"(scsi-trace: #\d+ SCSI\d+:\d+,\d+,\d+ [^\[]+\[([0-9A-F]{2}) [0-9A-F]{2} ([0-9A-F]{2})[^\]]*\] )"
        R"([^:]+: (not delivered|[A-Z][A-Z -]+), .*)");
    // Captures the two code bytes, so "44h/00h" gives 44 and 00. The "(70h)" earlier in the line
    // cannot match, as it has no slash and second byte.
    static const std::regex sense(
        R"(scsi-trace: #\d+   sense: .*, ([0-9A-F]{2})h/([0-9A-F]{2})h .*)");
    std::vector<std::string> events;
    for (const std::string& line : trace) {
        std::smatch match;
        if (std::regex_match(line, match, open)) {
            events.push_back("open " + match[1].str() + " " + match[2].str());
        } else if (std::regex_match(line, match, command)) {
            events.push_back(match[1].str() + " " + match[2].str() + " " + match[3].str());
        } else if (std::regex_match(line, match, sense) && !events.empty()) {
            // The sense line follows the command it belongs to, so its code completes the latest
            // event: "3C 83 CHECK CONDITION" becomes "3C 83 CHECK CONDITION 44/00". The test for
            // an empty list above matters because back() on an empty vector is undefined.
            events.back() += " " + match[1].str() + "/" + match[2].str();
        }
    }
    return events;
}

// Holds copies of the output and the log lines, so it stays usable after the state directory, a
// local of run_case, has gone out of scope.
struct traced_run {
    cli_result result;
    std::vector<std::string> log;
};

// Each call starts from a new state, so faults that count calls or opens begin at one again and
// two runs of the same case can be compared.
traced_run run_case(const trace_case& c, const std::vector<std::string>& options) {
    const sim_state_dir state;
    sim_expander expander;
    expander.faults = c.faults;
    expander.extra_lines = c.extra_lines;
    sim_enclosure enclosure;
    enclosure.expanders = {expander};
    sim_create_state(state.path, enclosure);
    // Written after the state is created, so that the configuration the program reads has the port
    // lines in front. An empty port_section leaves just the rendered enclosure.
    sim_write_conf(state.path, c.port_section + sim_render_conf(enclosure));
    firmware_image_description firmware;
    firmware.version = {3, 17, 0, 5};
    // More than two pieces of 16384 bytes, so the write of this file takes several commands.
    firmware.size = 40000;
    sim_write_firmware_file(state.path / "update.fw", firmware);

    std::vector<std::string> arguments = options;
    for (const std::string& argument : c.arguments) {
        // The file's path depends on the state directory, so the table can only hold the
        // placeholder FW.
        arguments.push_back(argument == "FW" ? (state.path / "update.fw").string() : argument);
    }
    const auto log = state.path / "commands.log";
    traced_run run;
    run.result = run_cli(MIRVOS_SIM_BINARY, {arguments,
                                             {{"MIRVOS_SIM_DIR", state.path.string()},
                                              {"MIRVOS_SIM_COMMAND_LOG", log.string()}},
                                             state.path});
    // Read once the program has ended. If no log was written the loop does not run and the log is
    // simply empty.
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        run.log.push_back(line);
    }
    return run;
}

} // namespace

TEST(scsi_trace, EachFaultKindIsNamedAndStandardOutputStaysAsItWas) {
    for (const trace_case& c : trace_cases) {
        SCOPED_TRACE(c.what);
        // The two runs differ in the option alone, so any difference between them comes from
        // tracing.
        const traced_run plain = run_case(c, {});
        const traced_run traced = run_case(c, {"--scsi-trace"});

        EXPECT_EQ(plain.result.exit_status, c.exit_status);
        EXPECT_EQ(traced.result.exit_status, plain.result.exit_status);
        EXPECT_EQ(traced.result.standard_output, plain.result.standard_output);
        // With nothing on standard error in the plain run, whatever the traced run prints there
        // has to be trace, which the prefix check below relies on.
        EXPECT_EQ(plain.result.standard_error, "");
        // Tracing must not add, drop or reorder a command sent to the device.
        EXPECT_EQ(traced.log, plain.log);

        const auto trace = lines_of(traced.result.standard_error);
        for (const std::string& line : trace) {
            EXPECT_TRUE(line.starts_with("scsi-trace: ")) << line;
        }
        // Works in both directions: a command the trace leaves out fails, and so does one it
        // reports that the enclosure did not see.
        EXPECT_EQ(events_of_trace(trace), events_of_log(traced.log));

        auto next = trace.begin();
        for (const std::string& pattern : c.expected) {
            const std::regex wanted("scsi-trace: " + pattern);
            // The search goes on from the line after the last match, which enforces the order
            // while allowing other lines in between.
            next = std::find_if(next, trace.end(), [&](const std::string& line) {
                return std::regex_match(line, wanted);
            });
            // Must come before the increment, as moving past end() is undefined. It leaves the
            // whole test, so the cases after a failed one are not run.
            ASSERT_NE(next, trace.end()) << "no line (in order) matches: " << pattern << "\n"
                                         << traced.result.standard_error;
            // Steps off the matched line, so that two equal patterns need two different lines.
            ++next;
        }
    }
}

// Level 2 adds the sense bytes and at most 256 bytes of each command's data, 16 to a row.
TEST(scsi_trace, LevelTwoShowsBoundedDataAndSenseBytes) {
    // Only the first read of the buffer fails, so a repeat succeeds and the run ends with status 0
    // while the trace still has sense data to show.
    const trace_case c{"level 2", {"-i"}, "", {"read_buffer buffer=0x83 calls=1 check_condition"},
                       {},        0,      {}};
    const traced_run level_one = run_case(c, {"--scsi-trace=1"});
    const traced_run level_two = run_case(c, {"--scsi-trace=2"});
    EXPECT_EQ(level_two.result.standard_output, level_one.result.standard_output);
    EXPECT_EQ(level_one.result.exit_status, 0);

    const auto one = lines_of(level_one.result.standard_error);
    const auto two = lines_of(level_two.result.standard_error);
    // The lines themselves cannot be compared between two runs because of their times; the events
    // can.
    EXPECT_EQ(events_of_trace(two), events_of_trace(one));
    // The second group is present only when the data was cut, and the third is the full length
    // before cutting.
    const std::regex data_header(
        R"(scsi-trace: #\d+   data (in|out), (first 256 of )?(\d+) bytes:)");
    const std::regex row(R"(scsi-trace: #\d+     ([0-9A-F]{4}): ((?:[0-9A-F]{2} ?){1,16}))");
    int headers = 0;
    for (std::size_t i = 0; i < two.size(); ++i) {
        std::smatch match;
        if (!std::regex_match(two[i], match, data_header)) {
            continue;
        }
        ++headers;
        const std::size_t total = std::stoul(match[3]);
        const std::size_t shown = std::min<std::size_t>(total, 256);
        // The remark about the first 256 bytes must appear exactly when there are more: at 512
        // bytes, but not at 256.
        EXPECT_EQ(match[2].matched, total > 256) << two[i];
        std::size_t rows = 0;
        // The index is tested before the line is read, since the last row may also be the last
        // line of the trace.
        while (i + 1 + rows < two.size() && std::regex_match(two[i + 1 + rows], row)) {
            ++rows;
        }
        // Rounds up to whole rows: 252 bytes need 16 rows, 512 bytes are cut to 256 and also give
        // 16, and no data gives none.
        EXPECT_EQ(rows, (shown + 15) / 16) << two[i];
    }
    // Without this the loop would pass even if no line looked like a data header.
    EXPECT_GT(headers, 10);
    // The number is part of the text searched for, so the failing read has to be the third
    // numbered command; a change in what the program sends before it shows up here.
    EXPECT_NE(
        std::find(two.begin(), two.end(),
                  "scsi-trace: #3   sense bytes: 70 00 04 00 00 00 00 0A 00 00 00 00 44 00 00 "
                  "00 00 00"),
        two.end())
        << level_two.result.standard_error;
    for (const std::string& line : one) { // level 1 shows no bytes
        EXPECT_FALSE(std::regex_match(line, data_header)) << line;
        EXPECT_FALSE(std::regex_match(line, row)) << line;
        EXPECT_EQ(line.find("sense bytes"), std::string::npos) << line;
    }
}

TEST(scsi_trace, ALevelOtherThanOneOrTwoIsASyntaxError) {
    const sim_state_dir state;
    sim_create_default_state(state.path);
    // The value is judged as a whole: "=12" is refused although it begins with a valid level, and
    // so is an equals sign with nothing after it.
    for (const std::string level : {"=0", "=3", "=x", "=", "=12"}) {
        const cli_result result =
            run_cli(MIRVOS_SIM_BINARY, {{"-i", "--scsi-trace" + level},
                                        {{"MIRVOS_SIM_DIR", state.path.string()}},
                                        state.path});
        EXPECT_EQ(result.exit_status, 2) << level;
        EXPECT_EQ(result.standard_output,
                  expected_banner() + "\rError, invalid syntax or incomplete command\n")
            << level;
        // A refused level must not start a trace.
        EXPECT_EQ(result.standard_error, "") << level;
    }
    // The option is no function of its own.
    const cli_result alone =
        run_cli(MIRVOS_SIM_BINARY,
                {{"--scsi-trace"}, {{"MIRVOS_SIM_DIR", state.path.string()}}, state.path});
    EXPECT_EQ(alone.exit_status, 2);
    EXPECT_EQ(alone.standard_error, "");
}

// Ten ports: discovery opens ports 0 to 9 one after another, and the later opens of port 9 get
// the addresses the freed ports had. Every command is named by the port it went to.
TEST(scsi_trace, TheExpanderBehindTheTenthPortIsNamedByItsOwnPort) {
    const sim_state_dir state;
    sim_expander expander;
    expander.port = 9;
    sim_enclosure enclosure;
    // Ports 0 to 8 are present but have no expander behind them, so discovery has to pass nine
    // ports before it finds the one on port 9.
    for (int port = 0; port < 9; ++port) {
        enclosure.ports.push_back(sim_port{port, "present"});
    }
    enclosure.expanders = {expander};
    sim_create_state(state.path, enclosure);
    const cli_result result =
        run_cli(MIRVOS_SIM_BINARY,
                {{"-i", "--scsi-trace"}, {{"MIRVOS_SIM_DIR", state.path.string()}}, state.path});
    EXPECT_EQ(result.exit_status, 0);
    // Needs a word straight after the number and one space, so it skips sense lines, which have
    // more spaces there, and open lines, which have no number.
    const std::regex command(R"(scsi-trace: #\d+ (\S+) .*)");
    int commands = 0;
    for (const std::string& line : lines_of(result.standard_error)) {
        std::smatch match;
        if (std::regex_match(line, match, command)) {
            ++commands;
            // A name still tied to a reused address would show one of the ports 0 to 8 here.
            EXPECT_EQ(match[1].str(), "SCSI9:0,0,0") << line;
        }
    }
    // Makes sure the loop did check commands, as it would also pass on an empty trace.
    EXPECT_GT(commands, 10) << result.standard_error;
}
