// SPDX-License-Identifier: BSD-2-Clause
// How fast the emulated enclosure answers, measured on whole processes of the real mirvos-sim.
// Each row pairs a run with the run it is compared with, in the same loop and alternating their
// order, after warm-up rounds, and gives medians with their interquartile range and extremes:
//
//   -l with one expander against `true`;
//   -l and -i -t <the last expander> with 4, 16, 64 and 256 expanders against one expander;
//   -f all -d <1.5 MiB firmware file> on a fresh enclosure against bench_durable_write_floor
//   (the durable work the download must do, and no more);
//   the same -f all again on the enclosure it left (identical bytes) against the same floor.
//
// CPU is user plus system time of the child and peak memory its maximum resident set, both from
// wait4. Every process also runs once, whole, under valgrind's callgrind for its instruction
// count, which other work on the machine does not disturb. The report names the machine's cores
// and its load average before and after, says which goals of the tool are met, and prints as
// aligned text or, with --markdown, as the Markdown that README's Benchmark section holds.
//
//   bench_emulated_enclosure [--rounds N] [--no-instructions] [--markdown] [--sim PATH]
//                            [--floor PATH]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench_report.h"
#include "emulator/default_enclosure.h"
#include "emulator/enclosure_images.h"
#include "emulator/enclosure_state.h"

namespace {

namespace fs = std::filesystem;

struct options {
    int rounds = 11;
    int warm_up = 2;
    bool instructions = true;
    bool markdown = false;
    std::string sim = MIRVOS_SIM_BINARY;
    std::string floor = FLOOR_BINARY;
};

using command_line = std::vector<std::string>;
using environment = std::map<std::string, std::string>;

struct run_cost {
    double wall = 0; // seconds
    double cpu = 0;  // seconds, user + system
    long peak_kib = 0;
};

// Runs the command with the environment additions, its standard output and error to /dev/null;
// the benchmark stops when it fails.
run_cost run(const command_line& command, const environment& env = {}) {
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
        std::string text;
        for (const auto& arg : command) {
            text += ' ' + arg;
        }
        std::fprintf(stderr, "failed (status %d):%s\n", WEXITSTATUS(status), text.c_str());
        std::exit(1);
    }
    return cost;
}

// A process the benchmark measures: what it is called in the report, its command line and
// environment additions, and what must happen before each run of it (untimed).
struct process {
    std::string label;
    command_line command;
    environment env;
    std::function<void()> prepare = [] {};
};

run_cost run_once(const process& p) {
    p.prepare();
    return run(p.command, p.env);
}

// Instructions of one whole run under callgrind, and those of them spent in the dynamic loader.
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

// Instruction counts by process label: each process runs under callgrind once.
class instruction_counter {
  public:
    instruction_counter(bool enabled, fs::path work) : enabled_(enabled), work_(std::move(work)) {}

    std::optional<instruction_count> of(const process& p) {
        if (!enabled_) {
            return std::nullopt;
        }
        if (const auto known = counts_.find(p.label); known != counts_.end()) {
            return known->second;
        }
        const auto out = work_ / "callgrind.out";
        command_line wrapped = {"valgrind", "--tool=callgrind", "--dump-instr=no",
                                "--callgrind-out-file=" + out.string()};
        wrapped.insert(wrapped.end(), p.command.begin(), p.command.end());
        p.prepare();
        run(wrapped, p.env);
        const auto count = callgrind_count(out);
        fs::remove(out);
        counts_[p.label] = count;
        return count;
    }

  private:
    bool enabled_;
    fs::path work_;
    std::map<std::string, instruction_count> counts_;
};

// One row of the report: a process against the one it is compared with.
struct row {
    std::string label, against;
    quartiles cpu, against_cpu, cpu_ratio, wall_ratio;
    long peak_kib = 0, against_peak_kib = 0;
    std::optional<long long> instructions, against_instructions;
};

std::optional<double> instruction_ratio(const row& r) {
    if (!r.instructions || !r.against_instructions || *r.against_instructions == 0) {
        return std::nullopt;
    }
    return static_cast<double>(*r.instructions) / static_cast<double>(*r.against_instructions);
}

// Pairs of runs: each round runs both, alternating which goes first. Warm-up rounds are run and
// not counted.
row paired(const options& opt, instruction_counter& counter, const process& measured,
           const process& reference) {
    std::fprintf(stderr, "%s against %s\n", measured.label.c_str(), reference.label.c_str());
    std::vector<double> cpu, against_cpu, cpu_ratio, wall_ratio;
    row result;
    result.label = measured.label;
    result.against = reference.label;
    for (int round = 0; round < opt.warm_up + opt.rounds; ++round) {
        run_cost m, r;
        if (round % 2 == 0) {
            m = run_once(measured);
            r = run_once(reference);
        } else {
            r = run_once(reference);
            m = run_once(measured);
        }
        if (round < opt.warm_up) {
            continue;
        }
        cpu.push_back(m.cpu * 1e3);
        against_cpu.push_back(r.cpu * 1e3);
        cpu_ratio.push_back(m.cpu / std::max(r.cpu, 1e-6));
        wall_ratio.push_back(m.wall / r.wall);
        result.peak_kib = std::max(result.peak_kib, m.peak_kib);
        result.against_peak_kib = std::max(result.against_peak_kib, r.peak_kib);
    }
    result.cpu = quartiles_of(cpu);
    result.against_cpu = quartiles_of(against_cpu);
    result.cpu_ratio = quartiles_of(cpu_ratio);
    result.wall_ratio = quartiles_of(wall_ratio);
    const auto total = [](const std::optional<instruction_count>& count) {
        return count ? std::optional<long long>(count->total) : std::nullopt;
    };
    result.instructions = total(counter.of(measured));
    result.against_instructions = total(counter.of(reference));
    return result;
}

std::string grouped(long long value) {
    std::string digits = std::to_string(value), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

std::string milliseconds(const quartiles& q) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", q.median, q.first, q.third);
    return text;
}

report_table rows_table(const std::vector<row>& rows) {
    report_table table;
    table.header = {"Run",
                    "Against",
                    "CPU ms",
                    "Against, CPU ms",
                    "CPU ratio",
                    "Wall ratio",
                    "Instructions",
                    "Against, instructions",
                    "Instruction ratio",
                    "Peak RSS KiB (against)"};
    const auto count = [](const std::optional<long long>& value) {
        return value ? grouped(*value) : std::string("-");
    };
    for (const auto& r : rows) {
        char ratio[32] = "-", peak[64];
        if (const auto value = instruction_ratio(r)) {
            std::snprintf(ratio, sizeof ratio, "%.2fx", *value);
        }
        std::snprintf(peak, sizeof peak, "%s (%s)", grouped(r.peak_kib).c_str(),
                      grouped(r.against_peak_kib).c_str());
        table.rows.push_back({r.label, r.against, milliseconds(r.cpu), milliseconds(r.against_cpu),
                              quartile_text(r.cpu_ratio), quartile_text(r.wall_ratio),
                              count(r.instructions), count(r.against_instructions), ratio, peak});
    }
    return table;
}

report_table goals_table(const std::vector<goal_result>& goals) {
    report_table table;
    table.header = {"Goal", "Result", "Measured"};
    for (const auto& goal : goals) {
        table.rows.push_back({goal.goal, goal_verdict(goal), goal.figure});
    }
    return table;
}

// The first three fields of /proc/loadavg: the load averages over 1, 5 and 15 minutes.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string processor_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(": ");
            return colon == std::string::npos ? "" : line.substr(colon + 2);
        }
    }
    return "";
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// A state directory of `count` expanders, 64 a port, each the default enclosure's expander (its
// description section, and its region files linked, not copied: mirvos-sim replaces a region
// file by renaming a new one over it, so the shared files never change) with its own name,
// address and SAS address. Returns the SAS address of the last one.
std::string make_enclosure(const fs::path& directory, int count, const fs::path& default_state) {
    fs::create_directories(directory);
    std::ifstream conf(default_state / enclosure_conf_name);
    std::string line, section;
    bool in_expander = false;
    while (std::getline(conf, line)) {
        if (line.rfind('[', 0) == 0) {
            in_expander = line.rfind("[expander ", 0) == 0;
        }
        if (in_expander && line.rfind("[expander", 0) != 0 && line.rfind("port", 0) != 0 &&
            line.rfind("address", 0) != 0 && line.rfind("sas_address", 0) != 0) {
            section += line + '\n';
        }
    }
    std::string text, last;
    for (int i = 0; i < count; ++i) {
        char name[32], address[32];
        std::snprintf(name, sizeof name, "expander%d", i);
        std::snprintf(address, sizeof address, "500921401A2B%02X3F", i);
        text += std::string("[expander ") + name + "]\nport = " + std::to_string(i / 64) +
                "\naddress = 0," + std::to_string(i % 64) + ",0\nsas_address = " + address + '\n' +
                section + '\n';
        for (std::uint8_t id = first_region_buffer_id; id < first_region_buffer_id + region_count;
             ++id) {
            const auto from = region_file_path(default_state, "expander0", id);
            const auto to = region_file_path(directory, name, id);
            std::error_code linked;
            fs::remove(to);
            fs::create_hard_link(from, to, linked);
            if (linked) {
                fs::copy_file(from, to);
            }
        }
        last = address;
    }
    std::ofstream(directory / enclosure_conf_name) << text;
    return last;
}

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

// The region files of the directory (by inode) that a run replaced.
int replaced_files(const std::map<fs::path, ino_t>& before) {
    int replaced = 0;
    for (const auto& [path, inode] : before) {
        struct stat now {};
        replaced += ::stat(path.c_str(), &now) != 0 || now.st_ino != inode;
    }
    return replaced;
}

void fresh_copy(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

const row& find_row(const std::vector<row>& rows, const std::string& label) {
    return *std::find_if(rows.begin(), rows.end(), [&](const row& r) { return r.label == label; });
}

std::string expanders(int count) {
    return std::to_string(count) + (count == 1 ? " expander" : " expanders");
}

const int expander_counts[] = {1, 4, 16, 64, 256};

} // namespace

int main(int argc, char** argv) {
    options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            opt.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--instructions") {
            opt.instructions = true; // the default; kept for the command lines that name it
        } else if (arg == "--no-instructions") {
            opt.instructions = false;
        } else if (arg == "--markdown") {
            opt.markdown = true;
        } else if (arg == "--sim" && i + 1 < argc) {
            opt.sim = argv[++i];
        } else if (arg == "--floor" && i + 1 < argc) {
            opt.floor = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--rounds N] [--no-instructions] [--markdown] [--sim PATH] "
                         "[--floor PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    if (opt.instructions && std::system("valgrind --version >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "valgrind is not installed: no instruction counts\n");
        opt.instructions = false;
    }
    const std::string started = utc_now();
    const std::string load_before = load_average();

    // The folder holds the region files of every enclosure: it goes however the run ends.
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
    instruction_counter counter(opt.instructions, work);
    const auto sim = [&](std::string label, const fs::path& state, command_line args,
                         environment env = {}) {
        env["MIRVOS_SIM_DIR"] = state.string();
        args.insert(args.begin(), opt.sim);
        return process{std::move(label), args, env};
    };
    std::vector<row> rows;
    std::vector<std::string> notes;

    // -l against `true`, and -l and -i -t <last> as the enclosure grows.
    std::map<int, long long> listing_instructions;
    {
        std::map<int, std::tuple<fs::path, std::string>> enclosures;
        for (const int count : expander_counts) {
            const auto state = work / ("x" + std::to_string(count));
            enclosures[count] = {state, make_enclosure(state, count, default_state)};
        }
        const auto& [one, one_last] = enclosures[1];
        const auto one_listing = sim("-l, 1 expander", one, {"-l"});
        const auto one_information = sim("-i -t last, 1 expander", one, {"-i", "-t", one_last});
        const process truth{"true", {"true"}, {}};
        rows.push_back(paired(opt, counter, one_listing, truth));
        if (const auto listing = counter.of(one_listing); listing && listing->total > 0) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "The dynamic loader runs %s of the %s instructions of -l with one "
                          "expander (%.0f %%).",
                          grouped(listing->loader).c_str(), grouped(listing->total).c_str(),
                          100.0 * static_cast<double>(listing->loader) /
                              static_cast<double>(listing->total));
            notes.emplace_back(text);
        }
        for (const bool information : {false, true}) {
            for (const int count : expander_counts) {
                if (count == 1) {
                    continue;
                }
                const auto& [state, last] = enclosures[count];
                const auto measured =
                    information ? sim("-i -t last, " + expanders(count), state, {"-i", "-t", last})
                                : sim("-l, " + expanders(count), state, {"-l"});
                rows.push_back(
                    paired(opt, counter, measured, information ? one_information : one_listing));
                if (!information && rows.back().instructions) {
                    listing_instructions[count] = *rows.back().instructions;
                }
            }
        }
        if (const auto one_count = counter.of(one_listing)) {
            listing_instructions[1] = one_count->total;
        }
    }

    // -f all of a 1.5 MiB firmware file against the floor, on a fresh enclosure and again on
    // the enclosure it left.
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
        const fs::path downloaded = work / "downloaded";
        const fs::path again_state = work / "again";
        const fs::path floor_dir = work / "floor";
        const command_line download_args{"-f", "all", "-d", source.string()};
        auto fresh = sim("-f all, fresh enclosure", state, download_args);
        fresh.prepare = [&] { fresh_copy(default_state, state); };
        auto again = sim("-f all again, identical", again_state, download_args);
        again.prepare = [&] { fresh_copy(downloaded, again_state); };
        const process floor{"durable floor",
                            {opt.floor, source.string(), floor_dir.string()},
                            {},
                            [&] { fresh_copy(default_state, floor_dir); }};

        // Once with the emulator's command log (not timed: the log costs writes of its own),
        // which leaves the enclosure the repeated download starts from.
        const fs::path log = work / "commands.log";
        auto logged = fresh;
        logged.env["MIRVOS_SIM_COMMAND_LOG"] = log.string();
        run_once(logged);
        fresh_copy(state, downloaded);
        const auto counts = count_commands(log);
        const auto before = region_inodes(downloaded);
        run(again.command, {{"MIRVOS_SIM_DIR", downloaded.string()}});
        char text[256];
        std::snprintf(text, sizeof text,
                      "-f all of a %ju-byte file sends %d commands (%d WRITE BUFFER, %d READ "
                      "BUFFER on the firmware regions); run again, it replaces %d region files.",
                      static_cast<std::uintmax_t>(fs::file_size(source)), counts.total,
                      counts.firmware_writes, counts.firmware_reads, replaced_files(before));
        notes.emplace_back(text);

        rows.push_back(paired(opt, counter, fresh, floor));
        rows.push_back(paired(opt, counter, again, floor));
    }

    const auto& listing64 = find_row(rows, "-l, 64 expanders");
    std::vector<goal_result> goals = {
        ratio_goal("-l, 64 expanders: at most 4x the instructions of one",
                   instruction_ratio(listing64), 4.0, "instructions"),
        ratio_goal("-l, 64 expanders: at most 1.5x the CPU of one", listing64.cpu_ratio.median, 1.5,
                   "CPU, paired median"),
        linear_goal("-l, 256 expanders: instructions linear in the expanders", listing_instructions,
                    1.05),
        ratio_goal("-f all: at most 2.5x the durable floor's CPU",
                   find_row(rows, "-f all, fresh enclosure").cpu_ratio.median, 2.5,
                   "CPU, paired median"),
        ratio_goal("-f all again, identical: at most 2x the durable floor's CPU",
                   find_row(rows, "-f all again, identical").cpu_ratio.median, 2.0,
                   "CPU, paired median"),
    };

    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    const std::string load_after = load_average();
    const char* bullet = opt.markdown ? "- " : "";
    std::printf("%sRun %s with %s%s\n", bullet, started.c_str(),
                opt.markdown ? "mirvos-sim" : opt.sim.c_str(),
                opt.instructions ? "" : " (no instruction counts: --no-instructions)");
    std::printf("%sMachine: %ld cores (%s); load average over 1, 5 and 15 minutes %s before the "
                "run, %s after\n",
                bullet, cores, processor_model().c_str(), load_before.c_str(), load_after.c_str());
    std::printf("%s%d paired rounds a row after %d warm-up rounds, the order alternating; CPU is "
                "user plus system time, peak RSS the largest resident set (wait4); instructions "
                "from valgrind's callgrind, one whole run each\n",
                bullet, opt.rounds, opt.warm_up);
    std::printf("%sEach figure: median [first-third quartile]; ratios also (lowest-highest)\n\n",
                bullet);
    const auto print = [&](const report_table& table) {
        std::printf("%s\n", (opt.markdown ? markdown_table(table) : text_table(table)).c_str());
    };
    print(rows_table(rows));
    print(goals_table(goals));
    for (const auto& note : notes) {
        std::printf("%s%s\n", bullet, note.c_str());
    }
    return 0;
}
