// SPDX-License-Identifier: BSD-2-Clause
// Status code messages, the banner that opens every run and the help text.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "general/program_general_usage.h"

namespace {

// Turns a run's status into the text the user reads, and ends the process when a run fails. A
// failing status goes through error_message, which looks up its message in a constant table, calls
// the reports, then the release function, and exits. The reports and the release function live in
// file-level variables that the two registering functions fill, so they take effect only if
// registered before the failure. The banner, the help text and the version string use none of that
// state and can be called in any order. All output here goes to standard output.
constexpr const char* product_title = "MIRVOS";

struct status_text {
    int code;
    // Holds no line end, because error_message prints one after it whether or not a message was
    // found.
    const char* message;
};

// The order of the entries does not matter for the lookup, but a code should appear once, since
// the first match wins. A status without an entry still ends the run properly; it just prints an
// empty line.
constexpr status_text status_messages[] = {
    {status_missing_function, "Error, missing a correct function factor"},
    {status_invalid_syntax, "Error, invalid syntax or incomplete command"},
    {status_ses_transmission_failed, "Error, SES transmission failed"},
    {status_transfer_failed, "Error, transfering data to the device failed"},
    {status_fetch_failed, "Error, fetching infromation from the device failed"},
    {status_missing_required_data, "Error, device doesn't contain required data"},
    {status_no_enclosure, "Error, no enclosure has been found"},
    {status_incorrect_target, "Error, incorrect SAS address or device name"},
    {status_mfg_region_empty, "Error, manufacturing page region is empty"},
    {status_incompatible_file, "Error, incompatible file type or directory"},
    {status_incorrect_directory, "Error, incorrect file directory"},
    {status_incompatible_platform, "Error, incompatible platform"},
    {status_file_oversize, "Error, the file is oversize"},
    {status_zoning_region_unresolved,
     "Error, unable to resolve configuration region of choosen enclosure"},
    {status_zoning_missing, "Error, enclosure is missing zoning setting"},
    {status_options_conflicted, "Error, command options conflicted"},
    {status_too_many_arguments, "Error, too many options and arguments have input"},
    {status_reset_conflict, "Error, reset option is not able to go with specific options"},
    {status_zone_pattern_error, "Error, error input in zone pattern"},
    {status_zoning_firmware_too_old, "Error, incompatiable expander firmware version for zoning"},
    {status_memory_allocation_failed, "Error, memory allocation failed"},
    {status_program_error, "Error, program error"},
};

// One block of the help text; newline says whether a line end follows it.
struct help_block {
    // Printed through "%s", so a percent sign in it needs no doubling.
    const char* text;
    // False on the last block, because the heading printed after it starts with a line end of its
    // own.
    bool newline;
};

// The one help text used as a printf format: help fills both "%s" with the product title. A
// literal percent sign added here would have to be written twice, and another "%s" would need
// another argument.
constexpr const char* help_syntax =
    "SYNTAX:\n    %s <option> \n    %s <option> <argument> -t <SAS address> -d <directory> "
    "\nOPTIONS:\n";

// Printed in this order. The "-f" block has no line end, and the empty block after it supplies it,
// so the pair prints the same as one block with newline set to true.
constexpr help_block help_blocks[] = {
    {"    -a PAR | --auto=PAR\n        download both firmware(.fw) and MFG(.bin) to flash in one "
     "single \n        command. This option has to be used with '-d' option. The directory\n    "
     "    argument presents a target folder which contains both .fw and .bin \n        file. If "
     "there are more than one .fw or .bin file in the folder, \n        MIRVOS will consider "
     "that as an error. PAR is a parameter \n        corresponding inheritance of USC : PAR is "
     "\"usc\" which inherits \n        previous USC",
     true},
    {"    -c | --carry\n        download MFG(.bin) to flash and carry on with current USC, such "
     "as\n        SAS address, enclosure logical ID product ID and vendor ID",
     true},
    {"    -d DIR | --directory=DIR\n        This is a dependent option which must append to "
     "corresponding \n        function options. This function indicates directory of a target "
     "\n        file to support function options. DIR is a string of directory",
     true},
    {"    -f PAR | --flash=PAR\n        download firmware(.fw) or MFG(.bin) to flash. This option "
     "has to \n        be used with '-d' option. PAR is a parameter corresponding flash \n      "
     "  region: PAR is \"all\" which download .fw/.bin to all corresponding \n        required "
     "region; PAR is 0~2 which download .fw file to firmware \n        region 0~2",
     false},
    {"", true},
    {"    -h | --help\n        help manual", true},
    {"    -i | --info\n        present information of a target expander including USC, "
     "firmware\n        version and serial number",
     true},
    {"    -l | --list\n        present a list of detected expanders with SAS address, device "
     "name \n        and product ID",
     true},
    {"    -n STR | --number=STR\n        modify serial number of a target enclousre. STR is a "
     "string of \n        serial number",
     true},
    {"    -p STR | --product=STR\n        modify product ID of a target expander. STR is a "
     "string of product\n        ID",
     true},
    {"    -r | --reset\n        reset a target expander", true},
    {"    -t WWN | --target=WWN\n        This is a dependent option which can append to most "
     "function options\n        except '-l'. This option indicates the target device by SAS "
     "address.\n        It can be omitted when there is only one device under list option \n  "
     "      The WWN is a 16 digits HEX string, and it must start with 5009214",
     true},
    {"    -v STR | --vendor=STR\n        modify vendor ID of a target expander. STR is a string "
     "of vendor ID",
     true},
    {"    -z PAR | --zone=PAR\n        upload zoning configuration to an expander. This option "
     "has to be\n        used with '-d' option. PAR is a parameter of function selection:\n     "
     "   PAR is \"up\" which upload zoning configuration to an expander",
     false},
};

// Printed after the help text above, which ends without a line end. One entry per option.
constexpr const char* help_added_options_heading = "\nMORE OPTIONS:\n";
// Unlike the blocks above, each entry carries its own final line end, as help prints these entries
// with nothing added between them.
constexpr const char* help_added_options[] = {
    "    -z PAR | --zone=PAR\n"
    "        PAR is \"up\": save the zoning configuration of the expander to the\n"
    "        pattern file named by '-d'; nothing is written to the expander.\n"
    "        PAR is \"down\": write the pattern file named by '-d' into the zoning\n"
    "        regions of the expander; the file is checked first and nothing is\n"
    "        written if it has an error. PAR is \"init\": put both zoning regions\n"
    "        back into their starting state, which holds no zoning configuration\n"
    "        ('-d' is not used). Reset the expander after \"down\" or \"init\".\n",
    "    --json\n"
    "        write one JSON document to standard output in place of the banner and\n"
    "        the text, for success and failure alike (the exit status is the same);\n"
    "        its schema is mirvos-json.schema.json in the documentation.\n",
    "    --metrics=FILE\n"
    "        with '-x': also write the sensor readings to FILE in the Prometheus\n"
    "        text format, for the node exporter's textfile collector. FILE is\n"
    "        replaced whole, and only after a successful reading.\n",
    "    --backup=DIR\n"
    "        before a command writes a flash region (-f, -a, -c, -n, -p, -v,\n"
    "        -z down, -z init), read the region whole and save it in folder DIR\n"
    "        as a new file named by SAS address, region and UTC time (.fw for\n"
    "        firmware regions, .bin for region 3, .zone for the zoning regions 4\n"
    "        and 5); -f N -d FILE and -c foc -d FILE write regions 0 to 3 back\n",
    "    --scsi-trace[=LEVEL]\n"
    "        write every port opened and every SCSI command sent, with the device's\n"
    "        answer decoded, to standard error as it completes. LEVEL is 1 (the\n"
    "        default) or 2, which adds the sense bytes and the first data bytes.\n",
    "    --version\n"
    "        print the name and version of the tool on one line, without the\n"
    "        banner, and exit; it goes with no other option or word.\n",
    "    --restore=FILE\n"
    "        write a region saved with --backup back into the expander whose SAS\n"
    "        address its name carries, whole, and read it back (regions 0 to 5);\n"
    "        with --backup the region is saved first. Goes with no other command.\n",
};

// Empty until error_message_release is called; error_message tests it before the call.
std::function<void()> registered_release;

} // namespace

// Searches the table from the start, so status 7 is found at the seventh entry. The pointer refers
// to a string literal, which stays valid for the whole run and must not be freed.
const char* status_message_text(int status) {
    for (const status_text& entry : status_messages) {
        if (entry.code == status) {
            return entry.message;
        }
    }
    // Reached for status_success too, which has no entry.
    return nullptr;
}

namespace {
// Filled from the front; an empty function marks a free slot.
std::array<run_end_report, 4> run_end_reports{};
}

// Takes the first free slot, so reports run in the order they were added. Once all four slots are
// taken, a further report is dropped and the caller is not told. An empty function leaves its slot
// free for the next one.
void add_run_end_report(run_end_report report) {
    for (run_end_report& slot : run_end_reports) {
        if (!slot) {
            slot = std::move(report);
            return;
        }
    }
}

// Keeps one function only: a second call replaces the first.
void error_message_release(std::function<void()> release) {
    registered_release = std::move(release);
}

// A report or the release function must not call error_message itself, as that would start the
// whole sequence again from the first report.
void error_message(int status) {
    // Goes back to the start of the line, so that on a terminal the message is written over any
    // unfinished text there.
    std::printf("\r");
    // The null test is needed because printing a null pointer through "%s" is undefined.
    if (const char* message = status_message_text(status); message != nullptr) {
        std::printf("%s", message);
    }
    std::printf("\n");
    // Runs before the release below, since a report may read records that the release frees. Free
    // slots are skipped, because calling an empty std::function throws.
    for (const run_end_report& report : run_end_reports) {
        if (report) {
            report(status);
        }
    }
    if (registered_release) {
        registered_release();
    }
    // std::exit destroys static objects before it flushes the C streams; flushing here puts the
    // text out ahead of that.
    std::fflush(stdout);
    // Does not unwind the stack: destructors of the callers' local objects are skipped, while
    // those of static objects run. On POSIX only the low eight bits of the status reach the parent
    // process, and the largest code, 255, still fits.
    std::exit(status);
}

// Returns what printf returns, the number of characters written or a negative value, and not a
// status code. The major version is padded to three columns, so "7", "10" and "C" print as "
// 7.10.C". The blanks after it are fixed, so a longer version makes the line longer. The release
// letter must be a string literal, since it is joined to the "." at compile time.
int talvexa_banner_function() {
    // Lines: empty, rule, blank, title, version, maker, blank, rule (80 columns each).
    // The version is the project version and release letter of CMakeLists.txt.
    return std::printf("\n"
                       "================================================================"
                       "================\n"
                       "                                                                "
                       "                \n"
                       "                        %s                            \n"
                       "                        version %3s.%s%s                                "
                       "        \n"
                       "                        Talvexa Computer ,Inc.                          "
                       "        \n"
                       "                                                                "
                       "                \n"
                       "================================================================"
                       "================\n",
                       product_title, MIRVOS_VERSION_MAJOR, MIRVOS_VERSION_MINOR,
                       "." MIRVOS_RELEASE_LETTER);
}

// The three parts must stay in this order, because the last block leaves its line open for the
// heading to end. The result is always 0, whatever the printing did.
int help() {
    std::printf(help_syntax, product_title, product_title);
    for (const help_block& block : help_blocks) {
        // Both possible formats are literals and take the same single argument.
        std::printf(block.newline ? "%s\n" : "%s", block.text);
    }
    std::printf("%s", help_added_options_heading);
    for (const char* option : help_added_options) {
        std::printf("%s", option);
    }
    return 0;
}

// Joined from string literals at compile time, so the pointer stays valid for the whole run. There
// is no padding here, unlike in the banner.
const char* program_version() {
    return MIRVOS_VERSION_MAJOR "." MIRVOS_VERSION_MINOR "." MIRVOS_RELEASE_LETTER;
}

// The text is not a format and no line end is added, so a caller that wants one includes it.
// Without the flush, a piece of a line could stay in the buffer until later output or the exit.
// The text must not be null.
void print_and_flush(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}
