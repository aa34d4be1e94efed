// SPDX-License-Identifier: BSD-2-Clause
// The zoning download and initialisation on the emulated enclosure: pattern files stored into the
// zoning regions and uploaded again, the life cycle of the two regions checked byte for byte, and
// the cases in which nothing may be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "expander/manufacturing_image.h"
#include "platforms/emulated/platform_emulated.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "support/image_pages.h"
#include "support/sim/sim_state.h"
#include "support/zoning_layout.h"
#include "zoning/mirvos_zoning_function.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

using namespace zoning_layout;

// Bay letter sets in set-value order (1 to 15) and their zone groups.
const char* const set_letters[] = {"A",  "B",  "AB",  "C",  "AC",  "BC",  "ABC", "D",
                                   "AD", "BD", "ABD", "CD", "ACD", "BCD", "ABCD"};
const std::uint8_t set_groups[] = {16, 17, 20, 18, 21, 23, 26, 19, 22, 24, 27, 25, 28, 29, 30};

// The bays of the default enclosure (bay b served by phy b) cycle through the sets in set-value
// order; pattern n puts bay 0 into set n % 15 + 1 instead (pattern 0 is the enclosure's own).
std::string pattern_text(int n) {
    std::string text = "[EXTERNALPORT]\n01=A\n02=B\n03=C\n04=D\n[BAYSETTING]\n";
    for (std::size_t bay = 0; bay < 24; ++bay) {
        const std::size_t set = bay == 0 ? static_cast<std::size_t>(n % 15) : bay % 15;
        text +=
            std::string(bay < 10 ? "0" : "") + std::to_string(bay) + "=" + set_letters[set] + "\n";
    }
    return text;
}

bytes sealed(bytes page) {
    page[1] = static_cast<std::uint8_t>(std::accumulate(page.begin() + 4, page.end(), 0u));
    return page;
}

// The zoning page pattern n gives on the default enclosure: the emulated enclosure's page (the
// fixed part of the default page, its connectors, bays and vacant phys) with bay 0 changed.
bytes page_of_pattern(int n, std::uint8_t marker = 0xF9) {
    const bytes region = build_zoning_region(sim_expander().mfg, region_size);
    bytes page(region.begin() + 8, region.begin() + 8 + page_size);
    page[phy_table] = set_groups[n % 15];
    page = sealed(page);
    page[0] = marker;
    return page;
}

// A region: the signature with its state byte, the pages of patterns first to last (all retired
// but the last), 0xFF up to the end.
bytes region_with(std::uint8_t state, int first, int last) {
    bytes image(zone_region_signature.begin(), zone_region_signature.end());
    image[0] = state;
    for (int n = first; n <= last; ++n) {
        const bytes page = page_of_pattern(n, n == last ? 0xF9 : 0xF8);
        image.insert(image.end(), page.begin(), page.end());
    }
    image.resize(region_size, 0xFF);
    return image;
}

const bytes erased(region_size, 0xFF);

class ZoningOnEmulatedEnclosure : public ::testing::Test {
  protected:
    void SetUp() override { context.scsi_write_present_flag = 0; }
    void TearDown() override {
        release_device_records(list);
        emulated_platform_forget_state();
    }
    scsi_device_scan_data* use_state() {
        ::setenv("MIRVOS_SIM_DIR", dir.path.c_str(), 1);
        emulated_platform_forget_state();
        EXPECT_EQ(scsi_device_scan(context), 1);
        fetch_expander_mfg_information(context, list[0].get());
        return list[0].get();
    }
    fs::path write_pattern(const std::string& name, const std::string& text) {
        const fs::path path = dir.path / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string upload(scsi_device_scan_data* record) {
        const fs::path path = dir.path / "uploaded.txt";
        EXPECT_EQ(mirvos_upload_zoning_function(context, record, path.c_str()), 0);
        const bytes content = sim_read_file(path);
        return {content.begin(), content.end()};
    }
    bytes region(std::uint8_t buffer_id) const {
        return sim_read_region(dir.path, "expander0", buffer_id);
    }

    sim_state_dir dir;
    // A fresh context per test, as main holds one for a run.
    zoning_run_context context;
    scsi_device_list& list = context.ptr_scsi_device_scan_data_list;
};

TEST_F(ZoningOnEmulatedEnclosure, RoundTrip) {
    sim_create_default_state(dir.path);
    auto* record = use_state();
    const std::string first = upload(record);
    EXPECT_EQ(first, pattern_text(0));
    const fs::path saved = write_pattern("saved.txt", first);
    ASSERT_EQ(mirvos_download_zoning_function(context, record, saved.c_str()), 0);
    EXPECT_EQ(upload(record), first);
    // The enclosure's page retired, the same configuration appended.
    bytes expected = region_with(0xF9, 0, 0);
    const bytes again = page_of_pattern(0);
    std::copy(again.begin(), again.end(), expected.begin() + 8 + page_size);
    expected[8] = 0xF8;
    EXPECT_TRUE(region(0x84) == expected);
    EXPECT_TRUE(region(0x85) == erased);

    // An edited pattern comes back as edited, also read with CR LF line ends.
    std::string edited = pattern_text(14);
    edited.replace(edited.find("01=A"), 4, "01=I");
    std::string crlf;
    for (const char c : edited) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    const fs::path changed = write_pattern("changed.txt", crlf);
    ASSERT_EQ(mirvos_download_zoning_function(context, record, changed.c_str()), 0);
    EXPECT_EQ(upload(record), edited);
}

TEST_F(ZoningOnEmulatedEnclosure, LifeCycleThroughBothRegions) {
    sim_create_default_state(dir.path);
    auto* record = use_state();
    ASSERT_EQ(mirvos_initial_zoning_function(context, record), 0);
    EXPECT_TRUE(region(0x84) == region_with(0xF9, 1, 0));
    EXPECT_TRUE(region(0x85) == erased);
    {
        const fs::path none = write_pattern("none.txt", pattern_text(0));
        testing::internal::CaptureStdout();
        EXPECT_NE(mirvos_upload_zoning_function(context, record, none.c_str()), 0);
        testing::internal::GetCapturedStdout();
    }

    bytes expected_84 = region_with(0xF9, 1, 0);
    bytes expected_85 = erased;
    // 15 pages fit behind the signature (8 + 15 * 8336 = 125048); the 16th moves to 0x85, which
    // takes 13 more before the 30th moves back into 0x84.
    for (int n = 1; n <= 31; ++n) {
        SCOPED_TRACE(n);
        const fs::path path = write_pattern("pattern.txt", pattern_text(n));
        ASSERT_EQ(mirvos_download_zoning_function(context, record, path.c_str()), 0);
        if (n <= 15) {
            expected_84 = region_with(0xF9, 1, n);
        } else if (n <= 29) {
            expected_84[0] = n == 16 ? 0xE0 : expected_84[0];
            expected_85 = region_with(0xF9, 15, n);
        } else {
            expected_84 = region_with(0xF9, 29, n);
            expected_85[0] = 0xE0;
        }
        ASSERT_TRUE(region(0x84) == expected_84);
        ASSERT_TRUE(region(0x85) == expected_85);
        ASSERT_EQ(upload(record), pattern_text(n));
    }
}

// Region files and what the enclosure answers for cases the download refuses: nothing written.
struct refusal_case {
    std::string name;
    bytes primary;
    bytes secondary;
    std::string fault;
    firmware_image_description firmware;
    std::string pattern;
    int status;
};

// A chain of filler pages that leaves `free_bytes` behind it, no zoning page.
bytes filled_region(std::size_t free_bytes) {
    bytes image(zone_region_signature.begin(), zone_region_signature.end());
    image_pages::append_filler_pages(image, region_size - free_bytes);
    image.resize(region_size, 0xFF);
    return image;
}

TEST_F(ZoningOnEmulatedEnclosure, RefusalsWriteNothing) {
    // A live zoning page, then a page header whose size runs past the end of the region.
    bytes cut_off = filled_region(8335 + 8336);
    const std::size_t end = region_size - 8335 - 8336;
    const bytes page = page_of_pattern(0);
    std::copy(page.begin(), page.end(), cut_off.begin() + end);
    const bytes runaway{0xF9, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x10};
    std::copy(runaway.begin(), runaway.end(), cut_off.begin() + end + page_size);

    firmware_image_description usual;
    usual.version = {3, 16, 2, 1};
    firmware_image_description old = usual;
    old.version = {15, 15, 0, 0};
    const std::string good = pattern_text(3);
    const refusal_case cases[] = {
        {"READ BUFFER of 0x84 fails", region_with(0xF9, 0, 0), erased,
         "read_buffer buffer=0x84 check_condition", usual, good, 16},
        {"READ BUFFER of 0x85 fails", erased, region_with(0xF9, 0, 0),
         "read_buffer buffer=0x85 busy", usual, good, 16},
        {"0x84 retired, 0x85 erased", region_with(0xE0, 0, 0), erased, "", usual, good, 16},
        {"no zoning page and no room behind the chain", filled_region(8335), erased, "", usual,
         good, 16},
        {"chain longer than the region", cut_off, erased, "", usual, good, 16},
        {"pattern error", region_with(0xF9, 0, 0), erased, "", usual, "[BAYSETTING]\n05=A \n", 224},
        {"firmware too old", region_with(0xF9, 0, 0), erased, "", old, good, 227},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_expander expander;
        expander.firmware = c.firmware;
        if (!c.fault.empty()) {
            expander.faults = {c.fault};
        }
        sim_create_state(dir.path, {{}, {expander}, {}});
        sim_write_region(dir.path, "expander0", 0x84, c.primary);
        sim_write_region(dir.path, "expander0", 0x85, c.secondary);
        auto* record = use_state();
        const fs::path path = write_pattern("pattern.txt", c.pattern);
        EXPECT_EQ(mirvos_download_zoning_function(context, record, path.c_str()), c.status);
        EXPECT_TRUE(region(0x84) == c.primary);
        EXPECT_TRUE(region(0x85) == c.secondary);
        release_device_records(list);
    }
}

TEST_F(ZoningOnEmulatedEnclosure, FailedWrites) {
    struct write_case {
        std::string name;
        bytes primary;
        std::string fault;
        int (*operation)(zoning_run_context&, scsi_device_scan_data*, const char*);
        bytes expected_84;
        bytes expected_85;
    };
    const auto download = [](zoning_run_context& run, scsi_device_scan_data* r, const char* p) {
        return mirvos_download_zoning_function(run, r, p);
    };
    const auto initialise = [](zoning_run_context& run, scsi_device_scan_data* r, const char*) {
        return mirvos_initial_zoning_function(run, r);
    };
    bytes full = region_with(0xF9, 1, 15);
    bytes compacted = region_with(0xF9, 15, 16);
    const write_case cases[] = {
        // 0x85 is written first: region 0x84 keeps its configuration.
        {"initialisation, 0x85 write fails", region_with(0xF9, 0, 0),
         "write_buffer buffer=0x85 busy", initialise, region_with(0xF9, 0, 0), erased},
        // The other region is written first; the full region stays in use and unchanged.
        {"compaction write fails", full, "write_buffer buffer=0x85 busy", download, full, erased},
        // The new page is in 0x85, but 0x84 is still in use and preferred.
        {"final write after compaction fails", full, "write_buffer buffer=0x84 busy", download,
         full, compacted},
        {"append write fails", region_with(0xF9, 1, 1), "write_buffer buffer=0x84 busy", download,
         region_with(0xF9, 1, 1), erased},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_expander expander;
        expander.faults = {c.fault};
        sim_create_state(dir.path, {{}, {expander}, {}});
        sim_write_region(dir.path, "expander0", 0x84, c.primary);
        sim_write_region(dir.path, "expander0", 0x85, erased);
        auto* record = use_state();
        const fs::path path = write_pattern("pattern.txt", pattern_text(16));
        EXPECT_EQ(c.operation(context, record, path.c_str()), 4);
        EXPECT_TRUE(region(0x84) == c.expected_84);
        EXPECT_TRUE(region(0x85) == c.expected_85);
        release_device_records(list);
    }
}

} // namespace
