// SPDX-License-Identifier: BSD-2-Clause
// The manufacturing image download with USC carry-over (-c MODE -d FILE) on emulated enclosures:
// the fields each mode carries, the order of the checks, only the measured image written, an
// image whose page chain runs past the end of its file refused, and the identity the expander
// reports after a reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "flash_write_expectations.h"
#include "support/image_pages.h"

using namespace flash_expect;

namespace {

enum class region_3_state { own_image, erased, image_in_region_0 };

struct carry_case {
    std::string mode{};
    std::string file = "factory.bin";
    int status = 0;
    std::string output{};           // after the banner
    std::optional<bytes> written{}; // region 3 begins with these bytes afterwards
    bool platform = true;
    region_3_state region_3 = region_3_state::own_image;
    std::vector<std::string> faults{};
};

void run_case(const carry_case& c) {
    sim_state_dir state;
    sim_expander expander = plain_expander();
    expander.faults = c.faults;
    if (!c.platform) {
        expander.mfg.platform_name = std::string(20, '\0');
    }
    create_expander_state(state, expander);
    if (c.region_3 == region_3_state::erased) {
        sim_write_region(state.path, "expander0", 0x83, bytes(0x20000, 0xFF));
    } else if (c.region_3 == region_3_state::image_in_region_0) {
        move_image_into_region_zero(state);
    }

    const bytes factory = build_manufacturing_image(factory_image());
    manufacturing_image_description other = factory_image();
    other.platform_name = "TVXSIM4U60          ";
    bytes trailing = factory;
    trailing.insert(trailing.end(), 300, 0x5A);
    const bytes truncated(factory.begin(), factory.end() - 10);
    sim_write_file(state.path / "factory.bin", factory);
    sim_write_file(state.path / "FACTORY.BIN", factory);
    sim_write_file(state.path / "other.bin", build_manufacturing_image(other));
    sim_write_file(state.path / "trailing.bin", trailing);
    sim_write_file(state.path / "truncated.bin", truncated);

    const region_contents before = read_regions(state);
    expect_run(state, {"-c", c.mode, "-d", (state.path / c.file).string()}, c.status, c.output);
    region_contents written;
    if (c.written) {
        written[0x83] = region_3_after(*c.written);
    }
    expect_regions(state, before, written);
}

} // namespace

TEST(mfg_carry_over, ModesChecksAndFailures) {
    const manufacturing_image_description factory = factory_image();
    manufacturing_image_description other = factory;
    other.platform_name = "TVXSIM4U60          ";
    const bytes all_fields = carried_image(factory, true);
    const std::string success = mfg_written(percent_one_piece) + reminder;
    const carry_case cases[] = {
        {.mode = "std", .output = success, .written = all_fields},
        {.mode = "stdout", .output = success, .written = all_fields},
        // The file's vendor and product ID stay.
        {.mode = "nvp", .output = success, .written = carried_image(factory, false)},
        // The platform tests are skipped.
        {.mode = "foc",
         .file = "other.bin",
         .output = success,
         .written = carried_image(other, true)},
        {.mode = "foc", .output = success, .written = all_fields, .platform = false},
        // Bytes behind the last page are not written.
        {.mode = "std", .file = "trailing.bin", .output = success, .written = all_fields},
        // The page chain runs past the end of the file: nothing is written.
        {.mode = "std", .file = "truncated.bin", .status = 6, .output = message(6)},
        {.mode = "foc", .file = "truncated.bin", .status = 6, .output = message(6)},
        // The tests in their order.
        {.mode = "xyz", .file = "missing.bin", .status = 11, .output = message(11)},
        {.mode = "std", .file = "FACTORY.BIN", .status = 11, .output = message(11)},
        {.mode = "st", .status = 2, .output = message(2), .platform = false},
        {.mode = "std",
         .file = "other.bin",
         .status = 12,
         .output = message(12),
         .platform = false,
         .region_3 = region_3_state::image_in_region_0},
        {.mode = "std",
         .file = "other.bin",
         .status = 9,
         .output = message(9),
         .region_3 = region_3_state::image_in_region_0},
        {.mode = "foc",
         .status = 9,
         .output = message(9),
         .region_3 = region_3_state::image_in_region_0},
        {.mode = "std", .status = 9, .output = message(9), .region_3 = region_3_state::erased},
        {.mode = "std", .file = "other.bin", .status = 12, .output = message(12)},
        {.mode = "nvp", .file = "other.bin", .status = 12, .output = message(12)},
        // The write refused three times.
        {.mode = "std",
         .status = 4,
         .output = "\rMFG page Region 3 - Downloading   0.0%" + message(4),
         .faults = {"write_buffer buffer=0x83 busy"}},
        // The read-back differs (the first four reads are those of the run's image read).
        {.mode = "std",
         .status = 4,
         .output = "\rMFG page Region 3 - Downloading " + percent_one_piece +
                   "\rMFG page Region 3 - Verifying         " + message(4),
         .written = all_fields,
         .faults = {"read_buffer buffer=0x83 calls=5- corrupt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("-c '" + c.mode + "' -d " + c.file);
        run_case(c);
    }
}

// The sample file of the default enclosure keeps the expander's identity through a reset.
TEST(mfg_carry_over, IdentityAfterReset) {
    sim_state_dir state;
    sim_create_default_state(state.path);
    const std::string sample = (state.path / sample_manufacturing_file).string();
    const cli_result download = run_sim(state, {"-c", "std", "-d", sample});
    EXPECT_EQ(download.exit_status, 0);
    const cli_result reset = run_sim(state, {"-r"});
    EXPECT_EQ(reset.standard_output, expected_banner() + ".\rExpander in reset status\n");
    const cli_result information = run_sim(state, {"-i"});
    ASSERT_EQ(information.exit_status, 0);
    const std::string report = information.standard_output;
    for (const char* line :
         {"    SAS ADDRESS    - 500921401A2B3C3F\n", "    ENCLOSURE ID   - 500921401A2B3B3F\n",
          "    VENDOR ID      - TVX     \n", "    PRODUCT ID     - SIM-2U24-EXP    \n",
          "    SERIAL NUMBER  - SIM2U24A0001            \n", "    FLASH REGION 3 - 16.02\n"}) {
        EXPECT_NE(report.find(line), std::string::npos) << line;
    }
}

// A shorter image leaves nothing of the longer one behind it: region 3 holds the new image and
// erased bytes as far as the old chain reached, so that the chain, and what -i reports, end with
// the new image.
TEST(mfg_carry_over, ShorterImageLeavesNoOldPagesBehindIt) {
    sim_state_dir state;
    sim_create_default_state(state.path);
    const bytes sample = sim_read_file(state.path / sample_manufacturing_file);
    ASSERT_EQ(sample.size(), 8192u);
    // The first seven pages of the sample: a whole chain of 480 bytes.
    sim_write_file(state.path / "short.bin", bytes(sample.begin(), sample.begin() + 480));
    const bytes before = sim_read_region(state.path, "expander0", 0x83);

    const cli_result download =
        run_sim(state, {"-c", "std", "-d", (state.path / "short.bin").string()});
    EXPECT_EQ(download.exit_status, 0);
    EXPECT_EQ(download.standard_output,
              expected_banner() + mfg_written(percent_one_piece) + reminder);

    const bytes after = sim_read_region(state.path, "expander0", 0x83);
    ASSERT_EQ(after.size(), before.size());
    // The new image, with the expander's own SAS address carried into it.
    const auto identity = read_manufacturing_identity(after);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->sas_address, default_manufacturing_description().sas_address);
    EXPECT_FALSE(std::equal(after.begin(), after.begin() + 480, before.begin()));
    EXPECT_TRUE(std::all_of(after.begin() + 480, after.end(), [](auto b) { return b == 0xFF; }));

    const cli_result information = run_sim(state, {"-i"});
    EXPECT_EQ(information.exit_status, 0);
    EXPECT_NE(information.standard_output.find("    FLASH REGION 3 - NULL\n"), std::string::npos);
    EXPECT_NE(information.standard_output.find("    PLATFORM NAME  - NULL\n"), std::string::npos);
}

// An old image whose chain runs past the first 64 KiB of region 3 (the part the tool reads to
// find where the chain ends): a shorter image still leaves nothing of it behind.
TEST(mfg_carry_over, ShorterImageErasesAnOldChainThatRunsPastTheFirst64KiB) {
    sim_state_dir state;
    sim_create_default_state(state.path);
    const bytes sample = sim_read_file(state.path / sample_manufacturing_file);
    bytes old_region(sample.begin(), sample.end());
    image_pages::append_filler_pages(old_region, 0x18000);
    old_region.resize(0x20000, 0xFF);
    sim_write_region(state.path, "expander0", 0x83, old_region);
    sim_write_file(state.path / "short.bin", bytes(sample.begin(), sample.begin() + 480));

    const cli_result download =
        run_sim(state, {"-c", "std", "-d", (state.path / "short.bin").string()});
    EXPECT_EQ(download.exit_status, 0) << download.standard_output;
    const bytes after = sim_read_region(state.path, "expander0", 0x83);
    ASSERT_EQ(after.size(), old_region.size());
    EXPECT_FALSE(std::equal(after.begin(), after.begin() + 480, old_region.begin()));
    const auto first_old_byte =
        std::find_if(after.begin() + 480, after.end(), [](auto b) { return b != 0xFF; });
    EXPECT_EQ(first_old_byte, after.end())
        << "old bytes left at offset 0x" << std::hex << (first_old_byte - after.begin());
}
