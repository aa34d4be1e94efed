// SPDX-License-Identifier: BSD-2-Clause
// Flash regions of a state directory: read when a command first touches them, saved only when a
// write changed them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulated_expander.h"
#include "emulator/enclosure_state.h"
#include "support/sim/buffer_cdb.h"
#include "support/sim/sim_state.h"

namespace {

using bytes = std::vector<std::uint8_t>;

scsi_command_result execute(emulated_unit& unit, const bytes& cdb, const bytes& out = {}) {
    scsi_command_request request;
    request.cdb = cdb;
    request.direction = out.empty() ? data_direction::in : data_direction::out;
    request.transfer_length = out.empty() ? 16384 : static_cast<std::uint32_t>(out.size());
    request.data_out = out;
    return emulated_unit_execute(unit, request);
}

emulated_unit& expander_of(loaded_enclosure& loaded) {
    return loaded.enclosure.ports.at(0).units.at(0);
}

loaded_enclosure load(const std::filesystem::path& directory) {
    std::string error;
    auto loaded = load_enclosure(directory, error);
    EXPECT_TRUE(loaded.has_value()) << error;
    return loaded ? std::move(*loaded) : loaded_enclosure{};
}

TEST(RegionLoading, ARegionIsReadWhenACommandFirstTouchesIt) {
    sim_state_dir dir;
    sim_write_conf(dir.path, "[expander e]\nport = 0\naddress = 0,0,0\n");
    sim_write_region(dir.path, "e", 0x80, bytes(16, 0x11));
    bytes long_file(small_region_size + 16, 0x5A);
    sim_write_region(dir.path, "e", 0x85, long_file);
    auto loaded = load(dir.path);
    auto& unit = expander_of(loaded);

    // The descriptor's capacity needs no bytes: a longer file makes the region longer.
    const auto descriptor = execute(unit, read_buffer_cdb(0x03, 0x85, 0, 4));
    ASSERT_EQ(descriptor.status, sam_status_good);
    EXPECT_EQ(descriptor.data, (bytes{0x00, 0x02, 0x00, 0x10}));
    // A range outside the region is refused before anything is read.
    EXPECT_EQ(execute(unit, read_buffer_cdb(0x02, 0x83, small_region_size, 1)).status,
              sam_status_check_condition);
    EXPECT_TRUE(std::none_of(unit.regions.begin(), unit.regions.end(),
                             [](const flash_region& r) { return r.loaded; }));

    // A read takes its piece from the file, the rest of the region reading as erased; it loads
    // nothing.
    sim_write_region(dir.path, "e", 0x80, bytes(16, 0x22));
    const auto read = execute(unit, read_buffer_cdb(0x02, 0x80, 14, 4));
    ASSERT_EQ(read.status, sam_status_good);
    EXPECT_EQ(read.data, (bytes{0x22, 0x22, 0xFF, 0xFF}));
    EXPECT_FALSE(unit.regions[0].loaded);
    // A write loads the region whole, and from then on it is the model's: later changes of the
    // file are not seen.
    ASSERT_EQ(execute(unit, write_buffer_cdb(0x02, 0x80, 1, 1), {0x44}).status, sam_status_good);
    for (int r = 0; r < region_count; ++r) {
        EXPECT_EQ(unit.regions[r].loaded, r == 0) << r;
    }
    sim_write_region(dir.path, "e", 0x80, bytes(16, 0x33));
    EXPECT_EQ(execute(unit, read_buffer_cdb(0x02, 0x80, 0, 3)).data, (bytes{0x22, 0x44, 0x22}));
    EXPECT_EQ(unit.regions[0].bytes.size(), firmware_region_size);
}

// Data in placed straight into the caller's span: READ BUFFER takes its bytes from the region,
// loaded or not, and fills no more than the CDB, the transfer length and the span allow; every
// other answer is copied in the same way; the bytes past what was placed stay as they were.
TEST(RegionLoading, ReadBufferFillsTheCallersSpan) {
    struct case_t {
        std::string name;
        bool loaded;
        bytes cdb;
        std::uint32_t transfer_length;
        std::size_t span;
        bytes expected; // the bytes placed
    };
    const std::vector<case_t> cases = {
        {"unloaded, as asked",
         false,
         read_buffer_cdb(0x02, 0x80, 13, 4),
         4,
         4,
         {0x11, 0x11, 0x11, 0xFF}},
        {"loaded, as asked",
         true,
         read_buffer_cdb(0x02, 0x80, 13, 4),
         4,
         4,
         {0x11, 0x44, 0x11, 0xFF}},
        {"span longer than the CDB asks",
         false,
         read_buffer_cdb(0x02, 0x80, 14, 3),
         8,
         8,
         {0x11, 0x11, 0xFF}},
        {"span shorter than the CDB asks",
         true,
         read_buffer_cdb(0x02, 0x80, 14, 8),
         8,
         2,
         {0x44, 0x11}},
        {"transfer length shorter than the CDB asks",
         false,
         read_buffer_cdb(0x02, 0x80, 0, 8),
         2,
         8,
         {0x11, 0x11}},
        {"the last bytes of the region",
         true,
         read_buffer_cdb(0x02, 0x80, static_cast<std::uint32_t>(firmware_region_size - 2), 2),
         2,
         4,
         {0xFF, 0xFF}},
        {"past the region's end",
         false,
         read_buffer_cdb(0x02, 0x80, static_cast<std::uint32_t>(firmware_region_size - 2), 3),
         3,
         4,
         {}},
        {"descriptor", false, read_buffer_cdb(0x03, 0x85, 0, 4), 4, 4, {0x00, 0x02, 0x00, 0x00}},
        {"descriptor into a shorter span",
         true,
         read_buffer_cdb(0x03, 0x80, 0, 4),
         4,
         3,
         {0x00, 0x18, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_state_dir dir;
        sim_write_conf(dir.path, "[expander e]\nport = 0\naddress = 0,0,0\n");
        sim_write_region(dir.path, "e", 0x80, bytes(16, 0x11));
        auto loaded = load(dir.path);
        auto& unit = expander_of(loaded);
        if (c.loaded) {
            ASSERT_EQ(execute(unit, write_buffer_cdb(0x02, 0x80, 14, 1), {0x44}).status,
                      sam_status_good);
        }
        scsi_command_request request;
        request.cdb = c.cdb;
        request.direction = data_direction::in;
        request.transfer_length = c.transfer_length;
        bytes span(c.span + 2, 0xAB); // two bytes past the span show a write beyond it
        std::size_t placed = 99;
        const auto result =
            emulated_unit_execute(unit, request, std::span(span).first(c.span), placed);
        EXPECT_EQ(result.status, c.expected.empty() ? sam_status_check_condition : sam_status_good);
        EXPECT_TRUE(result.data.empty());
        ASSERT_EQ(placed, c.expected.size());
        EXPECT_EQ(bytes(span.begin(), span.begin() + static_cast<std::ptrdiff_t>(placed)),
                  c.expected);
        EXPECT_TRUE(std::all_of(span.begin() + static_cast<std::ptrdiff_t>(placed), span.end(),
                                [](std::uint8_t b) { return b == 0xAB; }));
        EXPECT_EQ(unit.regions[0].loaded, c.loaded);
    }
}

// Into a span, a corrupting fault still flips the first byte read, and a file that cannot be
// read any more places nothing.
TEST(RegionLoading, AFaultOrAnUnreadableFileShowsInTheCallersSpan) {
    sim_state_dir dir;
    sim_write_conf(dir.path, "[expander e]\nport = 0\naddress = 0,0,0\n"
                             "fault = read_buffer buffer=0x80 calls=1 corrupt\n");
    sim_write_region(dir.path, "e", 0x80, bytes(16, 0x11));
    sim_write_region(dir.path, "e", 0x81, bytes(16, 0x11));
    auto loaded = load(dir.path);
    auto& unit = expander_of(loaded);
    scsi_command_request request;
    request.direction = data_direction::in;
    request.transfer_length = 2;
    bytes span(2);
    std::size_t placed = 0;
    const auto first = read_buffer_cdb(0x02, 0x80, 0, 2);
    request.cdb = first;
    ASSERT_EQ(emulated_unit_execute(unit, request, span, placed).status, sam_status_good);
    EXPECT_EQ(placed, 2u);
    EXPECT_EQ(span, (bytes{0xEE, 0x11}));
    ASSERT_EQ(emulated_unit_execute(unit, request, span, placed).status, sam_status_good);
    EXPECT_EQ(span, (bytes{0x11, 0x11}));

    std::filesystem::remove(region_file_path(dir.path, "e", 0x81));
    std::filesystem::create_directory(region_file_path(dir.path, "e", 0x81));
    const auto second = read_buffer_cdb(0x02, 0x81, 0, 2);
    request.cdb = second;
    const auto result = emulated_unit_execute(unit, request, span, placed);
    EXPECT_EQ(result.status, sam_status_check_condition);
    EXPECT_EQ(result.sense, fixed_sense(0x03, 0x11, 0x00));
    EXPECT_EQ(placed, 0u);
}

// A write of the bytes the region's whole file holds already is compared with the file and loads
// nothing; a write that differs anywhere, even in its last byte, loads the region and changes it.
TEST(RegionLoading, AWriteOfWhatTheFileHoldsLoadsNothing) {
    bytes whole(small_region_size);
    for (std::size_t i = 0; i < whole.size(); ++i) {
        whole[i] = static_cast<std::uint8_t>(i * 7);
    }
    constexpr std::uint32_t offset = 100;
    constexpr std::uint32_t length = 40000; // more than one piece of the comparison
    const bytes same(whole.begin() + offset, whole.begin() + offset + length);
    bytes last_differs = same;
    last_differs.back() ^= 0x01;
    struct case_t {
        std::string name;
        bytes data;
        bool loads;
    };
    const std::vector<case_t> cases = {
        {"same bytes", same, false},
        {"last byte differs", last_differs, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_state_dir dir;
        sim_write_conf(dir.path, "[expander e]\nport = 0\naddress = 0,0,0\n");
        sim_write_region(dir.path, "e", 0x84, whole);
        auto loaded = load(dir.path);
        auto& unit = expander_of(loaded);
        ASSERT_EQ(execute(unit, write_buffer_cdb(0x02, 0x84, offset, length), c.data).status,
                  sam_status_good);
        EXPECT_EQ(unit.regions[4].loaded, c.loads);
        EXPECT_EQ(unit.regions[4].dirty, c.loads);
        if (c.loads) {
            EXPECT_TRUE(
                std::equal(c.data.begin(), c.data.end(), unit.regions[4].bytes.begin() + offset));
        }
    }

    // The file gone by the time of the comparison: flash that cannot be read.
    sim_state_dir dir;
    sim_write_conf(dir.path, "[expander e]\nport = 0\naddress = 0,0,0\n");
    sim_write_region(dir.path, "e", 0x84, whole);
    auto loaded = load(dir.path);
    auto& unit = expander_of(loaded);
    std::filesystem::remove(region_file_path(dir.path, "e", 0x84));
    std::filesystem::create_directory(region_file_path(dir.path, "e", 0x84));
    const auto result = execute(unit, write_buffer_cdb(0x02, 0x84, offset, length), same);
    EXPECT_EQ(result.status, sam_status_check_condition);
    EXPECT_EQ(result.sense, fixed_sense(0x03, 0x11, 0x00));
    EXPECT_FALSE(unit.regions[4].loaded);
}

// The text forms of a region file's and a unit attention file's paths are the paths' own,
// however the directory is written.
TEST(RegionLoading, TheFileTextsAreThePaths) {
    for (const std::string directory : {"", ".", "state", "state/", "/tmp/a b/state", "/"}) {
        for (const std::uint8_t id : {0x80, 0x85, 0x0A}) {
            EXPECT_EQ(region_file_text(directory, "exp-1", id),
                      region_file_path(directory, "exp-1", id).string())
                << directory << " " << int{id};
        }
        EXPECT_EQ(unit_attention_file_text(directory, "exp-1"),
                  unit_attention_file_path(directory, "exp-1").string())
            << directory;
    }
}

// A region file that is gone when the region is first needed is a flash that cannot be read;
// the check at load time keeps this to files removed behind the run's back.
TEST(RegionLoading, AFileThatCannotBeReadAnyMoreIsAMediumError) {
    sim_state_dir dir;
    sim_write_conf(dir.path, "[expander e]\nport = 0\naddress = 0,0,0\n");
    sim_write_region(dir.path, "e", 0x81, bytes(16, 0x11));
    auto loaded = load(dir.path);
    auto& unit = expander_of(loaded);
    std::filesystem::remove(region_file_path(dir.path, "e", 0x81));
    std::filesystem::create_directory(region_file_path(dir.path, "e", 0x81));

    const bytes medium_error = fixed_sense(0x03, 0x11, 0x00);
    for (const auto& cdb :
         {read_buffer_cdb(0x02, 0x81, 0, 1), write_buffer_cdb(0x02, 0x81, 0, 1)}) {
        const auto result = execute(unit, cdb, cdb[0] == 0x3B ? bytes{0x00} : bytes{});
        EXPECT_EQ(result.status, sam_status_check_condition);
        EXPECT_EQ(result.sense, medium_error);
    }
    EXPECT_FALSE(unit.regions[1].loaded);
    EXPECT_FALSE(unit.regions[1].dirty);
}

// Saving replaces the file of a region whose bytes a write changed, and of a region whose file
// lacks bytes of it (missing or shorter), as before; a write of the bytes a whole file already
// holds leaves the file alone.
TEST(RegionSaving, OnlyRegionsWhoseFileWouldChangeAreWritten) {
    const bytes whole(small_region_size, 0x11);
    struct case_t {
        std::string name;
        std::optional<bytes> file; // nullopt: no file
        bytes cdb;
        bytes data;
        bool saved;
        bytes expected_start; // of the file afterwards
    };
    const std::vector<case_t> cases = {
        {"same bytes", whole, write_buffer_cdb(0x02, 0x84, 8, 2), {0x11, 0x11}, false, {0x11}},
        {"other bytes",
         whole,
         write_buffer_cdb(0x02, 0x84, 0, 2),
         {0x11, 0x12},
         true,
         {0x11, 0x12}},
        {"erase of a whole erased file",
         bytes(small_region_size, 0xFF),
         write_buffer_cdb(0x02, 0x84, 0, 1),
         {0xFF},
         false,
         {0xFF}},
        {"erase", whole, write_buffer_cdb(0x02, 0x84, 0, 1), {0xFF}, true, {0xFF, 0xFF}},
        {"same bytes, short file",
         bytes{0x11},
         write_buffer_cdb(0x02, 0x84, 0, 1),
         {0x11},
         true,
         {0x11}},
        {"erased bytes, no file",
         std::nullopt,
         write_buffer_cdb(0x02, 0x84, 4, 1),
         {0xFF},
         true,
         {0xFF}},
        {"nothing written", whole, write_buffer_cdb(0x02, 0x84, 0, 0), {}, false, {0x11}},
        {"nothing written, short file",
         bytes{0x11},
         write_buffer_cdb(0x02, 0x84, 0, 0),
         {},
         true,
         {0x11, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_state_dir dir;
        sim_write_conf(dir.path, "[expander e]\nport = 0\naddress = 0,0,0\n");
        const auto file = region_file_path(dir.path, "e", 0x84);
        if (c.file) {
            sim_write_region(dir.path, "e", 0x84, *c.file);
        }
        auto loaded = load(dir.path);
        auto& unit = expander_of(loaded);
        scsi_command_request request;
        request.cdb = c.cdb;
        request.direction = data_direction::out;
        request.transfer_length = static_cast<std::uint32_t>(c.data.size());
        request.data_out = c.data;
        ASSERT_EQ(emulated_unit_execute(unit, request).status, sam_status_good);

        // A stand-in that a save replaces and that stays when nothing is saved.
        const bytes stand_in{0xAB, 0xCD};
        sim_write_file(file, stand_in);
        std::string error;
        ASSERT_TRUE(save_enclosure_changes(loaded, error)) << error;
        const auto after = sim_read_file(file);
        if (!c.saved) {
            EXPECT_EQ(after, stand_in);
            continue;
        }
        ASSERT_EQ(after.size(), small_region_size);
        EXPECT_TRUE(std::equal(c.expected_start.begin(), c.expected_start.end(), after.begin()));
        EXPECT_FALSE(unit.regions[4].dirty);
    }
}

// After a save the file holds the whole region, so writing the same bytes again saves nothing.
TEST(RegionSaving, ASavedRegionIsNotSavedAgainForTheSameBytes) {
    sim_state_dir dir;
    sim_write_conf(dir.path, "[expander e]\nport = 0\naddress = 0,0,0\n");
    auto loaded = load(dir.path);
    auto& unit = expander_of(loaded);
    const auto write = [&unit] {
        return execute(unit, write_buffer_cdb(0x02, 0x83, 0, 2), {0x01, 0x02}).status;
    };
    ASSERT_EQ(write(), sam_status_good);
    EXPECT_TRUE(unit.regions[3].dirty);
    std::string error;
    ASSERT_TRUE(save_enclosure_changes(loaded, error)) << error;
    ASSERT_EQ(write(), sam_status_good);
    EXPECT_FALSE(unit.regions[3].dirty);
}

// A region loaded by a partial write and saved: its file holds the file's bytes where there
// were some, the written piece, and erased flash for the rest of the region.
TEST(RegionLoading, ARegionSavedAfterAPartialWriteHoldsEveryByte) {
    struct case_t {
        const char* name;
        std::optional<bytes> file; // none: no file
    };
    bytes full(small_region_size);
    for (std::size_t i = 0; i < full.size(); ++i) {
        full[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    const std::vector<case_t> cases = {
        {"no file", std::nullopt},
        {"short file", bytes(100, 0x3C)},
        {"whole file", full},
    };
    const bytes piece = {0x01, 0x02, 0x03, 0x04};
    const std::uint32_t offset = 98;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_state_dir dir;
        sim_write_conf(dir.path, "[expander e]\nport = 0\naddress = 0,0,0\n");
        if (c.file) {
            sim_write_region(dir.path, "e", 0x84, *c.file);
        }
        bytes expected(small_region_size, 0xFF);
        if (c.file) {
            std::copy(c.file->begin(), c.file->end(), expected.begin());
        }
        std::copy(piece.begin(), piece.end(), expected.begin() + offset);
        {
            auto loaded = load(dir.path);
            ASSERT_EQ(
                execute(expander_of(loaded), write_buffer_cdb(0x02, 0x84, offset, 4), piece).status,
                sam_status_good);
            std::string error;
            ASSERT_TRUE(save_enclosure_changes(loaded, error)) << error;
        }
        EXPECT_EQ(sim_read_region(dir.path, "e", 0x84), expected);
    }
}

} // namespace
