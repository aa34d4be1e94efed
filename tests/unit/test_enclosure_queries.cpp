// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scsi/scsi_generic_assistance_windows.h"
#include "scsi/scsi_run_context.h"
#include "support/scripted/scripted_expander.h"
#include "support/scripted/scripted_platform.h"

namespace {
// The run's context, as main holds it for a run.
scsi_run_context context;
} // namespace

namespace {

using bytes = std::vector<std::uint8_t>;

// The result has no terminating zero: text("SN42") is four bytes, and the page length built from
// it counts just those.
bytes text(const std::string& s) {
    return bytes(s.begin(), s.end());
}

// An Element Descriptor page read into 4096 bytes: the 8-byte header, then the texts (each given
// with its own terminating zero where the test wants one).
scripted::answer element_descriptor_page(const std::string& texts) {
    // Zeros fill the page behind the texts, so a text without its own zero is still ended unless
    // it reaches the last byte. The copy is unchecked; texts may take at most 4096 - 8 = 4088
    // bytes.
    bytes page(4096, 0);
    page[0] = 0x07;
    std::copy(texts.begin(), texts.end(), page.begin() + 8);
    return scripted::data(page);
}

// A Management Network Addresses payload: a descriptor header whose bytes 2-3 are the address
// length, then the address text.
scripted::answer network_addresses(std::uint16_t length, const std::string& address) {
    bytes payload(4 + std::max<std::size_t>(length, address.size()), 0);
    // The length is stored high byte first: 0x10C becomes 01 0C.
    payload[2] = static_cast<std::uint8_t>(length >> 8);
    payload[3] = static_cast<std::uint8_t>(length);
    std::copy(address.begin(), address.end(), payload.begin() + 4);
    return scripted::vpd_page(0x85, payload);
}

class EnclosureQueries : public scripted::expander_test {
  protected:
    // The 4 is the target id that SerialNumber expects to see in the request.
    EnclosureQueries() : expander_test(1, {0, 4, 0}) {}
};

TEST_F(EnclosureQueries, SerialNumber) {
    // The fallback is "NULL" padded with blanks to the field's 24 bytes, unlike a short serial
    // number, which is padded with zeros.
    const std::string null_text = "NULL                    ";
    struct serial_case {
        const char* name;
        scripted::answer answer;
        std::string before; // 24 bytes
        int result;
        std::string after;
    };
    const std::string zeros(24, '\0');
    const std::string old = "OLD SERIAL NUMBER 123456";
    // The result and the field depend on both the answer and the earlier value. Status 2 replaces
    // even a known serial number with the NULL text and counts as success. Status 8 returns 8 and
    // keeps a known value, but turns an all-zero field into the NULL text with result 0. A command
    // that was not delivered gives -1 and leaves the field alone.
    const serial_case cases[] = {
        {"check condition", scripted::status(2), old, 0, null_text},
        {"page length 0 on a new record", scripted::vpd_page(0x80, {}), zeros, 0, null_text},
        {"30 characters", scripted::vpd_page(0x80, text("ABCDEFGHIJKLMNOPQRSTUVWXYZ1234")), zeros,
         0, "ABCDEFGHIJKLMNOPQRSTUVWX"},
        {"page of 0x100 bytes", scripted::vpd_page(0x80, text(std::string(0x100, 'S'))), zeros, 0,
         std::string(24, 'S')},
        {"short serial", scripted::vpd_page(0x80, text("SN42")), zeros, 0,
         std::string("SN42") + std::string(20, '\0')},
        {"not delivered", scripted::not_delivered(), old, -1, old},
        {"busy with a value kept", scripted::status(8), old, 8, old},
        {"busy on a new record", scripted::status(8), zeros, 0, null_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted::queue_answer(c.answer);
        // The field sits in a larger buffer so that a write past its 24 bytes shows.
        std::array<char, 32> guard{};
        guard.fill('#');
        std::copy(c.before.begin(), c.before.end(), guard.begin());
        // The query is given 24 of the 32 bytes, so the eight '#' behind them must survive even
        // when the page offers 30 or 256 characters.
        EXPECT_EQ(scsi_inquiry_unit_serial_number(context, &record,
                                                  std::span<char, 24>(guard.data(), 24)),
                  c.result);
        // The explicit length makes the comparison cover zero bytes too; a plain C string would
        // end at the first one.
        EXPECT_EQ(std::string(guard.data(), 24), c.after);
        EXPECT_EQ(std::string(guard.data() + 24, 8), "########");
    }
    // The script is not restarted between cases, so the requests add up. One per case means that a
    // busy answer is not retried.
    ASSERT_EQ(scripted::requests().size(), std::size(cases));
    // INQUIRY with the vital product data bit set, page 0x80, and an allocation length of 0x00FC =
    // 252 bytes.
    EXPECT_EQ(scripted::requests()[0].cdb(), (bytes{0x12, 0x01, 0x80, 0x00, 0xFC, 0x00}));
    EXPECT_EQ(scripted::requests()[0].target_id, 4);
    EXPECT_EQ(scripted::opens()[0].share_mode, file_share_read);

    EXPECT_EQ(scsi_inquiry_unit_serial_number(context, nullptr, record.serial_number), -1);
    // This comes last because the changed port makes further queries on the record fail.
    record.port_number = 2; // absent
    EXPECT_EQ(scsi_inquiry_unit_serial_number(context, &record, record.serial_number), -1);
}

TEST_F(EnclosureQueries, BmcAddress) {
    struct bmc_case {
        const char* name;
        scripted::answer vpd;
        std::string page; // empty: the page is not read
        std::string bmc_ip;
    };
    const std::string no_page;
    const bmc_case cases[] = {
        {"vpd address of length 12", network_addresses(12, "10.20.30.40"), no_page, "10.20.30.40"},
        {"vpd address of length 9 is used", network_addresses(9, "1.2.3.45"), no_page, "1.2.3.45"},
        {"page of 0x110 bytes", network_addresses(0x10C, "192.168.100.200"), no_page,
         "192.168.100.200"},
        {"page of 0x100 bytes, address length 0x0FC", network_addresses(0xFC, "10.20.30.40"),
         no_page, "10.20.30.40"},
        {"address length 0x108 is used", network_addresses(0x108, "10.20.30.40"), no_page,
         "10.20.30.40"},
        {"vpd address of length 8 is not used", network_addresses(8, "1.2.3.4"),
         std::string("BMC 192.168.10.5") + '\0', "192.168.10.5"},
        {"vpd 0.0.0.0 is not used", network_addresses(12, "0.0.0.0"), std::string("") + '\0',
         "NULL"},
        {"vpd refused", scripted::status(2), std::string("BMC 192.168.10.5") + '\0',
         "192.168.10.5"},
        {"vpd address of 16 characters or more", network_addresses(20, "1234567890123456789"),
         no_page, "123456789012345"},
        {"no blank before the first octet", scripted::status(2),
         std::string("IP:192.168.10.5") + '\0', "NULL"},
        {"an earlier text's dot is forgotten at its zero", scripted::status(2),
         std::string("Rev 1.02") + '\0' + "BMC 192.168.10.5" + '\0', "192.168.10.5"},
        {"octet above 255", scripted::status(2), std::string(" 10.300.1.2") + '\0', "NULL"},
        {"octet of four characters", scripted::status(2), std::string(" 10.1234.1.2") + '\0',
         "NULL"},
        {"last octet of four characters", scripted::status(2), std::string(" 10.1.2.3456") + '\0',
         "NULL"},
        {"one-character octets", scripted::status(2), std::string("x 1.2.3.4") + '\0', "1.2.3.4"},
        {"largest address", scripted::status(2), std::string("a 255.255.255.255") + '\0',
         "255.255.255.255"},
        {"no dots", scripted::status(2), std::string("Enclosure") + '\0', "NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a restart the requests of earlier cases would stay in the list, and the count
        // and the indexes 0 and 1 below would refer to them.
        restart_script();
        scripted::queue_answer(c.vpd);
        // A page holding a single zero byte has size 1 and is queued; just a string of size 0
        // means that no second read is expected.
        if (!c.page.empty()) {
            scripted::queue_answer(element_descriptor_page(c.page));
        }
        std::array<char, 20> guard{};
        EXPECT_EQ(
            scsi_enclosure_service_bmc_ip(context, &record, std::span<char, 16>(guard.data(), 16)),
            0);
        EXPECT_STREQ(guard.data(), c.bmc_ip.c_str());
        EXPECT_EQ(std::string(guard.data() + 16, 4), std::string(4, '\0'));
        const auto& r = scripted::requests();
        // The assertion stops the test before the indexing below can run past the list.
        ASSERT_EQ(r.size(), c.page.empty() ? 1u : 2u);
        EXPECT_EQ(r[0].cdb(), (bytes{0x12, 0x01, 0x85, 0x00, 0xFC, 0x00}));
        if (r.size() == 2) {
            // RECEIVE DIAGNOSTIC RESULTS for page 7, with an allocation length of 0x1000 = 4096,
            // the size element_descriptor_page builds.
            EXPECT_EQ(r[1].cdb(), (bytes{0x1C, 0x01, 0x07, 0x10, 0x00, 0x00}));
        }
        // Both reads share one open handle, which is closed again by the time the query returns.
        EXPECT_EQ(scripted::opens().size(), 1u);
        EXPECT_EQ(scripted::opens()[0].share_mode, file_share_read);
        EXPECT_EQ(scripted::open_handles(), 0);
    }
}

// The record holds the management address text as the page delivers it: a URL whole, up to its
// zero byte, its network address length and the bytes INQUIRY delivers (248 of payload).
TEST_F(EnclosureQueries, BmcAddressTextAsDelivered) {
    // This makes 8 + 200 + 9 = 217 characters, below both the stated length of 220 and the 244
    // that can be delivered, so the URL must arrive whole.
    const std::string long_url = "https://" + std::string(200, 'b') + ".example/";
    struct text_case {
        const char* name;
        scripted::answer vpd;
        std::string bmc_ip;
    };
    // INQUIRY asks for 252 bytes. Without the 4-byte page header 248 are left, and without the
    // 4-byte descriptor header 244, which is where the text of 300 characters ends.
    const text_case cases[] = {
        {"a URL", network_addresses(20, "https://10.1.2.3/"), "https://10.1.2.3/"},
        {"a bare address", network_addresses(12, "10.20.30.40"), "10.20.30.40"},
        {"a long URL", network_addresses(220, long_url), long_url},
        {"cut at the network address length", network_addresses(10, "10.20.30.40"), "10.20.30.4"},
        {"cut at the bytes delivered", network_addresses(300, std::string(300, 'h')),
         std::string(244, 'h')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_script();
        scripted::queue_answer(c.vpd);
        // The filler shows that the query writes its own terminating zero; without one, the string
        // read below would run on into '#'.
        record.bmc_ip.fill('#');
        EXPECT_EQ(scsi_enclosure_service_bmc_ip(context, &record, record.bmc_ip), 0);
        EXPECT_EQ(std::string(record.bmc_ip.data()), c.bmc_ip);
        EXPECT_EQ(scripted::requests().size(), 1u);
    }
}

TEST_F(EnclosureQueries, BmcSearchStaysInsideThePage) {
    // The page's last ten bytes are " 1.2.3.4" with no zero after them: the end is never found.
    bytes page(4096, 0);
    // An address counts once a zero ends its last octet. Here the final 4 is byte 4095, so a
    // search that looked one byte further would leave the page.
    const std::string tail = "xx 1.2.3.4";
    std::copy(tail.begin(), tail.end(), page.end() - static_cast<long>(tail.size()));
    scripted::queue_answer(scripted::status(2));
    scripted::queue_answer(scripted::data(page));
    EXPECT_EQ(scsi_enclosure_service_bmc_ip(context, &record, record.bmc_ip), 0);
    EXPECT_STREQ(record.bmc_ip.data(), "NULL");
}

TEST_F(EnclosureQueries, BmcFailures) {
    // The first refusal merely sends the query on to the second page; the status of that second
    // read is what the caller gets, and no NULL text is written.
    scripted::queue_answer(scripted::status(2));
    scripted::queue_answer(scripted::status(8));
    EXPECT_EQ(scsi_enclosure_service_bmc_ip(context, &record, record.bmc_ip), 8);
    EXPECT_STREQ(record.bmc_ip.data(), "");

    scripted::queue_answer(scripted::status(2));
    scripted::queue_answer(scripted::not_delivered());
    EXPECT_EQ(scsi_enclosure_service_bmc_ip(context, &record, record.bmc_ip), -1);

    record.port_number = 2; // absent
    EXPECT_EQ(scsi_enclosure_service_bmc_ip(context, &record, record.bmc_ip), -1);
}

TEST_F(EnclosureQueries, StringOut) {
    // Byte i holds i modulo 256, so a payload sent from a shifted position would differ from the
    // content.
    bytes content(20000);
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<std::uint8_t>(i);
    }
    struct string_case {
        const char* name;
        int length;
        scripted::answer answer;
        int result;
        std::uint32_t list_length;
    };
    // list_length counts the 4-byte header as well: 10 bytes make 14, and the largest payload of
    // 16380 makes 16384 = 0x4000. Status 2 gives -1 here, whereas the serial number query treats
    // it as success.
    const string_case cases[] = {
        {"ten bytes", 10, scripted::status(0), 0, 14},
        {"20000 bytes are cut to 16380", 20000, scripted::status(0), 0, 16384},
        {"refused", 25, scripted::status(2), -1, 29},
        {"not delivered", 25, scripted::not_delivered(), -1, 29},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_script();
        scripted::queue_answer(c.answer);
        // Despite its name the function sends: the content shows up in data_out, behind the
        // header.
        EXPECT_EQ(scsi_enclosure_service_string_in(context, &record, 0x04, c.length, content),
                  c.result);
        ASSERT_EQ(scripted::requests().size(), 1u);
        const auto& r = scripted::requests()[0];
        const std::uint32_t sent = c.list_length - 4;
        // SEND DIAGNOSTIC carries the full list length in bytes 3 and 4, while the page header
        // further down holds that length less its own four bytes: 40 00 against 3F FC in the
        // 20000-byte case.
        EXPECT_EQ(r.cdb(), (bytes{0x1D, 0x10, 0x00, static_cast<std::uint8_t>(c.list_length >> 8),
                                  static_cast<std::uint8_t>(c.list_length), 0x00}));
        ASSERT_EQ(r.data_out.size(), c.list_length);
        EXPECT_EQ(bytes(r.data_out.begin(), r.data_out.begin() + 4),
                  (bytes{0x04, 0x00, static_cast<std::uint8_t>(sent >> 8),
                         static_cast<std::uint8_t>(sent)}));
        EXPECT_TRUE(std::equal(r.data_out.begin() + 4, r.data_out.end(), content.begin()));
        // Sending opens the port shared for reading and writing; the queries above share it for
        // reading alone.
        EXPECT_EQ(scripted::opens()[0].share_mode, file_share_read | file_share_write);
        EXPECT_EQ(scripted::open_handles(), 0);
    }
    record.port_number = 2;
    EXPECT_EQ(scsi_enclosure_service_string_in(context, &record, 0x04, 10, content), -1);
}

} // namespace
