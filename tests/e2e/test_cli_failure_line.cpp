// SPDX-License-Identifier: BSD-2-Clause
// The line a run that fails to transfer or fetch adds on a terminal: with standard error on a
// terminal and no trace, a run ending with status 4 or 5 names the failed command (or the port,
// or the read-back) and the device's decoded answer in one line there, and suggests the trace.
// Standard output stays as it is without a terminal; other endings add nothing. (Standard error
// going to a pipe stays empty: the fault matrix holds that.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/cli/cli_runner.h"
#include "support/sim/sim_state.h"

namespace {

// Runs mirvos-sim with standard output on a pipe and standard error on a terminal (a pty in raw
// mode, so its bytes arrive as written).
cli_result run_with_terminal_error(const std::vector<std::string>& arguments,
                                   const std::filesystem::path& state) {
    cli_result result;
    int terminal = -1;
    int terminal_side = -1;
    if (openpty(&terminal, &terminal_side, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return result;
    }
    termios raw{};
    tcgetattr(terminal_side, &raw);
    cfmakeraw(&raw);
    tcsetattr(terminal_side, TCSANOW, &raw);
    std::array<int, 2> output{};
    if (pipe(output.data()) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    std::vector<std::string> words{MIRVOS_SIM_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, 0);
        dup2(output[1], 1);
        dup2(terminal_side, 2);
        setenv("MIRVOS_SIM_DIR", state.c_str(), 1);
        unsetenv("MIRVOS_SIM_COMMAND_LOG");
        if (chdir(state.c_str()) != 0) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(output[1]);
    close(terminal_side);
    std::array<pollfd, 2> sources{{{output[0], POLLIN, 0}, {terminal, POLLIN, 0}}};
    std::array<std::string*, 2> into{&result.standard_output, &result.standard_error};
    int open_sources = 2;
    while (open_sources > 0 && poll(sources.data(), sources.size(), 10000) > 0) {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (sources[i].fd < 0 || sources[i].revents == 0) {
                continue;
            }
            std::array<char, 4096> bytes{};
            const ssize_t count = read(sources[i].fd, bytes.data(), bytes.size());
            if (count <= 0) { // end of the pipe; EIO once the terminal's other side is closed
                close(sources[i].fd);
                sources[i].fd = -1;
                --open_sources;
            } else {
                into[i]->append(bytes.data(), static_cast<std::size_t>(count));
            }
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

struct failure_case {
    const char* what;
    std::vector<std::string> arguments; // "FW" stands for a firmware file
    std::string port_section;
    std::vector<std::string> faults;
    int exit_status;
    std::string line; // on the terminal; empty: nothing
    int expander_port = 0;
};

// Ports 0 to 8 present and empty: the expander on port 9 is the tenth port discovery opens.
std::string nine_empty_ports() {
    std::string sections;
    for (int port = 0; port < 9; ++port) {
        sections += "[port " + std::to_string(port) + "]\nstate = present\n\n";
    }
    return sections;
}

const std::string suggestion = "; run again with --scsi-trace to see every command\n";

const failure_case failure_cases[] = {
    {"CHECK CONDITION",
     {"-i"},
     "",
     {"read_buffer buffer=0x83 check_condition"},
     5,
     "mirvos: last failed command: SCSI0:0,0,0 READ BUFFER(10) [3C 02 83 00 00 00 00 40 00 00] "
     "data in 16384: CHECK CONDITION, fixed format, current (70h): HARDWARE ERROR, 44h/00h "
     "INTERNAL TARGET FAILURE" +
         suggestion},
    {"CHECK CONDITION with sense data that end before the ASC",
     {"-i"},
     "",
     {"read_buffer buffer=0x83 check_condition sense=70:00:05:00:00:00:00:0A:00:00:00:00"},
     5,
     "mirvos: last failed command: SCSI0:0,0,0 READ BUFFER(10) [3C 02 83 00 00 00 00 40 00 00] "
     "data in 16384: CHECK CONDITION, fixed format, current (70h): ILLEGAL REQUEST, ASC/ASCQ not "
     "delivered" +
         suggestion},
    {"BUSY",
     {"-i"},
     "",
     {"read_buffer buffer=0x81 busy"},
     4,
     "mirvos: last failed command: SCSI0:0,0,0 READ BUFFER(10) [3C 02 81 00 00 00 00 01 00 00] "
     "data in 256: BUSY" +
         suggestion},
    {"not delivered",
     {"-i"},
     "",
     {"inquiry page=0x80 not_delivered"},
     5,
     "mirvos: last failed command: SCSI0:0,0,0 INQUIRY [12 01 80 00 FC 00] data in 252: not "
     "delivered (emulated: not delivered (injected fault))" +
         suggestion},
    {"a port that does not open",
     {"-f", "0", "-d", "FW"},
     "[port 0]\nstate = unopenable\nopens = 3-\n\n",
     {},
     4,
     "mirvos: opening \\\\.\\SCSI0: failed with error 5 (access denied)" + suggestion},
    {"a read-back that differs",
     {"-f", "0", "-d", "FW"},
     "",
     {"write_buffer buffer=0x80 calls=2 corrupt"},
     4,
     "mirvos: buffer 80h read back differently from what was written, first at byte 16384" +
         suggestion},
    {"CHECK CONDITION behind the tenth port",
     {"-i"},
     nine_empty_ports(),
     {"read_buffer buffer=0x83 check_condition"},
     5,
     "mirvos: last failed command: SCSI9:0,0,0 READ BUFFER(10) [3C 02 83 00 00 00 00 40 00 00] "
     "data in 16384: CHECK CONDITION, fixed format, current (70h): HARDWARE ERROR, 44h/00h "
     "INTERNAL TARGET FAILURE" +
         suggestion,
     9},
    {"success", {"-i"}, "", {}, 0, ""},
    {"no expander (status 7)", {"-i"}, "[port 0]\nstate = absent\n\n", {}, 7, ""},
};

// A state directory with the case's enclosure and a firmware file; the arguments for it.
std::vector<std::string> prepare(const failure_case& c, const std::filesystem::path& state) {
    sim_expander expander;
    expander.port = c.expander_port;
    expander.faults = c.faults;
    sim_enclosure enclosure;
    enclosure.expanders = {expander};
    sim_create_state(state, enclosure);
    sim_write_conf(state, c.port_section + sim_render_conf(enclosure));
    firmware_image_description firmware;
    firmware.version = {3, 17, 0, 5};
    firmware.size = 40000;
    sim_write_firmware_file(state / "update.fw", firmware);
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments) {
        arguments.push_back(argument == "FW" ? (state / "update.fw").string() : argument);
    }
    return arguments;
}

} // namespace

TEST(failure_line, OnATerminalAFailedRunNamesTheCommandAndTheAnswer) {
    for (const failure_case& c : failure_cases) {
        SCOPED_TRACE(c.what);
        const sim_state_dir for_pipe;
        const sim_state_dir for_terminal;
        const cli_result piped =
            run_cli(MIRVOS_SIM_BINARY, {prepare(c, for_pipe.path),
                                        {{"MIRVOS_SIM_DIR", for_pipe.path.string()}},
                                        for_pipe.path});
        const cli_result on_terminal =
            run_with_terminal_error(prepare(c, for_terminal.path), for_terminal.path);

        EXPECT_EQ(on_terminal.exit_status, c.exit_status);
        EXPECT_EQ(piped.exit_status, c.exit_status);
        EXPECT_EQ(on_terminal.standard_output, piped.standard_output);
        EXPECT_EQ(on_terminal.standard_error, c.line);
        EXPECT_EQ(piped.standard_error, "");
    }
}

// With the trace on, the trace says it all: no line of its own is added.
TEST(failure_line, TheTraceTakesItsPlace) {
    const sim_state_dir state;
    sim_expander expander;
    expander.faults = {"read_buffer buffer=0x83 check_condition"};
    sim_enclosure enclosure;
    enclosure.expanders = {expander};
    sim_create_state(state.path, enclosure);
    const cli_result result = run_with_terminal_error({"-i", "--scsi-trace"}, state.path);
    EXPECT_EQ(result.exit_status, 5);
    EXPECT_NE(result.standard_error.find("scsi-trace: "), std::string::npos);
    EXPECT_EQ(result.standard_error.find("mirvos: "), std::string::npos) << result.standard_error;
}
