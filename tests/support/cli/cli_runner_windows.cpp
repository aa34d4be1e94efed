// SPDX-License-Identifier: BSD-2-Clause
// The Windows way of running a program for the end-to-end tests: CreateProcess with a pipe for
// each output stream, both drained at once so that neither can fill up and stall the child.
#ifdef _WIN32

#include "support/cli/cli_runner.h"

#include <windows.h>

#include <array>
#include <cctype>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace {

struct handle_owner {
    HANDLE handle = nullptr;
    handle_owner() = default;
    explicit handle_owner(HANDLE h) : handle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    handle_owner(const handle_owner&) = delete;
    handle_owner& operator=(const handle_owner&) = delete;
    ~handle_owner() { reset(); }
    void reset() {
        if (handle != nullptr) {
            ::CloseHandle(handle);
            handle = nullptr;
        }
    }
};

struct pipe_pair {
    handle_owner read_end;
    handle_owner write_end; // inherited by the child
    pipe_pair() {
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read_handle = nullptr;
        HANDLE write_handle = nullptr;
        if (!::CreatePipe(&read_handle, &write_handle, &inherited, 0)) {
            throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                    "CreatePipe");
        }
        read_end.handle = read_handle;
        write_end.handle = write_handle;
        ::SetHandleInformation(read_handle, HANDLE_FLAG_INHERIT, 0);
    }
};

// One argument as the C runtime of the child splits its command line back into words.
void append_quoted(std::string& line, const std::string& argument) {
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote itself escaped.
        line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The parent's environment with the request's entries added or replaced (names compare without
// case, as Windows compares them), as a block of NUL-terminated entries ending in an empty one.
std::string environment_block(const cli_request& request) {
    std::string block;
    char* const strings = ::GetEnvironmentStringsA();
    for (const char* entry = strings; entry != nullptr && *entry != '\0';
         entry += std::strlen(entry) + 1) {
        const std::string text(entry);
        // Entries such as "=C:=C:\dir" start with '='; their name includes it.
        const std::string name = upper(text.substr(0, text.find('=', 1)));
        bool replaced = false;
        for (const auto& [extra_name, value] : request.environment) {
            replaced = replaced || upper(extra_name) == name;
        }
        if (!replaced) {
            block += text;
            block += '\0';
        }
    }
    if (strings != nullptr) {
        ::FreeEnvironmentStringsA(strings);
    }
    for (const auto& [name, value] : request.environment) {
        block += name + "=" + value;
        block += '\0';
    }
    block += '\0';
    return block;
}

void read_all(HANDLE from, std::string& into) {
    std::array<char, 65536> chunk{};
    DWORD count = 0;
    while (::ReadFile(from, chunk.data(), static_cast<DWORD>(chunk.size()), &count, nullptr) &&
           count > 0) {
        into.append(chunk.data(), count);
    }
}

} // namespace

cli_result run_cli(const std::filesystem::path& program, const cli_request& request) {
    cli_result result;
    // A path that starts at a root but names no drive is made complete here, since the child
    // may start in another directory.
    const std::string program_text = std::filesystem::absolute(program).string();
    std::string command_line;
    append_quoted(command_line, program_text);
    for (const std::string& argument : request.arguments) {
        command_line += ' ';
        append_quoted(command_line, argument);
    }
    std::string environment = environment_block(request);
    const std::string directory = request.working_directory.string();

    pipe_pair out;
    pipe_pair err;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    handle_owner input(::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherited, OPEN_EXISTING, 0, nullptr));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.handle;
    startup.hStdOutput = out.write_end.handle;
    startup.hStdError = err.write_end.handle;
    PROCESS_INFORMATION process{};
    // Under wine a start now and then fails with ERROR_INTERNAL_ERROR while the machine is busy;
    // the same start a moment later succeeds.
    constexpr int start_attempts = 5;
    bool started = false;
    DWORD start_error = 0;
    for (int attempt = 0; attempt < start_attempts && !started; ++attempt) {
        if (attempt > 0) {
            ::Sleep(200);
        }
        started =
            ::CreateProcessA(program_text.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                             environment.data(), directory.empty() ? nullptr : directory.c_str(),
                             &startup, &process) != 0;
        start_error = started ? 0 : ::GetLastError();
    }
    if (!started) {
        ADD_FAILURE() << "cannot start " << program_text << ": error " << start_error;
        return result;
    }
    handle_owner process_handle(process.hProcess);
    handle_owner thread_handle(process.hThread);
    out.write_end.reset();
    err.write_end.reset();
    input.reset();

    std::thread error_reader(read_all, err.read_end.handle, std::ref(result.standard_error));
    read_all(out.read_end.handle, result.standard_output);
    error_reader.join();

    ::WaitForSingleObject(process_handle.handle, INFINITE);
    DWORD code = 0;
    if (::GetExitCodeProcess(process_handle.handle, &code)) {
        result.exit_status = static_cast<int>(code);
    }
    return result;
}

temporary_directory::temporary_directory() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937 generator(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate =
            base / ("mirvos-test-" + std::to_string(generator() % 100000000));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a directory under " + base.string());
}
#endif
