// SPDX-License-Identifier: BSD-2-Clause
// The serial number, product ID and vendor ID updates (-n, -p, -v) on emulated enclosures: the
// exact output, the exit status, the manufacturing image in region 3 afterwards (field bytes and
// page checksums) and the serial number the enclosure reports.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "emulator/default_enclosure.h"
#include "emulator/flash_page_chain.h"
#include "support/cli/cli_runner.h"
#include "support/cli/expected_banner.h"
#include "support/sim/sim_state.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// The full size of region 3, 128 KiB. It is twice the 65,536 bytes the updates read, so
// region_image can build a chain that runs past the part they see and still fits the region.
constexpr std::size_t region_bytes = 0x20000;

// The state directory is passed twice: in MIRVOS_SIM_DIR, where the emulated enclosure is found,
// and as the directory the run starts in.
cli_result run_sim(const sim_state_dir& state, const std::vector<std::string>& arguments) {
    return run_cli(MIRVOS_SIM_BINARY,
                   {arguments, {{"MIRVOS_SIM_DIR", state.path.string()}}, state.path});
}

// The page (id, instance) of the chain, with its header: offset in the image and length.
std::pair<std::size_t, std::size_t> page_extent(const bytes& image, std::uint8_t id,
                                                std::uint8_t instance) {
    const auto data = find_live_flash_page(image, id, instance);
    // A missing page fails the test without stopping it. The length 0 then tells the caller, since
    // a page that was found is at least its 8-byte header long. The ids are cast to int because a
    // std::uint8_t would be printed as a character.
    if (!data) {
        ADD_FAILURE() << "no page " << int(id) << "/" << int(instance);
        return {0, 0};
    }
    // This subtraction holds only because the found data points into the image itself, so the
    // image must not be copied or resized in between. The header is the 8 bytes before the data:
    // data at 0x108 with 0x20 bytes gives {0x100, 0x28}.
    const auto start = static_cast<std::size_t>(data->data() - image.data()) - 8;
    return {start, data->size() + 8};
}

// The region with a text put at a data offset of a page and that page's checksum recomputed.
bytes with_field(bytes image, std::uint8_t id, std::uint8_t instance, std::size_t offset,
                 const std::string& text) {
    // The image is taken by value, so the caller's copy keeps its old bytes and the calls can be
    // chained.
    const auto [start, length] = page_extent(image, id, instance);
    if (length == 0) {
        return image;
    }
    // The offset counts from the page data, hence the 8 for the header. The text must fit into the
    // page from there on, as it overwrites exactly its own length and pads nothing.
    std::copy(text.begin(), text.end(),
              image.begin() + static_cast<std::ptrdiff_t>(start + 8 + offset));
    // This has to follow the copy, as the checksum depends on the new bytes. It takes the start of
    // the header, not of the data.
    update_flash_page_checksum(image, start);
    return image;
}

std::string text_at(const bytes& image, std::uint8_t id, std::uint8_t instance, std::size_t offset,
                    std::size_t width) {
    const auto data = find_live_flash_page(image, id, instance);
    // A page that is missing or too short yields a text no field can equal, so the comparison
    // fails with a readable value instead of reading past the page.
    if (!data || data->size() < offset + width) {
        return "<missing>";
    }
    return {data->begin() + static_cast<std::ptrdiff_t>(offset),
            data->begin() + static_cast<std::ptrdiff_t>(offset + width)};
}

// The default image with its filler pages ending at chain_end; with `past`, one more page
// that runs over the 65,536 bytes the updates read.
bytes region_image(std::size_t chain_end, bool past) {
    manufacturing_image_description desc = default_manufacturing_description();
    desc.minimum_size = chain_end;
    bytes image = build_manufacturing_image(desc);
    // Called with 0xF000, the extra page starts there and its 0x2000 bytes reach at least 0x11000,
    // beyond the limit of 0x10000.
    if (past) {
        append_flash_page(image, 0x10, 9, bytes(0x2000, 0x11));
    }
    // The padding comes last: a page appended after it would land behind the 0xFF bytes and not at
    // the end of the chain.
    image.resize(region_bytes, 0xFF);
    return image;
}

// This is the enclosure's own value, kept apart from the field in region 3. The two differ when
// the image was written but the String Out was refused.
std::string reported_serial_number(const sim_state_dir& state) {
    const loaded_enclosure loaded = sim_load(state.path);
    return loaded.enclosure.ports.at(0).units.at(0).serial_number;
}

// The dot in front stands for the single 16 KiB piece the default image takes. A longer chain
// prints more dots, so its case cuts this one off with substr(1) and puts four in its place.
const std::string serial_done = ".\rNew enclosure serial number is uploaded successfully\n";
const std::string product_done = ".\rNew product ID is uploaded successfully\n";
const std::string vendor_done = ".\rNew vendor ID is uploaded successfully\n";
// Printed once, after the last update, when a product or vendor ID was among them. A serial number
// alone does not bring it.
const std::string reminder = "\rPlease reset expander to activate once all updates finished\n";
const std::string transfer_failed = "\rError, transfering data to the device failed\n";
// Padded with blanks to the 24 characters of the field, the width text_at is asked for below.
const std::string old_serial = "SIM2U24A0001            ";
const std::string new_serial = "SIM2U24B0042            ";
// The field holds 16 characters, so the argument SIM-2U24-EXP-REV-B, with 18, loses its last two.
const std::string new_product = "SIM-2U24-EXP-REV";
const std::string new_vendor = "NEWVEND ";

TEST(unit_updates, SerialNumberProductAndVendorId) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        // Rules for the emulated expander. The call numbers count the 16 KiB reads of region 3:
        // four for the identity read, four for the update's own read of 65,536 bytes, so call 9 is
        // the first of the read-back.
        std::vector<std::string> faults;
        std::optional<bytes> region; // default: the default enclosure's image
        int status;
        std::string output;
        // Fields of region 3 afterwards; empty: unchanged.
        std::string serial;
        std::string product;
        std::string vendor;
        std::string reported_serial; // the enclosure's serial number (String Out) afterwards
    };
    // Given in the reverse of the order in which the updates run, so the expected output shows
    // that the order of the options does not matter.
    const std::vector<std::string> all_three = {"-v", "NEWVEND",     "-p", "SIM-2U24-EXP-REV-B",
                                                "-n", "SIM2U24B0042"};
    // A failed step ends the run, but what was written before it stays. When the second image
    // write is refused, the serial number is new in both places while product and vendor ID are
    // untouched. Exit status 4 is a failed transfer, 5 a failed read and 6 a chain that is not
    // whole within the bytes read.
    const Case cases[] = {
        {"all three, run in their fixed order",
         all_three,
         {},
         {},
         0,
         serial_done + product_done + vendor_done + reminder,
         new_serial,
         new_product,
         new_vendor,
         new_serial},
        {"serial number alone: no reminder",
         {"-n", "SIM2U24B0042"},
         {},
         {},
         0,
         serial_done,
         new_serial,
         "",
         "",
         new_serial},
        {"vendor ID alone",
         {"-v", "NEWVEND"},
         {},
         {},
         0,
         vendor_done + reminder,
         "",
         "",
         new_vendor,
         old_serial},
        // Counts as whole: four 16 KiB pieces.
        {"chain ends exactly at 65536 bytes",
         {"-p", "SIM-2U24-EXP-REV"},
         {},
         region_image(0x10000, false),
         0,
         "...." + product_done.substr(1) + reminder,
         "",
         new_product,
         "",
         old_serial},
        {"String Out refused after the image was written",
         all_three,
         {"send_diagnostic page=0x04 check_condition"},
         {},
         4,
         "." + transfer_failed,
         new_serial,
         "",
         "",
         old_serial},
        {"read-back differs: the String Out is still sent",
         {"-n", "SIM2U24B0042"},
         {"read_buffer buffer=0x83 calls=9 corrupt"},
         {},
         4,
         "." + transfer_failed,
         new_serial,
         "",
         "",
         new_serial},
        // The first image write is the serial number's, the second the product ID's.
        {"product ID write refused after the serial number",
         all_three,
         {"write_buffer buffer=0x83 calls=2- busy"},
         {},
         4,
         serial_done + transfer_failed,
         new_serial,
         "",
         "",
         new_serial},
        {"region 3 unreadable after the identity read",
         all_three,
         {"read_buffer buffer=0x83 calls=5- busy"},
         {},
         5,
         "\rError, fetching infromation from the device failed\n",
         "",
         "",
         "",
         old_serial},
        {"chain runs past 65536 bytes: serial number",
         all_three,
         {},
         region_image(0xF000, true),
         6,
         "\rError, device doesn't contain required data\n",
         "",
         "",
         "",
         old_serial},
        {"chain runs past 65536 bytes: vendor ID",
         {"-v", "NEWVEND"},
         {},
         region_image(0xF000, true),
         6,
         "\rError, device doesn't contain required data\n",
         "",
         "",
         "",
         old_serial},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_state_dir state;
        sim_expander expander;
        expander.elements.clear();
        expander.faults = c.faults;
        sim_enclosure enclosure;
        enclosure.expanders = {expander};
        sim_create_state(state.path, enclosure);
        // The special image replaces the one sim_create_state has just written, so it has to come
        // after that call and before the snapshot.
        if (c.region) {
            sim_write_region(state.path, "expander0", 0x83, *c.region);
        }
        const bytes before = sim_read_region(state.path, "expander0", 0x83);

        const cli_result result = run_sim(state, c.arguments);
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_EQ(result.standard_output, expected_banner() + c.output);
        EXPECT_EQ(result.standard_error, "");

        // The expected region starts from the snapshot, so comparing all of it also shows that the
        // other pages and the 0xFF padding stay as they were.
        bytes expected = before;
        if (!c.serial.empty()) {
            // The byte 0x18 is 24, the number of characters after it. It sits at data offset 3,
            // and the serial number begins at offset 4, where text_at reads it.
            expected = with_field(expected, 254, 2, 3, std::string(1, '\x18') + c.serial);
        }
        if (!c.vendor.empty()) {
            // Vendor and product ID share page 255/1: 8 characters at offset 0, then 16 at offset
            // 8. Each call recomputes the checksum over the page as it stands, so the order of the
            // two does not matter.
            expected = with_field(expected, 255, 1, 0, c.vendor);
        }
        if (!c.product.empty()) {
            expected = with_field(expected, 255, 1, 8, c.product);
        }
        const bytes after = sim_read_region(state.path, "expander0", 0x83);
        EXPECT_EQ(text_at(after, 254, 2, 4, 24), c.serial.empty() ? old_serial : c.serial);
        EXPECT_EQ(after, expected) << "only the fields and their page checksums change";
        EXPECT_EQ(reported_serial_number(state), c.reported_serial);
    }
}

TEST(unit_updates, InformationShowsTheNewFields) {
    sim_state_dir state;
    sim_create_default_state(state.path);
    // Cuts out the text from the label to the end of its line. A label that is absent gives an
    // empty string, which fails the comparison.
    const auto line_of = [](const std::string& report, const std::string& label) {
        const auto start = report.find(label);
        return start == std::string::npos ? std::string()
                                          : report.substr(start, report.find('\n', start) - start);
    };

    // An assertion, because the reports below mean nothing if the updates did not succeed.
    ASSERT_EQ(run_sim(state, {"-n", "SIM2U24B0042", "-p", "SIM-2U24-EXP-REV", "-v", "NEWVEND"})
                  .exit_status,
              0);
    // The serial number is the enclosure processor's at once; vendor and product after a reset.
    std::string report = run_sim(state, {"-i"}).standard_output;
    EXPECT_EQ(line_of(report, "    SERIAL NUMBER"), "    SERIAL NUMBER  - " + new_serial);
    // Still the old product ID, padded to 16 characters, although region 3 already holds the new
    // one.
    EXPECT_EQ(line_of(report, "    PRODUCT ID"), "    PRODUCT ID     - SIM-2U24-EXP    ");
    ASSERT_EQ(run_sim(state, {"-r"}).exit_status, 0);
    report = run_sim(state, {"-i"}).standard_output;
    EXPECT_EQ(line_of(report, "    SERIAL NUMBER"), "    SERIAL NUMBER  - " + new_serial);
    EXPECT_EQ(line_of(report, "    VENDOR ID"), "    VENDOR ID      - " + new_vendor);
    EXPECT_EQ(line_of(report, "    PRODUCT ID"), "    PRODUCT ID     - " + new_product);
}

} // namespace
