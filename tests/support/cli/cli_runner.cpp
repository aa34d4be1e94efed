// SPDX-License-Identifier: BSD-2-Clause
#include "support/cli/cli_runner.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

// The Windows way of starting the program and of naming the directory: cli_runner_windows.cpp.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

// Runs a command-line program as a child process, collects both output streams and how it ended,
// and provides temporary folders for test files. The arguments and environment are prepared before
// the fork; the child then only redirects its streams, changes directory and executes. The parent
// closes its copies of the write ends, reads until both streams end, and only then waits for the
// child. A third pipe tells a program that could not be started from one that ran and failed.
extern char** environ;

namespace {

// Owns both ends of a pipe and closes whatever is still open on destruction, so early returns and
// exceptions leak no descriptors.
struct pipe_pair {
    int read_end = -1;
    int write_end = -1;
    pipe_pair() {
        int ends[2];
        // With O_CLOEXEC the started program keeps only the copies dup2 makes on its standard
        // streams. It also closes the failure pipe on a successful execve, which the parent sees
        // as end of file.
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        read_end = ends[0];
        write_end = ends[1];
    }
    ~pipe_pair() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) {
            ::close(read_end);
            // The -1 marks the end as closed, so a second call or the destructor cannot close a
            // descriptor number that has since been reused.
            read_end = -1;
        }
    }
    void close_write() {
        if (write_end >= 0) {
            ::close(write_end);
            write_end = -1;
        }
    }
};

// Builds the child's environment from this process's own, with the request's entries taking
// precedence. An inherited variable of the same name is dropped rather than kept beside the new
// one, because a lookup might find the old value first.
std::vector<std::string> merged_environment(const cli_request& request) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [extra_name, value] : request.environment) {
            replaced = replaced || extra_name == name;
        }
        if (!replaced) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : request.environment) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// Makes the null-terminated pointer array execve expects. The pointers lead into the given
// strings, so that vector must outlive the result and stay unchanged.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Reads both pipes until both are closed, so neither stream can fill up and stall the child.
void drain(pipe_pair& out, pipe_pair& err, cli_result& result) {
    std::array<pollfd, 2> watched{{{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&result.standard_output, &result.standard_error};
    int open_streams = 2;
    std::array<char, 65536> chunk{};
    while (open_streams > 0) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        for (std::size_t index = 0; index < watched.size(); ++index) {
            // A hang-up also sets revents without being asked for, so a closed stream still
            // reaches the read below, which returns 0.
            if (watched[index].fd < 0 || watched[index].revents == 0) {
                continue;
            }
            const ssize_t count = ::read(watched[index].fd, chunk.data(), chunk.size());
            if (count > 0) {
                sinks[index]->append(chunk.data(), static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                // poll ignores entries with a negative descriptor, so the finished stream drops
                // out while the other is still read. An interrupted read does not come here and is
                // tried again in the next round.
                watched[index].fd = -1;
                --open_streams;
            }
        }
    }
}

} // namespace

// Failing to start the program is recorded as a test failure and returns the result as it stands;
// pipe and poll errors throw. The directory change precedes execve, so a relative program path is
// resolved from the requested working directory.
cli_result run_cli(const std::filesystem::path& program, const cli_request& request) {
    cli_result result;
    std::string program_text = program.string();
    std::vector<std::string> argument_texts{program_text};
    argument_texts.insert(argument_texts.end(), request.arguments.begin(), request.arguments.end());
    std::vector<std::string> environment_texts = merged_environment(request);
    std::vector<char*> argv = pointers_to(argument_texts);
    std::vector<char*> envp = pointers_to(environment_texts);
    const std::string directory = request.working_directory.string();

    pipe_pair out;
    pipe_pair err;
    pipe_pair exec_failure; // carries errno when execve fails
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed: " << std::strerror(errno);
        return result;
    }
    if (child == 0) {
        // Standard input is /dev/null, so a program that tries to read gets end of file at once
        // instead of waiting on the terminal.
        int input = ::open("/dev/null", O_RDONLY);
        if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 ||
            ::dup2(out.write_end, STDOUT_FILENO) < 0 || ::dup2(err.write_end, STDERR_FILENO) < 0 ||
            (!directory.empty() && ::chdir(directory.c_str()) != 0)) {
            // errno is saved first because the write may change it. _exit then ends the child
            // without running the exit handlers or flushing the buffers it inherited from the test
            // process.
            const int error = errno;
            (void)!::write(exec_failure.write_end, &error, sizeof error);
            ::_exit(127);
        }
        ::execve(program_text.c_str(), argv.data(), envp.data());
        const int error = errno;
        (void)!::write(exec_failure.write_end, &error, sizeof error);
        ::_exit(127);
    }
    // While the parent held a write end open, the reads would never see end of file and the steps
    // below would hang.
    out.close_write();
    err.close_write();
    exec_failure.close_write();

    // Draining comes before waiting: a child blocked on a full pipe would never exit.
    drain(out, err, result);

    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int start_error = 0;
    // After a successful execve nothing was written and this read returns 0. A full int means the
    // child failed before the program ran, so its exit status 127 is not taken for the program's
    // own.
    if (::read(exec_failure.read_end, &start_error, sizeof start_error) ==
        static_cast<ssize_t>(sizeof start_error)) {
        ADD_FAILURE() << "cannot start " << program_text << ": " << std::strerror(start_error);
        return result;
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal_number = WTERMSIG(status);
    }
    return result;
}

// Creates the folder under TMPDIR, or under /tmp when that is unset or empty. mkdtemp replaces the
// six X's in place, so pattern holds the real name only after the call.
temporary_directory::temporary_directory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/mirvos-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

#endif

temporary_directory::~temporary_directory() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Creates missing parent folders and replaces an existing file. The path must be relative: joining
// an absolute one would discard the temporary folder's path.
std::filesystem::path temporary_directory::write_file(const std::filesystem::path& relative,
                                                      std::string_view contents) const {
    const std::filesystem::path target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    // Binary mode keeps the contents byte for byte, with no line-end conversion on Windows.
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!file) {
        throw std::runtime_error("cannot write " + target.string());
    }
    return target;
}
