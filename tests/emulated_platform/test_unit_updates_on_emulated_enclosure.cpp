// SPDX-License-Identifier: BSD-2-Clause
// The operations no option reaches (SAS address, enclosure logical ID and VPD number updates, the
// region upload and wipe) run against an emulated enclosure: the region files and the identity
// the enclosure reports afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/mirvos_expander_control_function.h"
#include "commands/mirvos_unit_info_update_function.h"
#include "emulator/default_enclosure.h"
#include "emulator/flash_page_chain.h"
#include "expander/expander_run_context.h"
#include "expander/manufacturing_image.h"
#include "platforms/emulated/platform_emulated.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "support/sim/sim_state.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// An empty vector also counts as erased, because all_of holds over no elements, so the result says
// nothing about the size of the region.
bool erased(const bytes& region) {
    return std::all_of(region.begin(), region.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// Data bytes [offset, offset + width) of live page (id, instance); empty when there are none.
bytes field(const bytes& image, std::uint8_t id, std::uint8_t instance, std::size_t offset,
            std::size_t width) {
    const auto data = find_live_flash_page(image, id, instance);
    // A missing page and a page too short for the range both give an empty result, which cannot
    // equal the non-empty bytes a test expects, so the comparison fails without reading past the
    // data.
    if (!data || data->size() < offset + width) {
        return {};
    }
    return bytes(data->begin() + static_cast<std::ptrdiff_t>(offset),
                 data->begin() + static_cast<std::ptrdiff_t>(offset + width));
}

// Every page of the chain carries the sum of its bytes from page offset 4.
void expect_checksums(const bytes& image) {
    std::size_t offset = 8;
    // The walk starts behind the 8 bytes that precede the first page and ends at the first marker
    // other than flash_page_live, or when no 8-byte page header fits any more.
    while (offset + 8 <= image.size() && image[offset] == flash_page_live) {
        // The size field is little-endian in page bytes 4 and 5 and counts from page offset 4:
        // bytes 0x10 0x02 give 528, so the page ends 532 bytes after its marker.
        const std::size_t end = offset + 4 + image[offset + 4] + 256u * image[offset + 5];
        std::uint8_t sum = 0;
        // The sum wraps modulo 256 and leaves out page byte 1, where it is stored. The second
        // bound keeps a size that runs past the image from reading outside it.
        for (std::size_t i = offset + 4; i < end && i < image.size(); ++i) {
            sum = static_cast<std::uint8_t>(sum + image[i]);
        }
        EXPECT_EQ(image[offset + 1], sum) << "page at " << offset;
        offset = end;
    }
}

// Each test calls start() before anything else. Until then there is no enclosure on disk, the
// device list is empty and target is null.
class UnitUpdatesOnEmulatedEnclosure : public testing::Test {
  protected:
    sim_state_dir dir;
    // A fresh context per test, as main holds one for a run.
    expander_run_context context;
    // Declared after context because members are initialised in declaration order and this
    // reference binds into it.
    scsi_device_list& list = context.ptr_scsi_device_scan_data_list;
    // Not owned here: it points at the first record of the list and must not be used once
    // release_device_records() has run.
    scsi_device_scan_data* target = nullptr;

    // Discovery and the image read that precede every command of a run.
    void start(const manufacturing_image_description& mfg = default_manufacturing_description()) {
        // One enclosure with one expander, so the scan must find exactly one device and list[0] is
        // the expander under test. The manufacturing description has to be set before the state is
        // created from it.
        sim_enclosure enclosure;
        sim_expander expander;
        expander.mfg = mfg;
        enclosure.expanders = {expander};
        sim_create_state(dir.path, enclosure);
        ::setenv("MIRVOS_SIM_DIR", dir.path.c_str(), 1);
        // Comes after the state and the variable are in place and before the scan, so that the
        // scan works on this test's directory and not on state held from an earlier test.
        emulated_platform_forget_state();
        context.scsi_write_present_flag = 1;
        ASSERT_EQ(scsi_device_scan(context), 1);
        target = list[0].get();
        fetch_expander_mfg_information(context, target);
    }
    void TearDown() override {
        release_device_records(list);
        emulated_platform_forget_state();
    }
    // Runs the operation with stdout captured, checks its status and returns the text it printed.
    // Calls must not be nested, since gtest holds one stdout capture at a time.
    template <typename Operation> std::string output_of(Operation op, int expected_status) {
        testing::internal::CaptureStdout();
        // EXPECT rather than ASSERT: the function returns a value, and the capture has to be ended
        // even when the status is wrong.
        EXPECT_EQ(op(), expected_status);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    // Reads the region from the state directory, so a comparison shows what reached the files and
    // not what a command claimed.
    bytes region(std::uint8_t buffer_id) const {
        return sim_read_region(dir.path, "expander0", buffer_id);
    }
    // The expander as the enclosure describes it now.
    emulated_unit reported() const { return sim_load(dir.path).enclosure.ports.at(0).units.at(0); }
};

TEST_F(UnitUpdatesOnEmulatedEnclosure, SasAddressAndItsEnclosureAddressTakeEffectAtReset) {
    manufacturing_image_description mfg = default_manufacturing_description();
    mfg.platform_name = "TVXWEDGE12GSS2      ";
    start(mfg);
    // The address is given with a 0x prefix and lower-case digits; the enclosure ID tests below
    // pass bare upper-case digits.
    EXPECT_EQ(output_of(
                  [&] {
                      return mirvos_sas_address_enclouser_id_modification_function(
                          context, target, "0x50092140abcd557f");
                  },
                  0),
              ".\rNew SAS address is uploaded successfully\n");
    const bytes image = region(0x83);
    // Both 32-bit halves are stored little-endian: 50092140 becomes 40 21 09 50 and ABCD557F
    // becomes 7F 55 CD AB.
    EXPECT_EQ(field(image, 254, 0, 0, 8), (bytes{0x40, 0x21, 0x09, 0x50, 0x7F, 0x55, 0xCD, 0xAB}));
    // The enclosure address is derived from the SAS address given: the second-lowest byte goes
    // from 0x55 to 0x54 and the rest stays the same.
    EXPECT_EQ(field(image, 254, 1, 0, 8), (bytes{0x40, 0x21, 0x09, 0x50, 0x7F, 0x54, 0xCD, 0xAB}));
    expect_checksums(image);

    // The expander takes its identity from the image when it resets.
    ASSERT_EQ(output_of([&] { return mirvos_expander_reset_function(context, target); }, 0),
              ".\rExpander in reset status\n");
    // The reported form has the most significant byte first, so the 40 21 09 50 of the image comes
    // back as 50 09 21 40.
    EXPECT_EQ(reported().sas_address,
              (sas_address_bytes{0x50, 0x09, 0x21, 0x40, 0xAB, 0xCD, 0x55, 0x7F}));
    EXPECT_EQ(reported().enclosure_id,
              (sas_address_bytes{0x50, 0x09, 0x21, 0x40, 0xAB, 0xCD, 0x54, 0x7F}));
}

TEST_F(UnitUpdatesOnEmulatedEnclosure, EnclosureLogicalIdOnAnEnclosureServicesPlatform) {
    manufacturing_image_description mfg = default_manufacturing_description();
    // With this platform name and major number the new ID goes to the expander directly; with the
    // default description, as in the next test, it is written into the image.
    mfg.platform_name = "TVXRAMP2KW7         ";
    mfg.mfg_major = 15;
    start(mfg);
    const bytes before = region(0x83);
    EXPECT_EQ(output_of(
                  [&] {
                      return mirvos_enclosure_logical_id_modification_function(context, target,
                                                                               "500921401234567F");
                  },
                  0),
              "\rNew enclosure logical ID is uploaded successfully\n");
    // The image is unchanged and the new ID is reported at once, with no reset in between.
    EXPECT_EQ(region(0x83), before);
    EXPECT_EQ(reported().enclosure_id,
              (sas_address_bytes{0x50, 0x09, 0x21, 0x40, 0x12, 0x34, 0x56, 0x7F}));
}

TEST_F(UnitUpdatesOnEmulatedEnclosure, EnclosureLogicalIdAndVpdNumberElsewhereGoToTheImage) {
    start();
    const sas_address_bytes reported_before = reported().enclosure_id;
    EXPECT_EQ(output_of(
                  [&] {
                      return mirvos_enclosure_logical_id_modification_function(context, target,
                                                                               "500921401234567F");
                  },
                  0),
              ".\rNew enclosure logical ID is uploaded successfully\n");
    EXPECT_EQ(
        output_of(
            [&] { return mirvos_vpd_number_modification_function(context, target, "VPD-0042"); },
            0),
        ".");
    const bytes image = region(0x83);
    // The image holds the new ID by 32-bit halves again: 1234567F is stored as 7F 56 34 12.
    EXPECT_EQ(field(image, 254, 1, 0, 8), (bytes{0x40, 0x21, 0x09, 0x50, 0x7F, 0x56, 0x34, 0x12}));
    const std::string vpd_number = "VPD-0042                ";
    // Braces make this one byte of value 24, not 24 bytes. It is the length that precedes the
    // text, which is padded with spaces to 24 characters, hence the 25 bytes compared.
    bytes expected{24};
    expected.insert(expected.end(), vpd_number.begin(), vpd_number.end());
    EXPECT_EQ(field(image, 254, 2, 3, 25), expected);
    expect_checksums(image);
    // Nothing went through enclosure services.
    EXPECT_EQ(reported().enclosure_id, reported_before);
    EXPECT_EQ(reported().serial_number, "SIM2U24A0001            ");
}

TEST_F(UnitUpdatesOnEmulatedEnclosure, UploadCopiesTheRegionIntoTheFile) {
    start();
    const auto mfg_file = dir.path / "saved.bin";
    const auto firmware_file = dir.path / "saved.fw";
    EXPECT_EQ(output_of(
                  [&] {
                      // The argument "3" selects buffer 0x83 and "2" below selects 0x82. The
                      // temporary string behind c_str() lives until the call has returned.
                      return mirvos_firmware_package_uplaod_function(context, target, "3",
                                                                     mfg_file.string().c_str());
                  },
                  0),
              "\rMFG page Region 3 - Uploading\rMFG page Region 3 - Uploaded \n");
    EXPECT_EQ(sim_read_file(mfg_file), region(0x83));
    // The whole region of 0x20000 bytes is saved, not just the part its pages occupy.
    EXPECT_EQ(sim_read_file(mfg_file).size(), 0x20000u);
    EXPECT_EQ(output_of(
                  [&] {
                      return mirvos_firmware_package_uplaod_function(
                          context, target, "2", firmware_file.string().c_str());
                  },
                  0),
              "\rFirmware Region 2 - Uploading\rFirmware Region 2 - Uploaded \n");
    EXPECT_EQ(sim_read_file(firmware_file), region(0x82));
}

TEST_F(UnitUpdatesOnEmulatedEnclosure, WipeOfOneRegionAndOfEveryBuffer) {
    start();
    // Kept to show that wiping region 3 leaves its neighbour alone.
    const bytes region_2 = region(0x82);
    EXPECT_EQ(
        output_of([&] { return mirvos_firmware_package_erase_function(context, target, "3"); }, 0),
        "\rWipe process - Running\rWipe process - Finished\n");
    EXPECT_TRUE(erased(region(0x83)));
    EXPECT_EQ(region(0x82), region_2);

    // The expander refuses the buffer IDs it does not have; the wipe goes on past them.
    EXPECT_EQ(
        output_of([&] { return mirvos_firmware_package_erase_function(context, target, "all"); },
                  0),
        "\rWipe process - Running\rWipe process - Finished\n");
    for (std::uint8_t id = 0x80; id <= 0x85; ++id) {
        // The cast makes the trace print a number; a uint8_t would be printed as a character.
        SCOPED_TRACE(int(id));
        EXPECT_TRUE(erased(region(id)));
    }
}

} // namespace
