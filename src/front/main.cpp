// SPDX-License-Identifier: BSD-2-Clause
// One run of the tool: banner, options, discovery, target selection, one command (or the update
// sequence), the optional reset, and the exit status.
#include <getopt.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "commands/flash_region_restore.h"
#include "commands/mirvos_expander_control_function.h"
#include "commands/mirvos_unit_info_update_function.h"
#include "commands/sensor_metrics.h"
#include "expander/expander_assistance.h"
#include "expander/flash_region_backup.h"
#include "expander/flash_region_damage.h"
#include "expander/manufacturing_image.h"
#include "front/json_report.h"
#include "front/run_context.h"
#include "general/program_general_usage.h"
#include "scsi/scsi_command_trace.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "zoning/mirvos_zoning_function.h"

namespace {

constexpr int maximum_argument_count = 64;

// The leading '-' hands words that are not options back in place (as letter 1, skipped below)
// instead of permuting them, so that POSIXLY_CORRECT, which would stop the parsing at the first
// such word, changes nothing.
constexpr const char* short_options = "-hlirxt:d:u:e:n:s:p:v:b:z:a:f:w:c:";
constexpr int word_not_an_option = 1;
// The options added since have no short form; their values lie outside the characters.
constexpr int json_option = 0x100;
constexpr int option_metrics = 0x101;
// --backup has no short form either.
constexpr int option_backup = 0x102;
constexpr int option_scsi_trace = 0x103;

// The rejected names stay in the table so that abbreviations are matched against them too
// ("--v" is ambiguous between vendorid and vpd).
const option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"list", no_argument, nullptr, 'l'},
    {"info", no_argument, nullptr, 'i'},
    {"reset", no_argument, nullptr, 'r'},
    {"sensor", no_argument, nullptr, 'x'},
    {"target", required_argument, nullptr, 't'},
    {"directory", required_argument, nullptr, 'd'},
    {"upload", required_argument, nullptr, 'u'},
    {"carry", required_argument, nullptr, 'c'},
    {"elid", required_argument, nullptr, 'e'},
    {"number", required_argument, nullptr, 'n'},
    {"sasaddr", required_argument, nullptr, 's'},
    {"productid", required_argument, nullptr, 'p'},
    {"vendorid", required_argument, nullptr, 'v'},
    {"vpd", required_argument, nullptr, 'b'},
    {"zone", required_argument, nullptr, 'z'},
    {"auto", required_argument, nullptr, 'a'},
    {"flash", required_argument, nullptr, 'f'},
    {"wipe", required_argument, nullptr, 'w'},
    // The options added since have no short letter. Every abbreviation keeps selecting what it
    // selected: their names begin with letters that no name above begins with, except
    // scsi-trace, whose only prefix shared with an older name is "s", ambiguous already.
    {"json", no_argument, nullptr, json_option},
    {"metrics", required_argument, nullptr, option_metrics},
    {"backup", required_argument, nullptr, option_backup},
    {"scsi-trace", optional_argument, nullptr, option_scsi_trace},
    {nullptr, 0, nullptr, 0},
};

// An accepted option: whether it was given, and its argument text (pointing into argv).
struct given_option {
    bool given = false;
    char* argument = nullptr;
};

struct run_request {
    given_option list, info, reset, sensor, target, directory, carry, number, product, vendor, zone,
        automation, flash, metrics, backup, restore;
    char* target_sas_address = nullptr;
    const char* target_device_name = nullptr;
    const char* command_path = nullptr;
    std::uint8_t path_kind = 0;
    int trace_level = 0;
};

// --restore is recognised here, not in the option table: there it would make "--r", "--re" and
// "--res", which select --reset, ambiguous. The word is "--rest" to "--restore", with its argument
// after '=' or in the next word. Returns whether `word` is such a word; its argument, when
// attached, in argument.
bool is_restore_word(std::string_view word, std::optional<std::string_view>& argument) {
    constexpr std::string_view name = "restore";
    constexpr std::size_t shortest = 4;
    if (!word.starts_with("--")) {
        return false;
    }
    word.remove_prefix(2);
    const auto equals = word.find('=');
    const std::string_view given = word.substr(0, equals);
    if (given.size() < shortest || !name.starts_with(given)) {
        return false;
    }
    argument =
        equals == std::string_view::npos ? std::nullopt : std::optional(word.substr(equals + 1));
    return true;
}

// --scsi-trace alone is level 1; "=1" and "=2" choose the level.
bool read_trace_level(const char* argument, int& level) {
    const std::string_view text = argument != nullptr ? argument : "1";
    if (text == "1" || text == "2") {
        level = text[0] - '0';
        return true;
    }
    return false;
}

// The one allocation path: any allocation of the run that fails ends it here with status 254, so
// the code that allocates does not check. It is the one place where the run ends below main's
// return: every other status travels up to main, which hands it to error_message.
[[noreturn]] void allocation_failed() {
    error_message(status_memory_allocation_failed);
}

bool standard_error_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

// A run that ends in a transfer or fetch failure without the trace: one line on standard error
// naming the failed command and the device's answer, when standard error is a terminal. A standard
// error that goes to a file or a pipe gets nothing, so what scripts capture stays as it was.
void report_failed_command(const run_context& context, int status) {
    const bool transport_failure = status == status_ses_transmission_failed ||
                                   status == status_transfer_failed ||
                                   status == status_fetch_failed;
    if (!transport_failure || context.scsi_trace_level != 0 || !standard_error_is_terminal()) {
        return;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "mirvos: %s; run again with --scsi-trace to see every command\n",
                 scsi_failure_description(scsi_last_failure(context)).c_str());
}

void set_binary_streams() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
}

int function_option_count(const run_request& request) {
    return request.list.given + request.info.given + request.sensor.given + request.carry.given +
           request.automation.given + request.flash.given;
}

int update_option_count(const run_request& request) {
    return request.number.given + request.product.given + request.vendor.given + request.zone.given;
}

// Returns the status of parsing; help_requested is set when -h ends the run.
int parse_options(int argc, char** argv, run_request& request, bool& help_requested) {
    int status = status_success;
    for (;;) {
        optarg = nullptr;
        const int letter = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (letter == -1) {
            break;
        }
        if (letter == word_not_an_option) {
            continue;
        }
        if (optarg != nullptr && optarg[0] == '-') {
            return status_invalid_syntax;
        }
        switch (letter) {
        case 'h':
            help_requested = true;
            return status;
        case 'l':
            request.list.given = true;
            break;
        case 'i':
            request.info.given = true;
            break;
        case 'r':
            request.reset.given = true;
            break;
        case 'x':
            request.sensor.given = true;
            break;
        case 'c':
            request.carry = {true, optarg};
            break;
        case 'a':
            request.automation = {true, optarg};
            break;
        case 'f':
            request.flash = {true, optarg};
            break;
        case 'n':
            request.number = {true, optarg};
            break;
        case 'p':
            request.product = {true, optarg};
            break;
        case 'v':
            request.vendor = {true, optarg};
            break;
        case 'z':
            request.zone = {true, optarg};
            break;
        case option_metrics:
            request.metrics = {true, optarg};
            break;
        case 'd':
            request.directory = {true, optarg};
            request.command_path = directory_path_verification(optarg, &request.path_kind);
            if (request.command_path == nullptr && status == status_success) {
                status = status_incorrect_directory;
            }
            break;
        case option_backup:
            request.backup = {true, optarg};
            break;
        case 't':
            request.target = {true, optarg};
            request.target_sas_address = sas_address_verification(optarg);
            request.target_device_name = device_name_verification(optarg);
            if (request.target_sas_address == nullptr && request.target_device_name == nullptr &&
                status == status_success) {
                status = status_incorrect_target;
            }
            break;
        case json_option:
            break;
        case option_scsi_trace:
            if (!read_trace_level(optarg, request.trace_level)) {
                status = status_invalid_syntax;
            }
            break;
        default: {
            // An option the table does not hold: --restore, or an unknown one. A long option
            // the table lacks comes with optopt 0 and the parser past its word.
            std::optional<std::string_view> attached;
            const bool long_word = letter == '?' && optopt == 0 && optind > 0 && optind <= argc;
            char* word = long_word ? argv[optind - 1] : nullptr;
            if (word == nullptr || !is_restore_word(word, attached)) {
                status = status_invalid_syntax;
                break;
            }
            char* argument = nullptr;
            if (attached) {
                argument = word + (std::string_view(word).size() - attached->size());
            } else if (optind < argc) {
                argument = argv[optind++];
            }
            if (argument == nullptr || argument[0] == '-') {
                return status_invalid_syntax;
            }
            request.restore = {true, argument};
            break;
        }
        }
    }
    return status;
}

// Whether a word spells --json: the name or one of its abbreviations ("--j" is unique).
bool is_json_word(std::string_view word) {
    constexpr std::string_view name = "--json";
    return word.size() > 2 && name.starts_with(word);
}

// --version is not in the option table: there it would make "--ve", which selects vendorid,
// ambiguous. The parser reports it as an unknown option; the abbreviations from "--ver" on, which
// meant no option before, spell it too.
bool is_version_word(std::string_view word) {
    constexpr std::string_view name = "--version";
    return word.size() > 4 && name.starts_with(word);
}

// What the command line asks of the run as a whole, wherever it asks it.
struct command_line_requests {
    int json_words = 0; // the words that ask for --json
    bool version = false;
};

// The parse of the whole command line, run over a copy of the words (then rewound), past -h, past
// an argument beginning with '-' and past any other error, so that a run the options end early
// still writes its document. A word "--json" that the parser takes as the argument of the option
// before it (as in -t --json) asks for it too; such an argument is refused anyway. The words after
// "--" are not options, so they ask for nothing.
command_line_requests scan_command_line(int argc, char** argv) {
    std::vector<char*> words(argv, argv + argc);
    words.push_back(nullptr);
    command_line_requests requests;
    optind = 0;
    for (;;) {
        optarg = nullptr;
        const int letter = getopt_long(argc, words.data(), short_options, long_options, nullptr);
        if (letter == -1) {
            break;
        }
        // The parser has moved past the words it read: words[optind - 1] is the argument taken
        // from a word of its own, or the word of a long option that has none.
        const bool separate_argument = optarg != nullptr && optarg == words[optind - 1];
        if (letter == json_option || (separate_argument && is_json_word(optarg))) {
            ++requests.json_words;
        } else if (letter == '?' && optopt == 0 && is_version_word(words[optind - 1])) {
            requests.version = true;
        }
    }
    optind = 0;
    return requests;
}

// The request as the JSON document names it: the command and the options given.
void report_request(run_context& context, const run_request& request) {
    std::string command;
    if (request.list.given) {
        command = "list";
    } else if (request.info.given) {
        command = "info";
    } else if (request.sensor.given) {
        command = "sensor";
    } else if (request.carry.given) {
        command = "carry";
    } else if (request.automation.given) {
        command = "auto";
    } else if (request.flash.given) {
        command = "flash";
    } else if (update_option_count(request) > 0) {
        command = "update";
    } else if (request.restore.given) {
        command = "restore";
    } else if (request.reset.given) {
        command = "reset";
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> options;
    const std::pair<const char*, const given_option*> named[] = {
        {"list", &request.list},           {"info", &request.info},
        {"sensor", &request.sensor},       {"carry", &request.carry},
        {"auto", &request.automation},     {"flash", &request.flash},
        {"number", &request.number},       {"productid", &request.product},
        {"vendorid", &request.vendor},     {"zone", &request.zone},
        {"reset", &request.reset},         {"target", &request.target},
        {"directory", &request.directory}, {"metrics", &request.metrics},
        {"backup", &request.backup},       {"restore", &request.restore},
    };
    for (const auto& [name, option] : named) {
        if (option->given) {
            options.emplace_back(name, option->argument != nullptr
                                           ? std::optional<std::string>(option->argument)
                                           : std::nullopt);
        }
    }
    json_report_request(context, std::move(command), std::move(options));
}

void report_help(run_context& context) {
    std::vector<json_option_entry> entries;
    for (const option& entry : long_options) {
        if (entry.name == nullptr) {
            break;
        }
        const bool accepted =
            std::string_view("hlirxtdcnpvzaf").find(static_cast<char>(entry.val)) !=
                std::string_view::npos ||
            entry.val == json_option || entry.val == option_metrics || entry.val == option_backup ||
            entry.val == option_scsi_trace;
        if (accepted) {
            entries.push_back({entry.name, entry.val < 0x80 ? static_cast<char>(entry.val) : '\0',
                               entry.has_arg == required_argument});
        }
    }
    entries.push_back({"version", '\0', false});
    entries.push_back({"restore", '\0', true});
    json_report_help(context, std::move(entries));
}

int check_combination(const run_request& request) {
    // --restore is a write of its own: it goes with -t, -r, --backup and the output options only.
    if (request.restore.given &&
        (function_option_count(request) > 0 || update_option_count(request) > 0 ||
         request.directory.given || request.metrics.given)) {
        return status_options_conflicted;
    }
    if (request.path_kind == path_kind_directory && !request.automation.given) {
        return status_incorrect_directory;
    }
    const int functions = function_option_count(request);
    const int updates = update_option_count(request);
    if (functions > 1 || (functions == 1 && updates > 0)) {
        return status_options_conflicted;
    }
    if (functions == 0 && updates == 0 && !request.reset.given && !request.restore.given) {
        return status_invalid_syntax;
    }
    // The metrics are the sensor readings: without -x there is nothing to write.
    if (request.metrics.given && !request.sensor.given) {
        return status_invalid_syntax;
    }
    return status_success;
}

scsi_device_scan_data* select_target(const run_context& context, run_request& request) {
    scsi_device_scan_data* only_record = context.ptr_scsi_device_scan_data_list[0].get();
    if (context.device_number == 1 && !request.target.given && only_record != nullptr) {
        request.target_sas_address = sas_address_verification(only_record->sas_address.data());
    }
    if (request.target_sas_address != nullptr) {
        return target_expander_lookup_via_sas_address(context, request.target_sas_address);
    }
    if (request.target_device_name != nullptr) {
        return target_expander_lookup_via_device_name(context, request.target_device_name);
    }
    return nullptr;
}

// Serial number, zoning, product ID, vendor ID, stopping at the first failure. Clears
// reminded_zone when the zoning step only saved the configuration to a file.
int run_update_sequence(run_context& context, const run_request& request,
                        scsi_device_scan_data* target, bool& reminded_zone) {
    int status = status_success;
    if (request.number.given) {
        status =
            mirvos_serial_number_modification_function(context, target, request.number.argument);
    }
    if (request.zone.given && status == status_success) {
        status = mirvos_zoning_interface_function(context, target, request.zone.argument,
                                                  request.command_path);
        if (std::string_view(request.zone.argument).starts_with("up")) {
            reminded_zone = false;
        }
    }
    if (request.product.given && status == status_success) {
        status = mirvos_product_id_modification_function(context, target, request.product.argument);
    }
    if (request.vendor.given && status == status_success) {
        status = mirvos_vendor_id_modification_function(context, target, request.vendor.argument);
    }
    return status;
}

// Only a command that writes reports the versions it found before.
bool writes_flash(const run_request& request) {
    return request.carry.given || request.automation.given || request.flash.given ||
           update_option_count(request) > 0;
}

// --restore: the expander is the one whose SAS address the saved file's name carries; -t, when
// given, must name that one too. 8 otherwise.
scsi_device_scan_data* select_restore_target(const run_context& context, run_request& request,
                                             flash_region_restore_file& file) {
    const char* saved_address = sas_address_verification(file.sas_address.data());
    if (saved_address == nullptr) {
        return nullptr;
    }
    scsi_device_scan_data* target =
        request.target_device_name != nullptr && request.target_sas_address == nullptr
            ? target_expander_lookup_via_device_name(context, request.target_device_name)
            : target_expander_lookup_via_sas_address(context, saved_address);
    if (target == nullptr || std::string_view(target->sas_address.data()) != saved_address) {
        return nullptr;
    }
    if (request.target_sas_address != nullptr &&
        std::string_view(request.target_sas_address) != saved_address) {
        return nullptr;
    }
    return target;
}

int dispatch(run_context& context, const run_request& request, scsi_device_scan_data* target,
             bool json, const flash_region_restore_file& restore_file) {
    bool reminded_zone = request.zone.given;
    int status = status_success;
    // A damaged manufacturing image is named before a command writes; the commands that write
    // it back edited (-p, -v) refuse it, the others rewrite what they write whole.
    if (writes_flash(request) && target->region_damage[mfg_region][0] != '\0') {
        print_region_damage(target, mfg_region);
        if (request.product.given || request.vendor.given) {
            return status_mfg_region_empty;
        }
    }
    if (json && writes_flash(request)) {
        // The firmware versions are read for the report only; a failed read leaves them out.
        const bool firmware_read =
            (request.automation.given || request.flash.given) && request.command_path != nullptr &&
            fetch_expander_firmware_information(context, target) == status_success;
        json_report_versions_before(context, firmware_read);
    }
    if (request.info.given) {
        status = mirvos_expander_information_function(context, target);
        if (json && status == status_success) {
            json_report_information(context);
        }
    } else if (request.sensor.given) {
        enclosure_element_status_list elements;
        enclosure_element_status_list* report = json ? &elements : nullptr;
        status = request.metrics.given
                     ? mirvos_expander_sensor_metrics_function(context, target,
                                                               request.metrics.argument, report)
                     : mirvos_expander_ses_status_function(context, target, report);
        if (json && status == status_success) {
            json_report_sensors(context, std::move(elements));
        }
    } else if (request.carry.given && request.command_path != nullptr) {
        status = mirvos_flash_mfg_carry_usc_function(context, target, request.carry.argument,
                                                     request.command_path);
    } else if (request.automation.given && request.command_path != nullptr) {
        status = mirvos_flash_automation_function(context, target, request.automation.argument,
                                                  request.command_path);
    } else if (request.flash.given && request.command_path != nullptr) {
        status = mirvos_firmware_package_downlaod_function(context, target, request.flash.argument,
                                                           request.command_path);
    } else if (update_option_count(request) > 0) {
        status = run_update_sequence(context, request, target, reminded_zone);
    } else if (request.restore.given) {
        status = mirvos_flash_region_restore_function(context, target, restore_file);
    } else if (!request.reset.given) {
        // A function option that needs -d came without it.
        status = status_invalid_syntax;
    }
    if (status != status_success) {
        return status;
    }
    if (json && request.zone.given && request.command_path != nullptr &&
        std::string_view(request.zone.argument).starts_with("up")) {
        json_report_zoning_file(context, request.command_path);
    }
    if (request.reset.given) {
        status = mirvos_expander_reset_function(context, target);
        if (json && status == status_success) {
            json_report_reset(context, false, true);
        }
        return status;
    }
    const bool reminder = request.flash.given || request.product.given || request.vendor.given ||
                          request.automation.given || request.carry.given || reminded_zone ||
                          request.restore.given;
    if (reminder) {
        std::printf("\rPlease reset expander to activate once all updates finished\n");
    }
    if (json) {
        json_report_reset(context, reminder, false);
    }
    return status_success;
}

// The words that asked for --json do not count as a request of their own. --version goes alone.
int run(run_context& context, int argc, char** argv, bool json,
        const command_line_requests& requests) {
    if (argc > maximum_argument_count) {
        return status_too_many_arguments;
    }
    if (argc - requests.json_words < 2) {
        return status_missing_function;
    }
    if (requests.version) {
        return status_invalid_syntax;
    }
    run_request request;
    bool help_requested = false;
    int status = parse_options(argc, argv, request, help_requested);
    if (help_requested) {
        if (json) {
            report_help(context);
        } else {
            help();
        }
        return status_success;
    }
    if (json) {
        report_request(context, request);
    }
    if (status == status_success) {
        status = check_combination(request);
    }
    if (status != status_success) {
        return status;
    }
    context.flash_backup_directory = request.backup.argument;
    // The saved file is checked whole before the expanders are looked for.
    flash_region_restore_file restore_file;
    if (request.restore.given) {
        status = flash_region_restore_load(request.restore.argument, restore_file);
        if (status != status_success) {
            return status;
        }
    }

    context.scsi_trace_level = request.trace_level;
    const int found = scsi_device_scan(context);
    context.device_number = static_cast<std::uint32_t>(std::clamp(found, 0, device_list_slots));
    context.ptr_free_device_buffer = &context.ptr_scsi_device_scan_data_list;

    if (request.list.given) {
        if (json) {
            json_report_listing(context);
        }
        return mirvos_expander_list_function(context);
    }
    if (context.device_number == 0) {
        return status_no_enclosure;
    }
    scsi_device_scan_data* target = request.restore.given
                                        ? select_restore_target(context, request, restore_file)
                                        : select_target(context, request);
    if (target == nullptr) {
        return status_incorrect_target;
    }
    if (json) {
        json_report_target(context, target);
    }
    // A restore needs nothing of the manufacturing image, which may be the region it repairs.
    if (!request.restore.given) {
        if (const int fetched = fetch_expander_mfg_information(context, target);
            fetched != status_success) {
            return fetched;
        }
    }
    return dispatch(context, request, target, json, restore_file);
}

} // namespace

int main(int argc, char** argv) {
    // The state of the run, handed down by reference; error_message reaches it through what main
    // registers with it.
    run_context context;
    std::set_new_handler(allocation_failed);
#ifdef SIGXFSZ
    // A write past the file size limit fails (EFBIG) instead of ending the run, so that the
    // output file it cuts short is removed.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    error_message_release([&context] { release_free_device_buffer(context); });
    add_run_end_report([&context](int status) { report_failed_command(context, status); });
    // Binary mode before the banner, or the banner's line ends alone would become CR LF.
    set_binary_streams();
    opterr = 0;
    const command_line_requests requests =
        argc >= 2 ? scan_command_line(argc, argv) : command_line_requests{};
    if (requests.version && argc == 2) {
        std::printf("mirvos %s\n", program_version());
        return status_success;
    }
    // --json: one document in place of the banner and the console text.
    const bool json = requests.json_words > 0;
    if (json) {
        json_report_begin(context, argc, argv);
    } else {
        talvexa_banner_function();
    }

    const int status = run(context, argc, argv, json, requests);
    if (status != status_success) {
        error_message(status);
    }
    if (json) {
        json_report_finish(context, status_success);
    }
    release_device_records(context.ptr_scsi_device_scan_data_list);
    return status_success;
}
