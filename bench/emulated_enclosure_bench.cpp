// SPDX-License-Identifier: BSD-2-Clause
// How fast the emulated enclosure answers, measured on whole processes of the real mirvos-sim,
// each run paired in the same loop with the run it is compared with (their order alternating),
// after warm-up rounds; medians of the per-pair ratios with their spread (lowest and highest).
//
//   -l against `true`;
//   -l and -i -t <the last expander> with 1, 4, 16 and 64 expanders, against 1 expander;
//   -f all -d <1.5 MiB firmware file> on a fresh enclosure against bench_durable_write_floor,
//   which writes, reads back and durably replaces the same bytes in one process;
//   the same -f all again on the enclosure it left: the region files it replaces.
//
// CPU is user plus system time of the child; peak memory its maximum resident set. With
// --instructions, every case also runs once under valgrind's callgrind for its instruction count
// (not disturbed by other work on the machine), and the share of -l spent in the dynamic loader.
//
//   bench_emulated_enclosure [--rounds N] [--instructions] [--sim PATH]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/default_enclosure.h"
#include "emulator/enclosure_images.h"
#include "emulator/enclosure_state.h"

namespace {

namespace fs = std::filesystem;

struct run_cost {
    double wall = 0; // seconds
    double cpu = 0;  // seconds, user + system
    long peak_kib = 0;
};

struct options {
    int rounds = 11;
    int warm_up = 2;
    bool instructions = false;
    std::string sim = MIRVOS_SIM_BINARY;
    std::string floor = FLOOR_BINARY;
};

using command_line = std::vector<std::string>;

// Runs the command with the environment additions, its standard output and error to /dev/null.
run_cost run(const command_line& command, const std::map<std::string, std::string>& env = {}) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        for (const auto& [name, value] : env) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        std::FILE* null = std::fopen("/dev/null", "w");
        ::dup2(::fileno(null), 1);
        ::dup2(::fileno(null), 2);
        std::vector<char*> argv;
        for (const auto& arg : command) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    run_cost cost;
    cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    cost.peak_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed (status %d): %s\n", WEXITSTATUS(status), command[0].c_str());
        std::exit(1);
    }
    return cost;
}

struct spread {
    double median = 0, low = 0, high = 0;
};

spread summary(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

// Pairs of runs: each round runs both, alternating which goes first; `prepare` runs before each
// run, untimed. Warm-up rounds are run and not counted.
struct paired_result {
    spread wall_ratio, cpu_ratio;
    spread measured_wall, measured_cpu, reference_wall, reference_cpu;
    long measured_peak_kib = 0, reference_peak_kib = 0;
};

template <typename Measured, typename Reference>
paired_result paired(const options& opt, Measured measured, Reference reference) {
    std::vector<double> wall_ratio, cpu_ratio, mw, mc, rw, rc;
    paired_result result;
    for (int round = 0; round < opt.warm_up + opt.rounds; ++round) {
        run_cost m, r;
        if (round % 2 == 0) {
            m = measured();
            r = reference();
        } else {
            r = reference();
            m = measured();
        }
        if (round < opt.warm_up) {
            continue;
        }
        wall_ratio.push_back(m.wall / r.wall);
        cpu_ratio.push_back(m.cpu / std::max(r.cpu, 1e-6));
        mw.push_back(m.wall);
        mc.push_back(m.cpu);
        rw.push_back(r.wall);
        rc.push_back(r.cpu);
        result.measured_peak_kib = std::max(result.measured_peak_kib, m.peak_kib);
        result.reference_peak_kib = std::max(result.reference_peak_kib, r.peak_kib);
    }
    result.wall_ratio = summary(wall_ratio);
    result.cpu_ratio = summary(cpu_ratio);
    result.measured_wall = summary(mw);
    result.measured_cpu = summary(mc);
    result.reference_wall = summary(rw);
    result.reference_cpu = summary(rc);
    return result;
}

std::string ratio_text(const spread& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2fx (%.2f-%.2f)", s.median, s.low, s.high);
    return text;
}

std::string ms_text(const spread& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f ms", s.median * 1e3);
    return text;
}

// Instructions of one run under callgrind, and those of them spent in the dynamic loader.
struct instruction_count {
    long long total = 0;
    long long loader = 0;
};

// Sums the self cost (the first event, Ir) of each object of a callgrind output file.
instruction_count callgrind_count(const fs::path& out) {
    std::ifstream in(out);
    std::map<std::string, std::string> objects; // "(n)" -> name
    std::string object, line;
    instruction_count count;
    bool after_calls = false;
    while (std::getline(in, line)) {
        // Objects are named once, by number, where first met: as the current object (ob=) or
        // as a called one (cob=).
        const bool current = line.rfind("ob=", 0) == 0;
        if (current || line.rfind("cob=", 0) == 0) {
            std::string spec = line.substr(current ? 3 : 4);
            if (spec.rfind('(', 0) == 0) {
                const auto close = spec.find(')');
                const auto id = spec.substr(0, close + 1);
                if (close + 1 < spec.size()) {
                    objects[id] = spec.substr(close + 2);
                }
                spec = objects[id];
            }
            if (current) {
                object = spec;
            }
            continue;
        }
        if (line.rfind("calls=", 0) == 0) {
            after_calls = true; // the next cost line is the call's inclusive cost
            continue;
        }
        if (line.empty() || !(std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '+' ||
                              line[0] == '-' || line[0] == '*')) {
            continue;
        }
        if (after_calls) {
            after_calls = false;
            continue;
        }
        std::istringstream fields(line);
        std::string position;
        long long cost = 0;
        fields >> position >> cost;
        count.total += cost;
        if (object.find("/ld-linux") != std::string::npos ||
            object.find("/ld-") != std::string::npos) {
            count.loader += cost;
        }
    }
    return count;
}

std::optional<instruction_count> instructions_of(const options& opt, const fs::path& work,
                                                 const command_line& command,
                                                 const std::map<std::string, std::string>& env) {
    if (!opt.instructions) {
        return std::nullopt;
    }
    const auto out = work / "callgrind.out";
    command_line wrapped = {"valgrind", "--tool=callgrind", "--dump-instr=no",
                            "--callgrind-out-file=" + out.string()};
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    run(wrapped, env);
    const auto count = callgrind_count(out);
    fs::remove(out);
    return count;
}

std::string millions(const std::optional<instruction_count>& count) {
    if (!count) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f M", static_cast<double>(count->total) / 1e6);
    return text;
}

// A state directory of `count` expanders on port 0, each a copy of the default enclosure's
// expander (its description section and region files) with its own name, address and SAS
// address. Returns the SAS address of the last one.
std::string make_enclosure(const fs::path& directory, int count, const fs::path& default_state) {
    fs::create_directories(directory);
    std::ifstream conf(default_state / enclosure_conf_name);
    std::string line, section;
    bool in_expander = false;
    while (std::getline(conf, line)) {
        if (line.rfind('[', 0) == 0) {
            in_expander = line.rfind("[expander ", 0) == 0;
        }
        if (in_expander && line.rfind("[expander", 0) != 0 && line.rfind("address", 0) != 0 &&
            line.rfind("sas_address", 0) != 0) {
            section += line + '\n';
        }
    }
    std::string text, last;
    for (int i = 0; i < count; ++i) {
        char name[32], address[32];
        std::snprintf(name, sizeof name, "expander%d", i);
        std::snprintf(address, sizeof address, "500921401A2B%02X3F", i);
        text += std::string("[expander ") + name + "]\naddress = 0," + std::to_string(i) +
                ",0\nsas_address = " + address + '\n' + section + '\n';
        for (std::uint8_t id = first_region_buffer_id; id < first_region_buffer_id + region_count;
             ++id) {
            fs::copy_file(region_file_path(default_state, "expander0", id),
                          region_file_path(directory, name, id),
                          fs::copy_options::overwrite_existing);
        }
        last = address;
    }
    std::ofstream(directory / enclosure_conf_name) << text;
    return last;
}

// A run of mirvos-sim: its command line and its environment additions.
struct sim_run {
    command_line command;
    std::map<std::string, std::string> env;
};

struct command_counts {
    int total = 0, firmware_writes = 0, firmware_reads = 0;
};

// Lines of the emulator's command log: "<unit> <opcode> <cdb byte 2> <status>"; the lines of
// port opens ("<device> open - <outcome>") are not commands.
command_counts count_commands(const fs::path& log) {
    command_counts counts;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string unit, opcode, buffer;
        fields >> unit >> opcode >> buffer;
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

// The region files of the directory (by inode) that a run replaced.
int replaced_files(const std::map<fs::path, ino_t>& before) {
    int replaced = 0;
    for (const auto& [path, inode] : before) {
        struct stat now {};
        replaced += ::stat(path.c_str(), &now) != 0 || now.st_ino != inode;
    }
    return replaced;
}

std::map<fs::path, ino_t> region_inodes(const fs::path& directory) {
    std::map<fs::path, ino_t> inodes;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().filename().string().find("-region-") != std::string::npos) {
            struct stat s {};
            ::stat(entry.path().c_str(), &s);
            inodes[entry.path()] = s.st_ino;
        }
    }
    return inodes;
}

void fresh_copy(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

} // namespace

int main(int argc, char** argv) {
    options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            opt.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--instructions") {
            opt.instructions = true;
        } else if (arg == "--sim" && i + 1 < argc) {
            opt.sim = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--instructions] [--sim PATH]\n", argv[0]);
            return 2;
        }
    }
    // The folder holds hundreds of megabytes of region files: it goes however the run ends.
    static fs::path work;
    work = fs::temp_directory_path() / ("mirvos-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(work, ignored);
    });
    const fs::path default_state = work / "default";
    std::string error;
    if (!create_default_enclosure(default_state, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const auto sim = [&](const fs::path& state, command_line args,
                         std::map<std::string, std::string> env = {}) {
        env["MIRVOS_SIM_DIR"] = state.string();
        args.insert(args.begin(), opt.sim);
        return sim_run{args, env};
    };
    std::printf("%s, %d rounds after %d warm-up rounds; ratio: median (lowest-highest)\n\n",
                opt.sim.c_str(), opt.rounds, opt.warm_up);

    // -l against `true`.
    {
        const auto listing = sim(default_state, {"-l"});
        const auto& command = listing.command;
        const auto& env = listing.env;
        const auto result = paired(
            opt, [&] { return run(command, env); }, [] { return run({"true"}); });
        std::printf("-l, one expander, against true\n");
        std::printf("  wall %s, CPU %s; -l %s CPU, peak %ld KiB; true %s CPU, peak %ld KiB\n",
                    ratio_text(result.wall_ratio).c_str(), ratio_text(result.cpu_ratio).c_str(),
                    ms_text(result.measured_cpu).c_str(), result.measured_peak_kib,
                    ms_text(result.reference_cpu).c_str(), result.reference_peak_kib);
        const auto mine = instructions_of(opt, work, command, env);
        const auto floor = instructions_of(opt, work, {"true"}, {});
        if (mine && floor) {
            std::printf("  instructions %s against %s (%.2fx); dynamic loader %.2f M of -l "
                        "(%.0f%%), %.2f M of true\n",
                        millions(mine).c_str(), millions(floor).c_str(),
                        static_cast<double>(mine->total) / static_cast<double>(floor->total),
                        static_cast<double>(mine->loader) / 1e6,
                        100.0 * static_cast<double>(mine->loader) /
                            static_cast<double>(mine->total),
                        static_cast<double>(floor->loader) / 1e6);
        }
    }

    // -l and -i -t <last> as the enclosure grows.
    {
        std::printf("\nexpanders | command    | wall      | CPU       | against 1 (CPU)       | "
                    "peak KiB | instructions\n");
        const fs::path one = work / "x1";
        const std::string one_last = make_enclosure(one, 1, default_state);
        for (const int count : {1, 4, 16, 64}) {
            const fs::path state = work / ("x" + std::to_string(count));
            const std::string last =
                count == 1 ? one_last : make_enclosure(state, count, default_state);
            const command_line listing{"-l"};
            for (const auto& [label, args, one_args] :
                 {std::tuple{"-l", listing, listing},
                  std::tuple{"-i -t last", command_line{"-i", "-t", last},
                             command_line{"-i", "-t", one_last}}}) {
                const auto measured = sim(state, args);
                const auto reference = sim(one, one_args);
                const auto result = paired(
                    opt, [&] { return run(measured.command, measured.env); },
                    [&] { return run(reference.command, reference.env); });
                std::printf(
                    "%9d | %-10s | %9s | %9s | %-21s | %8ld | %s\n", count, label,
                    ms_text(result.measured_wall).c_str(), ms_text(result.measured_cpu).c_str(),
                    ratio_text(result.cpu_ratio).c_str(), result.measured_peak_kib,
                    millions(instructions_of(opt, work, measured.command, measured.env)).c_str());
            }
        }
    }

    // -f all of a 1.5 MiB firmware file against the one-process floor.
    {
        firmware_image_description firmware;
        firmware.version = {3, 17, 0, 5};
        firmware.size = firmware_region_size;
        const auto source = work / "image.fw";
        if (!write_file_atomically(source, build_firmware_image(firmware), error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        const fs::path state = work / "download";
        const fs::path floor_dir = work / "floor";
        const fs::path log = work / "commands.log";
        const auto download = sim(state, {"-f", "all", "-d", source.string()},
                                  {{"MIRVOS_SIM_COMMAND_LOG", log.string()}});
        const auto& command = download.command;
        const auto& env = download.env;
        const auto result = paired(
            opt,
            [&] {
                fresh_copy(default_state, state);
                fs::remove(log);
                return run(command, env);
            },
            [&] {
                fresh_copy(default_state, floor_dir);
                return run({opt.floor, source.string(), floor_dir.string()});
            });
        const auto counts = count_commands(log);
        std::printf(
            "\n-f all -d <%ju-byte file> on a fresh enclosure against the one-process floor\n",
            static_cast<std::uintmax_t>(fs::file_size(source)));
        std::printf("  commands %d (%d WRITE BUFFER, %d READ BUFFER on the firmware regions)\n",
                    counts.total, counts.firmware_writes, counts.firmware_reads);
        std::printf("  wall %s, CPU %s; -f all %s wall, %s CPU, peak %ld KiB; floor %s wall, %s "
                    "CPU, peak %ld KiB\n",
                    ratio_text(result.wall_ratio).c_str(), ratio_text(result.cpu_ratio).c_str(),
                    ms_text(result.measured_wall).c_str(), ms_text(result.measured_cpu).c_str(),
                    result.measured_peak_kib, ms_text(result.reference_wall).c_str(),
                    ms_text(result.reference_cpu).c_str(), result.reference_peak_kib);

        // The same download again on the enclosure it left.
        const auto before = region_inodes(state);
        const auto again = run(command, env);
        std::printf("  the same -f all again: %d region files replaced, %s wall, %s CPU\n",
                    replaced_files(before), ms_text({again.wall, 0, 0}).c_str(),
                    ms_text({again.cpu, 0, 0}).c_str());
    }
    return 0;
}
