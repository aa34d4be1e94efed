// SPDX-License-Identifier: BSD-2-Clause
// The state directory: the default enclosure, the empty description, loading and saving, and
// the errors of a hand-written enclosure.conf.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "emulator/default_enclosure.h"
#include "emulator/emulated_expander.h"
#include "emulator/enclosure_state.h"
#include "support/sim/sim_state.h"

namespace {

// Checks that an emulated enclosure survives the trip between its state directory and memory, and
// that bad descriptions are refused with a message naming the place. Persistence tests load a
// directory, send SCSI commands through this helper, save, then read the files or load again.
// Parser tests hand text straight to parse_enclosure_conf, mostly with a base directory that does
// not exist. The helper calls the emulator directly: an empty `out` makes a data-in command with
// room for 16384 bytes, anything else a data-out command of exactly that size. The unit is changed
// in place, so commands to one unit build on each other.
scsi_command_result execute(emulated_unit& unit, std::vector<std::uint8_t> cdb,
                            std::vector<std::uint8_t> out = {}) {
    scsi_command_request request;
    request.cdb = cdb;
    request.direction = out.empty() ? data_direction::in : data_direction::out;
    request.transfer_length = out.empty() ? 16384 : static_cast<std::uint32_t>(out.size());
    request.data_out = out;
    return emulated_unit_execute(unit, request);
}

// Copies the bytes one to one, with no line-end or encoding conversion, so comparisons see exactly
// what was saved, including a raw 0xE9 byte.
std::string read_text(const std::filesystem::path& path) {
    const auto bytes = sim_read_file(path);
    return {bytes.begin(), bytes.end()};
}

std::vector<std::string> directory_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives entries in an unspecified order, so the names are sorted to make
    // comparisons with a fixed list repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StateDirectory, TheVariableOrTheHomeDirectory) {
    const char* saved_dir = std::getenv("MIRVOS_SIM_DIR");
    const char* saved_home = std::getenv("HOME");
    // The values are copied before the first setenv, because changing the environment may
    // invalidate the strings getenv returned. Afterwards saved_dir serves just to tell "was set"
    // from "was not set".
    const std::string restore_dir = saved_dir != nullptr ? saved_dir : "";
    const std::string restore_home = saved_home != nullptr ? saved_home : "";
    ::setenv("HOME", "/home/engineer", 1);
    ::setenv("MIRVOS_SIM_DIR", "/srv/rehearsal", 1);
    // With both variables set, the dedicated one wins over HOME and is used as it stands, with no
    // subdirectory appended.
    EXPECT_EQ(emulated_state_directory(), "/srv/rehearsal");
    ::setenv("MIRVOS_SIM_DIR", "", 1);
    // An empty variable counts as unset; taking it literally would give an empty path instead of
    // the directory under HOME.
    EXPECT_EQ(emulated_state_directory(), "/home/engineer/.mirvos-sim");
    ::unsetenv("MIRVOS_SIM_DIR");
    EXPECT_EQ(emulated_state_directory(), "/home/engineer/.mirvos-sim");
    ::setenv("HOME", restore_home.c_str(), 1);
    // The variable is already unset here, so there is something to put back only if it existed
    // before the test.
    if (saved_dir != nullptr) {
        ::setenv("MIRVOS_SIM_DIR", restore_dir.c_str(), 1);
    }
}

TEST(DefaultEnclosure, IsCreatedInADirectoryWithoutDescription) {
    sim_state_dir dir;
    // The path is a subdirectory that the test has not prepared, so loading has to make the
    // directory as well as the description, the region files and the sample files checked below.
    auto loaded = sim_load(dir.path / "nested");
    ASSERT_EQ(loaded.enclosure.ports.size(), 1u);
    const auto& port = loaded.enclosure.ports[0];
    ASSERT_EQ(port.units.size(), 3u);
    const auto expanders = std::count_if(port.units.begin(), port.units.end(), [](const auto& u) {
        // Exactly one of the three units may be an expander, and the next assertions rely on it
        // being the first; the other two are of another kind.
        return u.kind == unit_kind::expander;
    });
    EXPECT_EQ(expanders, 1);
    const auto& expander = port.units[0];
    ASSERT_EQ(expander.kind, unit_kind::expander);

    // A SAS address of the maker's range that the tool accepts as a target.
    const auto address = sas_address_text(expander.sas_address);
    EXPECT_TRUE(address.starts_with("5009214")) << address;
    // Characters 14 and 15 are the two hex digits of the last address byte. One of 3, 7, B or F
    // followed by F gives 3F, 7F, BF or FF, that is, a byte whose low six bits are all set.
    EXPECT_NE(std::string("37BF").find(address[14]), std::string::npos) << address;
    EXPECT_EQ(address[15], 'F');

    // The identity it reports is the one its manufacturing image holds, so a reset keeps it.
    const auto identity = read_manufacturing_identity(expander.regions[3].bytes);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->sas_address, expander.sas_address);
    EXPECT_EQ(identity->enclosure_id, expander.enclosure_id);
    // The image holds these texts as character arrays while the unit holds strings. Building a
    // string from the whole array compares the full field, padding included.
    EXPECT_EQ(std::string(identity->vendor_id.begin(), identity->vendor_id.end()),
              expander.vendor_id);
    EXPECT_EQ(std::string(identity->product_id.begin(), identity->product_id.end()),
              expander.product_id);

    // Firmware with version headers and the maker tag; zoning needs a second component >= 16.
    for (int r = 0; r < 3; ++r) {
        const auto& bytes = expander.regions[r].bytes;
        // The size is asserted before bytes are indexed, so a region that is too short stops the
        // test instead of being read past its end.
        ASSERT_EQ(bytes.size(), firmware_region_size);
        EXPECT_GE(bytes[38], 16);
        EXPECT_NE(std::search(bytes.begin(), bytes.begin() + 256, std::begin("TVX"),
                              std::begin("TVX") + 3),
                  bytes.begin() + 256);
    }
    for (int r = 3; r < region_count; ++r) {
        EXPECT_EQ(expander.regions[r].bytes.size(), small_region_size);
    }
    EXPECT_EQ(expander.regions[4].bytes[0], 0xF9); // zoning region in use
    EXPECT_EQ(expander.regions[5].bytes[0], 0xFF); // the other one erased
    for (const auto type :
         {ses_type_power_supply, ses_type_cooling, ses_type_temperature, ses_type_voltage}) {
        // At least two power supplies and at least four elements of each other type are expected.
        // The type is printed through int because a byte-sized value would otherwise show up as a
        // character.
        const auto count = std::count_if(expander.elements.begin(), expander.elements.end(),
                                         [type](const auto& e) { return e.element_type == type; });
        EXPECT_GE(count, type == ses_type_power_supply ? 2 : 4) << int(type);
    }
    EXPECT_FALSE(expander.management_address.empty());

    // Sample files for the same platform.
    const auto mfg_file = sim_read_file(dir.path / "nested" / sample_manufacturing_file);
    // The size is a lower bound, not small_region_size: a sample file may be shorter than the
    // region it is meant for, as long as an identity can be read from it.
    EXPECT_GE(mfg_file.size(), 4096u);
    EXPECT_TRUE(read_manufacturing_identity(mfg_file).has_value());
    const auto firmware_file = sim_read_file(dir.path / "nested" / sample_firmware_file);
    // Byte 38 is the version component checked above. The sample must be higher than the installed
    // firmware, so that writing it is visible as a change of version.
    EXPECT_GT(firmware_file[38], expander.regions[0].bytes[38]);
}

TEST(DefaultEnclosure, AnEmptyDescriptionIsAnEnclosureWithoutPorts) {
    sim_state_dir dir;
    // The file exists but has no content. That differs from a missing file, which would bring in
    // the default enclosure.
    sim_write_conf(dir.path, "");
    const auto loaded = sim_load(dir.path);
    EXPECT_TRUE(loaded.enclosure.ports.empty());
    // Loading an empty description must leave the directory as it was: no region files and no
    // samples are added beside enclosure.conf.
    EXPECT_EQ(directory_entries(dir.path), std::vector<std::string>{"enclosure.conf"});
}

TEST(EnclosurePersistence, ChangesAreSavedAndReadBack) {
    sim_state_dir dir;
    sim_create_default_state(dir.path);
    const std::string comment = "# my own note, kept across saves";
    // The note is put in front of the generated description, so its survival shows that saving
    // edits the existing text instead of writing a new one from memory.
    sim_write_conf(dir.path, comment + "\n" + read_text(dir.path / "enclosure.conf"));
    {
        auto loaded = sim_load(dir.path);
        auto& unit = loaded.enclosure.ports[0].units[0];
        // WRITE BUFFER, mode 2, to buffer 0x81: bytes 3 to 5 give the offset 0x000100 and bytes 6
        // to 8 the length 3. The data therefore lands at 0x100, 0x101 and 0x102 of region index 1.
        ASSERT_EQ(execute(unit, {0x3B, 0x02, 0x81, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00},
                          {0xAA, 0xBB, 0xCC})
                      .status,
                  sam_status_good);
        // The serial number holds what a String Out may carry: a quote, a hash, a line end.
        std::vector<std::uint8_t> serial = {0x04, 0x00, 0x00, 25, 0xA8};
        const std::string text = "SER \"7\" #1\n\\ \xE9          ";
        // Guards the hand-counted lengths: a text of another size would no longer match the 25 and
        // the 29 around it.
        ASSERT_EQ(text.size(), 24u);
        serial.insert(serial.end(), text.begin(), text.end());
        ASSERT_EQ(execute(unit, {0x1D, 0x10, 0x00, 0x00, 29, 0x00}, serial).status,
                  sam_status_good);
        std::string error;
        // The commands above changed the unit in memory; this call brings the changes to disk.
        // Everything after this block reads the files or a fresh load.
        ASSERT_TRUE(save_enclosure_changes(loaded, error)) << error;
    }
    // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
    // text starts with the comment. Other tests use the same idiom for prefixes.
    EXPECT_EQ(read_text(dir.path / "enclosure.conf").rfind(comment, 0), 0u);
    // The region file is read directly and the directory is then loaded again, so a mistake made
    // the same way in saving and loading would still show in the file.
    const auto region = sim_read_region(dir.path, "expander0", 0x81);
    ASSERT_EQ(region.size(), firmware_region_size);
    EXPECT_EQ(region[0x100], 0xAA);
    EXPECT_EQ(region[0x102], 0xCC);
    auto reloaded = sim_load(dir.path);
    EXPECT_EQ(reloaded.enclosure.ports[0].units[0].serial_number,
              "SER \"7\" #1\n\\ \xE9          ");
    EXPECT_EQ(reloaded.enclosure.ports[0].units[0].regions[1].bytes[0x101], 0xBB);
    // Nothing but the state files remain: no temporary files.
    for (const auto& name : directory_entries(dir.path)) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

TEST(EnclosurePersistence, AKilledWriterLeavesTheOldFileOrTheNew) {
    sim_state_dir dir;
    const auto path = dir.path / "expander0-region-0x80.bin";
    const std::vector<std::uint8_t> old_bytes(firmware_region_size, 0x11);
    sim_write_file(path, old_bytes);
    // The delays place the kill at different moments of the write loop. Each round starts from
    // whatever complete file the round before left behind, which is why the contents may be 0x11,
    // 0x22 or 0x33.
    for (const int delay_ms : {1, 3, 7, 15}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must not leave this branch: returning would run the rest of the test suite a
        // second time in the copied process. Its loop has no exit and ends by SIGKILL, which
        // cannot be caught.
        if (child == 0) {
            // Rewrites the region over and over, alternating two contents, until killed.
            std::string error;
            const std::vector<std::uint8_t> a(firmware_region_size, 0x22);
            const std::vector<std::uint8_t> b(firmware_region_size, 0x33);
            for (int i = 0;; ++i) {
                write_file_atomically(path, i % 2 == 0 ? a : b, error);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // waitpid has returned, so the writer is gone and the file can no longer change while it
        // is read.
        const auto bytes = sim_read_file(path);
        ASSERT_EQ(bytes.size(), firmware_region_size) << delay_ms;
        // Each version of the file repeats a single byte value. A mixture of old and new data
        // would hold two values, and a partly written file would already have failed the size
        // check.
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [&](auto v) { return v == bytes[0]; }))
            << delay_ms;
    }
}

TEST(EnclosurePersistence, ResetRewritesTheIdentityInPlace) {
    sim_state_dir dir;
    sim_enclosure enclosure;
    sim_expander expander;
    enclosure.expanders = {expander};
    sim_create_state(dir.path, enclosure);
    // The image now holds another unit's identity; the description the old one.
    auto other = expander.mfg;
    other.sas_address = {0x50, 0x09, 0x21, 0x40, 0x99, 0x88, 0x77, 0x7F};
    other.product_id = "REPLACED-PRODUCT";
    auto image = build_manufacturing_image(other);
    // The built image is padded to the full region with 0xFF, the value of erased flash.
    image.resize(small_region_size, 0xFF);
    // Written behind the description's back: from here the image and enclosure.conf disagree, and
    // loading alone does not settle it. The reset below does.
    sim_write_region(dir.path, "expander0", 0x83, image);
    {
        auto loaded = sim_load(dir.path);
        auto& unit = loaded.enclosure.ports[0].units[0];
        // WRITE BUFFER, mode 1, to buffer 0xE9 with three zero bytes is the reset command. On it
        // the unit takes its identity from the manufacturing image, and saving then carries that
        // into the description.
        ASSERT_EQ(execute(unit, {0x3B, 0x01, 0xE9, 0, 0, 0, 0, 0, 3, 0}, {0, 0, 0}).status,
                  sam_status_good);
        std::string error;
        ASSERT_TRUE(save_enclosure_changes(loaded, error)) << error;
    }
    const auto text = read_text(dir.path / "enclosure.conf");
    EXPECT_NE(text.find("sas_address = 500921409988777F"), std::string::npos) << text;
    // The check above proved that the prefix occurs at least once. First and last occurrence being
    // equal proves that it occurs once, so the line was replaced and no second one added.
    EXPECT_EQ(text.find("sas_address = 50092140"), text.rfind("sas_address = 50092140"));
    EXPECT_NE(text.find("product = \"REPLACED-PRODUCT\""), std::string::npos) << text;
    const auto reloaded = sim_load(dir.path);
    EXPECT_EQ(reloaded.enclosure.ports[0].units[0].sas_address, other.sas_address);
}

// A reset rewrites the identity of the expander it was sent to, and no other section: a disk has
// no manufacturing image and keeps its lines as they were.
TEST(EnclosurePersistence, AResetRewritesOnlyItsOwnExpander) {
    sim_state_dir dir;
    sim_enclosure enclosure;
    sim_expander first;
    sim_expander second;
    // Name and target id both have to differ from those of the first expander: a repeated expander
    // name or a repeated address is refused when the description is parsed.
    second.name = "expander1";
    second.target_id = 2;
    enclosure.expanders = {first, second};
    enclosure.disks.emplace_back();
    sim_create_state(dir.path, enclosure);
    auto other = first.mfg;
    other.sas_address = {0x50, 0x09, 0x21, 0x40, 0x99, 0x88, 0x77, 0x7F};
    auto image = build_manufacturing_image(other);
    image.resize(small_region_size, 0xFF);
    sim_write_region(dir.path, "expander0", 0x83, image);
    // Taken after the image was exchanged and before loading, so the comparison below covers
    // everything that load, reset and save do to the description.
    const auto before = read_text(dir.path / "enclosure.conf");
    {
        auto loaded = sim_load(dir.path);
        auto& unit = loaded.enclosure.ports[0].units[0];
        // The new image went to expander0, so the reset has to go to that unit; the check fails
        // early if the order of units ever changes.
        ASSERT_EQ(unit.name, "expander0");
        ASSERT_EQ(execute(unit, {0x3B, 0x01, 0xE9, 0, 0, 0, 0, 0, 3, 0}, {0, 0, 0}).status,
                  sam_status_good);
        std::string error;
        ASSERT_TRUE(save_enclosure_changes(loaded, error)) << error;
    }
    const auto after = read_text(dir.path / "enclosure.conf");
    EXPECT_NE(after.find("sas_address = 500921409988777F"), std::string::npos) << after;
    const auto others_before = before.find("[expander expander1]");
    const auto others_after = after.find("[expander expander1]");
    ASSERT_NE(others_before, std::string::npos) << before;
    ASSERT_NE(others_after, std::string::npos) << after;
    // The comparison runs from the header of the second expander to the end of the file, so any
    // section written after it is covered too, byte for byte.
    EXPECT_EQ(after.substr(others_after), before.substr(others_before));
}

TEST(EnclosurePersistence, ARewrittenLineKeepsItsComment) {
    sim_state_dir dir;
    // The serial number and the vendor start out unquoted, and a quote stands inside a comment.
    // The comment must not be taken for part of the value, nor its quotes for the value's quotes.
    sim_write_conf(dir.path, "# bench unit\n[expander e]\nport = 0\naddress = 0,0,0\n"
                             "serial_number = OLD   # asset tag 17\nvendor = V # \"quoted\"\n");
    {
        auto loaded = sim_load(dir.path);
        auto& unit = loaded.enclosure.ports[0].units[0];
        std::vector<std::uint8_t> parameters = {0x04, 0x00, 0x00, 25, 0xA8};
        // Padded with blanks to 24 characters, because the page above announces 25 bytes including
        // 0xA8.
        const std::string serial = "NEW-SERIAL              ";
        parameters.insert(parameters.end(), serial.begin(), serial.end());
        ASSERT_EQ(execute(unit, {0x1D, 0x10, 0x00, 0x00, 29, 0x00}, parameters).status,
                  sam_status_good);
        std::string error;
        ASSERT_TRUE(save_enclosure_changes(loaded, error)) << error;
    }
    const auto text = read_text(dir.path / "enclosure.conf");
    // Saving writes values in double quotes and puts one blank before the comment, so the three
    // blanks after OLD become one. The vendor line gains quotes though its value is the same. The
    // prefix comparison leaves open what follows these lines.
    EXPECT_EQ(text.rfind("# bench unit\n[expander e]\nport = 0\naddress = 0,0,0\n"
                         "serial_number = \"NEW-SERIAL              \" # asset tag 17\n"
                         "vendor = \"V\" # \"quoted\"\n",
                         0),
              0u)
        << text;
    // The quotes matter here: without them the trailing blanks of the serial number would be lost
    // on the next load.
    EXPECT_EQ(sim_load(dir.path).enclosure.ports[0].units[0].serial_number,
              "NEW-SERIAL              ");
}

TEST(EnclosureDescription, PortsUnitsAndFaultsAreDeclared) {
    sim_state_dir dir;
    // Port 2 has no section of its own and comes into being through the units that name it. The
    // ports are expected in order of number, 1, 2, 3, although port 2 is mentioned last.
    sim_write_conf(dir.path, R"(
[port 1]
state = in-use
[port 3]
state = absent
opens = 2-4
[disk]
port = 2
address = 0,4,0
[expander left]   # regions come from files that do not exist yet: erased
port = 2
address = 1,9,0
sas_address = 0x500921400000013F
element = cooling "Fan A" raw=01FD1E00
fault = write_buffer buffer=0x81 calls=2-3 busy
fault = 0x1C page=2 calls=4- check_condition sense=70:00:02:00:00:00:00:0a:00:00:00:00:04:01
fault = read_buffer corrupt
fault = any calls=5- not_delivered
)");
    const auto loaded = sim_load(dir.path);
    ASSERT_EQ(loaded.enclosure.ports.size(), 3u);
    EXPECT_EQ(loaded.enclosure.ports[0].number, 1);
    EXPECT_EQ(loaded.enclosure.ports[0].state, port_state::in_use);
    EXPECT_EQ(loaded.enclosure.ports[2].state, port_state::absent);
    // Without an `opens` line the range is 1 to UINT32_MAX, which covers every open. Counting
    // starts at 1, and `2-4` includes both ends.
    EXPECT_EQ(loaded.enclosure.ports[0].first_open, 1u);
    EXPECT_EQ(loaded.enclosure.ports[0].last_open, UINT32_MAX);
    EXPECT_EQ(loaded.enclosure.ports[2].first_open, 2u);
    EXPECT_EQ(loaded.enclosure.ports[2].last_open, 4u);
    const auto& port = loaded.enclosure.ports[1];
    ASSERT_EQ(port.units.size(), 2u);
    const auto& expander = port.units[1];
    // The address is written as path, target, lun, so `1,9,0` gives path 1 and target 9.
    EXPECT_EQ(expander.path_id, 1);
    EXPECT_EQ(expander.target_id, 9);
    EXPECT_EQ(expander.sas_address[7], 0x3F);
    // No region files exist in this directory. They are not an error: the region has its full size
    // and reads as 0xFF throughout.
    EXPECT_EQ(expander.regions[0].bytes, flash_region_buffer(firmware_region_size, 0xFF));
    ASSERT_EQ(expander.elements.size(), 1u);
    EXPECT_EQ(expander.elements[0].raw, (std::array<std::uint8_t, 4>{0x01, 0xFD, 0x1E, 0x00}));
    ASSERT_EQ(expander.faults.size(), 4u);
    EXPECT_EQ(expander.faults[0].selector, 0x81);
    EXPECT_EQ(expander.faults[0].first_call, 2u);
    EXPECT_EQ(expander.faults[0].last_call, 3u);
    EXPECT_EQ(expander.faults[1].operation_code, 0x1C);
    // `calls=4-` has no upper end, which is stored as UINT32_MAX, while `calls=2-3` above keeps
    // both numbers.
    EXPECT_EQ(expander.faults[1].last_call, UINT32_MAX);
    EXPECT_EQ(expander.faults[1].sense.size(), 14u);
    // A fault without `buffer=` has no selector, which differs from selector 0. It still belongs
    // to a single operation; only the word `any` sets any_operation.
    EXPECT_FALSE(expander.faults[2].selector.has_value());
    EXPECT_EQ(expander.faults[2].effect, fault_effect::corrupt);
    EXPECT_FALSE(expander.faults[2].any_operation);
    EXPECT_TRUE(expander.faults[3].any_operation);
    EXPECT_EQ(expander.faults[3].first_call, 5u);
    EXPECT_EQ(expander.faults[3].effect, fault_effect::not_delivered);
}

std::string expander_with_elements(int count, std::size_t label_length) {
    std::string text = "[expander a]\nport = 0\naddress = 0,0,0\n";
    for (int i = 0; i < count; ++i) {
        text += "element = cooling \"" + std::string(label_length, 'F') + "\" rpm=1000\n";
    }
    return text;
}

TEST(EnclosureDescription, ErrorsNameTheLine) {
    struct error_case {
        std::string text;
        const char* error;
    };
    const error_case cases[] = {
        {"[expander a]\nport = 0\naddress = 0,0\n", "enclosure.conf:3:"},
        {"[expander a]\nport = 64\n", "enclosure.conf:2:"},
        // One sign only, and no number whose negation overflows.
        {"[expander a]\nport = --5\n", "enclosure.conf:2:"},
        {"[expander a]\nport = --9223372036854775808\n", "enclosure.conf:2:"},
        {"[expander a]\nport = 0x-5\n", "enclosure.conf:2:"},
        // The listing counts buses in one byte: a path id of 255 would hide the whole port.
        {"[disk]\nport = 0\naddress = 255,0,0\n", "enclosure.conf:3:"},
        {"port = 0\n", "enclosure.conf:1:"},
        {"[expander a]\nport = 0\naddress = 0,0,0\nvendor = TWO WORDS\n", "enclosure.conf:4:"},
        {"[expander a]\nport = 0\naddress = 0,0,0\nelement = fan \"F\"\n", "enclosure.conf:4:"},
        {"[expander a]\nport = 0\naddress = 0,0,0\nfault = write_buffer calls=0 busy\n",
         "enclosure.conf:4:"},
        {"[expander a]\nport = 0\naddress = 0,0,0\nfault = write_buffer buffer=0x81\n",
         "enclosure.conf:4:"},
        {"[expander a]\nport = 0\naddress = 0,0,0\nsas_address = 50092140\n", "enclosure.conf:4:"},
        {"[expander a]\nport = 0\naddress = 0,0,0\nreplay_vpd = missing.hex\n",
         "enclosure.conf:4:"},
        {"[expander a]\nport = 0\n\n[disk]\nport = 0\naddress = 0,0,0\n", "enclosure.conf:1:"},
        {"[disk]\nport=0\naddress=0,0,0\n[disk]\nport=0\naddress=0,0,0\n", "enclosure.conf:4:"},
        {"[expander a]\nport=0\naddress=0,0,0\n[expander a]\n", "enclosure.conf:4:"},
        {"[disk]\nport = 0\naddress = 0,0,0\nelement = cooling \"F\"\n", "enclosure.conf:4:"},
        // A count beyond 32 bits is refused, not cut to a smaller one.
        {"[expander a]\nport = 0\naddress = 0,0,0\nfault = read_buffer calls=4294967297 busy\n",
         "enclosure.conf:4:"},
        {"[expander a]\nport = 0\naddress = 0,0,0\nfault = read_buffer calls=1-4294967296 busy\n",
         "enclosure.conf:4:"},
        // An unmatched quote is the first complaint whatever the key; a value read as one word
        // has exactly one.
        {"[expander a]\nport = 0 \"\naddress = 0,0,0\n",
         "enclosure.conf:2: unmatched double quote"},
        {"[disk]\nport = 0\nbogus = \"x\n", "enclosure.conf:3: unmatched double quote"},
        {"[expander a]\nport = 0\naddress = 0,0,0\nvendor = A B\n",
         "enclosure.conf:4: 'vendor' takes one value"},
        {"[expander a]\nport = 0\naddress = 0,0,0\nserial_number =\n",
         "enclosure.conf:4: 'serial_number' takes one value"},
        {"[port 0]\nopens = 0\n", "enclosure.conf:2:"},
        {"[port 0]\nopens = 3-2\n", "enclosure.conf:2:"},
        {"[expander a]\nport = 0\naddress = 0,0,0\nfault = anything busy\n", "enclosure.conf:4:"},
        // The Configuration page counts elements of a type in one byte, and a page's length
        // field has 16 bits: a description they cannot carry is refused at the unit.
        {expander_with_elements(256, 1), "enclosure.conf:1: more than 255 elements"},
        {expander_with_elements(255, 255), "enclosure.conf:1: the element texts"},
    };
    for (const auto& c : cases) {
        // The trace is cut because the generated descriptions run to tens of thousands of
        // characters.
        SCOPED_TRACE(c.text.substr(0, 200));
        std::string error;
        // The directory does not exist, so the relative name missing.hex cannot be found by
        // accident, and the other cases show that parsing needs no files of its own.
        EXPECT_FALSE(parse_enclosure_conf(c.text, "/nonexistent", error).has_value());
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(EnclosureDescription, ElementCountsUpToWhatThePagesCarry) {
    std::string error;
    const auto loaded =
        parse_enclosure_conf(expander_with_elements(255, 200), "/nonexistent", error);
    ASSERT_TRUE(loaded.has_value()) << error;
    // The unit is copied because executing a command needs one that can be modified, and the
    // loaded state is const.
    auto unit = loaded->enclosure.ports[0].units[0];
    // RECEIVE DIAGNOSTIC RESULTS with the page code valid bit set, page 1, and an allocation
    // length of 0xFFFF. The page's 8-byte header and the 40-byte enclosure descriptor put the
    // first type header at byte 48.
    const auto configuration = execute(unit, {0x1C, 0x01, 0x01, 0xFF, 0xFF, 0x00});
    ASSERT_EQ(configuration.status, sam_status_good);
    // First type descriptor header, behind the 40-byte enclosure descriptor: cooling, 255.
    EXPECT_EQ(configuration.data[48], 0x03);
    EXPECT_EQ(configuration.data[49], 255);
}

// One cooling element in each of `count` subenclosures, the type's descriptor text
// `label_length` characters long: a Configuration page of 40-byte enclosure descriptors.
std::string expander_with_subenclosures(int count, std::size_t label_length) {
    // The label is given once for the type, but each subenclosure has its own type descriptor and
    // repeats the text, so it counts `count` times towards the page length.
    std::string text = "[expander a]\nport = 0\naddress = 0,0,0\ntype_label = cooling \"" +
                       std::string(label_length, 'T') + "\"\n";
    for (int i = 0; i < count; ++i) {
        text += "element = cooling \"F\" rpm=1000 subenclosure=" + std::to_string(i) + "\n";
    }
    return text;
}

TEST(EnclosureDescription, PageLengthLimitsAtTheirBoundaries) {
    struct limit_case {
        std::string text;
        const char* error;     // nullptr: accepted, and then
        std::uint8_t page = 0; // this page's length field
        unsigned page_length = 0;
    };
    // The length field leaves out the 4 bytes up to and including itself. For page 7 that gives 8
    // + 11 + 252 * 260 = 65539, less 4 = 65535, the largest value that fits. For page 1, labels of
    // 212 give 65284, and one more character in each of the 255 gives 65539, which is too long.
    const limit_case cases[] = {
        // Element Descriptor page: 8 + (4 + 7 "Cooling") + count * (4 + label) bytes.
        {expander_with_elements(252, 256), nullptr, 0x07, 65535},
        {expander_with_elements(252, 257), "enclosure.conf:1: the element texts make diagnostic "
                                           "page 7 longer than 65535 bytes"},
        // Configuration page: 8 + 255 * 40 + 255 * (4 + label) bytes.
        {expander_with_subenclosures(255, 212), nullptr, 0x01, 8 + 255 * 40 + 255 * 216 - 4},
        {expander_with_subenclosures(255, 213), "enclosure.conf:1: the element texts make "
                                                "diagnostic page 1 longer than 65535 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        std::string error;
        const auto loaded = parse_enclosure_conf(c.text, "/nonexistent", error);
        if (c.error == nullptr) {
            ASSERT_TRUE(loaded.has_value()) << error;
            auto unit = loaded->enclosure.ports[0].units[0];
            const auto answer = execute(unit, {0x1C, 0x01, c.page, 0xFF, 0xFF, 0x00});
            ASSERT_EQ(answer.status, sam_status_good);
            ASSERT_GE(answer.data.size(), 4u);
            // The length field is big-endian in bytes 2 and 3. It states the full page length even
            // where the 16384 bytes that execute offers are fewer than the page has.
            EXPECT_EQ(answer.data[2] * 256u + answer.data[3], c.page_length);
        } else {
            EXPECT_FALSE(loaded.has_value());
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(EnclosureDescription, ShortRegionFilesReadAsTheStartOfAnErasedRegion) {
    sim_state_dir dir;
    sim_write_conf(dir.path, "[expander e]\nport = 0\naddress = 0,0,0\n");
    // A file of two bytes: loading must fill the rest of the region with 0xFF and not shrink the
    // region to the size of the file.
    sim_write_region(dir.path, "e", 0x82, {0x01, 0x02});
    std::vector<std::uint8_t> long_file(small_region_size + 16, 0x5A);
    sim_write_region(dir.path, "e", 0x85, long_file);
    const auto loaded = sim_load(dir.path);
    const auto& bytes = loaded.enclosure.ports[0].units[0].regions[2].bytes;
    ASSERT_EQ(bytes.size(), firmware_region_size);
    EXPECT_EQ(bytes[1], 0x02);
    EXPECT_EQ(bytes[2], 0xFF);
    // A longer file is a longer region, and its last byte is readable.
    auto unit = loaded.enclosure.ports[0].units[0];
    EXPECT_EQ(unit.regions[5].bytes, flash_region_buffer(long_file.begin(), long_file.end()));
    // The index of the last byte of the long file, which has small_region_size + 16 bytes.
    const std::uint32_t last = small_region_size + 15;
    // READ BUFFER, mode 2, for two bytes starting at the last one. The range ends one byte past
    // the region, and the command is refused as a whole instead of returning the one byte that
    // exists. The offset is split into three bytes, highest first.
    const auto read = execute(unit, {0x3C, 0x02, 0x85, static_cast<std::uint8_t>(last >> 16),
                                     static_cast<std::uint8_t>(last >> 8),
                                     static_cast<std::uint8_t>(last), 0x00, 0x00, 0x02, 0x00});
    EXPECT_EQ(read.status, sam_status_check_condition);
    // The same offset with a length of one ends exactly at the end of the region and must succeed.
    const auto fits = execute(unit, {0x3C, 0x02, 0x85, static_cast<std::uint8_t>(last >> 16),
                                     static_cast<std::uint8_t>(last >> 8),
                                     static_cast<std::uint8_t>(last), 0x00, 0x00, 0x01, 0x00});
    ASSERT_EQ(fits.status, sam_status_good);
    EXPECT_EQ(fits.data, std::vector<std::uint8_t>{0x5A});
}

} // namespace

// Whatever stands at a file's place, loading reports it like any other invalid state and names
// the file; it never throws, blocks or reads without end.
TEST(EnclosureDescription, WhatIsNotARegularFileIsRefused) {
    sim_state_dir dir;
    std::filesystem::create_directory(dir.path / "pages");
    std::string error;
    // The relative name is looked up in the given directory and finds the directory made above.
    // Opening a directory can succeed on POSIX systems, so a successful open alone would not show
    // that there is a file to read.
    EXPECT_FALSE(
        parse_enclosure_conf("[expander a]\nport = 0\naddress = 0,0,0\nreplay_diagnostic = pages\n",
                             dir.path, error)
            .has_value());
    EXPECT_EQ(error.rfind("enclosure.conf:4: cannot read ", 0), 0u) << error;
    EXPECT_NE(error.find("pages"), std::string::npos) << error;

    sim_write_conf(dir.path, "[expander e]\nport = 0\naddress = 0,0,0\n");
    const auto region = region_file_path(dir.path, "e", 0x81);
    std::filesystem::create_directory(region);
    // Cleared so that the check below sees a message from this call and not the one left by the
    // parser.
    error.clear();
    EXPECT_FALSE(load_enclosure(dir.path, error).has_value());
    // No line number here: the region file follows from the expander's name and the buffer id, and
    // no line of enclosure.conf mentions it.
    EXPECT_EQ(error, std::string("cannot read ") + region.string());
}

// A replay file is read whole only when it is a regular file of bounded size: a device would
// exhaust memory and a FIFO without a writer would block the run.
TEST(EnclosureDescription, ReplayFilesAreBoundedRegularFiles) {
    sim_state_dir dir;
    const auto fifo = dir.path / "fifo.hex";
    // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Blanks only: a text without pages, accepted up to the limit.
    const std::vector<std::uint8_t> blanks(replay_file_limit, ' ');
    const auto at_limit = dir.path / "blank.hex";
    sim_write_file(at_limit, blanks);
    const auto too_long = dir.path / "long.hex";
    sim_write_file(too_long, blanks);
    // Grows the file by a single byte, so the two files stand on either side of the limit. The
    // expected message says that the file cannot be read, which shows that its size is refused and
    // not its content.
    std::filesystem::resize_file(too_long, replay_file_limit + 1);
    struct replay_case {
        std::string file;
        bool accepted;
    };
    const replay_case cases[] = {
        {"/dev/zero", false},
        {fifo.string(), false},
        {too_long.string(), false},
        {at_limit.string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string conf = "[expander a]\nport = 0\naddress = 0,0,0\nreplay_vpd = ";
        conf += c.file;
        conf += '\n';
        std::string error;
        EXPECT_EQ(parse_enclosure_conf(conf, dir.path, error).has_value(), c.accepted) << error;
        if (!c.accepted) {
            EXPECT_EQ(error.rfind(std::string("enclosure.conf:4: cannot read ") + c.file, 0), 0u)
                << error;
        }
    }
}

// Descriptions far beyond any real enclosure are read, or refused with the usual message, in
// time that grows with their length: the bound is generous for a loaded machine and a debug
// build, and only a parser that rescans what it has read would miss it.
TEST(EnclosureDescription, HugeDescriptionsAreReadInLinearTime) {
    const std::string unit_head = "[expander a]\nport = 0\naddress = 0,0,0\n";
    std::string many_lines = unit_head;
    // The unit head has three lines, so the loop brings the text to 100000. Half of the added
    // lines repeat the same key with a new value, which is accepted, and the others are comments.
    for (int i = 0; i < 100000 - 3; ++i) {
        many_lines += i % 2 == 0 ? "serial_number = S" + std::to_string(i) + "\n" : "# note\n";
    }
    std::string many_disks;
    // Every disk needs an address of its own. The port cycles through 0 to 63 and the path goes up
    // after each round: disk 9999 gets port 15 and path 156. The modulus 255 keeps the path below
    // the refused value 255.
    for (int i = 0; i < 10000; ++i) {
        many_disks += "[disk]\nport = " + std::to_string(i % 64) +
                      "\naddress = " + std::to_string(i / 64 % 255) + "," +
                      std::to_string(i / 64 / 255) + ",0\n";
    }
    std::string same_expander;
    for (int i = 0; i < 10000; ++i) {
        same_expander += "[expander twin]\n";
    }
    const std::string mebibyte(std::size_t{1} << 20, 'x');
    struct huge_case {
        const char* name;
        std::string text;
        const char* error; // nullptr: accepted
    };
    const huge_case cases[] = {
        {"100000 lines", many_lines, nullptr},
        {"10000 sections named disk", many_disks, nullptr},
        {"10000 sections of one expander", same_expander,
         "enclosure.conf:2: expander twin is declared twice"},
        {"a 1 MiB line", unit_head + "vendor = " + mebibyte + "\n", nullptr},
        {"a 1 MiB line of two words", unit_head + "product = " + mebibyte + " y\n",
         "enclosure.conf:4: 'product' takes one value (use double quotes for blanks)"},
        {"the end inside a quoted value", unit_head + "vendor = \"" + mebibyte,
         "enclosure.conf:4: unmatched double quote"},
        {"the end inside a quoted key value", unit_head + "element = cooling \"" + mebibyte,
         "enclosure.conf:4: unmatched double quote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Only the parsing is timed; building the texts above is left out. steady_clock does not
        // jump when the system time is changed.
        const auto start = std::chrono::steady_clock::now();
        const auto loaded = parse_enclosure_conf(c.text, "/nonexistent", error);
        const auto took = std::chrono::steady_clock::now() - start;
        // A failed expectation does not stop the loop, so a slow case still reports its result and
        // the remaining cases run.
        EXPECT_LT(took, std::chrono::seconds(20));
        EXPECT_EQ(loaded.has_value(), c.error == nullptr) << error;
        if (c.error != nullptr) {
            EXPECT_EQ(error, c.error);
        }
    }
}
