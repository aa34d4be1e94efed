// SPDX-License-Identifier: BSD-2-Clause
// Writes the seed corpus of every harness: make_fuzz_seeds DIR writes DIR/<harness>/seed-N.
// The seeds come from the emulated enclosure (its images, pages and INQUIRY data, built by the
// emulator's own builders) and from the tool itself (a zoning pattern written by its writer), so
// they are well-formed inputs the fuzzer mutates from.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "emulator/default_enclosure.h"
#include "emulator/emulated_expander.h"
#include "emulator/enclosure_images.h"
#include "emulator/enclosure_state.h"
#include "emulator/hex_pages.h"
#include "fuzz/fuzz_device.h"
#include "support/bus_info_layout.h"
#include "support/scripted/scripted_platform.h"
#include "support/sim/sg3_utils_decoder.h"
#include "support/sim/sim_state.h"
#include "zoning/mirvos_zoning_function.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// The codes go into the operation field of device records, where a harness looks for the answer to
// a command; vpd() and the CDB table further down spell the same codes as plain bytes.
constexpr std::uint8_t inquiry = 0x12;
constexpr std::uint8_t receive_diagnostic = 0x1C;
constexpr std::uint8_t read_buffer = 0x3C;

// Set once by main before the first write_seed. While it is empty, seeds would land in folders
// relative to the current directory.
fs::path output_root;

// The caller picks the number, and each harness counts from 1. Writing the same harness and number
// again replaces the earlier seed, because the stream truncates the file it opens.
void write_seed(const std::string& harness, int number, const bytes& input) {
    const fs::path folder = output_root / harness;
    fs::create_directories(folder);
    // Binary mode matters: a seed is raw bytes, and a newline translation would shift every field
    // after a 0x0A.
    std::ofstream(folder / ("seed-" + std::to_string(number)), std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()),
               static_cast<std::streamsize>(input.size()));
}

bytes text_bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// What the unit answers, GOOD or not.
bytes execute(emulated_unit& unit, const bytes& cdb, std::uint32_t length) {
    // Only the data of the answer is kept. The status is dropped, so a refused command gives
    // whatever bytes came with the refusal, and the caller cannot tell the difference.
    scsi_command_request request;
    request.cdb = cdb;
    request.direction = data_direction::in;
    request.transfer_length = length;
    return emulated_unit_execute(unit, request).data;
}

bytes vpd(emulated_unit& unit, std::uint8_t page) {
    // Byte 1 sets EVPD, and bytes 3 and 4 are the big-endian allocation length 0x1000. It repeats
    // the transfer length passed as the last argument, so change both together.
    return execute(unit, {0x12, 0x01, page, 0x10, 0x00, 0x00}, 0x1000);
}

bytes diagnostic(emulated_unit& unit, std::uint8_t page) {
    return sim_receive_diagnostic(unit, page);
}

// Nothing is checked here: the id must be first_region_buffer_id or above and name an existing
// region, and the region must hold at least length bytes.
bytes region_bytes(const emulated_unit& unit, std::uint8_t buffer_id, std::size_t length) {
    const auto& region = unit.regions[buffer_id - first_region_buffer_id].bytes;
    return {region.begin(), region.begin() + static_cast<std::ptrdiff_t>(length)};
}

// Searches the ports in order, then the units of each, and returns the first match. The reference
// points into loaded, which has to outlive it.
emulated_unit& first_unit(loaded_enclosure& loaded, unit_kind kind) {
    for (auto& port : loaded.enclosure.ports) {
        for (auto& unit : port.units) {
            if (unit.kind == kind) {
                return unit;
            }
        }
    }
    throw std::runtime_error("no such unit in the enclosure");
}

// The zoning pattern the tool writes for a device given by records, and the phy zone table.
std::string pattern_of(const bytes& records, const bytes& zone_table) {
    // The records pass through the harnesses' own reader, and the device is installed before the
    // writer runs, so the pattern comes from the same answers a harness will give when it replays
    // the seed.
    fuzz_device device = fuzz_device_read(records);
    fuzz_device_install(device);
    scsi_device_scan_data record = fuzz_expander_record();
    scsi_run_context context;
    std::array<std::uint8_t, zone_phy_table_size> table{};
    // Reads exactly zone_phy_table_size bytes, so the caller must pass a table at least that long.
    std::copy_n(zone_table.begin(), table.size(), table.begin());
    std::FILE* file = std::tmpfile();
    // A temporary file that could not be made counts as status -1 and ends in the same exception
    // as a refusal by the writer.
    const int status = file == nullptr ? -1 : zone_pattern_output(context, &record, file, table);
    if (status != 0) {
        throw std::runtime_error("the zoning pattern writer refused the default enclosure: " +
                                 std::to_string(status));
    }
    // After the writing, the file position is the length of the pattern, so it is taken before the
    // rewind. The rewind is also what allows a read to follow the writes on the same stream.
    std::string text(static_cast<std::size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    if (std::fread(text.data(), 1, text.size(), file) != text.size()) {
        throw std::runtime_error("cannot read the zoning pattern back");
    }
    std::fclose(file);
    return text;
}

// The unit's VPD pages and, for an expander, its enclosure-services pages.
void put_unit_records(bytes& input, emulated_unit& unit) {
    // The page code appears twice: as the record's selector, which the lookup goes by, and in the
    // command that fetches the page. The two must match, or the harness would be served a
    // different page from the one asked for.
    fuzz_put_record(input, inquiry, 0x80, vpd(unit, 0x80));
    fuzz_put_record(input, inquiry, 0x83, vpd(unit, 0x83));
    fuzz_put_record(input, inquiry, 0x85, vpd(unit, 0x85));
    // A disk gets the three VPD records alone, so its seed also covers a unit without
    // enclosure-services pages.
    if (unit.kind == unit_kind::expander) {
        for (const std::uint8_t page : {0x01, 0x02, 0x07}) {
            fuzz_put_record(input, receive_diagnostic, page, diagnostic(unit, page));
        }
    }
}

std::vector<bytes> fixture_pages() {
    std::ifstream file(std::string(MIRVOS_FIXTURES) + "/ses_areca_all.hex");
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    std::string error;
    const auto parsed = parse_hex_bytes(text, error);
    // The split runs only on text that parsed. A failure of either step leaves split empty, so the
    // one check below covers both.
    const auto split = parsed ? split_pages(*parsed, page_family::diagnostic, error) : std::nullopt;
    if (!split) {
        throw std::runtime_error("the fixture's pages do not read: " + error);
    }
    std::vector<bytes> pages;
    // The page code is dropped because each page carries it in its first byte, which the caller
    // filters on.
    for (const auto& [code, page] : *split) {
        pages.push_back(page);
    }
    return pages;
}

} // namespace

// The emulated state is created and loaded first, as nearly every seed is cut from it; the blocks
// after that are independent, one or two harnesses each. Exceptions from the helpers are not
// caught, so a failure ends the run with the seeds written so far left in place.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_fuzz_seeds DIR\n";
        return 2;
    }
    output_root = argv[1];

    sim_state_dir state;
    sim_create_default_state(state.path);
    loaded_enclosure loaded = sim_load(state.path);
    // Both references point into loaded, which therefore stays alive until main returns.
    emulated_unit& expander = first_unit(loaded, unit_kind::expander);
    emulated_unit& disk = first_unit(loaded, unit_kind::disk);

    const bytes image = build_manufacturing_image(default_manufacturing_description());
    const bytes firmware_header = region_bytes(expander, 0x80, 256);
    // The region holds 8 bytes ahead of the zoning page, hence the 8 here and again where the phy
    // zone table is cut out.
    const bytes zoning_region = region_bytes(expander, 0x84, 8 + zoning_page_size);

    // The manufacturing image walks and the editor: each editable field once.
    struct edit {
        // The first three members are in the order in which the harness takes its first three
        // bytes.
        std::uint8_t id, instance, width;
        std::string text;
    };
    // The addresses are 16 hex digits, for 8 bytes, with width 0. For a text field the width is
    // the field's size: NEWVENDR fills 8 characters and NEW-PRODUCT-ID16 fills 16. The last entry
    // tries an empty text.
    const std::vector<edit> edits = {{254, 0, 0, "500921401A2B3C00"},
                                     {254, 1, 0, "500921401A2B3CFF"},
                                     {255, 1, 8, "NEWVENDR"},
                                     {255, 1, 16, "NEW-PRODUCT-ID16"},
                                     {254, 2, 24, "SIM2U24B0002            "},
                                     {255, 15, 0, ""}};
    int n = 0;
    for (const auto& e : edits) {
        // The two 0xFF bytes are the length 0xFFFF, which the harness replaces by the size of the
        // image, so the walks see all of it. The image goes last, without a length of its own,
        // because the harness takes whatever remains.
        bytes input{e.id, e.instance, e.width, 0xFF, 0xFF};
        fuzz_put_text(input, e.text);
        input.insert(input.end(), image.begin(), image.end());
        write_seed("fuzz_manufacturing_image", ++n, input);
    }

    // Acquisition: region 3; the image inside firmware region 0's window; a failing region 3.
    {
        bytes input{0x00, 0x40};
        fuzz_put_record(input, read_buffer, 0x83, image);
        for (std::uint8_t id = 0x80; id <= 0x82; ++id) {
            fuzz_put_record(input, read_buffer, id, firmware_header);
        }
        write_seed("fuzz_image_acquisition", 1, input);
        bytes in_region_0{0x00, 0x40};
        bytes window(0x100, 0x00);
        window.insert(window.end(), image.begin(), image.end());
        // The window starts at 0x21000 in the buffer and the image 0x100 bytes into it, so the
        // image lies at 0x21100. The record stores the base low byte first: 00 10 02.
        fuzz_put_record(in_region_0, read_buffer, 0x80, window, 0x20000 + 0x1000);
        write_seed("fuzz_image_acquisition", 2, in_region_0);
        bytes failing{0x00, 0x01};
        // An empty chunk with CHECK CONDITION for region 3, then BUSY for region 0 although bytes
        // are supplied: neither source of the image answers GOOD.
        fuzz_put_record(failing, read_buffer, 0x83, {}, 0, fuzz_outcome_check_condition);
        fuzz_put_record(failing, read_buffer, 0x80, firmware_header, 0, fuzz_outcome_busy);
        write_seed("fuzz_image_acquisition", 3, failing);
    }

    // Element walk: the default expander, an expander with a secondary subenclosure, and the
    // captured pages of a real enclosure in the fixtures.
    {
        bytes input;
        for (const std::uint8_t page : {0x01, 0x02, 0x07}) {
            fuzz_put_record(input, receive_diagnostic, page, diagnostic(expander, page));
        }
        write_seed("fuzz_enclosure_elements", 1, input);

        sim_state_dir other;
        sim_enclosure enclosure;
        sim_expander tray;
        tray.elements.push_back("cooling \"Tray Fan 1\" rpm=6000 subenclosure=1");
        tray.elements.push_back("temperature \"Tray Inlet\" celsius=30 subenclosure=1");
        tray.elements.push_back("voltage \"-12V Rail\" volts=-12.00");
        enclosure.expanders.push_back(tray);
        sim_create_state(other.path, enclosure);
        loaded_enclosure tray_state = sim_load(other.path);
        emulated_unit& tray_unit = first_unit(tray_state, unit_kind::expander);
        bytes secondary;
        for (const std::uint8_t page : {0x01, 0x02, 0x07}) {
            fuzz_put_record(secondary, receive_diagnostic, page, diagnostic(tray_unit, page));
        }
        write_seed("fuzz_enclosure_elements", 2, secondary);

        bytes captured;
        for (const auto& page : fixture_pages()) {
            // Keeps the same three pages as the two seeds above; the fixture may hold others.
            if (page[0] == 0x01 || page[0] == 0x02 || page[0] == 0x07) {
                fuzz_put_record(captured, receive_diagnostic, page[0], page);
            }
        }
        write_seed("fuzz_enclosure_elements", 3, captured);
    }

    // Discovery: port 0 with the expander and two disks; ports 0 and 1 with an expander each.
    {
        std::vector<bus_info_unit> units;
        for (const auto& port : loaded.enclosure.ports) {
            for (const auto& unit : port.units) {
                units.push_back(
                    {unit.path_id, unit.target_id, unit.lun, emulated_standard_inquiry(unit)});
            }
        }
        bytes input;
        // The units of all ports go into one list, served as the listing of port 0.
        fuzz_put_record(input, fuzz_record_listing, 0, bus_info_bytes({units}));
        fuzz_put_record(input, inquiry, 0x83, vpd(expander, 0x83));
        fuzz_put_record(input, receive_diagnostic, 0x01, diagnostic(expander, 0x01));
        write_seed("fuzz_discovery", 1, input);
        bytes two_ports = input;
        const std::vector<bus_info_unit> second = {{1, 2, 0, emulated_standard_inquiry(expander)}};
        // The empty first list puts the expander in the second one, in step with its path id 1.
        // The records of the first seed stay in front, so port 0 still lists its units.
        fuzz_put_record(two_ports, fuzz_record_listing, 1, bus_info_bytes({{}, second}));
        write_seed("fuzz_discovery", 2, two_ports);
    }

    // Serial number and management address: the expander's pages; a disk's; no VPD 0x85, so
    // the address comes from an element descriptor.
    {
        bytes input;
        put_unit_records(input, expander);
        write_seed("fuzz_unit_identity", 1, input);
        bytes disk_input;
        put_unit_records(disk_input, disk);
        write_seed("fuzz_unit_identity", 2, disk_input);

        sim_state_dir other;
        sim_enclosure enclosure;
        sim_expander bmc;
        bmc.elements.push_back("controller \"BMC 10.20.30.40\"");
        enclosure.expanders.push_back(bmc);
        sim_create_state(other.path, enclosure);
        loaded_enclosure bmc_state = sim_load(other.path);
        emulated_unit& bmc_unit = first_unit(bmc_state, unit_kind::expander);
        bytes descriptor_only;
        // The records are written one by one here because put_unit_records would also add VPD
        // 0x85, and the reader would then not need to turn to the element descriptor.
        fuzz_put_record(descriptor_only, inquiry, 0x80, vpd(bmc_unit, 0x80));
        fuzz_put_record(descriptor_only, receive_diagnostic, 0x07, diagnostic(bmc_unit, 0x07));
        write_seed("fuzz_unit_identity", 3, descriptor_only);
    }

    // Zoning pattern reader and zoning regions: the default expander's images and the pattern
    // the tool writes for it.
    {
        bytes device;
        fuzz_put_record(device, read_buffer, 0x83, image);
        fuzz_put_record(device, read_buffer, 0x80, firmware_header);
        // The table is cut from the same zoning region that the region seeds carry, so the pattern
        // and the region images describe the same zoning.
        const bytes table(zoning_region.begin() + 8 + zone_phy_table_offset,
                          zoning_region.begin() + 8 + zone_phy_table_offset + zone_phy_table_size);
        const std::string pattern = pattern_of(device, table);

        bytes reader = device;
        fuzz_put_record(reader, fuzz_record_text, 0, text_bytes(pattern));
        // Text record 1 is the table the harness starts from, so its writer begins with the values
        // this pattern was made from.
        fuzz_put_record(reader, fuzz_record_text, 1, table);
        write_seed("fuzz_zoning_pattern", 1, reader);
        bytes remapped = device;
        // There is no text record 1 here, so the harness starts from an all-zero phy zone table.
        fuzz_put_record(remapped, fuzz_record_text, 0,
                        text_bytes("# remapped connectors\n[PORTPHY]\n01=24\n02=25\n03=26\n"
                                   "04=27\n[BAYSETTING]\n00=A\n01=AB\n02=X\n"));
        write_seed("fuzz_zoning_pattern", 2, remapped);

        // The selector byte comes before all records. 0x03 sets bits 0 and 1, upload and download;
        // the download reads the pattern that arrives as text record 0 with the appended records.
        bytes regions{0x03};
        fuzz_put_record(regions, read_buffer, 0x84, zoning_region);
        regions.insert(regions.end(), reader.begin(), reader.end());
        write_seed("fuzz_zoning_regions", 1, regions);
        // 0x07 adds bit 2, the initialisation. The zoning image is in region 0x85 alone, while
        // 0x84 answers with 16 bytes of 0xFF, so the location has to cope with a first region that
        // holds no page.
        bytes secondary{0x07};
        fuzz_put_record(secondary, read_buffer, 0x85, zoning_region);
        fuzz_put_record(secondary, read_buffer, 0x84, bytes(16, 0xFF));
        secondary.insert(secondary.end(), reader.begin(), reader.end());
        write_seed("fuzz_zoning_regions", 2, secondary);
    }

    // enclosure.conf: the default one; one with ports, faults, replayed pages and raw elements.
    {
        write_seed("fuzz_enclosure_conf", 1, text_bytes(default_enclosure_conf()));
        sim_enclosure enclosure;
        enclosure.ports = {{0, "present", false}, {1, "in-use", false}, {2, "present", true}};
        sim_expander faulty;
        // The first two faults name their operation and the third gives its code, 0x3C, so both
        // spellings are in the corpus.
        faulty.faults = {"write_buffer buffer=0x81 calls=2-3 busy",
                         "receive_diagnostic page=0x02 calls=1 check_condition sense=70:00:04",
                         "0x3C buffer=0x83 corrupt"};
        faulty.elements.push_back("0x17 \"Slot 1\" raw=01FD1E00 subenclosure=2");
        faulty.extra_lines = {"replay_diagnostic = pages.hex", "type_label = cooling \"Fans\""};
        enclosure.expanders.push_back(faulty);
        enclosure.disks.push_back({});
        // The configuration is only rendered as text. No state is created from it, so pages.hex is
        // just a name in the seed.
        write_seed("fuzz_enclosure_conf", 2, text_bytes(sim_render_conf(enclosure)));
    }

    // Hex pages: the expander's diagnostic pages, its VPD pages, the fixture.
    {
        write_seed("fuzz_hex_pages", 1,
                   text_bytes(sg_hex_text({diagnostic(expander, 0x01), diagnostic(expander, 0x02),
                                           diagnostic(expander, 0x07)})));
        write_seed("fuzz_hex_pages", 2,
                   text_bytes(sg_hex_text(
                       {vpd(expander, 0x80), vpd(expander, 0x83), vpd(expander, 0x85)})));
        // The file is read again as raw text rather than through fixture_pages, so the seed keeps
        // its own layout of the hex.
        std::ifstream file(std::string(MIRVOS_FIXTURES) + "/ses_areca_all.hex");
        write_seed("fuzz_hex_pages", 3,
                   text_bytes(std::string((std::istreambuf_iterator<char>(file)), {})));
    }

    // Emulated unit: the commands the tool sends, on the expander and on a disk.
    {
        struct command {
            bytes cdb;
            // 0 for no data, 1 for data from the unit, 2 for data to the unit.
            std::uint8_t direction;
            std::uint32_t length;
            bytes data;
        };
        // Each length repeats the one in its CDB, which is big-endian: 02 00 in the VPD 0x83
        // command is 512, and 00 10 00 in the first READ BUFFER is 4096. For the commands that
        // send data it is also the number of data bytes, so all three change together.
        const std::vector<command> commands = {
            {{0x12, 0x00, 0x00, 0x00, 0x24, 0x00}, 1, 36, {}},
            {{0x12, 0x01, 0x80, 0x00, 0xFF, 0x00}, 1, 255, {}},
            {{0x12, 0x01, 0x83, 0x02, 0x00, 0x00}, 1, 512, {}},
            {{0x12, 0x01, 0x85, 0x10, 0x00, 0x00}, 1, 4096, {}},
            {{0x1C, 0x01, 0x01, 0x10, 0x00, 0x00}, 1, 4096, {}},
            {{0x1C, 0x01, 0x02, 0x10, 0x00, 0x00}, 1, 4096, {}},
            {{0x1C, 0x01, 0x07, 0x10, 0x00, 0x00}, 1, 4096, {}},
            {{0x3C, 0x02, 0x83, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00}, 1, 4096, {}},
            {{0x3C, 0x03, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}, 1, 4, {}},
            {{0x3B, 0x02, 0x85, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00},
             2,
             8,
             {0xF9, 0x04, 0x20, 0x08, 0xFF, 0xFF, 0x00, 0x02}},
            {{0x1D, 0x10, 0x00, 0x00, 0x0C, 0x00},
             2,
             12,
             {0x04, 0x00, 0x00, 0x08, 0xA8, 0x00, 0x04, 0x00, 'S', 'N', '0', '1'}},
            {{0x3B, 0x01, 0xE9, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 0, {}},
        };
        bytes input{0x00};
        for (const auto& c : commands) {
            fuzz_put_chunk(input, c.cdb);
            input.push_back(c.direction);
            // Low byte first, unlike in the CDB: 4096 is written as 00 10 00.
            input.push_back(static_cast<std::uint8_t>(c.length));
            input.push_back(static_cast<std::uint8_t>(c.length >> 8));
            input.push_back(static_cast<std::uint8_t>(c.length >> 16));
            fuzz_put_chunk(input, c.data);
        }
        write_seed("fuzz_emulated_unit", 1, input);
        bytes on_disk = input;
        on_disk[0] = 0x01;
        write_seed("fuzz_emulated_unit", 2, on_disk);
        bytes with_fault{0x02, 0x3B, 0x85, 0x01, 0x03};
        // The new five-byte start takes the place of the single first byte, so the copy skips that
        // one and the commands follow unchanged.
        with_fault.insert(with_fault.end(), input.begin() + 1, input.end());
        write_seed("fuzz_emulated_unit", 3, with_fault);
    }

    // Linux listing: the default enclosure's units as sysfs names them; units on many channels.
    {
        // Buffer size 0 asks the harness for the real 8192 bytes. The INQUIRY chunk that follows
        // is repeated over the units, so every line gets the same data.
        bytes input{0x00, 0x00};
        fuzz_put_chunk(input, emulated_standard_inquiry(expander));
        const std::string lines = "0:0:0:0\n0:0:1:0\n0:0:2:0\n";
        input.insert(input.end(), lines.begin(), lines.end());
        write_seed("fuzz_linux_sysfs", 1, input);
        bytes many{0x00, 0x00};
        fuzz_put_chunk(many, emulated_standard_inquiry(disk));
        // The lines are deliberately out of order. The harness sorts by channel, target and LUN
        // and ignores the host, so 6:0:0:7 moves up to second place and 7:2:3:4 goes between
        // channels 1 and 254. Channel 255 is the largest the harness still accepts.
        const std::string spread = "6:0:0:0\n6:1:4:0\n6:254:1:0\n6:255:0:0\n6:0:0:7\n7:2:3:4\n";
        many.insert(many.end(), spread.begin(), spread.end());
        write_seed("fuzz_linux_sysfs", 2, many);
    }
    // Sense data: the emulated expander's answers cut at the lengths that split a field, one
    // declaring less than it delivers, descriptor format whole and cut, and buffers of the most a
    // unit may deliver (252 bytes).
    {
        // A counter of its own, hiding the one above, so this harness's seeds also start at 1.
        int n = 0;
        for (const bytes& whole : {fixed_sense(0x04, 0x44, 0x00), fixed_sense(0x06, 0x29, 0x00)}) {
            // In fixed format the additional length is byte 7, the ASC byte 12 and the ASCQ byte
            // 13. So 7 bytes end just before the length, 12 just before the ASC, and 13 give an
            // ASC without an ASCQ.
            for (const std::size_t length : {1, 2, 3, 7, 12, 13, 16, 17, 18}) {
                write_seed("fuzz_sense_decoding", ++n,
                           bytes(whole.begin(),
                                 whole.begin() +
                                     static_cast<std::ptrdiff_t>(std::min(length, whole.size()))));
            }
        }
        // Byte 7 declares 4, so 8 + 4 = 12 bytes count out of 18. The ASC 0x24 at offset 12 is
        // delivered but lies just past the end and must not be decoded.
        bytes pointer{0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
                      0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0xC0, 0x00, 0x02};
        write_seed("fuzz_sense_decoding", ++n, pointer);
        // Now 8 + 10 = 18, the whole buffer, so the same ASC and ASCQ do count.
        pointer[7] = 0x0A;
        write_seed("fuzz_sense_decoding", ++n, pointer);
        // Byte 7 is 0x14, so 8 + 20 = 28 bytes, all of them. The first descriptor takes bytes 8 to
        // 15 and the second 16 to 27.
        const bytes descriptor{0x72, 0x05, 0x24, 0x00, 0x00, 0x00, 0x00, 0x14, 0x02, 0x06,
                               0x00, 0x00, 0xC0, 0x00, 0x02, 0x00, 0x00, 0x0A, 0x80, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F};
        // Here the ASC is byte 2 and the ASCQ byte 3: 2 bytes hold neither, 3 hold the ASC alone,
        // 8 are the bare header, 16 add the first descriptor and 28 are the whole.
        for (const std::size_t length : std::initializer_list<std::size_t>{2, 3, 8, 16, 28}) {
            write_seed("fuzz_sense_decoding", ++n,
                       bytes(descriptor.begin(),
                             descriptor.begin() + static_cast<std::ptrdiff_t>(length)));
        }
        bytes largest(252, 0x00);
        std::copy(pointer.begin(), pointer.end(), largest.begin());
        // 8 + 244 = 252, so every byte of the buffer is declared.
        largest[7] = 244;
        write_seed("fuzz_sense_decoding", ++n, largest);
        // The 28 bytes cover all 18 of the fixed-format data, so none of it is left over. They
        // also overwrite byte 7 with 0x14, which is why the length is set again.
        std::copy(descriptor.begin(), descriptor.end(), largest.begin());
        largest[7] = 244;
        write_seed("fuzz_sense_decoding", ++n, largest);
    }
    return 0;
}
