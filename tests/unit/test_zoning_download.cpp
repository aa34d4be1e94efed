// SPDX-License-Identifier: BSD-2-Clause
// The zoning download and initialisation through the scripted platform: which regions are
// written, in which order and with how many bytes, where the new page lands at the edges of the
// space rule, and the checksum of the page written. The regions' enclosure has no manufacturing
// image, so it has no bays and no connectors and a pattern file without lines is a valid one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "general/program_general_usage.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "support/image_pages.h"
#include "support/scripted/scripted_expander.h"
#include "support/zoning_layout.h"
#include "zoning/mirvos_zoning_function.h"

namespace {
// The run's context, as main holds it for a run.
zoning_run_context context;
} // namespace

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;
using write_list = std::vector<std::pair<std::uint8_t, std::uint32_t>>; // buffer ID, bytes

using namespace zoning_layout;

// The context's page is copied before byte 8240 is set, so the test's live page changes while the
// context's own page stays as it is.
bytes live_page() {
    bytes page(context.ptr_zone_page.begin(), context.ptr_zone_page.end());
    page[8240] = 30;
    return page;
}

// The signature, filler pages and (when wanted) a live zoning page as the chain's last page,
// leaving `free_bytes` behind the chain.
bytes region_leaving(std::size_t free_bytes, bool zoning_page, std::uint8_t state = 0xF9) {
    bytes image(zone_region_signature.begin(), zone_region_signature.end());
    image[0] = state;
    // The chain has to end `free_bytes` before the region's end, so the fillers stop one page
    // earlier when a zoning page follows. With page_size - 1 free bytes and a zoning page they end
    // at region_size - 2 * page_size + 1. The arithmetic is unsigned, so the free bytes and the
    // page together must not exceed region_size.
    const std::size_t fillers_end = region_size - free_bytes - (zoning_page ? page_size : 0);
    image_pages::append_filler_pages(image, fillers_end);
    if (zoning_page) {
        const bytes page = live_page();
        image.insert(image.end(), page.begin(), page.end());
    }
    image.resize(region_size, 0xFF);
    return image;
}

const bytes erased(region_size, 0xFF);

// Serves both zoning regions from `buffers` and turns the logged requests back into region writes.
// Tests fill `buffers` after SetUp and look at it again after the call, which works because the
// scripted device acts on this very map.
class ZoningDownload : public scripted::expander_test {
  protected:
    ZoningDownload() : expander_test(0) {}
    void SetUp() override {
        expander_test::SetUp();
        scripted::set_handler(scripted::buffer_device(buffers));
        context.scsi_write_present_flag = 0;
        // A platform name that is not empty lets the download run; RefusalsSendNoWrite clears this
        // byte and gets status 12.
        record.platform_name[0] = 'T';
        // The process ID keeps test processes that run at the same time from sharing one pattern
        // file.
        pattern = fs::temp_directory_path() / ("zoning-download-" + std::to_string(::getpid()));
        std::ofstream(pattern) << "# no bays, no connectors\n";
    }
    void TearDown() override {
        expander_test::TearDown();
        fs::remove(pattern);
    }
    // Joins the chunks of each region write into one entry. A WRITE BUFFER command (0x3B) at
    // offset 0 opens an entry and later chunks add their length to it: 4096 bytes at offset 0 and
    // 4096 at offset 4096 give one pair with 8192 bytes. The first chunk of a region must
    // therefore be the one at offset 0.
    write_list writes() const {
        write_list found;
        for (const auto& r : scripted::requests()) {
            if (r.cdb_bytes[0] == 0x3B && scripted::buffer_offset(r) == 0) {
                found.emplace_back(r.cdb_bytes[2], 0);
            }
            if (r.cdb_bytes[0] == 0x3B) {
                found.back().second += scripted::buffer_length(r);
            }
        }
        return found;
    }

    std::map<std::uint8_t, bytes> buffers;
    fs::path pattern;
};

struct download_case {
    std::string name;
    bytes primary;
    bytes secondary;
    write_list writes;
    std::uint8_t page_region; // where the new page is expected
    std::size_t page_offset;
};

// A page that fits is appended behind the chain of the region in use, which is then written whole.
// One byte less of room moves the chain to the other region: the new page lands one page behind
// the 8-byte signature, and the target is written before the old region, so the order in `writes`
// matters.
TEST_F(ZoningDownload, WhereTheNewPageGoes) {
    const std::uint32_t whole = region_size;
    const download_case cases[] = {
        {"both erased", erased, erased, {{0x84, whole}}, 0x84, 8},
        {"signature only",
         region_leaving(region_size - 8, false),
         erased,
         {{0x84, whole}},
         0x84,
         8},
        {"no zoning page, one page of room",
         region_leaving(page_size, false),
         erased,
         {{0x84, whole}},
         0x84,
         region_size - page_size},
        {"one page of room behind the current page",
         region_leaving(page_size, true),
         erased,
         {{0x84, whole}},
         0x84,
         region_size - page_size},
        {"one byte short of a page: compaction into 0x85",
         region_leaving(page_size - 1, true),
         erased,
         {{0x85, whole}, {0x84, whole}},
         0x85,
         8 + page_size},
        {"0x84 erased, 0x85 in use",
         erased,
         region_leaving(page_size, true),
         {{0x85, whole}},
         0x85,
         region_size - page_size},
        {"0x84 retired, 0x85 full: compaction into 0x84",
         region_leaving(0, true, 0xE0),
         region_leaving(page_size - 1, true),
         {{0x84, whole}, {0x85, whole}},
         0x84,
         8 + page_size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh request log, because writes() goes through all logged requests.
        SetUp();
        buffers = {{0x84, c.primary}, {0x85, c.secondary}, {0x83, erased}};
        ASSERT_EQ(mirvos_download_zoning_function(context, &record, pattern.string().c_str()), 0);
        EXPECT_EQ(writes(), c.writes);
        const bytes& target = buffers[c.page_region];
        ASSERT_GE(target.size(), c.page_offset + page_size);
        const bytes page(target.begin() + static_cast<std::ptrdiff_t>(c.page_offset),
                         target.begin() + static_cast<std::ptrdiff_t>(c.page_offset + page_size));
        // Bytes 0 and 1 are left out here because they hold the state and the checksum, which the
        // next two checks cover.
        EXPECT_TRUE(std::equal(page.begin() + 2, page.end(), context.ptr_zone_page.begin() + 2));
        EXPECT_EQ(page[0], 0xF9);
        // The checksum is the sum of the bytes from offset 4 on, cut to eight bits: a sum of
        // 0x1234 is stored as 0x34.
        EXPECT_EQ(page[1],
                  static_cast<std::uint8_t>(std::accumulate(page.begin() + 4, page.end(), 0u)));
        EXPECT_TRUE(
            std::equal(zone_region_signature.begin(), zone_region_signature.end(), target.begin()));
    }
}

TEST_F(ZoningDownload, RefusalsSendNoWrite) {
    std::ofstream(pattern) << "05=A\n"; // before any section
    buffers = {{0x84, erased}, {0x85, erased}, {0x83, erased}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(mirvos_download_zoning_function(context, &record, pattern.string().c_str()), 224);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unexpacted parameter inside the file\n");
    // Reading the regions is allowed before a refusal, so the check looks at writes and not at the
    // whole request log.
    EXPECT_TRUE(writes().empty());

    EXPECT_EQ(mirvos_download_zoning_function(context, &record, "/nonexistent/zoning.txt"), 11);
    record.platform_name[0] = '\0';
    // The earlier calls may have left reads in the log. After the restart, the empty log speaks
    // for the two calls without a platform name.
    restart_script();
    EXPECT_EQ(mirvos_download_zoning_function(context, &record, pattern.string().c_str()), 12);
    EXPECT_EQ(mirvos_initial_zoning_function(context, &record), 12);
    EXPECT_TRUE(scripted::requests().empty());
}

// Both regions start full with a zoning page, so leftovers of the old chain would show in the
// comparisons below.
TEST_F(ZoningDownload, InitialisationErasesZeroX85ThenWritesTheSignature) {
    buffers = {{0x84, region_leaving(0, true)}, {0x85, region_leaving(0, true)}};
    ASSERT_EQ(mirvos_initial_zoning_function(context, &record), 0);
    EXPECT_EQ(writes(), (write_list{{0x85, region_size}, {0x84, region_size}}));
    EXPECT_TRUE(buffers[0x85] == erased);
    bytes signed_region = erased;
    std::copy(zone_region_signature.begin(), zone_region_signature.end(), signed_region.begin());
    EXPECT_TRUE(buffers[0x84] == signed_region);
}

} // namespace
