// SPDX-License-Identifier: BSD-2-Clause
// -z up -d FILE on emulated enclosures: the zoning page found in the zoning regions, written as a
// zoning pattern file; on every failure the file at the target path stays as it was and no other
// file is left beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <utility>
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

// Runs the real command line tool against emulated enclosures and compares exit status, printed
// text, the target file and the directory around it with what each case expects. A case carries
// the images of the two zoning regions, 0x84 and 0x85, and a change to the emulated expander. The
// helpers below build those images from the default page, create_state puts them into a fresh
// state directory, and run_sim starts the tool on it. Two further tests check the accepted
// argument forms and a write that the system refuses.
const std::string default_pattern = "[EXTERNALPORT]\n01=A\n02=B\n03=C\n04=D\n"
                                    "[BAYSETTING]\n"
                                    "00=A\n01=B\n02=AB\n03=C\n04=AC\n05=BC\n06=ABC\n07=D\n"
                                    "08=AD\n09=BD\n10=ABD\n11=CD\n12=ACD\n13=BCD\n14=ABCD\n"
                                    "15=A\n16=B\n17=AB\n18=C\n19=AC\n20=BC\n21=ABC\n22=D\n23=AD\n";

// The default pattern with bay 0 in zone group 30 (all four connectors).
std::string pattern_with_bay_zero_abcd() {
    // The search text includes the section heading, so it can match nothing but the line of bay 0.
    // If default_pattern ever loses these two lines, find returns npos and replace throws
    // std::out_of_range instead of returning an unchanged pattern.
    std::string text = default_pattern;
    const std::string from = "[BAYSETTING]\n00=A\n";
    text.replace(text.find(from), from.size(), "[BAYSETTING]\n00=ABCD\n");
    return text;
}

const std::string success_line = "\rZone pattern is updated\n";

// The live zoning page of the default enclosure (fixed part of the default page, phy zone table
// matching its connectors and bays).
bytes default_zoning_page() {
    // The first 8 bytes of a region are its header, the same length that zoning_region writes
    // below; the page starts right behind it.
    const bytes region = build_zoning_region(sim_expander().mfg, region_size);
    return bytes(region.begin() + 8, region.begin() + 8 + page_size);
}

// Puts the low 8 bits of the sum of bytes 4 to the end into byte 1; a sum of 0x1234 would store
// 0x34. Bytes 0 to 3 are outside the sum, so the marker in byte 0 can differ without changing the
// checksum. The page is taken by value, so the caller's copy stays as it was.
bytes sealed(bytes page) {
    page[1] = static_cast<std::uint8_t>(std::accumulate(page.begin() + 4, page.end(), 0u));
    return page;
}

// Applies the change first, then the marker, then the checksum. A changed page therefore still has
// a matching checksum, and a case that expects a refusal gets it for the content and not for a
// damaged page. Whatever the change does to bytes 0 and 1 is overwritten.
bytes changed_page(const std::function<void(bytes&)>& change, std::uint8_t marker = 0xF9) {
    bytes page = default_zoning_page();
    change(page);
    page[0] = marker;
    return sealed(page);
}

void bay_zero_abcd(bytes& page) {
    page[phy_table] = 30;
}

// Rows of 32 bytes start at offset 48 of the page. Row 8, byte 3 is 48 + 256 + 3 = 307; row 29,
// byte 25 is 48 + 928 + 25 = 1001.
std::size_t permission_byte(std::size_t row, std::size_t byte) {
    return 48 + 32 * row + byte;
}

// Builds a region image from an 8-byte header, whose first byte is the given state, and the pages
// one after another in the given order. The cases use 0xF9 for a region in use and 0xE0 for a
// retired one. An empty page list leaves just the header.
bytes zoning_region(std::uint8_t state, const std::vector<bytes>& pages) {
    bytes image{state, 0x04, 0x20, 0x08, 0xFF, 0xFF, 0x00, 0x02};
    for (const auto& page : pages) {
        image.insert(image.end(), page.begin(), page.end());
    }
    // Fills the rest with 0xFF, the value of an erased region, so the space behind the last page
    // reads as unused. Pages that did not fit into region_size would be cut off here without an
    // error.
    image.resize(region_size, 0xFF);
    return image;
}

// The parentheses matter: they ask for region_size bytes of 0xFF, while braces would be read as a
// list of two elements.
const bytes erased(region_size, 0xFF);

using expander_change = std::function<void(sim_expander&)>;

// One row of the table. accepted and refused fill it by position, so a new or moved field has to
// be followed in both. The status also selects the file check: 0 compares the target with pattern,
// anything else expects the target untouched.
struct upload_case {
    std::string name;
    int status = 0;
    std::string message; // printed after the banner
    std::string pattern; // the file written on success
    bytes primary;       // region 0x84
    bytes secondary;     // region 0x85
    expander_change expander;
};

const bytes default_primary = zoning_region(0xF9, {default_zoning_page()});

// The default layout with the connectors on phys 0 to 15 and no bays.
manufacturing_image_description connectors_first() {
    manufacturing_image_description desc = sim_expander().mfg;
    desc.bay_count = 0;
    return desc;
}

bytes zoning_region_of(const manufacturing_image_description& desc) {
    return build_zoning_region(desc, region_size);
}
// create_state calls the change without testing it, and an empty std::function would throw
// std::bad_function_call, so a case without a change needs this function that does nothing.
const expander_change unchanged = [](sim_expander&) {};

upload_case accepted(std::string name, std::string pattern, bytes primary = default_primary,
                     bytes secondary = erased, expander_change expander = unchanged) {
    return {std::move(name),    0,
            success_line,       std::move(pattern),
            std::move(primary), std::move(secondary),
            std::move(expander)};
}

// The pattern stays empty because nothing may be written; for these cases the test looks at the
// earlier file or at an empty directory instead.
upload_case refused(std::string name, int status, std::string message,
                    bytes primary = default_primary, bytes secondary = erased,
                    expander_change expander = unchanged) {
    return {std::move(name),    status,
            std::move(message), "",
            std::move(primary), std::move(secondary),
            std::move(expander)};
}

// The text is captured by copy because the change runs later, in create_state, when the parameter
// no longer exists. The assignment replaces the whole fault list.
expander_change with_fault(std::string fault) {
    return [fault](sim_expander& e) { e.faults = {fault}; };
}

expander_change with_firmware(std::uint8_t major, std::uint8_t minor) {
    return [=](sim_expander& e) { e.firmware.version = {major, minor, 0, 0}; };
}

// Rows 30 to 255, bytes 0-23 and 26-31 of rows 15 to 29, bytes 26-31 of row 14, and the phy
// zone table.
void change_outside_fixed_part(bytes& page) {
    for (std::size_t row = 30; row < 256; ++row) {
        std::fill_n(page.begin() + permission_byte(row, 0), 32, 0x55);
    }
    for (std::size_t row = 14; row < 30; ++row) {
        std::fill_n(page.begin() + permission_byte(row, 26), 6, 0xAA);
        // Bytes 0 to 23 of row 14 still belong to the fixed part, so only rows 15 to 29 are
        // changed there. Bytes 24 and 25 are left alone in all these rows; the case that flips a
        // bit in byte 25 of row 29 shows that they count.
        if (row > 14) {
            std::fill_n(page.begin() + permission_byte(row, 0), 24, 0xAA);
        }
    }
    bay_zero_abcd(page);
}

std::vector<upload_case> upload_cases() {
    // The live page and the other pages differ in the group of bay 0, so the written pattern tells
    // which page was used: 00=A comes from live, 00=ABCD from other_live. A retired page taken by
    // mistake would show up as 00=ABCD too.
    const bytes live = default_zoning_page();
    const bytes other_live = changed_page(bay_zero_abcd);
    const bytes other_retired = changed_page(bay_zero_abcd, 0xF8);
    const std::string missing = "\rError, enclosure is missing zoning setting\n";
    const std::string pattern_error = "\rError, error input in zone pattern\n";
    const std::string abcd = pattern_with_bay_zero_abcd();
    return {
        accepted("default enclosure", default_pattern),
        refused("both regions erased", 17, missing, erased),
        refused("0x84 holds only its signature", 17, missing, zoning_region(0xF9, {})),
        accepted("three pages, two retired", default_pattern,
                 zoning_region(0xF9, {other_retired, other_retired, live})),
        accepted("two live pages: the later", default_pattern,
                 zoning_region(0xF9, {other_live, live})),
        accepted("0x84 retired, 0x85 in use", abcd, zoning_region(0xE0, {live}),
                 zoning_region(0xF9, {other_live})),
        refused("0x84 retired, 0x85 erased", 17, missing, zoning_region(0xE0, {live})),
        accepted("0x84 erased, 0x85 in use", abcd, erased, zoning_region(0xF9, {other_live})),
        refused("READ BUFFER of 0x84 fails", 17, missing, default_primary, erased,
                with_fault("read_buffer buffer=0x84 check_condition")),
        // Region 0x85's page is not taken for the configuration when 0x84 could not be read.
        refused("READ BUFFER of 0x84 fails, 0x85 in use", 5,
                "\rError, fetching infromation from the device failed\n", default_primary,
                zoning_region(0xF9, {other_live}), with_fault("read_buffer buffer=0x84 busy")),
        refused("permission row 8 differs", 224, pattern_error,
                zoning_region(0xF9,
                              {changed_page([](bytes& p) { p[permission_byte(8, 3)] ^= 0x01; })})),
        refused("byte 25 of permission row 29 differs", 224, pattern_error,
                zoning_region(
                    0xF9, {changed_page([](bytes& p) { p[permission_byte(29, 25)] ^= 0x80; })})),
        accepted("differences outside the fixed part", abcd,
                 zoning_region(0xF9, {changed_page(change_outside_fixed_part)})),
        // The writer has written the connector lines and bays 0 to 4 when it refuses bay 5.
        refused("bay zone group the writer refuses", 224, pattern_error,
                zoning_region(0xF9, {changed_page([](bytes& p) { p[phy_table + 10] = 2; })})),
        refused("firmware 15.15", 227,
                "\rError, incompatiable expander firmware version for zoning\n", default_primary,
                erased, with_firmware(15, 15)),
        accepted("firmware 16.16", default_pattern, default_primary, erased, with_firmware(16, 16)),
        // The writer reads the firmware region headers; the failed read ends the run at once.
        refused("firmware region header unreadable", 4,
                "\rError, transfering data to the device failed\n", default_primary, erased,
                with_fault("read_buffer buffer=0x81 busy")),
        // Without its connectors the writer would repeat phy 0's group: 01=A four times.
        refused("manufacturing image unreadable", 5,
                "\rError, fetching infromation from the device failed\n",
                zoning_region_of(connectors_first()), erased,
                [](sim_expander& e) {
                    e.mfg = connectors_first();
                    // With calls=5- the first four reads of buffer 0x83 succeed and later ones are
                    // answered busy.
                    e.faults = {"read_buffer buffer=0x83 calls=5- busy"}; // after the image fetch
                }),
        refused("no platform name", 12, "\rError, incompatible platform\n", default_primary, erased,
                [](sim_expander& e) { e.mfg.platform_name = std::string(20, '\0'); }),
    };
}

// The case's change runs before the state is created, because it works on the description that
// sim_create_state writes out. The two zoning regions are written last, so the case's images are
// what the tool finds.
void create_state(const sim_state_dir& state, const upload_case& c) {
    sim_expander expander;
    expander.elements.clear();
    c.expander(expander);
    sim_create_state(state.path, {{}, {expander}, {}});
    sim_write_region(state.path, "expander0", 0x84, c.primary);
    sim_write_region(state.path, "expander0", 0x85, c.secondary);
}

cli_result run_sim(const sim_state_dir& state, const std::vector<std::string>& arguments) {
    return run_cli(MIRVOS_SIM_BINARY,
                   {arguments, {{"MIRVOS_SIM_DIR", state.path.string()}}, state.path});
}

TEST(zoning_upload, TableOfZoningStates) {
    // Being longer than the new pattern, this text exposes a write that overwrites the old file
    // without shortening it: the tail of # characters would remain and the comparison would fail.
    const std::string earlier =
        "# my zoning, longer than any pattern the upload writes\n" + std::string(2000, '#') + "\n";
    for (const auto& c : upload_cases()) {
        for (const bool target_exists : {false, true}) {
            SCOPED_TRACE(c.name + (target_exists ? ", target exists" : ", no target"));
            // State and output directory are made anew for each run, so neither a changed region
            // nor a left-over file reaches the next one.
            sim_state_dir state;
            create_state(state, c);
            temporary_directory output;
            const fs::path target = output.path() / "zoning.txt";
            if (target_exists) {
                output.write_file("zoning.txt", earlier);
            }
            const bytes primary_before = sim_read_region(state.path, "expander0", 0x84);

            const cli_result result = run_sim(state, {"-z", "up", "-d", target.string()});
            EXPECT_EQ(result.exit_status, c.status);
            EXPECT_EQ(result.standard_output, expected_banner() + c.message);
            EXPECT_EQ(result.standard_error, "");
            if (c.status == 0) {
                EXPECT_EQ(file_text(target), with_text_line_ends(c.pattern));
            } else if (target_exists) {
                EXPECT_EQ(file_text(target), earlier);
            }
            // Only a refused run without an earlier file must leave the directory empty. Comparing
            // the full listing also catches a temporary file left beside the target.
            const bool target_left = c.status == 0 || target_exists;
            EXPECT_EQ(names_in(output.path()), target_left ? std::vector<std::string>{"zoning.txt"}
                                                           : std::vector<std::string>{});
            EXPECT_TRUE(sim_read_region(state.path, "expander0", 0x84) == primary_before)
                << "the upload changed region 0x84";
        }
    }
}

TEST(zoning_upload, OnlyUpWithAPathIsAccepted) {
    const std::string syntax = "\rError, invalid syntax or incomplete command\n";
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"-z", "UP", "-d", "zoning.txt"},
                                               {"-z", "upx", "-d", "zoning.txt"},
                                               {"-z", "u", "-d", "zoning.txt"},
                                               {"--zone=up"},
                                               {"-z", "up"}}) {
        // For the single argument --zone=up, front and back are the same element, so the trace
        // shows it twice.
        SCOPED_TRACE(arguments.front() + " " + arguments.back());
        sim_state_dir state;
        sim_create_default_state(state.path);
        const auto before = names_in(state.path);
        const cli_result result = run_sim(state, arguments);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.standard_output, expected_banner() + syntax);
        // Nothing is written into the state directory but the lock file of the run.
        std::vector<std::string> after = names_in(state.path);
        // std::erase does nothing if the name is absent, so the check holds whether or not the run
        // got as far as making its lock file.
        std::erase(after, std::string("enclosure.lock"));
        EXPECT_EQ(after, before);
    }
}

// A file size limit of 0 makes every write to a file fail (the signal it raises is ignored): the
// pattern cannot be written, the upload fails and the earlier file stays.
// (POSIX shells only.)
#ifndef _WIN32
TEST(zoning_upload, FailedWriteIsAFailure) {
    sim_state_dir state;
    sim_create_default_state(state.path);
    temporary_directory output;
    const fs::path target = output.write_file("zoning.txt", "earlier\n");
    // The shell takes the first word after the script as $0, here the tool, and the rest as $@.
    // exec then replaces the shell, so the exit status is the tool's own. The limit and the
    // ignored signal survive exec, and both are set in the child, leaving the test process
    // unaffected.
    const cli_result result =
        run_cli("/bin/sh", {{"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"",
                             MIRVOS_SIM_BINARY, "-z", "up", "-d", target.string()},
                            {{"MIRVOS_SIM_DIR", state.path.string()}},
                            state.path});
    EXPECT_EQ(result.exit_status, 11);
    EXPECT_EQ(result.standard_output, expected_banner() + "\rError, incorrect file directory\n");
    EXPECT_EQ(file_text(target), "earlier\n");
    EXPECT_EQ(names_in(output.path()), std::vector<std::string>{"zoning.txt"});
}
#endif

} // namespace
