// SPDX-License-Identifier: BSD-2-Clause
// The list, information and reset commands on emulated enclosures: the exact report, the texts
// shown for erased or odd flash regions, the manufacturing image found inside region 0, and the
// reset after which the expander reports the identity held in its manufacturing image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/default_enclosure.h"
#include "support/cli/cli_runner.h"
#include "support/cli/expected_banner.h"
#include "support/sim/sim_state.h"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::size_t firmware_region_bytes = 0x180000;
constexpr std::size_t small_region_bytes = 0x20000;

cli_result run_sim(const sim_state_dir& state, const std::vector<std::string>& arguments) {
    return run_cli(MIRVOS_SIM_BINARY,
                   {arguments, {{"MIRVOS_SIM_DIR", state.path.string()}}, state.path});
}

struct report_fields {
    std::string sas_address = "500921401A2B3C3F";
    std::string enclosure_id = "500921401A2B3B3F";
    std::string platform = "TVXSIM2U24          ";
    std::string serial = "SIM2U24A0001            ";
    std::string vendor = "TVX     ";
    std::string product = "SIM-2U24-EXP    ";
    std::string region_0 = "03.16.02.01";
    std::string region_1 = "03.16.02.01";
    std::string region_2 = "03.16.02.01";
    std::string region_3 = "16.01";
    std::string device = "SCSI0:0,0,0";
    std::string bmc = "192.168.10.20";
};

std::string information_report(const report_fields& f) {
    return "UNIT SPECIFIC INFORMATION:\n"
           "    SAS ADDRESS    - " +
           f.sas_address +
           "\n"
           "    ENCLOSURE ID   - " +
           f.enclosure_id +
           "\n"
           "\n"
           "ENCLOSURE INFORMATION:\n"
           "    PLATFORM NAME  - " +
           f.platform +
           "\n"
           "    SERIAL NUMBER  - " +
           f.serial +
           "\n"
           "    VENDOR ID      - " +
           f.vendor +
           "\n"
           "    PRODUCT ID     - " +
           f.product +
           "\n"
           "\n"
           "VERSION INFORMATION:\n"
           "    FLASH REGION 0 - " +
           f.region_0 +
           "\n"
           "    FLASH REGION 1 - " +
           f.region_1 +
           "\n"
           "    FLASH REGION 2 - " +
           f.region_2 +
           "\n"
           "    FLASH REGION 3 - " +
           f.region_3 +
           "\n"
           "\n"
           "DEVICE INFORMATION:\n"
           "    DEVICE NAME    - " +
           f.device +
           "\n"
           "    BMC IP         - " +
           f.bmc + "\n";
}

// A state with one expander described in code; its flash regions hold the default images.
sim_expander one_expander() {
    sim_expander expander;
    expander.elements.clear();
    return expander;
}

void create_state(const sim_state_dir& state, const sim_expander& expander) {
    sim_enclosure enclosure;
    enclosure.expanders = {expander};
    sim_create_state(state.path, enclosure);
}

void expect_run(const sim_state_dir& state, const std::vector<std::string>& arguments, int status,
                const std::string& output) {
    const cli_result result = run_sim(state, arguments);
    EXPECT_EQ(result.exit_status, status);
    EXPECT_EQ(result.standard_output, expected_banner() + output);
    EXPECT_EQ(result.standard_error, "");
}

} // namespace

TEST(information_command, DefaultEnclosureReport) {
    sim_state_dir state;
    sim_create_default_state(state.path);
    expect_run(state, {"-i"}, 0, information_report({}));
}

TEST(information_command, ListsTheDiscoveredExpander) {
    sim_state_dir state;
    sim_create_default_state(state.path);
    expect_run(state, {"-l"}, 0,
               "    PRODUCT ID  \tSAS ADDRESS\t\tDEVICE NAME\n"
               "01) SIM-2U24-EXP    \t500921401A2B3C3F\tSCSI0:0,0,0\n");
    sim_write_conf(state.path, "");
    expect_run(state, {"-l"}, 7, "\rError, no enclosure has been found\n");
}

TEST(information_command, FirmwareRegionTexts) {
    sim_state_dir state;
    create_state(state, one_expander());
    // Region 1 erased; region 2 with a header whose version bytes are erased.
    sim_write_region(state.path, "expander0", 0x81, bytes(firmware_region_bytes, 0xFF));
    bytes region_2 = sim_read_region(state.path, "expander0", 0x82);
    std::fill(region_2.begin() + 36, region_2.begin() + 40, 0xFF);
    sim_write_region(state.path, "expander0", 0x82, region_2);
    report_fields fields;
    fields.region_1 = "NULL";
    fields.region_2 = "ERROR";
    expect_run(state, {"-i"}, 0, information_report(fields));
}

TEST(information_command, ImageFoundInsideRegionZero) {
    sim_state_dir state;
    create_state(state, one_expander());
    const bytes image = sim_read_region(state.path, "expander0", 0x83);
    sim_write_region(state.path, "expander0", 0x83, bytes(small_region_bytes, 0xFF));
    // Behind the firmware image, at window position 0x20345 of the window that begins at 0x20000.
    bytes region_0 = sim_read_region(state.path, "expander0", 0x80);
    std::copy(image.begin(), image.begin() + 0x2000, region_0.begin() + 0x40345);
    sim_write_region(state.path, "expander0", 0x80, region_0);
    report_fields fields;
    fields.region_3 = "NULL";
    expect_run(state, {"-i"}, 0, information_report(fields));
}

TEST(information_command, NoImageAnywhereStillPrintsTheReport) {
    sim_state_dir state;
    create_state(state, one_expander());
    sim_write_region(state.path, "expander0", 0x83, bytes(small_region_bytes, 0xFF));
    report_fields fields;
    fields.platform = "NULL";
    fields.region_3 = "NULL";
    expect_run(state, {"-i"}, 0, information_report(fields));
}

TEST(information_command, UsableImageWithoutTheSasAddressPageStopsEveryCommand) {
    sim_state_dir state;
    create_state(state, one_expander());
    bytes image = sim_read_region(state.path, "expander0", 0x83);
    // The first page is 254/0; retiring it leaves the image without a live copy.
    ASSERT_EQ(image[8], 0xF9);
    ASSERT_EQ(image[14], 0);
    ASSERT_EQ(image[15], 254);
    image[8] = 0xF8;
    sim_write_region(state.path, "expander0", 0x83, image);
    for (const auto& command : {"-i", "-x", "-r"}) {
        SCOPED_TRACE(command);
        expect_run(state, {command}, 6, "\rError, device doesn't contain required data\n");
    }
    // The list does not read the manufacturing image.
    expect_run(state, {"-l"}, 0,
               "    PRODUCT ID  \tSAS ADDRESS\t\tDEVICE NAME\n"
               "01) SIM-2U24-EXP    \t500921401A2B3C3F\tSCSI0:0,0,0\n");
}

TEST(reset_command, ResetTakesTheIdentityOfTheManufacturingImage) {
    sim_state_dir state;
    create_state(state, one_expander());
    manufacturing_image_description replacement = default_manufacturing_description();
    replacement.sas_address = {0x50, 0x09, 0x21, 0x40, 0x0A, 0xBC, 0xDE, 0x7F};
    // Unlike the default enclosure's, it differs from the SAS address in more than the last digit.
    replacement.enclosure_id = {0x50, 0x09, 0x21, 0x40, 0x0A, 0xBC, 0xDD, 0x7E};
    replacement.vendor_id = "NEWVEND ";
    replacement.product_id = "RESET-PRODUCT-ID";
    bytes image = build_manufacturing_image(replacement);
    image.resize(small_region_bytes, 0xFF);
    sim_write_region(state.path, "expander0", 0x83, image);

    expect_run(state, {"-l"}, 0,
               "    PRODUCT ID  \tSAS ADDRESS\t\tDEVICE NAME\n"
               "01) SIM-2U24-EXP    \t500921401A2B3C3F\tSCSI0:0,0,0\n");
    expect_run(state, {"-r"}, 0, ".\rExpander in reset status\n");
    expect_run(state, {"-l"}, 0,
               "    PRODUCT ID  \tSAS ADDRESS\t\tDEVICE NAME\n"
               "01) RESET-PRODUCT-ID\t500921400ABCDE7F\tSCSI0:0,0,0\n");
    report_fields fields;
    fields.sas_address = "500921400ABCDE7F";
    fields.enclosure_id = "500921400ABCDD7F";
    fields.vendor = "NEWVEND ";
    fields.product = "RESET-PRODUCT-ID";
    expect_run(state, {"-i", "-r"}, 0,
               information_report(fields) + ".\rExpander in reset status\n");
}

TEST(reset_command, RefusedResetPrintsTheTransferError) {
    sim_state_dir state;
    sim_expander expander = one_expander();
    expander.faults = {"write_buffer buffer=0xE9 busy"};
    create_state(state, expander);
    expect_run(state, {"-r"}, 4, "\rError, transfering data to the device failed\n");
}

TEST(information_command, FailedReadsEndTheRunBeforeTheReport) {
    struct Case {
        const char* fault;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"read_buffer buffer=0x82 busy", 4, "\rError, transfering data to the device failed\n"},
        {"inquiry page=0x80 not_delivered", 5,
         "\rError, fetching infromation from the device failed\n"},
        {"receive_diagnostic page=0x07 not_delivered", 5,
         "\rError, fetching infromation from the device failed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        sim_state_dir state;
        sim_expander expander = one_expander();
        expander.management_address.clear(); // the address is then searched for in page 0x07
        expander.faults = {c.fault};
        create_state(state, expander);
        expect_run(state, {"-i"}, c.status, c.message);
    }
}

TEST(information_command, ImageWithoutPlatformNameIsRefused) {
    sim_state_dir state;
    sim_expander expander = one_expander();
    expander.mfg.platform_name = std::string(20, '\0');
    expander.mfg.sas_address = {0x50, 0x09, 0x21, 0x40, 0x0A, 0xBC, 0xDE, 0x7F};
    create_state(state, expander);
    // Change the image behind the running expander: a reset would make it report the new address.
    manufacturing_image_description replacement = expander.mfg;
    replacement.sas_address = {0x50, 0x09, 0x21, 0x40, 0x0A, 0xBC, 0xDE, 0xBF};
    bytes image = build_manufacturing_image(replacement);
    image.resize(small_region_bytes, 0xFF);
    sim_write_region(state.path, "expander0", 0x83, image);
    for (const auto& command : {"-i", "-x", "-r"}) {
        SCOPED_TRACE(command);
        expect_run(state, {command}, 12, "\rError, incompatible platform\n");
    }
    expect_run(state, {"-l"}, 0,
               "    PRODUCT ID  \tSAS ADDRESS\t\tDEVICE NAME\n"
               "01) SIM-2U24-EXP    \t500921400ABCDE7F\tSCSI0:0,0,0\n");
}

namespace {

// An expander at the address whose SAS address and enclosure ID differ from the default in byte
// 6, the number given; only the expander a command targets needs its flash regions.
sim_expander numbered_expander(int number, int port, int path, int target, bool regions) {
    sim_expander expander;
    expander.name = "expander" + std::to_string(number);
    expander.port = port;
    expander.path_id = path;
    expander.target_id = target;
    expander.elements.clear();
    expander.write_regions = regions;
    expander.mfg.sas_address[6] = static_cast<std::uint8_t>(number);
    expander.mfg.enclosure_id[6] = static_cast<std::uint8_t>(number);
    return expander;
}

std::string hex_byte(int value) {
    constexpr char digits[] = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

std::string numbered_sas_address(int number) {
    return "500921401A2B" + hex_byte(number) + "3F";
}

std::string list_line(int index, const std::string& device, int number) {
    std::string position = std::to_string(index);
    if (position.size() < 2) {
        position.insert(0, "0");
    }
    return position + ") SIM-2U24-EXP    \t" + numbered_sas_address(number) + "\t" + device + "\n";
}

const std::string list_header = "    PRODUCT ID  \tSAS ADDRESS\t\tDEVICE NAME\n";

// Disks on bus 0 of port 0, target IDs first to end - 1.
void add_disks(sim_enclosure& enclosure, int first, int end) {
    for (int target = first; target < end; ++target) {
        sim_disk disk;
        disk.target_id = target;
        enclosure.disks.push_back(disk);
    }
}

} // namespace

// Three chained 80-bay enclosures on one port: 240 disks on bus 0, the three expanders on bus 1,
// listed after the disks, past the first 8192 bytes of the port's unit listing.
TEST(large_domain, ExpandersBehind240DisksOnOnePort) {
    sim_state_dir state;
    sim_enclosure enclosure;
    for (int number = 0; number < 3; ++number) {
        enclosure.expanders.push_back(numbered_expander(number, 0, 1, number, number == 2));
    }
    add_disks(enclosure, 0, 240);
    sim_create_state(state.path, enclosure);

    expect_run(state, {"-l"}, 0,
               list_header + list_line(1, "SCSI0:1,0,0", 0) + list_line(2, "SCSI0:1,1,0", 1) +
                   list_line(3, "SCSI0:1,2,0", 2));
    report_fields last;
    last.sas_address = numbered_sas_address(2);
    last.enclosure_id = "500921401A2B" + hex_byte(2) + "3F";
    last.device = "SCSI0:1,2,0";
    expect_run(state, {"-i", "-t", numbered_sas_address(2)}, 0, information_report(last));
}

// Four ports of 64 expanders each fill the 256 records of the device list.
TEST(large_domain, FourPortsOf64Expanders) {
    sim_state_dir state;
    sim_enclosure enclosure;
    std::string listed = list_header;
    for (int number = 0; number < 256; ++number) {
        const int port = number / 64;
        const int target = number % 64;
        enclosure.expanders.push_back(numbered_expander(number, port, 0, target, number == 255));
        listed += list_line(number + 1,
                            "SCSI" + std::to_string(port) + ":0," + std::to_string(target) + ",0",
                            number);
    }
    sim_create_state(state.path, enclosure);

    expect_run(state, {"-l"}, 0, listed);
    report_fields last;
    last.sas_address = numbered_sas_address(255);
    last.enclosure_id = last.sas_address;
    last.device = "SCSI3:0,63,0";
    expect_run(state, {"-i", "-t", numbered_sas_address(255)}, 0, information_report(last));
    expect_run(state, {"-i", "-t", "SCSI3:0,63,0"}, 0, information_report(last));
}

// 256 units on one bus cannot be listed (the bus's unit count is one byte): the port is named and
// skipped, never listed in part, and the other ports are still examined.
TEST(large_domain, APortThatCannotBeListedWholeIsNamedAndSkipped) {
    sim_state_dir state;
    sim_enclosure enclosure;
    enclosure.expanders = {numbered_expander(0, 0, 0, 0, false),
                           numbered_expander(1, 1, 0, 0, false)};
    add_disks(enclosure, 1, 256);
    sim_create_state(state.path, enclosure);
    expect_run(state, {"-l"}, 0,
               "\\\\.\\SCSI0:: unit listing incomplete, port skipped\n" + list_header +
                   list_line(1, "SCSI1:0,0,0", 1));
}
