// SPDX-License-Identifier: BSD-2-Clause
// Reading the manufacturing image (with the region-0 fallback), the firmware region headers and the
// platform name of an image file, through the scripted platform.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "expander/expander_run_context.h"
#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"
#include "support/image_pages.h"
#include "support/scripted/scripted_expander.h"

namespace {
// The run's context, as main holds it for a run.
expander_run_context context;
} // namespace

namespace {

using bytes = std::vector<std::uint8_t>;

// Offset in buffer 0x80 where the search for a fallback image starts. The window is 0x60000 bytes
// long and so ends at 0x80000.
constexpr std::uint32_t region_0_window = 0x20000;

using image_pages::append_page;

// What make_image builds. The defaults give a usable image, so a test names just the member it
// wants to differ.
struct image_spec {
    std::string platform = "TVXUNITTEST         "; // 20 characters
    std::uint8_t major = 15;
    std::uint8_t minor = 3;
    std::size_t size = 4096; // measured size of the chain
    bool usc_page = true;
    bool identity_page = true;
};

// An image whose chain measures exactly spec.size bytes (a filler page makes up the rest).
bytes make_image(const image_spec& spec) {
    // The chain opens with the 8-byte signature; pages follow it directly, each with an 8-byte
    // header before its data.
    bytes image(ptr_binary_mfg_starter.begin(), ptr_binary_mfg_starter.end());
    if (spec.usc_page) {
        // The 16 data bytes land at image offsets 16 to 31 (8 signature + 8 page header), where
        // the region 3 test picks them up to compare with usc_sas_address.
        append_page(image, 254, 0,
                    {0x3F, 0x3C, 0x2B, 0x1A, 0x40, 0x21, 0x09, 0x50, 'r', 'a', 'w', '-', 'u', 's',
                     'c', '!'});
    }
    if (spec.identity_page) {
        bytes identity(56, 0);
        identity[8] = spec.major;
        identity[9] = spec.minor;
        // The name runs from 36 to the end of the 56 bytes, so a platform longer than 20
        // characters would write past the page.
        std::copy(spec.platform.begin(), spec.platform.end(), identity.begin() + 36);
        append_page(image, 255, 15, identity);
    }
    // The 8 is the filler page's own header. With both pages present the image is 8 + 24 + 64 = 96
    // bytes so far, so a size of 4096 takes 3992 filler bytes. A size under 104 would make the
    // unsigned subtraction wrap.
    append_page(image, 0x10, 0, bytes(spec.size - image.size() - 8, 0x5A));
    return image;
}

// Stops at the first NUL, so it suits terminated fields; tests that check the padding as well
// build a string from the full length.
std::string text_of(const char* field) {
    return std::string(field);
}

// Fixture whose expander answers from the buffers map. Tests with several cases call SetUp again
// for each one, which gives regions 0, 3 and the zoning region erased contents, clears the
// recorded requests and puts back the plain handler.
class ImageAcquisition : public scripted::expander_test {
  protected:
    ImageAcquisition() : expander_test(3) {}
    void SetUp() override {
        expander_test::SetUp();
        // Long enough to reach the end of the search window, 0x80000 bytes, all erased.
        buffers[0x80] = bytes(region_0_window + 0x60000, 0xFF);
        buffers[0x83] = bytes(0x20000, 0xFF);
        buffers[0x84] = bytes(0x20000, 0xFF);
        scripted::set_handler(scripted::buffer_device(buffers));
    }

    // Does no bounds check: the buffer must already exist and have room for the data at that
    // offset. A call after SetUp still counts, as the handler reads the map when a request
    // arrives.
    void put(std::uint8_t buffer_id, std::size_t offset, const bytes& data) {
        std::copy(data.begin(), data.end(), buffers[buffer_id].begin() + offset);
    }
    // Requests of a READ BUFFER to the buffer ID.
    std::vector<scripted::request> reads_of(std::uint8_t buffer_id) const {
        std::vector<scripted::request> found;
        for (const auto& r : scripted::requests()) {
            if (r.cdb_bytes[0] == 0x3C && r.cdb_bytes[2] == buffer_id) {
                found.push_back(r);
            }
        }
        return found;
    }
    // Fails every READ BUFFER of the buffer ID with CHECK CONDITION.
    void fail_reads_of(std::uint8_t buffer_id) {
        // Replaces the handler, so it has to come after SetUp, which would install the plain one
        // again. Other requests still reach the buffers.
        scripted::set_handler(
            [buffer_id, device = scripted::buffer_device(buffers)](const scripted::request& r) {
                if (r.cdb_bytes[0] == 0x3C && r.cdb_bytes[2] == buffer_id) {
                    return scripted::status(2);
                }
                return device(r);
            });
    }

    // Region contents by buffer ID, 0x80 being region 0. SetUp does not create 0x81 and 0x82.
    std::map<std::uint8_t, bytes> buffers;
};

TEST_F(ImageAcquisition, RegionThreeImageFillsTheRecordWithoutReadingRegionZero) {
    const bytes image = make_image({});
    put(0x83, 0, image);
    ASSERT_EQ(fetch_expander_mfg_information(context, &record), status_success);

    EXPECT_EQ(record.mfg_valid, 1);
    EXPECT_EQ(record.mfg_in_firmware_region, 0);
    EXPECT_EQ(text_of(record.mfg_version.data()), "15.03");
    // Compares all 32 bytes: the 20 characters of the page, then zeros to the end of the field.
    EXPECT_EQ(std::string(record.platform_name.data(), 32),
              "TVXUNITTEST         " + std::string(12, '\0'));
    EXPECT_EQ(std::string(record.usc_sas_address.begin(), record.usc_sas_address.end()),
              std::string(image.begin() + 16, image.begin() + 32));
    const auto region_3 = reads_of(0x83);
    ASSERT_EQ(region_3.size(), 4u); // 64 KiB in 16 KiB pieces
    EXPECT_EQ(scripted::buffer_offset(region_3[0]), 0u);
    EXPECT_TRUE(reads_of(0x80).empty());
}

TEST_F(ImageAcquisition, UsableSizeStartsAt4096Bytes) {
    // Checks both sides of the limit. One byte short is no error: the fetch still succeeds, but
    // the record is marked not valid and its version reads "NULL".
    for (const std::size_t size : {std::size_t{4095}, std::size_t{4096}}) {
        SCOPED_TRACE(size);
        SetUp();
        put(0x83, 0, make_image({.size = size}));
        ASSERT_EQ(fetch_expander_mfg_information(context, &record), status_success);
        EXPECT_EQ(record.mfg_valid, size >= 4096 ? 1 : 0);
        EXPECT_EQ(text_of(record.mfg_version.data()), size >= 4096 ? "15.03" : "NULL");
    }
}

TEST_F(ImageAcquisition, RegionZeroFallbackFillsTheRecord) {
    struct Case {
        const char* name;
        std::size_t window_position; // where the image sits in the window; npos: nowhere
        int valid;
        int in_firmware_region;
        std::string platform;
    };
    // The position 0x1235 is odd, so a search that steps by aligned offsets would miss the image.
    const Case cases[] = {
        {"image at a non-zero window position", 0x1235, 1, 1, "TVXUNITTEST         "},
        {"no image anywhere", std::string::npos, 0, 0, "NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.window_position != std::string::npos) {
            put(0x80, region_0_window + c.window_position, make_image({}));
        }
        // Clears what the case before left in the record. The port number must be put back, as the
        // reads need it to reach the scripted expander.
        record = {};
        record.port_number = 3;
        // A filler that shows whether the fetch writes this field: it becomes "NULL" when the
        // window holds an image and stays untouched when none is found.
        record.usc_sas_address.fill('u');
        ASSERT_EQ(fetch_expander_mfg_information(context, &record), status_success);

        EXPECT_EQ(record.mfg_valid, c.valid);
        EXPECT_EQ(record.mfg_in_firmware_region, c.in_firmware_region);
        EXPECT_EQ(text_of(record.platform_name.data()), c.platform);
        // The image does carry version 15.03, yet a fallback image supplies just the platform
        // name.
        EXPECT_EQ(text_of(record.mfg_version.data()), "NULL");
        const std::string usc(record.usc_sas_address.begin(), record.usc_sas_address.end());
        if (c.valid == 1) {
            // The length of 5 includes the terminator, so the check covers it too.
            EXPECT_EQ(usc.substr(0, 5), std::string("NULL\0", 5));
        } else {
            EXPECT_EQ(usc, std::string(16, 'u')) << "left as it was";
        }
        const auto window = reads_of(0x80);
        // 0x60000 bytes in 16 KiB pieces make 24 reads, the last at 0x20000 + 23 * 0x4000 =
        // 0x7C000. The whole window is read even when the image sits near its start.
        ASSERT_EQ(window.size(), 24u);
        EXPECT_EQ(scripted::buffer_offset(window.front()), region_0_window);
        EXPECT_EQ(scripted::buffer_offset(window.back()), 0x7C000u);
    }
}

// The result is the measured size of the chain, and the image is moved to the start of the
// caller's buffer wherever it was found. An erased region gives 0, not an error.
TEST_F(ImageAcquisition, AcquireMeasuresTheImageWhereverItWasFound) {
    const bytes image = make_image({.size = 6000});
    struct Case {
        const char* name;
        std::uint8_t buffer_id;
        std::size_t region_3_image; // 1 when region 3 holds the image
        std::size_t window_position;
        int result;
        std::size_t image_bytes; // bytes of the image expected at the start of the buffer
        bool reads_region_0;
    };
    const auto none = std::string::npos;
    // In the window's last position just 8 bytes are left (0x60000 - 0x5FFF8), so the signature
    // alone is found and measures 8. The zoning case puts an image in the window to prove that
    // buffer 0x84 does not fall back to it.
    const Case cases[] = {
        {"region 3", 0x83, 1, none, 6000, 6000, false},
        {"region 0 window", 0x83, 0, 0x40, 6000, 6000, true},
        {"nothing: all 0xFF", 0x83, 0, none, 0, 0, true},
        {"signature in the last window position", 0x83, 0, 0x5FFF8, 8, 8, true},
        {"zoning region: no fallback", 0x84, 0, 0x40, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.region_3_image == 1) {
            put(c.buffer_id, 0, image);
        }
        if (c.window_position != none) {
            // Cuts the image at the end of the window, since put() would otherwise write past the
            // buffer.
            const std::size_t room = 0x60000 - c.window_position;
            put(0x80, region_0_window + c.window_position,
                bytes(image.begin(), image.begin() + std::min(room, image.size())));
        }
        // Zeros at first, so the 0xFF expected after the image must have been written by the call.
        bytes buffer(0x10000, 0x00);
        // Starts as the opposite of the expected value, so a call that leaves it alone fails the
        // test.
        mfg_chain_end end = mfg_chain_end::cut_off;
        EXPECT_EQ(manufacturing_image_acquire(context, &record, buffer, c.buffer_id, &end),
                  c.result);
        EXPECT_EQ(end, mfg_chain_end::inside);
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + c.image_bytes, buffer.begin()));
        EXPECT_TRUE(std::all_of(buffer.begin() + c.image_bytes, buffer.end(),
                                [](std::uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(!reads_of(0x80).empty(), c.reads_region_0);
    }
}

// The 0x9000-byte chain fits in region 3 but not in the 0x8000-byte buffer. The returned size then
// looks like that of a shorter image; the end value is what tells a caller that the chain was cut.
TEST_F(ImageAcquisition, AcquireReportsAnImageLongerThanTheBytesRead) {
    put(0x83, 0, make_image({.size = 0x9000}));
    bytes buffer(0x8000);
    mfg_chain_end end = mfg_chain_end::inside;
    const int size = manufacturing_image_acquire(context, &record, buffer, 0x83, &end);
    EXPECT_EQ(end, mfg_chain_end::cut_off);
    EXPECT_LT(size, 0x8000);
}

TEST_F(ImageAcquisition, AcquireReportsFailedReads) {
    struct Case {
        const char* name;
        std::uint8_t failing;
        bool region_3_image;
    };
    // The second case leaves region 3 erased, since the window is read just when region 3 has no
    // image. A failed read gives -1, which keeps it apart from the 0 of "nothing found".
    const Case cases[] = {{"region 3", 0x83, true}, {"region 0 window", 0x80, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.region_3_image) {
            put(0x83, 0, make_image({}));
        }
        fail_reads_of(c.failing);
        bytes buffer(0x10000);
        EXPECT_EQ(manufacturing_image_acquire(context, &record, buffer, 0x83), -1);
    }
}

TEST_F(ImageAcquisition, FetchEndsTheRunOnMissingPagesAndFailedReads) {
    struct Case {
        const char* name;
        image_spec spec;
        std::uint8_t failing_reads; // 0: none
        int status;
    };
    // Leaving a page out does not shrink the image: the filler grows to keep 4096 bytes, so it
    // stays usable and the missing page is the sole reason for the failure.
    const Case cases[] = {
        {"usable image without page 254/0", {.usc_page = false}, 0, status_missing_required_data},
        {"usable image without page 255/15",
         {.identity_page = false},
         0,
         status_missing_required_data},
        {"region 3 unreadable", {}, 0x83, status_fetch_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        put(0x83, 0, make_image(c.spec));
        if (c.failing_reads != 0) {
            fail_reads_of(c.failing_reads);
        }
        EXPECT_EQ(fetch_expander_mfg_information(context, &record), c.status);
    }
    SetUp();
    // SetUp has left region 3 erased, so the fetch goes on to the window and fails there.
    fail_reads_of(0x80);
    EXPECT_EQ(fetch_expander_mfg_information(context, &record), status_fetch_failed)
        << "region 3 erased and the region 0 window unreadable";
}

TEST_F(ImageAcquisition, FirmwareRegionHeaders) {
    // Builds a 256-byte header that is erased except for the listed offsets.
    const auto header = [](std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes_at) {
        bytes h(256, 0xFF);
        for (const auto& [offset, value] : bytes_at) {
            h[offset] = value;
        }
        return h;
    };
    const bytes versioned = header({{36, 1}, {37, 2}, {38, 3}, {39, 4}});
    const bytes tagged =
        header({{36, 5}, {37, 0}, {38, 16}, {39, 3}, {200, 'T'}, {201, 'V'}, {202, 'X'}});
    // One byte differs from 0xFF, so the region is not erased, but its version bytes are still
    // 0xFF. That prints "ERROR", where a fully erased header prints "NULL".
    const bytes versionless = header({{0, 0x00}});
    const bytes erased = header({});
    struct Case {
        const char* name;
        std::array<bytes, 3> regions;
        std::array<const char*, 3> versions;
        int vendor_firmware;
        int firmware_present;
    };
    // The same tagged header sits in region 1 in the first case and in region 2 in the second;
    // vendor_firmware is set for region 2 alone.
    const Case cases[] = {
        {"versions",
         {versioned, tagged, versionless},
         {"04.03.02.01", "03.16.00.05", "ERROR"},
         0,
         1},
        {"tag in region 2 only counts",
         {versioned, erased, tagged},
         {"04.03.02.01", "NULL", "03.16.00.05"},
         1,
         1},
        {"all erased", {erased, erased, erased}, {"NULL", "NULL", "NULL"}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (std::uint8_t region = 0; region < 3; ++region) {
            const auto id = static_cast<std::uint8_t>(0x80 + region);
            // Creates buffers 0x81 and 0x82 on first use, which put() needs. The maximum keeps the
            // much larger buffer 0x80 from being cut to 256 bytes.
            buffers[id].resize(std::max<std::size_t>(buffers[id].size(), 256), 0xFF);
            put(id, 0, c.regions[region]);
        }
        ASSERT_EQ(fetch_expander_firmware_information(context, &record), status_success);
        for (std::size_t region = 0; region < 3; ++region) {
            EXPECT_EQ(text_of(record.firmware_version[region].data()), c.versions[region]);
        }
        EXPECT_EQ(record.vendor_firmware, c.vendor_firmware);
        EXPECT_EQ(record.firmware_present, c.firmware_present);
        for (std::uint8_t region = 0; region < 3; ++region) {
            const auto reads = reads_of(static_cast<std::uint8_t>(0x80 + region));
            ASSERT_EQ(reads.size(), 1u);
            EXPECT_EQ(scripted::buffer_length(reads[0]), 256u);
        }
    }
    SetUp();
    // Region 0 is erased and readable, so its version is filled in before the read of region 1
    // fails.
    fail_reads_of(0x81);
    EXPECT_EQ(fetch_expander_firmware_information(context, &record), status_transfer_failed);
    EXPECT_EQ(text_of(record.firmware_version[0].data()), "NULL") << "the region before is filled";
}

TEST_F(ImageAcquisition, SerialNumberAndManagementAddressFailuresGiveStatus5) {
    scripted::set_handler([](const scripted::request&) { return scripted::not_delivered(); });
    EXPECT_EQ(fetch_expander_eeprom_information(context, &record), status_fetch_failed);
    record.port_number = 9; // no such port
    EXPECT_EQ(fetch_expander_bmc_ip(context, &record), status_fetch_failed);
}

// Needs no scripted expander: the platform is given as an array and the image comes from a file.
// The result is 0 for a match and -1 for every other case here, so a caller cannot tell a
// different platform from an unusable or missing file.
TEST(PlatformComparison, ComparesThePlatformNameOfTheFileImage) {
    // The process ID keeps test processes running at the same time out of each other's directory.
    const auto directory =
        std::filesystem::temp_directory_path() / ("mfg-platform-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    // Zero-filled, so the 20-character name is padded like the platform_name field of a record.
    std::array<char, 32> platform{};
    const std::string name = "TVXUNITTEST         ";
    std::copy(name.begin(), name.end(), platform.begin());

    bytes small = make_image({.size = 4096});
    // The cut falls inside the filler page, so the page with the matching platform name is still
    // whole. The refusal comes from the measured size, not from the name.
    small.resize(255); // the chain is cut: it measures 8 + 24 + 64 = 96 bytes
    struct Case {
        const char* name;
        bytes file;
        int result;
    };
    const Case cases[] = {
        {"same platform", make_image({}), 0},
        {"same platform, bytes after the chain",
         [] {
             bytes b = make_image({});
             b.insert(b.end(), 100, 0x00);
             return b;
         }(),
         0},
        {"another platform", make_image({.platform = "TVXOTHER            "}), -1},
        {"without page 255/15", make_image({.identity_page = false}), -1},
        {"measures under 256 bytes", small, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = directory / "image.bin";
        // The temporary stream truncates the file of the case before and closes at the end of this
        // statement, so the bytes are on file before the comparison opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.file.data()),
                   static_cast<std::streamsize>(c.file.size()));
        EXPECT_EQ(platform_comparison(path.string().c_str(), platform), c.result);
    }
    EXPECT_EQ(platform_comparison((directory / "missing.bin").string().c_str(), platform), -1);
    std::filesystem::remove_all(directory);
}

} // namespace
