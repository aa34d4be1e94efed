// SPDX-License-Identifier: BSD-2-Clause
// Runs a program with an argument list (no shell) and captures its exact output and exit status,
// for end-to-end tests of the command line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct cli_request {
    std::vector<std::string> arguments; // after the program name
    // Added to (or replacing entries of) the test's own environment.
    std::vector<std::pair<std::string, std::string>> environment;
    std::filesystem::path working_directory; // empty: the test's own
};

struct cli_result {
    std::string standard_output; // exact bytes
    std::string standard_error;
    int exit_status = -1;  // the exit code, or -1 when the program did not exit normally
    int signal_number = 0; // the signal that ended the program, or 0
};

// Standard input is /dev/null (NUL on Windows). Fails the calling test (and returns exit_status -1)
// when the program cannot be started.
cli_result run_cli(const std::filesystem::path& program, const cli_request& request);

// A fresh directory under the system's temporary folder, removed with its contents at the end
// of the scope.
class temporary_directory {
  public:
    temporary_directory();
    ~temporary_directory();
    temporary_directory(const temporary_directory&) = delete;
    temporary_directory& operator=(const temporary_directory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file below the directory (creating folders on the way) and returns its path.
    std::filesystem::path write_file(const std::filesystem::path& relative,
                                     std::string_view contents = {}) const;

  private:
    std::filesystem::path path_;
};
