// SPDX-License-Identifier: BSD-2-Clause
// The command line end to end: options, combination rules, path and target checks, and the
// statuses of runs that find no expander.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "support/cli/cli_runner.h"
#include "support/cli/expected_banner.h"

namespace fs = std::filesystem;

namespace {

// The text is compared byte for byte with what follows the banner, so the spaces before a line end
// and the misspelt words count as well: a change to the help in the tool has to be repeated here
// exactly. The first part ends without a line break, which is why the second part opens with one.
const std::string help_text =
    "SYNTAX:\n"
    "    MIRVOS <option> \n"
    "    MIRVOS <option> <argument> -t <SAS address> -d <directory> \n"
    "OPTIONS:\n"
    "    -a PAR | --auto=PAR\n"
    "        download both firmware(.fw) and MFG(.bin) to flash in one single \n"
    "        command. This option has to be used with '-d' option. The directory\n"
    "        argument presents a target folder which contains both .fw and .bin \n"
    "        file. If there are more than one .fw or .bin file in the folder, \n"
    "        MIRVOS will consider that as an error. PAR is a parameter \n"
    "        corresponding inheritance of USC : PAR is \"usc\" which inherits \n"
    "        previous USC\n"
    "    -c | --carry\n"
    "        download MFG(.bin) to flash and carry on with current USC, such as\n"
    "        SAS address, enclosure logical ID product ID and vendor ID\n"
    "    -d DIR | --directory=DIR\n"
    "        This is a dependent option which must append to corresponding \n"
    "        function options. This function indicates directory of a target \n"
    "        file to support function options. DIR is a string of directory\n"
    "    -f PAR | --flash=PAR\n"
    "        download firmware(.fw) or MFG(.bin) to flash. This option has to \n"
    "        be used with '-d' option. PAR is a parameter corresponding flash \n"
    "        region: PAR is \"all\" which download .fw/.bin to all corresponding \n"
    "        required region; PAR is 0~2 which download .fw file to firmware \n"
    "        region 0~2\n"
    "    -h | --help\n"
    "        help manual\n"
    "    -i | --info\n"
    "        present information of a target expander including USC, firmware\n"
    "        version and serial number\n"
    "    -l | --list\n"
    "        present a list of detected expanders with SAS address, device name \n"
    "        and product ID\n"
    "    -n STR | --number=STR\n"
    "        modify serial number of a target enclousre. STR is a string of \n"
    "        serial number\n"
    "    -p STR | --product=STR\n"
    "        modify product ID of a target expander. STR is a string of product\n"
    "        ID\n"
    "    -r | --reset\n"
    "        reset a target expander\n"
    "    -t WWN | --target=WWN\n"
    "        This is a dependent option which can append to most function options\n"
    "        except '-l'. This option indicates the target device by SAS address.\n"
    "        It can be omitted when there is only one device under list option \n"
    "        The WWN is a 16 digits HEX string, and it must start with 5009214\n"
    "    -v STR | --vendor=STR\n"
    "        modify vendor ID of a target expander. STR is a string of vendor ID\n"
    "    -z PAR | --zone=PAR\n"
    "        upload zoning configuration to an expander. This option has to be\n"
    "        used with '-d' option. PAR is a parameter of function selection:\n"
    "        PAR is \"up\" which upload zoning configuration to an expander"
    // The options added since, after the text above.
    "\nMORE OPTIONS:\n"
    "    -z PAR | --zone=PAR\n"
    "        PAR is \"up\": save the zoning configuration of the expander to the\n"
    "        pattern file named by '-d'; nothing is written to the expander.\n"
    "        PAR is \"down\": write the pattern file named by '-d' into the zoning\n"
    "        regions of the expander; the file is checked first and nothing is\n"
    "        written if it has an error. PAR is \"init\": put both zoning regions\n"
    "        back into their starting state, which holds no zoning configuration\n"
    "        ('-d' is not used). Reset the expander after \"down\" or \"init\".\n"
    "    --json\n"
    "        write one JSON document to standard output in place of the banner and\n"
    "        the text, for success and failure alike (the exit status is the same);\n"
    "        its schema is mirvos-json.schema.json in the documentation.\n"
    "    --metrics=FILE\n"
    "        with '-x': also write the sensor readings to FILE in the Prometheus\n"
    "        text format, for the node exporter's textfile collector. FILE is\n"
    "        replaced whole, and only after a successful reading.\n"
    "    --backup=DIR\n"
    "        before a command writes a flash region (-f, -a, -c, -n, -p, -v,\n"
    "        -z down, -z init), read the region whole and save it in folder DIR\n"
    "        as a new file named by SAS address, region and UTC time (.fw for\n"
    "        firmware regions, .bin for region 3, .zone for the zoning regions 4\n"
    "        and 5); -f N -d FILE and -c foc -d FILE write regions 0 to 3 back\n"
    "    --scsi-trace[=LEVEL]\n"
    "        write every port opened and every SCSI command sent, with the device's\n"
    "        answer decoded, to standard error as it completes. LEVEL is 1 (the\n"
    "        default) or 2, which adds the sense bytes and the first data bytes.\n"
    "    --version\n"
    "        print the name and version of the tool on one line, without the\n"
    "        banner, and exit; it goes with no other option or word.\n"
    "    --restore=FILE\n"
    "        write a region saved with --backup back into the expander whose SAS\n"
    "        address its name carries, whole, and read it back (regions 0 to 5);\n"
    "        with --backup the region is saved first. Goes with no other command.\n";

// Builds the form in which a failed run reports its message. The leading carriage return puts the
// message at the start of the line, over anything already shown there, and the comparison includes
// it: failure("X") gives "\rX\n".
std::string failure(const std::string& message) {
    return "\r" + message + "\n";
}

// Each of these texts goes with one exit status throughout the tables: this one with 1, then 2, 7,
// 8, 11, 18 and 19 in the order below. They have to stay named objects at namespace scope, because
// the rows of the tables keep references to them.
const std::string missing_function = failure("Error, missing a correct function factor");
const std::string invalid_syntax = failure("Error, invalid syntax or incomplete command");
const std::string no_enclosure = failure("Error, no enclosure has been found");
const std::string incorrect_target = failure("Error, incorrect SAS address or device name");
const std::string incorrect_directory = failure("Error, incorrect file directory");
const std::string options_conflicted = failure("Error, command options conflicted");
const std::string too_many_arguments = failure("Error, too many options and arguments have input");

// An emulated enclosure without any expander, in a state directory of its own.
class empty_enclosure : public ::testing::Test {
  public:
    // Runs before each test. The file is created without giving any content, so discovery has a
    // configuration to read but no expander to find, and a request that passes all checks ends
    // with status 7.
    void SetUp() override { state.write_file("enclosure.conf"); }

    // "{dir}" in an argument stands for a scratch folder outside the state directory.
    cli_result run(std::vector<std::string> arguments) {
        // The vector is the function's own copy, so the caller's row keeps "{dir}" and failure
        // messages show the placeholder instead of a folder name that changes with each run.
        for (std::string& argument : arguments) {
            if (const auto at = argument.find("{dir}"); at != std::string::npos) {
                // 5 is the length of "{dir}": "{dir}/new.fw" becomes the scratch path followed by
                // "/new.fw". Only the first placeholder in an argument is replaced.
                argument.replace(at, 5, scratch.path().string());
            }
        }
        // A copy again, so that repeated runs in one test don't pile up entries for MIRVOS_SIM_DIR
        // in the member.
        auto environment = extra_environment;
        environment.emplace_back("MIRVOS_SIM_DIR", state.path().string());
        return run_cli(MIRVOS_SIM_BINARY, {arguments, environment, scratch.path()});
    }

    // Empty unless a test sets it, and then in force for all later runs of that test. GoogleTest
    // builds a new fixture object for each test, so nothing set here reaches the next one.
    std::vector<std::pair<std::string, std::string>> extra_environment;
    temporary_directory state;
    // Kept apart from the state folder so that files made by a path test can't be taken for part
    // of the emulated enclosure.
    temporary_directory scratch;
};

// One row of a table: the words after the program name and what the run must give.
struct run_case {
    std::vector<std::string> arguments;
    int exit_status;
    // A reference, so that rows don't copy the long help text. It must be bound to a string that
    // outlives the table, such as the constants above; a string built inside the row would be gone
    // by the time expect_runs reads it.
    const std::string& output_after_banner;
};

// Names the failing row in a message. The quotes keep empty arguments and arguments with spaces
// visible: {"-t", "-i"} gives " '-t' '-i'", and an empty list gives empty text.
std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        text += " '" + argument + "'";
    }
    return text;
}

// Runs the rows in order against the same two folders, so a file left by one row is there for the
// next. The checks are EXPECT and not ASSERT, so one wrong row doesn't hide the results of those
// after it.
void expect_runs(empty_enclosure& fixture, const std::vector<run_case>& cases) {
    for (const run_case& expected : cases) {
        const cli_result result = fixture.run(expected.arguments);
        EXPECT_EQ(result.exit_status, expected.exit_status) << joined(expected.arguments);
        // The banner is expected on failure as well as on success, and the error text on standard
        // output with it.
        EXPECT_EQ(result.standard_output, expected_banner() + expected.output_after_banner)
            << joined(expected.arguments);
        // Standard error has to stay empty even for refused options, which also catches a message
        // printed by a library parser on its own account.
        EXPECT_EQ(result.standard_error, "") << joined(expected.arguments);
    }
}

// Builds a command line of exactly count words, the first one included: words(63, "-r") is "-r"
// followed by 62 times "word". A count below 1 still gives the first word.
std::vector<std::string> words(int count, std::string first) {
    std::vector<std::string> arguments{std::move(first)};
    // The size is cast to int because count is signed; compared as unsigned, a negative count
    // would turn into a huge one and the loop would go on adding words.
    while (static_cast<int>(arguments.size()) < count) {
        arguments.push_back("word");
    }
    return arguments;
}

} // namespace

// Status 1 belongs to an empty command line only. A line with words but no function, such as
// "word" alone, ends with 2 in a later test.
TEST_F(empty_enclosure, NoArgumentsAsksForAFunction) {
    expect_runs(*this, {{{}, 1, missing_function}});
}

TEST_F(empty_enclosure, HelpEndsTheRunWhateverCameBefore) {
    // Each row puts something before -h that would fail without it: an unknown option, a rejected
    // one, two functions that conflict, a bad target. Status 0 shows that such errors are only
    // recorded while parsing goes on, and reported at its end. "--he" is an accepted abbreviation,
    // and "-ih" shows that short options can be bundled.
    expect_runs(*this, {
                           {{"-h"}, 0, help_text},
                           {{"--help"}, 0, help_text},
                           {{"--he"}, 0, help_text},
                           {{"-q", "-h"}, 0, help_text},
                           {{"--bogus", "-h"}, 0, help_text},
                           {{"-u", "x", "-h"}, 0, help_text},
                           {{"-i", "-x", "-h"}, 0, help_text},
                           {{"-t", "bogus", "-h"}, 0, help_text},
                           {{"-ih"}, 0, help_text},
                       });
}

// --version alone: one line, no banner, on both programs (mirvos reads no port for it). With any
// other option or word it is refused like any combination the front end refuses, -h included.
TEST_F(empty_enclosure, VersionStandsAlone) {
    for (const char* program : {MIRVOS_SIM_BINARY, MIRVOS_BINARY}) {
        for (const char* spelling : {"--version", "--versi", "--ver"}) {
            // Calls run_cli directly because the fixture's run is tied to one program and sets
            // MIRVOS_SIM_DIR. Here no state folder is named, so the answer can't depend on an
            // enclosure.
            const cli_result result = run_cli(program, {{spelling}, {}, scratch.path()});
            EXPECT_EQ(result.exit_status, 0) << program << " " << spelling;
            // The version is written out, so raising it in the tool means changing this line too.
            EXPECT_EQ(result.standard_output, "mirvos 7.10.C\n") << program << " " << spelling;
            EXPECT_EQ(result.standard_error, "") << program << " " << spelling;
        }
    }
    // These rows do print the banner. With -h the refusal wins in either order, unlike the other
    // errors that -h overrides. "--ve" still means --vendor, although --version begins the same
    // way, so "--ve=V" with -i is a conflict of two functions (18) and not a syntax error; one
    // letter more, "--ver", is the version.
    expect_runs(*this, {
                           {{"--version", "-l"}, 2, invalid_syntax},
                           {{"-i", "--vers"}, 2, invalid_syntax},
                           {{"--version", "-h"}, 2, invalid_syntax},
                           {{"-h", "--version"}, 2, invalid_syntax},
                           {{"--version", "word"}, 2, invalid_syntax},
                           {{"--version", "--version"}, 2, invalid_syntax},
                           {{"--version=1"}, 2, invalid_syntax},
                           // no option: the word after --, or the argument of -n
                           {{"-i", "--", "--version"}, 7, no_enclosure},
                           {{"-n", "--version"}, 2, invalid_syntax},
                           {{"--ve=V", "-i"}, 18, options_conflicted},
                       });
}

// When an option that needs an argument is followed by a word beginning with a hyphen, the run is
// refused at that point and the rest isn't read: if it were, the -h at the end would give status
// 0. A hyphen alone counts too. In the last row the 2 also replaces the 11 that ".x" would have
// given.
TEST_F(empty_enclosure, AnArgumentBeginningWithAHyphenStopsTheParsing) {
    expect_runs(*this, {
                           {{"-t", "-i"}, 2, invalid_syntax},
                           {{"-t", "-i", "-h"}, 2, invalid_syntax},
                           {{"--target=-x", "-h"}, 2, invalid_syntax},
                           {{"-i", "-n", "-", "-h"}, 2, invalid_syntax},
                           {{"-d", ".x", "-f", "-h"}, 2, invalid_syntax},
                       });
}

// Covers options the tool refuses although they are spelled like real ones, unknown options, an
// argument given to an option that takes none ("--info=x") and an argument that is missing ("-i",
// "-t"). The rows with ".x" stand in both orders to show that 2 wins over 11 wherever the refused
// option comes.
TEST_F(empty_enclosure, RejectedAndUnknownOptionsAreSyntaxErrors) {
    // -i alone would reach discovery and end with status 7.
    expect_runs(*this, {
                           {{"-i", "-u", "x"}, 2, invalid_syntax},
                           {{"-i", "-e", "x"}, 2, invalid_syntax},
                           {{"-i", "-s", "x"}, 2, invalid_syntax},
                           {{"-i", "-b", "x"}, 2, invalid_syntax},
                           {{"-i", "-w", "x"}, 2, invalid_syntax},
                           {{"-i", "--upload=x"}, 2, invalid_syntax},
                           {{"-i", "--elid", "x"}, 2, invalid_syntax},
                           {{"-i", "--sasaddr=x"}, 2, invalid_syntax},
                           {{"-i", "--vpd=x"}, 2, invalid_syntax},
                           {{"-i", "--wipe=x"}, 2, invalid_syntax},
                           {{"-i", "-q"}, 2, invalid_syntax},
                           {{"-i", "--bogus"}, 2, invalid_syntax},
                           {{"--info=x"}, 2, invalid_syntax},
                           {{"-i", "-t"}, 2, invalid_syntax},
                           {{"-r", "--v=x"}, 2, invalid_syntax},
                           {{"-r", "--s"}, 2, invalid_syntax},
                           // a rejected option replaces an earlier status, never the reverse
                           {{"-i", "-d", ".x", "-u", "x"}, 2, invalid_syntax},
                           {{"-i", "-u", "x", "-d", ".x"}, 2, invalid_syntax},
                           {{"-i", "-t", "bogus", "-q"}, 2, invalid_syntax},
                       });
}

TEST_F(empty_enclosure, ValidRequestsReachDiscovery) {
    // With no expander to find, 7 is the furthest a run can get, so it proves that syntax,
    // combination, target and path were all accepted. The rows show which functions may be
    // combined (-n, -p, -v and -z up, or -r with -i), that -f, -c and -a reach discovery even
    // without -d, and that a target may be written with or without "0x", in either case of the
    // digits, or as a device name.
    expect_runs(*this, {
                           {{"-i"}, 7, no_enclosure},
                           {{"--info"}, 7, no_enclosure},
                           {{"-x"}, 7, no_enclosure},
                           {{"--sen"}, 7, no_enclosure},
                           {{"-r"}, 7, no_enclosure},
                           {{"-n", "SN0001"}, 7, no_enclosure},
                           {{"-z", "up"}, 7, no_enclosure},
                           {{"--product=X", "--vendor=Y"}, 7, no_enclosure},
                           {{"--productid", "X", "--ve=Y", "-n", "S", "-z", "up"}, 7, no_enclosure},
                           {{"-f", "all"}, 7, no_enclosure},
                           {{"-c", "usc"}, 7, no_enclosure},
                           {{"-a", "usc"}, 7, no_enclosure},
                           {{"-ri"}, 7, no_enclosure},
                           {{"-i", "-t", "5009214000000A3F"}, 7, no_enclosure},
                           {{"-i", "-t", "0x5009214000000a3f"}, 7, no_enclosure},
                           {{"-i", "--target=SCSI0:0,0,0"}, 7, no_enclosure},
                           {{"-i", "ignored", "words"}, 7, no_enclosure},
                           {{"-n", "S", "-p", "P", "-v", "V", "-z", "up", "-d", "{dir}/zone.txt"},
                            7,
                            no_enclosure},
                       });
}

// The runtime's parser would stop at the first word that is not an option under
// POSIXLY_CORRECT; the tool reads no environment variable.
TEST_F(empty_enclosure, WordsThatAreNotOptionsAreIgnoredWhateverTheEnvironment) {
    // Both values are needed because parsers that honour this variable commonly test whether it is
    // set and not what it holds, so an empty value would switch them too.
    for (const char* value : {"1", ""}) {
        extra_environment = {{"POSIXLY_CORRECT", value}};
        // A parser that stopped at "foo" would see no function and give 2 where the first row
        // expects 7. In the last row "-x" comes after "--" and is a plain word; read as an option
        // it would conflict with -i and give 18.
        expect_runs(*this, {
                               {{"foo", "-l"}, 7, no_enclosure},
                               {{"foo", "-i", "bar", "-x"}, 18, options_conflicted},
                               {{"-", "-r", "word", "-q"}, 2, invalid_syntax},
                               {{"word", "--he"}, 0, help_text},
                               {{"-i", "word", "--", "-x"}, 7, no_enclosure},
                           });
    }
}

// The first three rows have words but no function, so they end with 2 even where the target or
// path is good. The refused targets lie close to accepted ones: the last digit E in place of F, or
// the prefix "0X" in place of "0x".
TEST_F(empty_enclosure, RequestsWithoutAFunctionOrWithBadTargets) {
    expect_runs(*this, {
                           {{"-t", "5009214000000A3F"}, 2, invalid_syntax},
                           {{"-d", "{dir}/new.fw"}, 2, invalid_syntax},
                           {{"word"}, 2, invalid_syntax},
                           {{"-i", "-t", "bogus"}, 8, incorrect_target},
                           {{"-i", "-t", "5009214000000A3E"}, 8, incorrect_target},
                           {{"-i", "-t", "0X5009214000000A3F"}, 8, incorrect_target},
                           // a later -t replaces the target, not the status
                           {{"-i", "-t", "bogus", "-t", "5009214000000A3F"}, 8, incorrect_target},
                           // between the target and the path checks the first error stays
                           {{"-i", "-t", "bogus", "-d", ".x"}, 8, incorrect_target},
                           {{"-i", "-d", ".x", "-t", "bogus"}, 11, incorrect_directory},
                       });
}

// The last row fixes the order of the checks: -i with -x alone gives 18, but a bad target found
// during parsing is reported first, with 8.
TEST_F(empty_enclosure, FunctionOptionsConflict) {
    expect_runs(*this, {
                           {{"-i", "-x"}, 18, options_conflicted},
                           {{"-i", "-n", "X"}, 18, options_conflicted},
                           {{"-l", "-f", "all"}, 18, options_conflicted},
                           {{"-c", "usc", "-a", "usc"}, 18, options_conflicted},
                           {{"-x", "-z", "up", "-r"}, 18, options_conflicted},
                           // the first error found wins over the combination
                           {{"-i", "-x", "-t", "bogus"}, 8, incorrect_target},
                       });
}

// 63 words are the most a command line may have. The count comes before any parsing, as the row
// with -h shows: at 64 words even the help is refused with 19 instead of ending with 0.
TEST_F(empty_enclosure, CountsTheWordsAfterTheProgramName) {
    expect_runs(*this, {
                           {words(63, "-r"), 7, no_enclosure},
                           {words(64, "-r"), 19, too_many_arguments},
                           {words(64, "-h"), 19, too_many_arguments},
                       });
}

TEST_F(empty_enclosure, ChecksTheDirectoryPath) {
    // Eight bytes of content, which the size check at the end of the test relies on.
    scratch.write_file("image.fw", "firmware");
#ifndef _WIN32
    // neither a file nor a directory: refused without being opened
    ASSERT_EQ(::mkfifo((scratch.path() / "pipe").c_str(), 0600), 0);
    // Opening a named pipe normally blocks until the other end is opened too, so a run that tried
    // it could hang here instead of ending with 11.
    expect_runs(*this, {{{"-f", "all", "-d", "{dir}/pipe"}, 11, incorrect_directory}});
#endif
    // A folder is right for -a and wrong for -f and -c, which need a file. The file itself may be
    // absent as long as its folder exists: "{dir}/new.fw" passes, "{dir}/missing/new.fw" doesn't.
    // The last two rows show when each check is made: a leading dot is an error as soon as it is
    // read and stays one, while file or folder is decided for the last path given, so a first -d
    // naming the folder does no harm.
    expect_runs(*this,
                {
                    {{"-f", "all", "-d", "{dir}"}, 11, incorrect_directory},
                    {{"-c", "usc", "-d", "{dir}"}, 11, incorrect_directory},
                    {{"-a", "usc", "-d", "{dir}"}, 7, no_enclosure},
                    {{"-f", "all", "-d", ".x"}, 11, incorrect_directory},
                    {{"-f", "all", "-d", "{dir}/missing/new.fw"}, 11, incorrect_directory},
                    {{"-f", "all", "-d", "{dir}/image.fw"}, 7, no_enclosure},
                    {{"-f", "all", "-d", "{dir}/new.fw"}, 7, no_enclosure},
                    {{"-f", "all", "-d", "image.fw"}, 7, no_enclosure},
                    // a later -d replaces the path, not the status
                    {{"-f", "all", "-d", ".x", "-d", "{dir}/image.fw"}, 11, incorrect_directory},
                    {{"-f", "all", "-d", "{dir}", "-d", "{dir}/image.fw"}, 7, no_enclosure},
                });
    // A path to a file that doesn't exist is accepted above, and the check must leave no file
    // behind in the user's folder.
    EXPECT_FALSE(fs::exists(scratch.path() / "new.fw")) << "the trial file was left behind";
    // The existing file must keep its length, which would be 0 if the path check had opened it in
    // a truncating mode. Only the size is compared, not the content.
    EXPECT_EQ(fs::file_size(scratch.path() / "image.fw"), 8u);
}
