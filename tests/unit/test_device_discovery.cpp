// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "scsi/scsi_generic_assistance_windows.h"
#include "scsi/scsi_run_context.h"
#include "scsi/unit_listing.h"
#include "support/scripted/scripted_platform.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Checks scsi_device_scan against a scripted platform: which ports it tries and when it stops,
// which units it keeps as records and how it forms their address texts. The tests script ports and
// units, answer commands through a handler or a queue, and compare the records, the printed text
// and the log of opens and requests. The fixture's scan() sets count and fills the list inside
// context, so both are read after it. A test that scans several setups calls scripted::reset() in
// between and then installs a handler and ports again.
const bytes designator{0x52, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60};
// Differs from the designator in its last byte alone, 0x6E against 0x60. The address texts replace
// the last hex digit with F, so both are expected as 520A1B2C3D4E5F6F.
const bytes logical_identifier{0x52, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x6E};

// An enclosure-services unit answers VPD 0x83 with one NAA designator (descriptor header, then
// the 8 bytes) and the Configuration page with the enclosure logical identifier at bytes 12-19.
scripted::answer identity_answer(const scripted::request& r) {
    // Byte 0 is the operation code, INQUIRY, and byte 2 the page asked for. No other CDB byte is
    // looked at, so a request with just these set is enough to get the answer.
    if (r.cdb_bytes[0] == 0x12 && r.cdb_bytes[2] == 0x83) {
        bytes payload{0x01, 0x03, 0x00, 0x08};
        payload.resize(4 + designator.size());
        std::copy(designator.begin(), designator.end(), payload.begin() + 4);
        return scripted::vpd_page(0x83, payload);
    }
    if (r.cdb_bytes[0] == 0x1C && r.cdb_bytes[2] == 0x01) {
        bytes page(60, 0);
        page[0] = 0x01;
        std::copy(logical_identifier.begin(), logical_identifier.end(), page.begin() + 12);
        return scripted::data(page);
    }
    // Status 2 is CHECK CONDITION: a command other than the two identity reads fails.
    return scripted::status(2);
}

scripted::unit expander(std::uint8_t target, std::uint8_t path = 0, std::uint8_t lun = 0) {
    // The target comes first in the parameters but second in the unit, so expander(2, 1, 3) is
    // path 1, target 2, lun 3. Device type 0x0D is enclosure services.
    return {path, target, lun, scripted::inquiry_bytes(0x0D, "ACME", "SAS EXPANDER")};
}

scripted::unit disk(std::uint8_t target) {
    return {0, target, 0, scripted::inquiry_bytes(0x00, "ACME", "DISK")};
}

// Starts each test with an empty platform and the identity handler, and fails it if a handle is
// still open at the end. TearDown runs after the test body, so handles held by its local variables
// are already released by then.
class Discovery : public ::testing::Test {
  protected:
    void SetUp() override {
        scripted::reset();
        scripted::set_handler(identity_answer);
    }
    void TearDown() override { EXPECT_EQ(scripted::open_handles(), 0); }

    // Runs the scan; returns what it printed.
    std::string scan() {
        ::testing::internal::CaptureStdout();
        count = scsi_device_scan(context);
        return ::testing::internal::GetCapturedStdout();
    }
    std::vector<std::string> device_names() const {
        std::vector<std::string> names;
        // Stops at count because the slots after the last record hold null pointers.
        for (int i = 0; i < count; ++i) {
            names.emplace_back(list[static_cast<std::size_t>(i)]->device_name.data());
        }
        return names;
    }
    int last_port_tried() const {
        // The log includes attempts that failed, so this is the last port tried, not the last one
        // opened. It needs at least one attempt, and gives -1 for a name without a port number.
        return port_number_from_device_name(scripted::opens().back().device_name).value_or(-1);
    }

    // A fresh context per test, as main holds one for a run.
    scsi_run_context context;
    // Refers into context, so it shows what the scan stored there, and it has to stay declared
    // after context, since members are initialized in declaration order.
    scsi_device_list& list = context.ptr_scsi_device_scan_data_list;
    // No scan returns this for a good run, so a test that reads count before scan() fails its
    // comparison.
    int count = -1;
};

// A port that opens starts the run of failures over. With ports 0 and 8, ports 1 to 7 are seven
// failures, 8 opens, and 9 to 16 are eight, so 16 is the last one tried. With ports 0 and 9, ports
// 1 to 8 end the scan and 9 is not reached.
TEST_F(Discovery, StopsAfterEightPortsInARowCannotBeOpened) {
    struct scan_case {
        const char* name;
        std::set<int> present;
        std::set<int> in_use;
        std::set<int> without_listing;
        int last_port_tried;
        std::vector<std::string> found;
        std::string printed;
    };
    std::set<int> all_ports;
    std::vector<std::string> all_names;
    // Ports 0 to 63 are the whole range: with all of them present the last one tried is 63,
    // although no run of failures has stopped the scan.
    for (int n = 0; n < 64; ++n) {
        all_ports.insert(n);
        all_names.push_back("SCSI" + std::to_string(n) + ":0,3,0");
    }
    // Port 4 in use has to count as a failure, or the run 1 to 8 would be broken and port 9 found.
    // Port 0 without a listing must not count, or ports 0 to 7 would be eight failures and port 8
    // would be missed.
    const scan_case cases[] = {
        {"gap of seven", {0, 8}, {}, {}, 16, {"SCSI0:0,3,0", "SCSI8:0,3,0"}, ""},
        {"gap of eight", {0, 9}, {}, {}, 8, {"SCSI0:0,3,0"}, ""},
        {"no port at all", {}, {}, {}, 7, {}, ""},
        {"ports 0 and 1 only", {0, 1}, {}, {}, 9, {"SCSI0:0,3,0", "SCSI1:0,3,0"}, ""},
        {"a port in use counts as a failure",
         {0, 9},
         {4},
         {},
         8,
         {"SCSI0:0,3,0"},
         "\\\\.\\SCSI4:: in use by other process\n"},
        {"a port without listing is no failure", {8}, {}, {0}, 16, {"SCSI8:0,3,0"}, ""},
        {"all 64 ports", all_ports, {}, {}, 63, all_names, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted::reset();
        // Each port is closed before the next one is opened: a request never sees a second handle.
        int most_handles_open = 0;
        // Handles are counted while a request is being answered, because they are all closed again
        // once the scan has returned.
        scripted::set_handler([&](const scripted::request& r) {
            most_handles_open = std::max(most_handles_open, scripted::open_handles());
            return identity_answer(r);
        });
        for (const int n : c.present) {
            scripted::add_port(n, {{expander(3)}});
        }
        for (const int n : c.in_use) {
            scripted::add_port_in_use(n);
        }
        for (const int n : c.without_listing) {
            scripted::add_port_without_listing(n);
        }
        EXPECT_EQ(scan(), c.printed);
        EXPECT_EQ(last_port_tried(), c.last_port_tried);
        EXPECT_EQ(count, static_cast<int>(c.found.size()));
        EXPECT_EQ(device_names(), c.found);
        // Without a unit to identify no request is made, and the maximum stays 0.
        EXPECT_EQ(most_handles_open, c.found.empty() ? 0 : 1);
        EXPECT_EQ(scripted::open_handles(), 0);
        // Covers the failed attempts as well, so each port must be tried with the same access and
        // share modes.
        for (const auto& open : scripted::opens()) {
            EXPECT_EQ(open.desired_access, generic_read | generic_write);
            EXPECT_EQ(open.share_mode, file_share_read | file_share_write);
        }
    }
}

TEST_F(Discovery, KeepsOnlyConnectedEnclosureServicesUnits) {
    // The first inquiry byte holds the qualifier in its top three bits and the device type in the
    // lower five. 0x2D and 0x6D are both type 0x0D, but with qualifiers 1 and 3, so target 5 is
    // the one unit with qualifier 0 and the right type.
    scripted::add_port(2,
                       {{disk(0),
                         disk(1),
                         {0, 2, 0, scripted::inquiry_bytes(0x2D, "ACME", "NOT CONNECTED")},
                         {0, 5, 0, scripted::inquiry_bytes(0x0D, "VENDOR12", "PRODUCT ID 45678")},
                         {0, 6, 0, scripted::inquiry_bytes(0x6D, "ACME", "UNSUPPORTED")},
                         disk(7)}});
    EXPECT_EQ(scan(), "");
    ASSERT_EQ(count, 1);
    const auto& r = *list[0];
    EXPECT_EQ(r.port_number, 2);
    EXPECT_EQ(r.path_id, 0);
    EXPECT_EQ(r.target_id, 5);
    EXPECT_EQ(r.lun, 0);
    EXPECT_STREQ(r.device_name.data(), "SCSI2:0,5,0");
    EXPECT_EQ(std::string(r.vendor_id.begin(), r.vendor_id.end()), "VENDOR12");
    EXPECT_EQ(std::string(r.product_id.begin(), r.product_id.end()), "PRODUCT ID 45678");
    EXPECT_STREQ(r.sas_address.data(), "520A1B2C3D4E5F6F");
    EXPECT_STREQ(r.enclosure_id.data(), "520A1B2C3D4E5F6F");
    EXPECT_STREQ(r.platform_name.data(), "");
    EXPECT_EQ(r.serial_number, decltype(r.serial_number){});
    // The slot after the last record stays null.
    EXPECT_EQ(list[1], nullptr);
    // Only the expander was asked for its identities, on the scan's own handle.
    EXPECT_EQ(std::count_if(scripted::opens().begin(), scripted::opens().end(),
                            [](const scripted::open_attempt& o) { return o.opened; }),
              1);
    ASSERT_EQ(scripted::requests().size(), 2u);
    for (const auto& q : scripted::requests()) {
        EXPECT_EQ(q.port, 2);
        EXPECT_EQ(q.target_id, 5);
    }
    // The identification page is read first with an allocation length of 0xFC = 252, then the
    // Configuration page with 0x0200 = 512.
    EXPECT_EQ(scripted::requests()[0].cdb(), (bytes{0x12, 0x01, 0x83, 0x00, 0xFC, 0x00}));
    EXPECT_EQ(scripted::requests()[1].cdb(), (bytes{0x1C, 0x01, 0x01, 0x02, 0x00, 0x00}));
}

// The product revision is inquiry bytes 32-35; a unit the host listed with fewer bytes has none.
TEST_F(Discovery, TheRevisionComesFromInquiryBytes32To35) {
    auto with_revision = expander(1);
    std::copy_n("A0B1", 4, with_revision.inquiry.begin() + 32);
    auto without = expander(2);
    // Leaves bytes 0 to 31, so the revision would begin just past the end; the field is expected
    // to be four zero characters.
    without.inquiry.resize(32);
    scripted::add_port(0, {{with_revision, without}});
    scan();
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::string(list[0]->revision.begin(), list[0]->revision.end()), "A0B1");
    EXPECT_EQ(list[1]->revision, (std::array<char, 4>{}));
}

TEST_F(Discovery, WalksEveryBusInOrder) {
    // The names read port:path,target,lun. The second bus lists a disk ahead of its expander,
    // which must neither appear nor end the walk.
    scripted::add_port(0, {{expander(1, 0)}, {disk(0), expander(2, 1, 3)}, {expander(4, 2)}});
    scripted::add_port(1, {{expander(9)}});
    scan();
    EXPECT_EQ(device_names(), (std::vector<std::string>{"SCSI0:0,1,0", "SCSI0:1,2,3", "SCSI0:2,4,0",
                                                        "SCSI1:0,9,0"}));
}

TEST_F(Discovery, FindsEveryUnitOfALongListing) {
    // One port, three 80-bay enclosures in a chain: each expander listed after its 80 disks. Bus
    // 1 holds a fourth expander behind 100 disks.
    std::vector<scripted::unit> chain;
    // 243 is three times 81, so the expanders fall on targets 80, 161 and 242, and the 8-bit
    // counter does not wrap.
    for (std::uint8_t target = 0; target < 243; ++target) {
        chain.push_back(target % 81 == 80 ? expander(target) : disk(target));
    }
    std::vector<scripted::unit> second_bus;
    for (std::uint8_t target = 0; target < 100; ++target) {
        second_bus.push_back({1, target, 0, scripted::inquiry_bytes(0x00, "ACME", "DISK")});
    }
    second_bus.push_back(expander(200, 1));
    scripted::add_port(0, {chain, second_bus});
    scripted::add_port(1, {{expander(3)}});
    EXPECT_EQ(scan(), "");
    EXPECT_EQ(device_names(),
              (std::vector<std::string>{"SCSI0:0,80,0", "SCSI0:0,161,0", "SCSI0:0,242,0",
                                        "SCSI0:1,200,0", "SCSI1:0,3,0"}));
    EXPECT_STREQ(list[3]->sas_address.data(), "520A1B2C3D4E5F6F");
}

// A port whose units do not all fit a listing is skipped with a line that names it, never listed
// in part; the scan goes on and the port counts as opened.
TEST_F(Discovery, APortWithAnIncompleteListingIsNamedAndSkipped) {
    // Ports 0 and 1 do not exist and fail to open. If the seven skipped ports counted as failures
    // too, ports 0 to 7 would make eight and port 9 would not be reached.
    for (int n = 2; n < 9; ++n) {
        scripted::add_port_with_incomplete_listing(n);
    }
    scripted::add_port(9, {{expander(3)}});
    EXPECT_EQ(scan(), "\\\\.\\SCSI2:: unit listing incomplete, port skipped\n"
                      "\\\\.\\SCSI3:: unit listing incomplete, port skipped\n"
                      "\\\\.\\SCSI4:: unit listing incomplete, port skipped\n"
                      "\\\\.\\SCSI5:: unit listing incomplete, port skipped\n"
                      "\\\\.\\SCSI6:: unit listing incomplete, port skipped\n"
                      "\\\\.\\SCSI7:: unit listing incomplete, port skipped\n"
                      "\\\\.\\SCSI8:: unit listing incomplete, port skipped\n");
    EXPECT_EQ(device_names(), (std::vector<std::string>{"SCSI9:0,3,0"}));
    EXPECT_EQ(context.scsi_ports_listed_incomplete.size(), 7u);
    EXPECT_EQ(context.scsi_ports_listed_incomplete.front(), "\\\\.\\SCSI2:");
    // The two requests are the identity reads of the expander on port 9.
    EXPECT_EQ(scripted::requests().size(), 2u) << "no command to a skipped port";
}

TEST_F(Discovery, IdentityTextsEndInFAndSurviveUnreadablePages) {
    scripted::add_port(0, {{expander(1)}});
    scan();
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0]->sas_address.data(), "520A1B2C3D4E5F6F");
    EXPECT_STREQ(list[0]->enclosure_id.data(), "520A1B2C3D4E5F6F");

    scripted::reset();
    // The unit is still kept, because it is chosen by the inquiry bytes in the host's listing and
    // not by a command. Its unreadable addresses become zeros with the final F.
    scripted::set_handler([](const scripted::request&) { return scripted::status(2); });
    scripted::add_port(0, {{expander(1)}});
    scan();
    // The same context is scanned a second time and count is 1 again, so a scan starts its list
    // over instead of adding to it.
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0]->sas_address.data(), "000000000000000F");
    EXPECT_STREQ(list[0]->enclosure_id.data(), "000000000000000F");
}

TEST_F(Discovery, LongIdentificationPagesGiveTheSameAddress) {
    // Further designators after the SAS address make the page 0x100 or 0x1F0 bytes long; the
    // unit delivers no more than the 252 bytes asked for.
    for (const std::size_t length : {std::size_t{0x100}, std::size_t{0x1F0}}) {
        SCOPED_TRACE(length);
        scripted::reset();
        scripted::set_handler([length](const scripted::request& r) {
            if (r.cdb_bytes[0] == 0x12 && r.cdb_bytes[2] == 0x83) {
                bytes payload(length, 0xA5);
                const bytes header{0x01, 0x03, 0x00, 0x08};
                std::copy(header.begin(), header.end(), payload.begin());
                std::copy(designator.begin(), designator.end(), payload.begin() + 4);
                return scripted::vpd_page(0x83, payload);
            }
            return identity_answer(r);
        });
        scripted::add_port(0, {{expander(1)}});
        scan();
        ASSERT_EQ(count, 1);
        EXPECT_STREQ(list[0]->sas_address.data(), "520A1B2C3D4E5F6F");
        EXPECT_STREQ(list[0]->enclosure_id.data(), "520A1B2C3D4E5F6F");
    }
}

// A designation descriptor: code set, type (with association), length and the designator.
bytes descriptor(std::uint8_t code_set, std::uint8_t type, const bytes& designator_bytes) {
    bytes d(4 + designator_bytes.size(), 0);
    d[0] = code_set;
    d[1] = type;
    // The length is a single byte, so a designator can have at most 255 bytes; the longest one
    // built here has 236. Byte 2 stays zero.
    d[3] = static_cast<std::uint8_t>(designator_bytes.size());
    std::copy(designator_bytes.begin(), designator_bytes.end(), d.begin() + 4);
    return d;
}

// Descriptors follow one another without padding, so joining them gives a complete page payload.
bytes joined(const std::vector<bytes>& parts) {
    bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The SAS address is the first 8-byte NAA designator of the page, wherever it stands; a page
// without one gives the first designator's bytes, as the page's first descriptor always did.
TEST_F(Discovery, TheSasAddressIsTheFirstEightByteNaaDesignator) {
    // The first eight characters, TVX and five blanks, are 54 56 58 20 20 20 20 20, which is where
    // the expected text 545658202020202F comes from when no NAA designator is present.
    const std::string vendor_text = "TVX     SIM-2U24-EXP    SIM2U24A0001";
    const bytes t10 = descriptor(0x02, 0x01, bytes(vendor_text.begin(), vendor_text.end()));
    const bytes naa = descriptor(0x01, 0x03, designator);
    // The low four bits of 0x93 are still type 3, NAA; the bits above them mark a target port. The
    // scan goes by type and length, so this address wins when it comes first.
    const bytes target_port_naa =
        descriptor(0x61, 0x93, {0x50, 0x09, 0x21, 0x40, 0x77, 0x66, 0x55, 0x44});
    // The right type but 16 bytes long, so it has to be passed over.
    const bytes naa_16 = descriptor(0x01, 0x03, bytes(16, 0x6A));
    struct page_case {
        const char* name;
        bytes payload;
        const char* sas_address;
    };
    // In the case beyond the delivered bytes, the first descriptor takes 4 + 236 = 240 bytes and
    // the NAA one the next 12. Of the 252 bytes read, 4 are the page header, which leaves 248 and
    // cuts the address short. In the last case the length 0xF8 = 248 overruns a 28-byte payload,
    // so the search ends before the NAA descriptor. Both fall back to the first designator's
    // bytes, 0x54 or 0x41 repeated.
    const page_case cases[] = {
        {"NAA first", joined({naa, target_port_naa}), "520A1B2C3D4E5F6F"},
        {"T10 vendor ID first", joined({t10, naa}), "520A1B2C3D4E5F6F"},
        {"16-byte NAA first", joined({naa_16, t10, naa}), "520A1B2C3D4E5F6F"},
        {"a target port NAA first", joined({t10, target_port_naa, naa}), "500921407766554F"},
        {"no NAA designator", joined({t10}), "545658202020202F"},
        // The NAA designator would end at payload byte 252; INQUIRY delivers 248.
        {"NAA beyond the delivered bytes", joined({descriptor(0x02, 0x01, bytes(236, 'T')), naa}),
         "545454545454545F"},
        {"a length that runs past the page",
         joined({descriptor(0x02, 0x01, bytes(8, 'A')), bytes{0x00, 0x01, 0x00, 0xF8}, naa}),
         "414141414141414F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted::reset();
        const bytes payload = c.payload;
        // The payload is captured by value because the handler stays installed after this pass of
        // the loop has ended.
        scripted::set_handler([payload](const scripted::request& r) {
            if (r.cdb_bytes[0] == 0x12 && r.cdb_bytes[2] == 0x83) {
                return scripted::vpd_page(0x83, payload);
            }
            return identity_answer(r);
        });
        scripted::add_port(0, {{expander(1)}});
        scan();
        ASSERT_EQ(count, 1);
        EXPECT_STREQ(list[0]->sas_address.data(), c.sas_address);
        // Comes from the Configuration page, so the order of the designators must not affect it.
        EXPECT_STREQ(list[0]->enclosure_id.data(), "520A1B2C3D4E5F6F");
    }
}

TEST_F(Discovery, InquiryWwnReturnsTheConfigurationPageStatus) {
    // The port needs no units: the test calls scsi_inquiry_wwn directly and queues the answers.
    scripted::add_port(0, {});
    auto port =
        scsi_open_device(context, "\\\\.\\SCSI0:", generic_read | generic_write, file_share_read);
    std::array<char, 32> sas{};
    std::array<char, 32> enclosure{};
    // The filler shows how far the function writes, including that it adds no terminator.
    sas.fill('x');
    enclosure.fill('x');
    scripted::request vpd_request;
    vpd_request.cdb_bytes = {0x12, 0x01, 0x83};
    // Answers are used in the order queued, so the identification page has to come before the
    // Configuration page.
    scripted::queue_answer(identity_answer(vpd_request));
    // Status 8 is BUSY. It must be returned even though the first command succeeded, and the
    // enclosure text falls back to zeros while the SAS address is kept.
    scripted::queue_answer(scripted::status(8));
    EXPECT_EQ(scsi_inquiry_wwn(context, {*port, {0, 1, 0}}, sas, enclosure), 8);
    // Sixteen characters are written; the byte after them is left as it was.
    EXPECT_EQ(std::string(sas.data(), 17), "520A1B2C3D4E5F6Fx");
    EXPECT_EQ(std::string(enclosure.data(), 17), "000000000000000Fx");
}

TEST_F(Discovery, NeverStoresMoreThan256Records) {
    // Five ports of 60 expanders each: 300 units for 256 slots.
    std::vector<scripted::unit> sixty;
    // Ports 0 to 3 fill 240 slots, so the last 16 go to targets 0 to 15 of port 4, and slot 255 is
    // SCSI4:0,15,0.
    for (std::uint8_t t = 0; t < 60; ++t) {
        sixty.push_back(expander(t));
    }
    for (int n = 0; n < 5; ++n) {
        scripted::add_port(n, {sixty});
    }
    scan();
    EXPECT_EQ(count, 256);
    for (const auto& slot : list) {
        ASSERT_NE(slot, nullptr);
    }
    EXPECT_STREQ(list[255]->device_name.data(), "SCSI4:0,15,0");
    // Two identity reads for each stored record: the 44 units that found no slot are sent no
    // command.
    EXPECT_EQ(scripted::requests().size(), 2u * 256u);
}

} // namespace
