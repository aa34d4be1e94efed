// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platforms/linux_sg/linux_sg_port.h"
#include "platforms/linux_sg/linux_sg_sysfs.h"

namespace fs = std::filesystem;

// Checks the Linux sg port without SCSI hardware, on a sysfs tree and a /dev folder built in a
// temporary directory. The fake_host fixture makes the empty tree, a test adds hosts and units,
// then opens a port by its Windows-style name and lists units or sends a pass-through request. The
// device nodes are plain files on which SG_IO fails, so inquiry data can come only from the sysfs
// attribute and the pass-through tests cover the refusals and failures. Two table tests outside
// the fixture check address parsing and the choice of open flags.
TEST(LinuxSgSysfs, ParsesHostChannelTargetLun) {
    struct Case {
        const char* text;
        bool valid;
        scsi_hctl address;
    };
    // The LUN 4294967296 is 2^32, so it needs a field wider than 32 bits. The refused texts show
    // that exactly four unsigned decimal fields are required and that nothing may follow them, not
    // even a blank.
    const Case cases[] = {
        {"2:0:5:0", true, {2, 0, 5, 0}},
        {"10:1:22:3", true, {10, 1, 22, 3}},
        {"0:0:0:4294967296", true, {0, 0, 0, 4294967296ull}},
        {"2:0:5", false, {}},
        {"2:0:5:0:1", false, {}},
        {"2::5:0", false, {}},
        {"a:0:5:0", false, {}},
        {"2:0:5:0 ", false, {}},
        {"-1:0:5:0", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_hctl(c.text);
        ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->host, c.address.host) << c.text;
            EXPECT_EQ(parsed->channel, c.address.channel) << c.text;
            EXPECT_EQ(parsed->target, c.address.target) << c.text;
            EXPECT_EQ(parsed->lun, c.address.lun) << c.text;
        }
    }
}

namespace {

// A sysfs tree and a /dev folder in a temporary directory, laid out as the kernel lays them out:
// class/scsi_generic/sgX/device is a relative link to the device directory named H:C:T:L.
class fake_host : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the pattern has to be a writable string;
        // afterwards it holds the real path.
        std::string pattern = (fs::temp_directory_path() / "mirvos-sg-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        roots = {root / "sys", root / "dev"};
        fs::create_directories(roots.sysfs / "class" / "scsi_host");
        fs::create_directories(roots.sysfs / "class" / "scsi_generic");
        fs::create_directories(roots.dev);
    }
    void TearDown() override { fs::remove_all(root); }

    void add_host(int host) {
        fs::create_directories(roots.sysfs / "class" / "scsi_host" /
                               ("host" + std::to_string(host)));
    }

    // A unit with its sg node; type < 0 leaves the "inquiry" attribute out.
    void add_unit(const std::string& sg, const std::string& hctl, int type, bool node = true) {
        const auto device = roots.sysfs / "devices" / "pci0" / hctl;
        fs::create_directories(device);
        // Byte 0 is the device type, bytes 8 to 15 the vendor, and byte 35 the last byte of
        // standard 36-byte inquiry data. The 'Z' there lets a test see that the data arrived up to
        // its end.
        if (type >= 0) {
            std::array<char, 96> inquiry{};
            inquiry[0] = static_cast<char>(type);
            std::copy_n("VENDOR  ", 8, inquiry.begin() + 8);
            inquiry[35] = 'Z';
            std::ofstream(device / "inquiry", std::ios::binary).write(inquiry.data(), 96);
        }
        const auto sg_dir = roots.sysfs / "class" / "scsi_generic" / sg;
        fs::create_directories(sg_dir);
        // The target is resolved from the folder holding the link, class/scsi_generic/sgX: three
        // levels up is the sysfs root, and from there the path goes down to devices/pci0.
        fs::create_directory_symlink("../../../devices/pci0/" + hctl, sg_dir / "device");
        // Without a node the unit is still present in sysfs but has nothing in /dev to open.
        if (node) {
            std::ofstream(roots.dev / sg).put('\0');
        }
    }

    port_handle open(const char* name, std::uint32_t& error) {
        return linux_sg_open_port(roots, name, generic_read | generic_write,
                                  file_share_read | file_share_write, error);
    }

    struct unit_entry {
        std::uint8_t path_id, target_id, lun, type, last_inquiry_byte;
        bool operator==(const unit_entry&) const = default;
    };

    // Expects a whole listing, then reduces each unit to its address and the first and last bytes
    // of its standard inquiry data, so that a test can compare plain tables.
    std::vector<unit_entry> list(platform_port& port) {
        const unit_listing listing = platform_list_units(port);
        EXPECT_EQ(listing.result, unit_listing_result::whole);
        std::vector<unit_entry> units;
        for (const auto& unit : listing.units) {
            units.push_back(
                {unit.path_id, unit.target_id, unit.lun, unit.inquiry[0], unit.inquiry[35]});
        }
        return units;
    }

    fs::path root;
    linux_sg_roots roots;
};

} // namespace

TEST_F(fake_host, PortOpensOnlyWhenItsScsiHostExists) {
    add_host(2);
    struct Case {
        const char* name;
        bool opens;
    };
    const Case cases[] = {
        {"\\\\.\\SCSI2:", true},
        {"\\\\.\\SCSI3:", false},
        {"\\\\.\\SCSI-2:", false},
        {"SCSI2:", false},
    };
    for (const auto& c : cases) {
        std::uint32_t error = 0;
        const auto port = open(c.name, error);
        EXPECT_EQ(port != nullptr, c.opens) << c.name;
        EXPECT_EQ(error, c.opens ? 0u : error_file_not_found) << c.name;
    }
}

TEST_F(fake_host, ListsTheUnitsOfItsOwnHostInAddressOrder) {
    add_host(2);
    add_host(3);
    // Units are added out of address order, and the expected list is sorted by channel, target and
    // LUN, not by sg name: sg2 (0,1,0), sg10 (0,5,0), sg4 (1,0,7). sg3 is absent because it
    // belongs to host 3.
    add_unit("sg10", "2:0:5:0", 0x0D);
    add_unit("sg2", "2:0:1:0", 0x00);
    add_unit("sg3", "3:0:0:0", 0x0D);
    add_unit("sg4", "2:1:0:7", 0x0D);
    add_unit("sg5", "2:0:6:0", 0x0D, false); // no device node: not reachable
    add_unit("sg6", "2:0:0:300", 0x00);      // lun beyond what a request block can address

    std::uint32_t error = 0;
    const auto port = open("\\\\.\\SCSI2:", error);
    ASSERT_TRUE(port);
    const std::vector<unit_entry> expected = {
        {0, 1, 0, 0x00, 'Z'}, {0, 5, 0, 0x0D, 'Z'}, {1, 0, 7, 0x0D, 'Z'}};
    EXPECT_EQ(list(*port), expected);
}

TEST_F(fake_host, UnitWithoutKnownInquiryDataIsLeftOutWhenItCannotBeAsked) {
    add_host(0);
    add_unit("sg0", "0:0:0:0", -1); // a plain file cannot answer SG_IO
    add_unit("sg1", "0:0:1:0", 0x0D);
    std::uint32_t error = 0;
    const auto port = open("\\\\.\\SCSI0:", error);
    ASSERT_TRUE(port);
    // Only the unit with an inquiry attribute remains. list() also expects the result "whole", so
    // leaving out a silent unit does not count as an incomplete listing.
    const std::vector<unit_entry> expected = {{0, 1, 0, 0x0D, 'Z'}};
    EXPECT_EQ(list(*port), expected);
}

TEST_F(fake_host, PassThroughIsNotDeliveredOffThePortOrWhenTheIoctlFails) {
    add_host(0);
    add_unit("sg0", "0:0:4:0", 0x0D);
    std::uint32_t error = 0;
    const auto port = open("\\\\.\\SCSI0:", error);
    ASSERT_TRUE(port);

    // Target 4 has a node, so the request gets as far as the ioctl and fails with an errno; target
    // 5 has no sg device and fails before that. The start of the error text tells the two apart.
    for (const std::uint8_t target : {4, 5}) {
        const std::array<std::uint8_t, 6> cdb{0x12};
        pass_through_request request{
            {*port, {0, target, 0}}, cdb, transfer_direction::in, {}, 60, {}};
        // A marker value: a request that was not delivered must leave the status as the caller set
        // it.
        request.status = 0xEE;
        platform_transport_result transport;
        EXPECT_FALSE(platform_pass_through(request, transport)) << int{target};
        EXPECT_TRUE(std::string_view(transport.text.data())
                        .starts_with(target == 4 ? "SG_IO: errno " : "sg: no sg device"))
            << transport.text.data();
        EXPECT_EQ(request.status, 0xEE) << int{target};
    }
}

// The seam's request has spans of any size; one beyond what a request carries (or, for sense,
// beyond what sg can ask for) is refused before the ioctl, which on this unit would fail with an
// errno (the test above).
TEST_F(fake_host, PassThroughRefusesARequestBeyondItsLimitsBeforeTheIoctl) {
    add_host(0);
    add_unit("sg0", "0:0:4:0", 0x0D);
    std::uint32_t error = 0;
    const auto port = open("\\\\.\\SCSI0:", error);
    ASSERT_TRUE(port);

    // Each buffer is one element longer than the limit, and the cases take spans of it with
    // first(). The fill values serve to detect writes later on.
    std::vector<std::uint8_t> cdb(request_cdb_capacity + 1, 0x3C);
    std::vector<std::uint8_t> data(request_data_capacity + 1, 0xA5);
    // sg's request header holds the sense buffer size in one byte, so 255 is the most that can be
    // asked for.
    std::vector<std::uint8_t> sense(256, 0x5A);
    struct Case {
        const char* what;
        std::size_t cdb_length, data_length, sense_length;
    };
    // Each case breaks a single limit and keeps the other lengths acceptable, so the refusal can
    // be put down to that one. An empty CDB is refused as well as one that is too long.
    const Case cases[] = {
        {"CDB of 0 bytes", 0, 0, 0},
        {"CDB of 17 bytes", request_cdb_capacity + 1, 0, 0},
        {"more data than a request carries", 10, request_data_capacity + 1, 0},
        {"more sense than sg can ask for", 10, 0, 256},
    };
    for (const auto& c : cases) {
        pass_through_request request{{*port, {0, 4, 0}},
                                     std::span(cdb).first(c.cdb_length),
                                     transfer_direction::in,
                                     std::span(data).first(c.data_length),
                                     60,
                                     std::span(sense).first(c.sense_length)};
        request.status = 0xEE;
        platform_transport_result transport;
        EXPECT_FALSE(platform_pass_through(request, transport)) << c.what;
        EXPECT_STREQ(transport.text.data(), "sg: request block not sendable") << c.what;
        EXPECT_EQ(request.status, 0xEE) << c.what;
        EXPECT_EQ(request.sense_length, 0u) << c.what;
        // The whole buffers are checked, not just the spans passed in, so a write beyond a span
        // would show up too.
        EXPECT_TRUE(std::ranges::all_of(data, [](std::uint8_t b) { return b == 0xA5; })) << c.what;
        EXPECT_TRUE(std::ranges::all_of(sense, [](std::uint8_t b) { return b == 0x5A; })) << c.what;
    }
}

TEST(LinuxSgShareMode, LeavingWritersOutOpensEachUnitExclusively) {
    struct Case {
        std::uint32_t access, share;
        int mode;
        bool exclusive;
    };
    // O_EXCL is expected only when the access includes writing and the share mode leaves out
    // file_share_write. Leaving out file_share_read as well, as in the third case, changes nothing
    // further.
    const Case cases[] = {
        {generic_read | generic_write, file_share_read | file_share_write, O_RDWR, false},
        {generic_read | generic_write, file_share_read, O_RDWR, true},
        {generic_read | generic_write, 0, O_RDWR, true},
        {generic_read, file_share_read | file_share_write, O_RDONLY, false},
        {generic_read, file_share_read, O_RDONLY, false}, // sg refuses O_EXCL without write
    };
    for (const auto& c : cases) {
        const int flags = sg_open_flags(c.access, c.share);
        // The access mode has to be masked out and compared as a value, since O_RDONLY is 0 on
        // Linux and cannot be tested as a bit.
        EXPECT_EQ(flags & O_ACCMODE, c.mode) << c.share;
        EXPECT_EQ((flags & O_EXCL) != 0, c.exclusive) << c.share;
        EXPECT_NE(flags & O_NONBLOCK, 0) << "an exclusive open must fail at once, not wait";
    }
}
