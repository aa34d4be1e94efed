// SPDX-License-Identifier: BSD-2-Clause
// What every harness shares: the replacement of error_message, silenced output and a work
// directory. The harnesses link with --wrap for error_message, so every call the tool makes goes
// here instead and ends only the current input (the real function prints, frees the device
// records and exits).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "fuzz/fuzz_input.h"

// The mangled name of `void error_message(int)`, prefixed as the linker's --wrap expects.
extern "C" [[noreturn]] void __wrap__Z13error_messagei(int status) {
    throw fuzz_input_ended{status};
}

void fuzz_silence_stdout() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
}

namespace {

std::string make_work_directory() {
    std::string path = (std::filesystem::temp_directory_path() / "mirvos-fuzz-XXXXXX").string();
    if (mkdtemp(path.data()) == nullptr) {
        std::abort();
    }
    return path;
}

void remove_work_directory() {
    std::error_code ignored;
    std::filesystem::remove_all(fuzz_work_directory(), ignored);
}

} // namespace

const std::string& fuzz_work_directory() {
    static const std::string directory = make_work_directory();
    // Registered once the text exists, so the removal runs before the text is destroyed.
    static const bool removal_registered = std::atexit(remove_work_directory) == 0;
    (void)removal_registered;
    return directory;
}
