// A full firmware download on the emulated enclosure: the real `mirvos-sim -f all -d FILE` with a
// 1.5 MiB firmware file, each run on a fresh default enclosure. Prints the commands the expander
// received (from the emulator's command log) and the wall time of the whole run beside the time
// `cp` takes to copy the same bytes three times.
//
//   bench_firmware_download_emulated [repetitions]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/default_enclosure.h"
#include "emulator/enclosure_images.h"
#include "emulator/enclosure_state.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::size_t firmware_file_size = 0x180000;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct temporary_directory {
    std::filesystem::path path;
    temporary_directory() {
        path =
            std::filesystem::temp_directory_path() / ("mirvos-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
    }
    ~temporary_directory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string quoted(const std::filesystem::path& path) {
    return '\'' + path.string() + '\'';
}

struct command_counts {
    int total = 0;
    int firmware_writes = 0; // WRITE BUFFER to buffer IDs 0x80-0x82
    int firmware_reads = 0;  // READ BUFFER from buffer IDs 0x80-0x82
};

// Lines of the emulator's command log: "<unit> <opcode> <cdb byte 2> <status>"; the lines of
// port opens ("<device> open - <outcome>") are not commands.
command_counts count_commands(const std::filesystem::path& log) {
    command_counts counts;
    std::ifstream in(log);
    std::string unit, opcode, buffer, status;
    while (in >> unit >> opcode >> buffer >> status) {
        if (opcode == "open") {
            continue;
        }
        ++counts.total;
        const bool firmware = buffer == "80" || buffer == "81" || buffer == "82";
        counts.firmware_writes += firmware && opcode == "3B";
        counts.firmware_reads += firmware && opcode == "3C";
    }
    return counts;
}

} // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    temporary_directory dir;
    firmware_image_description firmware;
    firmware.version = {3, 17, 0, 5};
    firmware.size = firmware_file_size;
    const auto image = build_firmware_image(firmware);
    const auto source = dir.path / "image.fw";
    std::string error;
    if (!write_file_atomically(source, image, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    std::printf("mirvos-sim -f all -d <%zu-byte .fw> on a fresh default enclosure\n", image.size());
    std::printf("%-4s %9s %9s %9s %14s %14s %8s\n", "run", "commands", "fw-write", "fw-read",
                "mirvos-sim (s)", "cp x3 (s)", "ratio");
    for (int run = 1; run <= repetitions; ++run) {
        const auto state = dir.path / ("state" + std::to_string(run));
        const auto log = dir.path / ("commands" + std::to_string(run) + ".log");
        if (!create_default_enclosure(state, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        const std::string command =
            "MIRVOS_SIM_DIR=" + quoted(state) + " MIRVOS_SIM_COMMAND_LOG=" + quoted(log) + " " +
            quoted(MIRVOS_SIM_BINARY) + " -f all -d " + quoted(source) + " > /dev/null";
        const auto start = clock_type::now();
        const int status = std::system(command.c_str());
        const double download = seconds_since(start);
        if (status != 0) {
            std::fprintf(stderr, "mirvos-sim -f all failed (%d)\n", status);
            return 1;
        }
        const auto copy_start = clock_type::now();
        for (int region = 0; region < 3; ++region) {
            const auto target = dir.path / ("copy" + std::to_string(region) + ".bin");
            if (std::system(("cp " + quoted(source) + " " + quoted(target)).c_str()) != 0) {
                std::fprintf(stderr, "cp failed\n");
                return 1;
            }
        }
        const double copy = seconds_since(copy_start);
        const command_counts counts = count_commands(log);
        std::printf("%-4d %9d %9d %9d %14.4f %14.4f %8.1f\n", run, counts.total,
                    counts.firmware_writes, counts.firmware_reads, download, copy, download / copy);
    }
    return 0;
}
