// The work of a full firmware download on the emulated enclosure, through the transfer engine:
// 1.5 MiB written to each of the firmware regions 0x80, 0x81 and 0x82 and read back for
// verification. Printed beside the time `cp` takes to copy the same bytes three times, so that the
// overhead of the tool and the emulator is visible.
//
//   bench_firmware_download_emulated [repetitions]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "emulator/default_enclosure.h"
#include "emulator/enclosure_images.h"
#include "emulator/enclosure_state.h"
#include "expander/expander_assistance.h"
#include "platforms/emulated/platform_emulated.h"
#include "scsi/scsi_generic_assistance_windows.h"

namespace {

using clock_type = std::chrono::steady_clock;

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

} // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    temporary_directory dir;
    const auto state = dir.path / "state";
    std::string error;
    if (!create_default_enclosure(state, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    ::setenv("MIRVOS_SIM_DIR", state.c_str(), 1);
    emulated_platform_forget_state();
    scsi_write_present_flag = 0;

    scsi_device_list list{};
    if (scsi_device_scan(list) != 1) {
        std::fprintf(stderr, "the default enclosure should hold one expander\n");
        return 1;
    }
    firmware_image_description firmware;
    firmware.version = {3, 17, 0, 5};
    firmware.size = 0x180000;
    const auto image = build_firmware_image(firmware);
    const int length = static_cast<int>(image.size());
    const auto source = dir.path / "image.fw";
    if (!write_file_atomically(source, image, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    std::printf("full firmware download work: %d bytes to each of regions 0x80-0x82, read back\n",
                length);
    std::printf("%-4s %14s %14s %8s\n", "run", "mirvos-sim (s)", "cp x3 (s)", "ratio");
    int status = 0;
    for (int run = 1; run <= repetitions; ++run) {
        const auto start = clock_type::now();
        for (std::uint8_t id = 0x80; id <= 0x82 && status == 0; ++id) {
            status = scsi_write_buffer(list[0].get(), 2, id, length, 0, image);
            if (status == 0) {
                status = scsi_write_buffer_verification(list[0].get(), id, length, image);
            }
        }
        const double transfer = seconds_since(start);
        if (status != 0) {
            std::fprintf(stderr, "transfer failed with %d\n", status);
            break;
        }
        const auto copy_start = clock_type::now();
        for (int region = 0; region < 3; ++region) {
            const auto target = dir.path / ("copy" + std::to_string(region) + ".bin");
            const std::string command = "cp '" + source.string() + "' '" + target.string() + "'";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "cp failed\n");
                return 1;
            }
        }
        const double copy = seconds_since(copy_start);
        std::printf("%-4d %14.4f %14.4f %8.1f\n", run, transfer, copy, transfer / copy);
    }
    release_device_records(list);
    return status == 0 ? 0 : 1;
}
