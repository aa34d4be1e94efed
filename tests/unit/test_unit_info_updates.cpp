// SPDX-License-Identifier: BSD-2-Clause
// The unit information updates on the scripted platform: the exact page bytes and String Out
// records they produce, the platform rules, and what they refuse before anything is written.
// The command line reaches only the serial number, product and vendor ID (tested end to end);
// the SAS address, enclosure logical ID and VPD number updates are reached only from here.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/mirvos_unit_info_update_function.h"
#include "expander/expander_run_context.h"
#include "expander/manufacturing_image.h"
#include "general/program_general_usage.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "support/image_pages.h"
#include "support/scripted/scripted_expander.h"

namespace {
// The run's context, as main holds it for a run.
expander_run_context context;
} // namespace

namespace {

using bytes = std::vector<std::uint8_t>;

// Operation codes, matched against CDB byte 0 of the recorded requests.
constexpr std::uint8_t write_buffer = 0x3B;
constexpr std::uint8_t read_buffer = 0x3C;
constexpr std::uint8_t send_diagnostic = 0x1D;
// Twice the 65536 bytes that the updates read, so a test can build a chain that runs past what
// they see.
constexpr std::size_t region_bytes = 0x20000;

using image_pages::append_page;

bytes text_bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Signature, the USC pages 254/0-2, the identification pages 255/1 and 255/15, then filler pages
// up to chain_end; the region behind the chain is erased.
bytes make_region(std::size_t chain_end = 4096) {
    bytes image(ptr_binary_mfg_starter.begin(), ptr_binary_mfg_starter.end());
    append_page(image, 254, 0, {0x3F, 0x3C, 0x2B, 0x1A, 0x40, 0x21, 0x09, 0x50});
    append_page(image, 254, 1, {0x3F, 0x3B, 0x2B, 0x1A, 0x40, 0x21, 0x09, 0x50});
    // The field starts with three zero bytes and the length 24, and the 24 characters follow,
    // padded with spaces.
    bytes serial{0, 0, 0, 24};
    const bytes old_serial = text_bytes("OLDSERIAL0001           ");
    serial.insert(serial.end(), old_serial.begin(), old_serial.end());
    append_page(image, 254, 2, serial);
    append_page(image, 255, 1, text_bytes("OLDVENDROLD-PRODUCT-ID  "));
    bytes identity(56, 0);
    identity[8] = 15;
    identity[9] = 2;
    append_page(image, 255, 15, identity);
    while (image.size() < chain_end) {
        // Eight bytes are kept back for the filler page's own header, and 0xF000 keeps its length
        // within the 16-bit field. The gap to chain_end must be at least 8 bytes; a smaller one
        // would wrap the unsigned subtraction and the chain would overshoot.
        const std::size_t filler = std::min<std::size_t>(chain_end - image.size() - 8, 0xF000);
        append_page(image, 0x10, 0, bytes(filler, 0x5A));
    }
    image.resize(region_bytes, 0xFF);
    return image;
}

// The data bytes [offset, offset + count) of live page (id, instance) of an image.
bytes page_data(const bytes& image, std::uint8_t id, std::uint8_t instance, std::size_t offset,
                std::size_t count) {
    // The search gives the offset of the page's data, past its header, or a negative number when
    // there is no such page.
    const int data =
        binary_address_goto(image, static_cast<std::uint32_t>(image.size()), id, instance);
    if (data < 0) {
        // Records the failure without leaving the test, as a function that returns a value cannot
        // use the ASSERT macros. The offset and count are not checked against the page, so callers
        // must stay within it.
        ADD_FAILURE() << "no page " << int(id) << "/" << int(instance);
        return {};
    }
    const auto first = image.begin() + data + static_cast<std::ptrdiff_t>(offset);
    return {first, first + static_cast<std::ptrdiff_t>(count)};
}

// Every page of the chain carries the sum of its bytes from page offset 4.
void expect_checksums(const bytes& image) {
    // The chain begins after the 8 signature bytes and is followed from page to page while the
    // live mark is found.
    std::size_t offset = 8;
    while (offset + 8 <= image.size() && image[offset] == mfg_page_live) {
        // The length in bytes 4 and 5 is little-endian and counts from page offset 4, so it takes
        // in the last four header bytes as well as the data.
        const std::size_t end = offset + 4 + image[offset + 4] + 256u * image[offset + 5];
        // The sum is kept modulo 256. It starts behind the checksum byte at page offset 1, which
        // therefore does not enter its own sum.
        std::uint8_t sum = 0;
        for (std::size_t i = offset + 4; i < end; ++i) {
            sum = static_cast<std::uint8_t>(sum + image[i]);
        }
        EXPECT_EQ(image[offset + 1], sum) << "page at " << offset;
        offset = end;
    }
}

using operation = int (*)(expander_run_context&, scsi_device_scan_data*, const char*);

// Runs the update functions against a simulated device whose buffers live in the fixture, so a
// test can compare the region before and after and also inspect the requests sent. Tests with
// several cases call SetUp again for each one, so whatever a case changes in the record, buffers
// or handler must be restored there.
class UnitInfoUpdates : public scripted::expander_test {
  protected:
    UnitInfoUpdates() : expander_test(2, {0, 5, 0}) {}
    void SetUp() override {
        expander_test::SetUp();
        set_platform("TVXUNITTEST");
        set_version("16.01");
        record.mfg_valid = 1;
        buffers.clear();
        // Buffer ID 0x83 is region 3, the same ID that written_extent expects in the write
        // requests.
        buffers[0x83] = make_region();
        // The device works on the map itself: tests replace the region after this call and later
        // read the written bytes back from it. The map must therefore live as long as the handler
        // is in use.
        scripted::set_handler(scripted::buffer_device(buffers));
        context.scsi_write_present_flag = 1;
    }

    void set_platform(const std::string& name) {
        record.platform_name.fill('\0');
        std::string padded = name;
        // The name takes 20 characters, filled up with spaces or cut, and the rest of the array
        // stays zero. "TVXRAMP5K" is followed by 11 spaces.
        padded.resize(20, ' ');
        std::copy(padded.begin(), padded.end(), record.platform_name.begin());
    }
    void set_version(const std::string& version) {
        // Clearing first removes the tail of a longer earlier version. Unlike the platform name,
        // the version gets no spaces.
        record.mfg_version.fill('\0');
        std::copy(version.begin(), version.end(), record.mfg_version.begin());
    }

    // Runs one update with stdout captured, checks its status and returns the text it printed.
    std::string output_of(operation op, const char* value, int expected_status) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(op(context, &record, value), expected_status);
        // Text still held in the stdio buffer has to be pushed out before the capture ends, or it
        // would be missing from the result.
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    // The parameter lists of the SEND DIAGNOSTIC requests: page code, 0, length, content.
    static std::vector<bytes> string_outs() {
        std::vector<bytes> sent;
        for (const auto& r : scripted::requests()) {
            if (r.cdb_bytes[0] == send_diagnostic) {
                sent.push_back(r.data_out);
            }
        }
        return sent;
    }
    static std::size_t requests_of(std::uint8_t operation_code) {
        std::size_t count = 0;
        for (const auto& r : scripted::requests()) {
            count += r.cdb_bytes[0] == operation_code ? 1 : 0;
        }
        return count;
    }
    // The bytes of region 3 that WRITE BUFFER requests covered, as one range from offset 0.
    static std::size_t written_extent() {
        std::size_t extent = 0;
        for (const auto& r : scripted::requests()) {
            if (r.cdb_bytes[0] == write_buffer) {
                EXPECT_EQ(r.cdb_bytes[1], 2);
                EXPECT_EQ(r.cdb_bytes[2], 0x83);
                // Each write must start where the one before it ended, so a gap, an overlap or a
                // repeated piece fails here. With no writes at all the extent is 0.
                EXPECT_EQ(scripted::buffer_offset(r), extent);
                extent += r.data_out.size();
            }
        }
        return extent;
    }

    std::map<std::uint8_t, bytes> buffers;
};

// The first four cases send a String Out record and leave the image alone; the others rewrite page
// 254/1. The choice depends on platform and version together: TVXRAMP2KW7 takes the record at
// 15.02 but the page at 14.09, and TVXRAMP3K takes the page even at 15.02.
TEST_F(UnitInfoUpdates, EnclosureLogicalIdGoesToEnclosureServicesOnTheirPlatforms) {
    struct Case {
        const char* platform;
        const char* version;
        const char* value;
        bytes string_out; // empty: the ID goes into page 254/1 instead
        bytes page;
    };
    // The address is stored as two 32-bit halves, high half first, each little-endian. For
    // 500921401234567F, 50092140 becomes 40 21 09 50 and 1234567F becomes 7F 56 34 12.
    const bytes page_bytes{0x40, 0x21, 0x09, 0x50, 0x7F, 0x56, 0x34, 0x12};
    // Page code 4, a zero byte and the big-endian length 0x000A, which is the 10 record bytes that
    // follow.
    const bytes header{0x04, 0x00, 0x00, 0x0A};
    // After 0xED comes the sum of the eight address bytes modulo 256. Here they add up to 0x1D5,
    // giving 0xD5; in the "zz" case they add up to 0x17F, giving 0x7F.
    const bytes record_bytes{0xED, 0xD5, 0x40, 0x21, 0x09, 0x50, 0x7F, 0x56, 0x34, 0x12};
    const Case cases[] = {
        {"TVXRAMP2KW7", "15.02", "500921401234567F", record_bytes, {}},
        {"TVXRAMP1K-12", "15.00", "0x500921401234567f", record_bytes, {}},
        {"TVXRAMP5K", "15.31", "500921401234567F", record_bytes, {}},
        // Only characters 15 and 16 of such an address are not checked; non-digits count as 0.
        {"TVXRAMP2K",
         "15.02",
         "500605b0000272zz",
         {0xED, 0x7F, 0xB0, 0x05, 0x06, 0x50, 0x00, 0x72, 0x02, 0x00},
         {}},
        {"TVXRAMP2KW7", "14.09", "500921401234567F", {}, page_bytes},
        {"TVXRAMP3K", "15.02", "500921401234567F", {}, page_bytes},
        {"TVXRAMP", "15.02", "0x500921401234567F", {}, page_bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.version + " " + c.value);
        // Brings back the original region and drops the handler state of the previous case. It
        // also resets platform and version, so the case's own values must be set after it.
        SetUp();
        set_platform(c.platform);
        set_version(c.version);
        const bytes before = buffers[0x83];
        // The dot is progress output of the image write, so it is missing when the ID goes out as
        // a record.
        EXPECT_EQ(output_of(mirvos_enclosure_logical_id_modification_function, c.value, 0),
                  std::string(c.page.empty() ? "" : ".") +
                      "\rNew enclosure logical ID is uploaded successfully\n");
        if (!c.string_out.empty()) {
            bytes expected = header;
            expected.insert(expected.end(), c.string_out.begin(), c.string_out.end());
            EXPECT_EQ(string_outs(), std::vector<bytes>{expected});
            EXPECT_EQ(requests_of(read_buffer) + requests_of(write_buffer), 0u)
                << "the image is neither read nor written";
            continue;
        }
        EXPECT_TRUE(string_outs().empty());
        EXPECT_EQ(page_data(buffers[0x83], 254, 1, 0, 8), c.page);
        // The chain ends at 4096, and the write covers exactly that much, not the erased rest of
        // the 128 KiB region.
        EXPECT_EQ(written_extent(), 4096u);
        expect_checksums(buffers[0x83]);
        bytes expected = before;
        const int data = binary_address_goto(before, 4096, 254, 1);
        std::copy(c.page.begin(), c.page.end(), expected.begin() + data);
        // Page data starts at page offset 8 and the checksum is at offset 1, hence data - 7. Its
        // new value is taken from the result because expect_checksums has already verified it.
        expected[static_cast<std::size_t>(data) - 7] = buffers[0x83][data - 7];
        EXPECT_EQ(buffers[0x83], expected) << "only the ID and its page checksum change";
    }
}

TEST_F(UnitInfoUpdates, FailedEnclosureServicesRecordIsATransferFailure) {
    set_platform("TVXRAMP2KW7");
    set_version("15.02");
    // SEND DIAGNOSTIC is refused and any other request gets a default answer, so the failure can
    // be traced to the record alone. No success message may be printed.
    scripted::set_handler([](const scripted::request& r) {
        return r.cdb_bytes[0] == send_diagnostic ? scripted::status(2) : scripted::answer{};
    });
    EXPECT_EQ(output_of(mirvos_enclosure_logical_id_modification_function, "500921401234567F",
                        status_transfer_failed),
              "");
}

// One update writes two pages: the address into 254/0 and an enclosure address derived from it
// into 254/1. On the side S platform 500921401234557F gives 500921401234547F, so byte 0x55 becomes
// 0x54; in the other accepted cases both pages get the same value.
TEST_F(UnitInfoUpdates, SasAddressWritesTheAddressAndTheDerivedEnclosureAddress) {
    struct Case {
        const char* platform;
        const char* value;
        int status;
        bytes address; // page 254/0 afterwards; empty: nothing sent at all
        bytes enclosure;
    };
    const bytes old_address{0x3F, 0x3C, 0x2B, 0x1A, 0x40, 0x21, 0x09, 0x50};
    const Case cases[] = {
        // The secondary side's enclosure ID is the address less 0x100.
        {"TVXWEDGE12GSS2",
         "500921401234557F",
         0,
         {0x40, 0x21, 0x09, 0x50, 0x7F, 0x55, 0x34, 0x12},
         {0x40, 0x21, 0x09, 0x50, 0x7F, 0x54, 0x34, 0x12}},
        {"TVXWEDGE12GSS2",
         "0x500921401234557f",
         0,
         {0x40, 0x21, 0x09, 0x50, 0x7F, 0x55, 0x34, 0x12},
         {0x40, 0x21, 0x09, 0x50, 0x7F, 0x54, 0x34, 0x12}},
        {"TVXWEDGE12GSP1",
         "500921401234543F",
         0,
         {0x40, 0x21, 0x09, 0x50, 0x3F, 0x54, 0x34, 0x12},
         {0x40, 0x21, 0x09, 0x50, 0x3F, 0x54, 0x34, 0x12}},
        {"TVXSWEDGE12GSP3",
         "5009214012345ABF",
         0,
         {0x40, 0x21, 0x09, 0x50, 0xBF, 0x5A, 0x34, 0x12},
         {0x40, 0x21, 0x09, 0x50, 0xBF, 0x5A, 0x34, 0x12}},
        {"TVXUNITTEST",
         "500605b0000272ab",
         0,
         {0xB0, 0x05, 0x06, 0x50, 0xAB, 0x72, 0x02, 0x00},
         {0xB0, 0x05, 0x06, 0x50, 0xAB, 0x72, 0x02, 0x00}},
        // Rejected by the platform rule: an even digit on side S, position 2 without a 7.
        {"TVXWEDGE12GSS2", "500921401234547F", status_incorrect_target, {}, {}},
        {"TVXWEDGE12GSS2", "50092140123455FF", status_incorrect_target, {}, {}},
        {"TVXSWEDGE12GSP3", "5009214012345AFF", status_incorrect_target, {}, {}},
        // Rejected by the address check.
        {"TVXUNITTEST", "5009214012345G7F", status_incorrect_target, {}, {}},
        {"TVXUNITTEST", "500921401234567E", status_incorrect_target, {}, {}},
        {"TVXUNITTEST", "0X500921401234567F", status_incorrect_target, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.value);
        SetUp();
        set_platform(c.platform);
        // An empty address marks a case that must be refused before the device is contacted, so
        // neither a read nor a write may be recorded.
        const bool written = !c.address.empty();
        EXPECT_EQ(
            output_of(mirvos_sas_address_enclouser_id_modification_function, c.value, c.status),
            written ? ".\rNew SAS address is uploaded successfully\n" : "");
        if (!written) {
            EXPECT_TRUE(scripted::requests().empty());
            EXPECT_EQ(page_data(buffers[0x83], 254, 0, 0, 8), old_address);
            continue;
        }
        EXPECT_EQ(page_data(buffers[0x83], 254, 0, 0, 8), c.address);
        EXPECT_EQ(page_data(buffers[0x83], 254, 1, 0, 8), c.enclosure);
        EXPECT_EQ(written_extent(), 4096u);
        EXPECT_TRUE(string_outs().empty());
        expect_checksums(buffers[0x83]);
    }
}

// Each case breaks two conditions at once, and the status tells which test came first: address
// check, then platform and image, then the platform's own address rule.
TEST_F(UnitInfoUpdates, AddressChecksComeBeforeThePlatformAndImageTests) {
    struct Case {
        const char* name;
        operation op;
        const char* value;
        std::function<void(scsi_device_scan_data&)> change;
        int status;
    };
    const auto no_platform = [](scsi_device_scan_data& r) { r.platform_name[0] = '\0'; };
    const auto no_image = [](scsi_device_scan_data& r) { r.mfg_valid = 0; };
    const Case cases[] = {
        {"bad address, no platform", mirvos_sas_address_enclouser_id_modification_function,
         "5009214012345G7F", no_platform, status_incorrect_target},
        {"bad ID, no image", mirvos_enclosure_logical_id_modification_function, "5009214012345G7F",
         no_image, status_incorrect_target},
        // The platform rule comes after the platform and image tests.
        {"rule broken, no platform", mirvos_sas_address_enclouser_id_modification_function,
         "500921401234547F", no_platform, status_incompatible_platform},
        {"rule broken, no image", mirvos_sas_address_enclouser_id_modification_function,
         "500921401234547F", no_image, status_mfg_region_empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // This platform has a rule for the digits that 500921401234547F breaks, which the last two
        // cases need.
        set_platform("TVXWEDGE12GSS2");
        // Must follow set_platform, which would otherwise write back the name that a case has just
        // removed.
        c.change(record);
        EXPECT_EQ(output_of(c.op, c.value, c.status), "");
        EXPECT_TRUE(scripted::requests().empty());
    }
}

// Longer values are cut after 24 characters, so the 30-character one ends at X, and shorter ones
// are padded with spaces. An empty serial number is accepted and fills the field with 24 spaces.
TEST_F(UnitInfoUpdates, SerialAndVpdNumbersFillTheTwentyFourByteField) {
    struct Case {
        operation op;
        const char* value;
        std::string field;
        std::string output;
        bool string_out;
    };
    const char* thirty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    const std::string serial_message = ".\rNew enclosure serial number is uploaded successfully\n";
    const Case cases[] = {
        {mirvos_serial_number_modification_function, thirty, "ABCDEFGHIJKLMNOPQRSTUVWX",
         serial_message, true},
        {mirvos_serial_number_modification_function, "SN123", "SN123                   ",
         serial_message, true},
        {mirvos_serial_number_modification_function, "", std::string(24, ' '), serial_message,
         true},
        {mirvos_vpd_number_modification_function, thirty, "ABCDEFGHIJKLMNOPQRSTUVWX", ".", false},
        {mirvos_vpd_number_modification_function, "SN123", "SN123                   ", ".", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op == mirvos_vpd_number_modification_function ? "vpd " : "") +
                     c.value);
        SetUp();
        // The VPD number update prints just the progress dot, without a success message, although
        // it returns 0.
        EXPECT_EQ(output_of(c.op, c.value, 0), c.output);
        // Reserved before the insert, which GCC 12 at -O3 otherwise misreads as out of bounds.
        bytes field{24};
        field.reserve(1 + c.field.size());
        field.insert(field.end(), c.field.begin(), c.field.end());
        // Reading from offset 3 compares the length byte together with the text. The braces in
        // field{24} make a single element of value 24, and the characters are appended to it, 25
        // bytes in total.
        EXPECT_EQ(page_data(buffers[0x83], 254, 2, 3, 25), field);
        EXPECT_EQ(written_extent(), 4096u);
        expect_checksums(buffers[0x83]);
        std::vector<bytes> expected;
        if (c.string_out) {
            // Page code 4 and length 25, which counts the 0xA8 byte and the 24 characters after
            // it.
            bytes list{0x04, 0x00, 0x00, 25, 0xA8};
            list.reserve(5 + c.field.size());
            list.insert(list.end(), c.field.begin(), c.field.end());
            expected.push_back(list);
        }
        // For the VPD number the expected list stays empty: that update changes the image and must
        // send no record.
        EXPECT_EQ(string_outs(), expected);
    }
}

// The serial number goes to two places, and a failure of either one gives status_transfer_failed.
// The cases fail one step at a time and check what the other has left behind.
TEST_F(UnitInfoUpdates, SerialNumberNeedsTheImageAndTheRecord) {
    using answer_or_none = std::optional<scripted::answer>;
    struct Case {
        const char* name;
        // Returns an answer to inject a fault, or nothing to let the simulated device handle the
        // request.
        std::function<answer_or_none(const scripted::request&)> fault;
        bool image_holds_new_number;
    };
    const Case cases[] = {
        {"String Out refused",
         [](const scripted::request& r) -> answer_or_none {
             if (r.cdb_bytes[0] == send_diagnostic) {
                 return scripted::status(2);
             }
             return std::nullopt;
         },
         true},
        {"image write refused",
         [](const scripted::request& r) -> answer_or_none {
             if (r.cdb_bytes[0] == write_buffer) {
                 return scripted::status(2);
             }
             return std::nullopt;
         },
         false},
        // The verification reads the 4096 written bytes in one piece; the image read takes 16 KiB.
        {"read-back differs",
         [](const scripted::request& r) -> answer_or_none {
             // The length tells the verification from the earlier image read, which must succeed
             // for the update to get as far as writing.
             if (r.cdb_bytes[0] == read_buffer && scripted::buffer_length(r) == 4096) {
                 // Zeros differ from what was written, so the verification fails although the new
                 // number is already in the region.
                 return scripted::data(bytes(4096, 0));
             }
             return std::nullopt;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The handler holds the case by reference and is replaced by SetUp at the start of the
        // next round. The device is made from the fixture's map, so writes that are let through
        // still land there.
        scripted::set_handler(
            [&c, device = scripted::buffer_device(buffers)](const scripted::request& r) {
                if (auto answer = c.fault(r)) {
                    return *answer;
                }
                return device(r);
            });
        // The dot appears once the image has been written, even if verification or the record
        // fails afterwards; the success message must be absent in each case.
        EXPECT_EQ(output_of(mirvos_serial_number_modification_function, "NEWSERIAL",
                            status_transfer_failed),
                  c.image_holds_new_number ? "." : "");
        // Offset 4 skips the three zero bytes and the length, and 9 is the length of "NEWSERIAL".
        // The comparison is itself compared with the expected flag, so an unwanted write fails as
        // well as a missing one.
        EXPECT_EQ(page_data(buffers[0x83], 254, 2, 4, 9) == text_bytes("NEWSERIAL"),
                  c.image_holds_new_number);
        // The record is sent whether or not the image was written, and a failure of one
        // leaves the other in place.
        ASSERT_EQ(string_outs().size(), 1u);
        // Index 4 is the first byte behind the record's 4-byte header.
        EXPECT_EQ(string_outs()[0][4], 0xA8);
    }
}

// Runs six updates under five conditions, 30 combinations, and each must return its status with no
// output, no write, no record and an unchanged region. The fixture's default platform sends the
// enclosure logical ID through the image too, so it belongs in this list.
TEST_F(UnitInfoUpdates, NothingIsWrittenWhenTheImageCannotBeTakenWhole) {
    struct Operation {
        const char* name;
        operation op;
        const char* value;
    };
    const Operation operations[] = {
        {"serial number", mirvos_serial_number_modification_function, "NEWSERIAL"},
        {"vendor ID", mirvos_vendor_id_modification_function, "NEWV"},
        {"product ID", mirvos_product_id_modification_function, "NEWPRODUCT"},
        {"VPD number", mirvos_vpd_number_modification_function, "NEWVPD"},
        {"SAS address", mirvos_sas_address_enclouser_id_modification_function, "500921401234567F"},
        {"enclosure logical ID", mirvos_enclosure_logical_id_modification_function,
         "500921401234567F"},
    };
    struct Condition {
        const char* name;
        std::function<void(scsi_device_scan_data&, bytes& region)> apply;
        int status;
        bool reads; // whether region 3 is read before the refusal
    };
    const Condition conditions[] = {
        {"no platform name", [](scsi_device_scan_data& r, bytes&) { r.platform_name[0] = '\0'; },
         status_incompatible_platform, false},
        {"no usable image", [](scsi_device_scan_data& r, bytes&) { r.mfg_valid = 0; },
         status_mfg_region_empty, false},
        {"image only inside region 0",
         [](scsi_device_scan_data& r, bytes&) { r.mfg_in_firmware_region = 1; },
         status_mfg_region_empty, false},
        {"region 3 unreadable",
         [](scsi_device_scan_data&, bytes&) {
             // Replaces the simulated device, so reads of region 3 fail as well. The next SetUp
             // puts the device back.
             scripted::set_handler([](const scripted::request&) { return scripted::status(2); });
         },
         status_fetch_failed, true},
        // Writing the measured part would leave new pages followed by the old image's remains.
        {"chain runs past 65536 bytes",
         [](scsi_device_scan_data&, bytes& region) { region = make_region(0x10000 + 0x200); },
         status_missing_required_data, true},
    };
    for (const auto& o : operations) {
        for (const auto& c : conditions) {
            SCOPED_TRACE(std::string(o.name) + ", " + c.name);
            SetUp();
            c.apply(record, buffers[0x83]);
            // Taken after the condition is applied, since one of them puts a longer chain into the
            // region.
            const bytes before = buffers[0x83];
            EXPECT_EQ(output_of(o.op, o.value, c.status), "");
            // Asks whether there was a read, not how many, so repeated attempts at an unreadable
            // region do not matter.
            EXPECT_EQ(requests_of(read_buffer) > 0, c.reads);
            EXPECT_EQ(requests_of(write_buffer), 0u);
            EXPECT_EQ(requests_of(send_diagnostic), 0u);
            EXPECT_EQ(buffers[0x83], before);
        }
    }
}

// The counterpart of the 0x10200 chain that is refused above: a chain ending at exactly 0x10000 is
// accepted, so the limit itself is still allowed.
TEST_F(UnitInfoUpdates, ChainEndingExactlyAtTheBytesReadIsWholeAndWritten) {
    buffers[0x83] = make_region(0x10000);
    // Four dots for 65536 bytes and one for 4096 fit one dot per piece of up to 16 KiB.
    EXPECT_EQ(output_of(mirvos_vendor_id_modification_function, "ABC", 0),
              "....\rNew vendor ID is uploaded successfully\n");
    EXPECT_EQ(written_extent(), 0x10000u);
    // The vendor ID takes the first 8 bytes of the page, padded with spaces, so "ABC" wipes out
    // the rest of "OLDVENDR" while the product ID behind it stays as it was.
    EXPECT_EQ(page_data(buffers[0x83], 255, 1, 0, 24), text_bytes("ABC     OLD-PRODUCT-ID  "));
    expect_checksums(buffers[0x83]);
}

} // namespace
