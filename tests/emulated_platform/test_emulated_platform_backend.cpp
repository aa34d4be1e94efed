// SPDX-License-Identifier: BSD-2-Clause
// The mirvos-sim backend: ports of the state directory, the unit listing in the Windows bus
// layout, request blocks in and out, share modes, and saving when a port is closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platforms/emulated/platform_emulated.h"
#include "scsi/platform.h"
#include "support/sim/sim_state.h"

namespace {

// Drives the emulated platform through the same calls the transport uses: open a port, list its
// units, pass a request block through, close the port. Each test first writes a configuration or a
// whole state into its own directory, then calls use_state, and only then opens ports. Results are
// checked in the returned handle and error code, in the request block, or in the files of the
// state directory once the port is closed.
constexpr auto read_write = generic_read | generic_write;
constexpr auto share_both = file_share_read | file_share_write;

// Port 3 becomes \\.\SCSI3: with the final colon, which is part of the name; PortsOpenAsDeclared
// shows that the name without it is not opened.
std::string port_name(int n) {
    return "\\\\.\\SCSI" + std::to_string(n) + ":";
}

class EmulatedBackend : public testing::Test {
  protected:
    sim_state_dir dir;
    void use_state() {
        ::setenv("MIRVOS_SIM_DIR", dir.path.c_str(), 1);
        // The backend outlives a single test, so it has to drop what it holds from an earlier
        // directory before the new path in the environment counts.
        emulated_platform_forget_state();
    }
    // Runs while dir still exists, since gtest calls TearDown before the fixture's members are
    // destroyed.
    void TearDown() override { emulated_platform_forget_state(); }

    // Asks for read and write access each time; only the share mode varies. The handle is null on
    // failure, and the code reaches the caller only if a pointer was passed.
    port_handle open(int n, std::uint32_t share = share_both, std::uint32_t* error = nullptr) {
        std::uint32_t e = 0;
        auto handle = platform_open_port(port_name(n), read_write, share, e);
        if (error != nullptr) {
            *error = e;
        }
        return handle;
    }
};

// A request as the transport fills it, with the buffers it points into.
struct test_request {
    // The request block refers to cdb, data and sense of this same object. They are declared
    // before request because members are initialised in declaration order. A copied object would
    // have a block that still refers to the buffers of the first one.
    std::vector<std::uint8_t> cdb;
    std::vector<std::uint8_t> data;
    std::array<std::uint8_t, request_sense_capacity> sense{};
    pass_through_request request;

    // Addresses path 0, the given target and unit 0. The data buffer has the full transfer length
    // and starts as zeros, and data_in chooses the direction.
    test_request(platform_port& port, std::vector<std::uint8_t> cdb_bytes, bool data_in,
                 std::size_t length, std::uint8_t target)
        : cdb(std::move(cdb_bytes)),
          data(length), request{{port, {0, target, 0}},
                                cdb,
                                data_in ? transfer_direction::in : transfer_direction::out,
                                data,
                                60,
                                sense} {}
};

// Returns the request on the heap so that its address, and with it the references inside the
// block, stays valid when the owner is passed on.
std::unique_ptr<test_request> request_for(platform_port& port, std::vector<std::uint8_t> cdb,
                                          bool data_in, std::size_t length,
                                          std::vector<std::uint8_t> data = {},
                                          std::uint8_t target = 0) {
    auto r = std::make_unique<test_request>(port, std::move(cdb), data_in, length, target);
    // The bytes go to the front of the buffer, and std::copy does not check the room: data must
    // not be longer than length. For reads data is empty and nothing is copied.
    std::copy(data.begin(), data.end(), r->data.begin());
    return r;
}

TEST_F(EmulatedBackend, PortsOpenAsDeclared) {
    sim_write_conf(dir.path, "[port 1]\nstate = in-use\n[port 2]\nstate = unopenable\n"
                             "[port 3]\n[port 4]\nstate = absent\n");
    use_state();
    struct open_case {
        int port;
        bool opens;
        std::uint32_t error;
    };
    // Port 3 has a section without a state and opens. Ports 0 and 63 have no section at all and
    // give the same error as port 4, which is declared absent.
    const open_case cases[] = {
        {0, false, error_file_not_found}, {1, false, error_sharing_violation},
        {2, false, error_access_denied},  {3, true, 0},
        {4, false, error_file_not_found}, {63, false, error_file_not_found},
    };
    for (const auto& c : cases) {
        std::uint32_t error = 0;
        const auto handle = open(c.port, share_both, &error);
        EXPECT_EQ(handle != nullptr, c.opens) << c.port;
        if (!c.opens) {
            EXPECT_EQ(error, c.error) << c.port;
        }
    }
    std::uint32_t error = 0;
    // Port 3 opened in the loop above, so this failure is due to the missing colon alone.
    EXPECT_EQ(platform_open_port("\\\\.\\SCSI3", read_write, share_both, error), nullptr);
}

// A state given for some opens holds for those opens of the run only; the command log has a line
// for every open.
TEST_F(EmulatedBackend, APortStateCanHoldForChosenOpens) {
    sim_write_conf(dir.path, "[port 0]\nstate = in-use\nopens = 2-3\n[port 1]\n"
                             "state = unopenable\nopens = 2-\n");
    const auto log = dir.path / "commands.log";
    ::setenv("MIRVOS_SIM_COMMAND_LOG", log.c_str(), 1);
    use_state();
    struct open_case {
        int port;
        std::uint32_t error; // 0: opens
    };
    // Opens are counted for each port separately. Port 0 is opened in rows 0, 1, 3, 4 and 8, so
    // its second and third opens are rows 1 and 3, which fail, and row 4 succeeds again. Port 1 is
    // opened in rows 2, 5 and 6; its range 2- has no end, so both later opens fail.
    const open_case cases[] = {
        {0, 0},
        {0, error_sharing_violation},
        {1, 0},
        {0, error_sharing_violation},
        {0, 0},
        {1, error_access_denied},
        {1, error_access_denied},
        {2, error_file_not_found},
        {0, 0}, // its close appends the lines still held
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::uint32_t error = 0;
        // The handle lives for one pass of the loop, so every port is closed again before the next
        // open.
        const auto handle = open(cases[i].port, share_both, &error);
        EXPECT_EQ(handle != nullptr, cases[i].error == 0) << i;
        if (handle == nullptr) {
            EXPECT_EQ(error, cases[i].error) << i;
        }
    }
    ::unsetenv("MIRVOS_SIM_COMMAND_LOG");
    // The last handle was closed inside the loop, so the lines still held have reached the file by
    // now.
    const auto text = sim_read_file(log);
    EXPECT_EQ(std::string(text.begin(), text.end()), "\\\\.\\SCSI0: open - ok\n"
                                                     "\\\\.\\SCSI0: open - in-use\n"
                                                     "\\\\.\\SCSI1: open - ok\n"
                                                     "\\\\.\\SCSI0: open - in-use\n"
                                                     "\\\\.\\SCSI0: open - ok\n"
                                                     "\\\\.\\SCSI1: open - unopenable\n"
                                                     "\\\\.\\SCSI1: open - unopenable\n"
                                                     "\\\\.\\SCSI2: open - absent\n"
                                                     "\\\\.\\SCSI0: open - ok\n");
}

TEST_F(EmulatedBackend, AHandleWithoutWriteSharingKeepsWritersOut) {
    sim_write_conf(dir.path, "[port 0]\n");
    use_state();
    // The second open fails because it asks for write access, which this handle does not share.
    // Once the handle is released, the same open succeeds.
    auto reader = open(0, file_share_read);
    ASSERT_NE(reader, nullptr);
    std::uint32_t error = 0;
    EXPECT_EQ(open(0, share_both, &error), nullptr);
    EXPECT_EQ(error, error_sharing_violation);
    reader.reset();
    EXPECT_NE(open(0, share_both), nullptr);
}

TEST_F(EmulatedBackend, AnEmptyDescriptionHasNoPorts) {
    sim_write_conf(dir.path, "");
    use_state();
    for (int n = 0; n < 64; ++n) {
        EXPECT_EQ(open(n), nullptr) << n;
    }
}

TEST_F(EmulatedBackend, ListsUnitsByPathInTheOrderOfTheConfiguration) {
    sim_enclosure enclosure;
    // The second number is the path, the third the target and the fourth the unit: the checks
    // below expect the second disk at path 1, target 3, unit 2.
    enclosure.disks = {sim_disk{0, 0, 1, 0}, sim_disk{0, 1, 3, 2}};
    sim_expander expander;
    expander.target_id = 7;
    expander.write_regions = false;
    enclosure.expanders = {expander};
    sim_create_state(dir.path, enclosure);
    use_state();
    auto port = open(0);
    ASSERT_NE(port, nullptr);
    const unit_listing listing = platform_list_units(*port);
    ASSERT_EQ(listing.result, unit_listing_result::whole);
    struct unit_seen {
        int path, target, lun, type;
    };
    std::vector<unit_seen> seen;
    for (const auto& unit : listing.units) {
        // Byte 0 of the inquiry data holds the device type in its low five bits and a qualifier
        // above them. Comparing the whole byte with 0x0D (enclosure services) or 0x00 (disk)
        // therefore also requires a qualifier of 0.
        seen.push_back({unit.path_id, unit.target_id, unit.lun, unit.inquiry[0]});
    }
    ASSERT_EQ(seen.size(), 3u);
    // The expander comes first although its target 7 is higher than the disk's target 1, so units
    // on one path are not sorted by target.
    EXPECT_EQ((std::vector<int>{seen[0].path, seen[0].target, seen[0].type}),
              (std::vector<int>{0, 7, 0x0D}));
    EXPECT_EQ((std::vector<int>{seen[1].path, seen[1].target, seen[1].type}),
              (std::vector<int>{0, 1, 0x00}));
    EXPECT_EQ((std::vector<int>{seen[2].path, seen[2].target, seen[2].lun}),
              (std::vector<int>{1, 3, 2}));
}

TEST_F(EmulatedBackend, RequestsCarryStatusSenseAndData) {
    sim_create_default_state(dir.path);
    use_state();
    auto port = open(0);
    ASSERT_NE(port, nullptr);

    platform_transport_result transport;
    auto read =
        request_for(*port, {0x3C, 0x02, 0x83, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, true, 256);
    // True means only that the request was delivered. The device's own answer is in status, and a
    // residual of 0 says that all 256 bytes asked for in CDB bytes 6 to 8 arrived.
    ASSERT_TRUE(platform_pass_through(read->request, transport));
    EXPECT_STREQ(transport.text.data(), "emulated: delivered");
    EXPECT_EQ(read->request.status, 0);
    EXPECT_EQ(read->request.residual, 0u);
    EXPECT_EQ((std::vector<std::uint8_t>(read->data.begin(), read->data.begin() + 8)),
              (std::vector<std::uint8_t>{0xF9, 0x04, 0x10, 0x08, 0xFF, 0xFF, 0x00, 0x01}));

    auto wipe = request_for(*port, {0x3B, 0x02, 0x40, 0, 0, 0, 0, 0, 1, 0}, false, 1, {0xFF});
    // The refusal of buffer 0x40 is still a delivered request: the call returns true, and status 2
    // (check condition) reports the error.
    ASSERT_TRUE(platform_pass_through(wipe->request, transport));
    EXPECT_EQ(wipe->request.status, 2);
    EXPECT_EQ(wipe->request.sense_length, 18u);
    // Fixed-format sense data: key 5 in byte 2 is an illegal request and 0x24 in byte 12 an
    // invalid field in the CDB. Byte 7 gives 10 further bytes after the first 8, which makes the
    // 18 checked above.
    EXPECT_EQ((std::vector<std::uint8_t>(wipe->sense.begin(), wipe->sense.begin() + 16)),
              (std::vector<std::uint8_t>{0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00,
                                         0x00, 0x00, 0x24, 0x00, 0x00, 0x00}));

    // A unit address with nothing behind it: not delivered.
    auto nobody = request_for(*port, {0x12, 0x01, 0x83, 0x00, 0xFC, 0x00}, true, 252, {}, 9);
    EXPECT_FALSE(platform_pass_through(nobody->request, transport));
    EXPECT_STREQ(transport.text.data(), "emulated: no such unit on the port");
}

TEST_F(EmulatedBackend, ANotDeliveredFaultFailsThePassThrough) {
    sim_enclosure enclosure;
    sim_expander expander;
    expander.write_regions = false;
    // The fault covers the first matching inquiry only, so the identical second request below has
    // to get through.
    expander.faults = {"inquiry page=0x83 calls=1 not_delivered"};
    enclosure.expanders = {expander};
    sim_create_state(dir.path, enclosure);
    use_state();
    auto port = open(0);
    ASSERT_NE(port, nullptr);
    platform_transport_result transport;
    auto first = request_for(*port, {0x12, 0x01, 0x83, 0x00, 0xFC, 0x00}, true, 252);
    EXPECT_FALSE(platform_pass_through(first->request, transport));
    EXPECT_STREQ(transport.text.data(), "emulated: not delivered (injected fault)");
    auto second = request_for(*port, {0x12, 0x01, 0x83, 0x00, 0xFC, 0x00}, true, 252);
    EXPECT_TRUE(platform_pass_through(second->request, transport));
}

TEST_F(EmulatedBackend, ChangesAreOnDiskOnceThePortIsClosed) {
    platform_transport_result transport;
    sim_create_default_state(dir.path);
    use_state();
    auto port = open(0);
    ASSERT_NE(port, nullptr);
    auto write = request_for(*port, {0x3B, 0x02, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00},
                             false, 2, {0x12, 0x34});
    ASSERT_TRUE(platform_pass_through(write->request, transport));
    // A refused write would also leave the old bytes on disk, so the status is checked before the
    // region is read.
    ASSERT_EQ(write->request.status, 0);
    // Closing the port is what saves the change; the region is read from the state directory only
    // after this.
    port.reset();
    const auto region = sim_read_region(dir.path, "expander0", 0x84);
    EXPECT_EQ(region[0], 0x12);
    EXPECT_EQ(region[1], 0x34);
}

// Requests larger than one command carries are cut: 16 CDB bytes and 16384 data bytes.
TEST_F(EmulatedBackend, RequestLengthsBeyondOneCommandAreCut) {
    platform_transport_result transport;
    sim_create_default_state(dir.path);
    use_state();
    auto port = open(0);
    ASSERT_NE(port, nullptr);

    // The 10-byte command sits at the front and zeros follow, so cutting to 16 bytes keeps the
    // whole command.
    std::vector<std::uint8_t> long_cdb(255, 0);
    const std::uint8_t read_buffer_0x40[] = {0x3C, 0x02, 0x40, 0x00, 0x00,
                                             0x00, 0x00, 0x01, 0x00, 0x00};
    std::ranges::copy(read_buffer_0x40, long_cdb.begin());
    auto refused = request_for(*port, long_cdb, true, 20000);
    // The buffer starts as zeros, so a fill of 0xAA makes even zeros written by a refused read
    // visible.
    std::ranges::fill(refused->data, 0xAA);
    ASSERT_TRUE(platform_pass_through(refused->request, transport));
    EXPECT_EQ(refused->request.status, 2);
    EXPECT_LE(refused->request.sense_length, 64u);
    EXPECT_TRUE(std::ranges::all_of(refused->data, [](std::uint8_t b) { return b == 0xAA; }));

    // A whole firmware region asked for with more than one command carries: 16384 bytes move.
    auto whole = request_for(*port, {0x3C, 0x02, 0x80, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00},
                             true, 20000);
    // The CDB asks for 0x180000 bytes and the buffer holds 20000, but 16384 are moved, which
    // leaves a residual of 20000 - 16384 = 3616.
    ASSERT_TRUE(platform_pass_through(whole->request, transport));
    EXPECT_EQ(whole->request.status, 0);
    EXPECT_EQ(whole->data.size() - whole->request.residual, request_data_capacity);
    const auto region = sim_read_region(dir.path, "expander0", 0x80);
    EXPECT_TRUE(std::equal(whole->data.begin(), whole->data.begin() + request_data_capacity,
                           region.begin()));
}

} // namespace
