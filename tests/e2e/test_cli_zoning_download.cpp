// SPDX-License-Identifier: BSD-2-Clause
// -z down -d FILE and -z init on emulated enclosures: an edited pattern file is applied and
// uploaded again after a reset, the initialisation leaves both zoning regions in their starting
// state, and every refusal leaves both regions byte for byte as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/cli/cli_files.h"
#include "support/cli/cli_runner.h"
#include "support/cli/expected_banner.h"
#include "support/sim/sim_state.h"
#include "support/zoning_layout.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

using namespace zoning_layout;
// The eight bytes a zoning region begins with. The first page follows directly, which is why the
// offsets into a region below start at 8.
const bytes region_signature{0xF9, 0x04, 0x20, 0x08, 0xFF, 0xFF, 0x00, 0x02};

// All 24 bays, with letters that count in binary: A is 1, B 2, C 4 and D 8, and bay n gets n mod
// 15 plus 1. Bay 05 gives 6, which is BC, and bay 23 gives 9, which is AD. It must stay above
// edited_pattern, which is computed from it at start-up in the order of definition.
const std::string default_pattern = "[EXTERNALPORT]\n01=A\n02=B\n03=C\n04=D\n"
                                    "[BAYSETTING]\n"
                                    "00=A\n01=B\n02=AB\n03=C\n04=AC\n05=BC\n06=ABC\n07=D\n"
                                    "08=AD\n09=BD\n10=ABD\n11=CD\n12=ACD\n13=BCD\n14=ABCD\n"
                                    "15=A\n16=B\n17=AB\n18=C\n19=AC\n20=BC\n21=ABC\n22=D\n23=AD\n";

// Replaces the first match only. The text must contain what is searched for, since replace throws
// std::out_of_range at the position npos. A line break in front of the search text ties it to the
// start of a line.
std::string with_line(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Bay 05 reached through all four connectors instead of B and C.
const std::string edited_pattern = with_line(default_pattern, "\n05=BC\n", "\n05=ABCD\n");

// Ends a run that wrote something but did not reset. With -r the reset line comes instead.
const std::string reminder = "\rPlease reset expander to activate once all updates finished\n";
const std::string reset_line = "\rExpander in reset status\n";
const std::string uploaded = "\rZone pattern is updated\n";
// One dot per 16 KiB piece written: a zoning region is eight pieces, the reset one.
const std::string region_written(8, '.');
const std::string reset_written = ".";
const std::string vendor_written = ".\rNew vendor ID is uploaded successfully\n";

// The carriage return is part of each message, so progress dots may stand directly in front of it,
// as in region_written + transfer.
std::string failure(const std::string& message) {
    return "\r" + message + "\n";
}

// A state directory (the default enclosure unless an expander is described) and a working
// directory for the pattern files, where every run starts.
struct enclosure {
    sim_state_dir state;
    temporary_directory work;

    enclosure() { sim_create_default_state(state.path); }
    // The change is applied to the description before the state is created from it, so firmware,
    // platform name and faults are in place from the first command on. Changes to a state that
    // already exists go through set_region.
    explicit enclosure(const std::function<void(sim_expander&)>& change) {
        sim_expander expander;
        change(expander);
        sim_create_state(state.path, {{}, {expander}, {}});
    }

    // Every run starts in the working directory, so a bare name such as zoning.txt refers to a
    // file there and not to one in the state directory.
    cli_result run(const std::vector<std::string>& arguments) const {
        return run_cli(MIRVOS_SIM_BINARY,
                       {arguments, {{"MIRVOS_SIM_DIR", state.path.string()}}, work.path()});
    }
    // Reads the emulated flash directly, without the program under test, so a check does not
    // depend on the upload being right.
    bytes region(std::uint8_t id) const { return sim_read_region(state.path, "expander0", id); }
    // Const because only files change, not the object, which lets a refusal case alter the regions
    // of a const enclosure.
    void set_region(std::uint8_t id, const bytes& image) const {
        sim_write_region(state.path, "expander0", id, image);
    }
    // Uploads into upload.txt and returns the run; the file is left in the working directory.
    cli_result upload() const { return run({"-z", "up", "-d", "upload.txt"}); }
};

// Compares the whole output and demands an empty standard error, so a run that is expected to warn
// has to be checked by hand.
void expect_run(const cli_result& result, int status, const std::string& after_banner) {
    EXPECT_EQ(result.exit_status, status);
    EXPECT_EQ(result.standard_output, expected_banner() + after_banner);
    EXPECT_EQ(result.standard_error, "");
}

// The upload always produces the plain pattern text, with the line ends of the platform. Comments
// or odd line ends in a downloaded file must therefore not turn up in it.
void expect_uploads(const enclosure& e, const std::string& pattern) {
    expect_run(e.upload(), 0, uploaded);
    EXPECT_EQ(file_text(e.work.path() / "upload.txt"), with_text_line_ends(pattern));
}

// Erased flash reads 0xFF. The offset must not lie beyond the end of the image; exactly at the end
// there is nothing to check and the result is true.
bool all_erased(const bytes& image, std::size_t from) {
    return std::all_of(image.begin() + static_cast<std::ptrdiff_t>(from), image.end(),
                       [](std::uint8_t b) { return b == 0xFF; });
}

TEST(zoning_download, EditedPatternIsAppliedAndUploadedAgainAfterAReset) {
    enclosure e;
    expect_uploads(e, default_pattern);
    // The search text leaves out the end of the line, as the uploaded file carries the platform's
    // line ends.
    e.work.write_file("zoning.txt",
                      with_line(file_text(e.work.path() / "upload.txt"), "\n05=BC", "\n05=ABCD"));
    // Taken after the upload and before the download, so it holds the page that is about to be
    // retired.
    const bytes before = e.region(0x84);

    expect_run(e.run({"-z", "down", "-d", "zoning.txt"}), 0, region_written + reminder);
    const bytes after = e.region(0x84);
    // The size is asserted because the lines below index into the region.
    ASSERT_EQ(after.size(), region_size);
    // The earlier page retired in place, the new one appended behind it with bay 05 (phy 5 of
    // the default enclosure) in zone group 30.
    EXPECT_EQ(after[8], 0xF8);
    // Only the first byte of the old page may change, from 0xF9 to 0xF8. The comparison therefore
    // starts at 9 and runs to the end of that page.
    EXPECT_TRUE(std::equal(before.begin() + 9, before.begin() + 8 + page_size, after.begin() + 9));
    EXPECT_EQ(after[8 + page_size], 0xF9);
    // The table has two bytes for each phy, the zone group and then the flags, so phy 5 is found
    // at phy_table + 10.
    EXPECT_EQ(after[8 + page_size + phy_table + 2 * 5], 30);
    EXPECT_TRUE(all_erased(after, 8 + 2 * page_size));
    // A download writes region 0x84 alone, which is also why its output has only eight dots.
    EXPECT_TRUE(all_erased(e.region(0x85), 0));

    // The upload already shows a new pattern without a reset, as the tests below do. What counts
    // here is that the reset leaves the pattern in place.
    expect_run(e.run({"-r"}), 0, reset_written + reset_line);
    expect_uploads(e, edited_pattern);
}

// A file that names a bay twice and another not at all is still written (the counts match), with
// a warning for each on standard error that says what the unnamed bay gets: the zone group and
// flags the upload then cannot write as letters.
TEST(zoning_download, ABayNamedTwiceIsWrittenWithAWarning) {
    enclosure e;
    expect_uploads(e, default_pattern);
    // Bay 05 disappears and bay 04 appears a second time, so the file still has 24 bay lines and
    // passes the check of their number.
    e.work.write_file("zoning.txt",
                      with_line(file_text(e.work.path() / "upload.txt"), "\n05=BC", "\n04=A"));

    // Checked by hand and not with expect_run, which insists on an empty standard error.
    const cli_result result = e.run({"-z", "down", "-d", "zoning.txt"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_output, expected_banner() + region_written + reminder);
    EXPECT_EQ(
        result.standard_error,
        with_text_line_ends(
            "Warning, bay 04 is named 2 times in the zone pattern file: its last line counts\n"
            "Warning, bay 05 is not named in the zone pattern file: it gets zone group 1 "
            "with zoning flags 0x10\n"));
    const bytes after = e.region(0x84);
    // The first line for bay 04 said AC. Zone group 16 shows that the later line, with A alone,
    // has replaced it.
    EXPECT_EQ(after[8 + page_size + phy_table + 2 * 4], 16); // bay 04 in connector A's bay group
    EXPECT_EQ(after[8 + page_size + phy_table + 2 * 5], 1);
    // The second byte of the bay's entry holds the flags. Both values are those the warning
    // announces.
    EXPECT_EQ(after[8 + page_size + phy_table + 2 * 5 + 1], 0x10);
}

// The ways of asking for the download, each followed by the upload of what it wrote.
TEST(zoning_download, TheDownloadFollowsTheRulesOfTheUpload) {
    struct request {
        std::vector<std::string> arguments;
        std::string after_banner;
    };
    // Short and long options, a reset in the same command, a target given by SAS address or by
    // device name, and a second update. With -r the reset line replaces the reminder; with -v the
    // vendor ID is written after the zoning region.
    const std::vector<request> requests{
        {{"-z", "down", "-d", "zoning.txt"}, region_written + reminder},
        {{"--zone=down", "--directory", "zoning.txt"}, region_written + reminder},
        {{"-z", "down", "-d", "zoning.txt", "-r"}, region_written + reset_written + reset_line},
        {{"-rz", "down", "-d", "zoning.txt", "-t", "500921401A2B3C3F"},
         region_written + reset_written + reset_line},
        {{"-z", "down", "-d", "zoning.txt", "-t", "SCSI0:0,0,0", "-v", "NEWVEND"},
         region_written + vendor_written + reminder},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.arguments.front() + " " + r.arguments.back());
        // A new enclosure for each request, so that the pattern left by an earlier download cannot
        // make a later one pass.
        enclosure e;
        // Line ends and comments as an editor may leave them.
        e.work.write_file("zoning.txt",
                          "# bay 05 on all connectors\r\n" +
                              with_line(edited_pattern, "\n05=ABCD\n", "\n05=ABCD\r\n"));
        expect_run(e.run(r.arguments), 0, r.after_banner);
        // Neither the comment nor the stray carriage return comes back: the upload is built from
        // the region and not from the file.
        expect_uploads(e, edited_pattern);
    }
}

TEST(zoning_download, InitialisationLeavesNoZoningUntilTheNextDownload) {
    // The last request adds -d, which the initialisation accepts but does not use: no file of that
    // name may appear.
    const std::vector<std::vector<std::string>> requests{
        {"-z", "init"}, {"--zone", "init", "-r"}, {"-z", "init", "-d", "unused.txt"}};
    for (const auto& arguments : requests) {
        SCOPED_TRACE(arguments.back());
        enclosure e;
        // Region 0x85 erased, then region 0x84 with the signature.
        expect_run(e.run(arguments), 0,
                   region_written + region_written +
                       (arguments.back() == "-r" ? reset_written + reset_line : reminder));
        const bytes primary = e.region(0x84);
        ASSERT_EQ(primary.size(), region_size);
        EXPECT_TRUE(std::equal(region_signature.begin(), region_signature.end(), primary.begin()));
        EXPECT_TRUE(all_erased(primary, region_signature.size()));
        // Unlike region 0x84, this one gets no signature and is 0xFF throughout.
        EXPECT_EQ(e.region(0x85), bytes(region_size, 0xFF));
        EXPECT_FALSE(fs::exists(e.work.path() / "unused.txt"));

        // A signature with no page behind it counts as an enclosure without zoning, so the upload
        // fails with status 17.
        expect_run(e.upload(), 17, failure("Error, enclosure is missing zoning setting"));
        e.work.write_file("zoning.txt", default_pattern);
        expect_run(e.run({"-z", "down", "-d", "zoning.txt"}), 0, region_written + reminder);
        const bytes applied = e.region(0x84);
        EXPECT_EQ(applied[8], 0xF9);
        // With no earlier page to retire, the new page goes directly behind the signature, and
        // everything after it is still erased. On a default enclosure it would be the second page.
        EXPECT_TRUE(all_erased(applied, 8 + page_size));
        expect_uploads(e, default_pattern);
    }
}

// One command that must fail and change nothing. The members with defaults come last, so that a
// simple case can stop after its message.
struct refusal {
    std::string name;
    std::vector<std::string> arguments;
    int status;
    std::string message;
    std::string pattern = default_pattern; // written to zoning.txt
    // Changes the expander's description before the state is created.
    std::function<void(sim_expander&)> expander = nullptr;
    // Runs on the finished state, after zoning.txt is written and before the regions are recorded,
    // so what it alters belongs to the starting point.
    std::function<void(const enclosure&)> prepare = nullptr;
};

std::vector<refusal> refusals() {
    const std::string syntax = failure("Error, invalid syntax or incomplete command");
    const std::string directory = failure("Error, incorrect file directory");
    const std::string pattern_error = failure("Error, error input in zone pattern");
    const std::string transfer = failure("Error, transfering data to the device failed");
    std::vector<refusal> cases;
    // The word after -z must match exactly. Capitals, shortened forms, extra letters and a
    // trailing blank are all syntax errors, even though the pattern file is there and valid.
    for (const char* word : {"UP", "upx", "u", "DOWN", "dow", "downx", "INIT", "ini", "init "}) {
        cases.push_back({std::string("-z ") + word, {"-z", word, "-d", "zoning.txt"}, 2, syntax});
    }
    cases.push_back({"down without -d", {"-z", "down"}, 2, syntax});
    cases.push_back({"down without -d, with -r", {"-z", "down", "-r"}, 2, syntax});
    cases.push_back({"missing file", {"-z", "down", "-d", "absent.txt"}, 11, directory});
    // The file does exist under this path. The name is refused for its leading dot, with the same
    // status as a missing file.
    cases.push_back({"leading dot", {"-z", "down", "-d", "./zoning.txt"}, 11, directory});
    cases.push_back({"a directory",
                     {"-z", "down", "-d", "folder"},
                     11,
                     directory,
                     default_pattern,
                     nullptr,
                     [](const enclosure& e) { fs::create_directory(e.work.path() / "folder"); }});
    cases.push_back({"with -x",
                     {"-x", "-z", "down", "-d", "zoning.txt"},
                     18,
                     failure("Error, command options conflicted")});
    // The default enclosure has bays 00 to 23, so 24 is the first number out of range.
    cases.push_back({"bay number out of range",
                     {"-z", "down", "-d", "zoning.txt"},
                     224,
                     pattern_error,
                     default_pattern + "24=A\n"});
    // With 23 bay lines the number no longer matches. A bay left out is accepted, with a warning,
    // only when another line makes up the number.
    cases.push_back({"a bay left out",
                     {"-z", "down", "-d", "zoning.txt"},
                     224,
                     pattern_error,
                     with_line(default_pattern, "\n23=AD\n", "\n")});
    cases.push_back({"blank after the letters",
                     {"-z", "down", "-d", "zoning.txt"},
                     224,
                     pattern_error,
                     with_line(default_pattern, "\n05=BC\n", "\n05=BC \n")});
    // The first match is the connector line, since bay 01 has the letter B. The error is thus in
    // the external port section and not in a bay.
    cases.push_back({"connector letter E",
                     {"-z", "down", "-d", "zoning.txt"},
                     224,
                     pattern_error,
                     with_line(default_pattern, "\n01=A\n", "\n01=E\n")});
    cases.push_back({"firmware 15.15",
                     {"-z", "down", "-d", "zoning.txt"},
                     227,
                     failure("Error, incompatiable expander firmware version for zoning"),
                     default_pattern,
                     [](sim_expander& x) {
                         x.firmware.version = {15, 15, 0, 0};
                     }});
    cases.push_back({"no platform name",
                     {"-z", "down", "-d", "zoning.txt"},
                     12,
                     failure("Error, incompatible platform"),
                     default_pattern,
                     [](sim_expander& x) { x.mfg.platform_name = std::string(20, '\0'); }});
    // The initialisation makes the same platform check although it needs no pattern file.
    cases.push_back({"init, no platform name",
                     {"-z", "init"},
                     12,
                     failure("Error, incompatible platform"),
                     default_pattern,
                     [](sim_expander& x) { x.mfg.platform_name = std::string(20, '\0'); }});
    cases.push_back({"0x84 retired, 0x85 not in use",
                     {"-z", "down", "-d", "zoning.txt"},
                     16,
                     failure("Error, unable to resolve configuration region of choosen enclosure"),
                     default_pattern,
                     nullptr,
                     [](const enclosure& e) {
                         // The regions are changed in their first byte: 0xE0 in place of the
                         // signature's 0xF9 marks 0x84 as retired, and 0x00 in an otherwise erased
                         // 0x85 is neither erased nor in use. Neither region can then be chosen,
                         // so the run ends with status 16.
                         bytes primary = e.region(0x84);
                         primary[0] = 0xE0;
                         e.set_region(0x84, primary);
                         bytes secondary(region_size, 0xFF);
                         secondary[0] = 0x00;
                         e.set_region(0x85, secondary);
                     }});
    // The very first write is refused, so no dot comes before the message.
    cases.push_back(
        {"WRITE BUFFER of 0x84 refused",
         {"-z", "down", "-d", "zoning.txt"},
         4,
         transfer,
         default_pattern,
         [](sim_expander& x) { x.faults = {"write_buffer buffer=0x84 check_condition"}; }});
    // The initialisation begins with region 0x85, so refusing that write ends the run before
    // region 0x84 is touched.
    cases.push_back(
        {"init, WRITE BUFFER of 0x85 refused",
         {"-z", "init"},
         4,
         transfer,
         default_pattern,
         [](sim_expander& x) { x.faults = {"write_buffer buffer=0x85 check_condition"}; }});
    // The first region written is read back before the second is written.
    cases.push_back(
        {"init, read-back of 0x85 differs",
         {"-z", "init"},
         4,
         region_written + transfer,
         default_pattern,
         [](sim_expander& x) { x.faults = {"read_buffer buffer=0x85 calls=1 corrupt"}; }});
    return cases;
}

TEST(zoning_download, RefusalsLeaveBothRegionsAsTheyWere) {
    for (const refusal& c : refusals()) {
        SCOPED_TRACE(c.name);
        // Both branches create the object in place, so the directories it holds are neither copied
        // nor moved.
        const enclosure e = c.expander ? enclosure(c.expander) : enclosure();
        e.work.write_file("zoning.txt", c.pattern);
        if (c.prepare) {
            c.prepare(e);
        }
        // Recorded after prepare, so the comparison is with the regions as the command found them.
        const bytes primary = e.region(0x84);
        const bytes secondary = e.region(0x85);
        expect_run(e.run(c.arguments), c.status, c.message);
        EXPECT_TRUE(e.region(0x84) == primary) << "region 0x84 changed";
        // This also holds when the read-back of 0x85 differs. There the write did take place, but
        // it put 0xFF bytes into a region that was already erased, and the fault alters only what
        // is read.
        EXPECT_TRUE(e.region(0x85) == secondary) << "region 0x85 changed";
    }
}

// The one file of the folder whose name begins "<SAS address>-region<N>-" and ends in ".zone".
fs::path saved_zoning_region(const fs::path& folder, int region) {
    // Only the start and the ending of the name are fixed here, so the file has to be searched
    // for.
    const std::string start = "500921401A2B3C3F-region" + std::to_string(region) + "-";
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(start) && name.ends_with(".zone")) {
            found.push_back(entry.path());
        }
    }
    // Anything but one match fails the test without stopping it. An empty path is returned when
    // there was none, and the comparisons that use it then fail too.
    EXPECT_EQ(found.size(), 1u) << start;
    return found.empty() ? fs::path() : found.front();
}

// With --backup both zoning regions are saved, whole, before the first write; a refusal of the
// pattern file saves and writes nothing, and a folder that cannot take the copies stops the run
// before it writes.
TEST(zoning_download, BackupSavesBothRegionsBeforeTheyAreWritten) {
    struct request {
        std::vector<std::string> arguments;
        std::string written; // after the two saved lines
    };
    for (const request& r : {request{{"-z", "down", "-d", "zoning.txt"}, region_written},
                             request{{"-z", "init"}, region_written + region_written}}) {
        SCOPED_TRACE(r.arguments[1]);
        enclosure e;
        e.work.write_file("zoning.txt", edited_pattern);
        const fs::path folder = e.work.path() / "saved";
        fs::create_directory(folder);
        // Both regions are recorded before the run, as the copies must hold the old content and
        // not what the command writes.
        const bytes primary = e.region(0x84);
        const bytes secondary = e.region(0x85);
        std::vector<std::string> arguments = r.arguments;
        arguments.push_back("--backup=" + folder.string());

        const cli_result result = e.run(arguments);
        // The names are looked up after the run and before its output is checked, because the
        // expected text quotes both paths.
        const fs::path saved4 = saved_zoning_region(folder, 4);
        const fs::path saved5 = saved_zoning_region(folder, 5);
        // The saved lines stand in front of the first dot: both copies are complete before
        // anything is written.
        expect_run(result, 0,
                   "\rRegion 4 saved in " + saved4.string() + "\n\rRegion 5 saved in " +
                       saved5.string() + "\n" + r.written + reminder);
        EXPECT_TRUE(sim_read_file(saved4) == primary);
        EXPECT_TRUE(sim_read_file(saved5) == secondary);
        // Shows that the run really changed region 0x84. Otherwise a copy made after the write
        // would pass as well.
        EXPECT_FALSE(e.region(0x84) == primary);
    }
    // Cases in which the run stops before its first write. They differ in whether the backup
    // folder exists and in which check fails first.
    struct refusal_with_backup {
        std::string name;
        std::vector<std::string> arguments;
        std::string pattern;
        bool folder_exists;
        int status;
        std::string message;
    };
    const std::string no_folder = failure("Error, incorrect file directory");
    // The pattern is checked before the backup, so its error leaves an existing folder empty. A
    // missing folder is not created: it ends the run with status 11, also for an initialisation,
    // which reads no file.
    for (const refusal_with_backup& c : {
             refusal_with_backup{"pattern error",
                                 {"-z", "down", "-d", "zoning.txt"},
                                 default_pattern + "24=A\n",
                                 true,
                                 224,
                                 failure("Error, error input in zone pattern")},
             refusal_with_backup{"down, no folder",
                                 {"-z", "down", "-d", "zoning.txt"},
                                 default_pattern,
                                 false,
                                 11,
                                 no_folder},
             refusal_with_backup{
                 "init, no folder", {"-z", "init"}, default_pattern, false, 11, no_folder},
         }) {
        SCOPED_TRACE(c.name);
        enclosure e;
        e.work.write_file("zoning.txt", c.pattern);
        const fs::path folder = e.work.path() / "saved";
        if (c.folder_exists) {
            fs::create_directory(folder);
        }
        const bytes primary = e.region(0x84);
        const bytes secondary = e.region(0x85);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--backup=" + folder.string());
        expect_run(e.run(arguments), c.status, c.message);
        // Asked only when the folder was created, since is_empty throws for a path that does not
        // exist.
        if (c.folder_exists) {
            EXPECT_TRUE(fs::is_empty(folder));
        }
        EXPECT_TRUE(e.region(0x84) == primary) << "region 0x84 changed";
        EXPECT_TRUE(e.region(0x85) == secondary) << "region 0x85 changed";
    }
}

} // namespace

// Each zoning region written is read back: a region that reads back other bytes than were
// written is a failed transfer (the location step's reads of 0x84 are its first eight).
TEST(zoning_download, ARegionThatReadsBackDifferentlyIsATransferFailure) {
    // Eight reads of 16 KiB cover the region once, for the location step. From the ninth on the
    // bytes come back altered, so the fault first meets the read-back of what was written.
    const enclosure e(
        [](sim_expander& x) { x.faults = {"read_buffer buffer=0x84 calls=9- corrupt"}; });
    e.work.write_file("zoning.txt", edited_pattern);
    // All eight dots appear because the whole region is written before it is compared. Unlike the
    // refusals above, this failure comes after the write, so nothing is claimed about the region
    // being unchanged.
    expect_run(e.run({"-z", "down", "-d", "zoning.txt"}), 4,
               "........" + failure("Error, transfering data to the device failed"));
}
