// SPDX-License-Identifier: BSD-2-Clause
// The emulated enclosure: ports, the units behind them and, for an expander, its flash regions,
// identity, enclosure-services elements, declared faults and replayed pages. One entry executes a
// command on a unit: a CDB with its direction and data in; status, sense and data out. How the
// command reaches the unit (an in-process backend, a server) is not this library's concern.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/enclosure_images.h"
#include "emulator/flash_region.h"

// SCSI status bytes
inline constexpr std::uint8_t sam_status_good = 0x00;
inline constexpr std::uint8_t sam_status_check_condition = 0x02;
inline constexpr std::uint8_t sam_status_busy = 0x08;

// Operation codes the model knows
inline constexpr std::uint8_t opcode_inquiry = 0x12;
inline constexpr std::uint8_t opcode_receive_diagnostic_results = 0x1C;
inline constexpr std::uint8_t opcode_send_diagnostic = 0x1D;
inline constexpr std::uint8_t opcode_write_buffer = 0x3B;
inline constexpr std::uint8_t opcode_read_buffer = 0x3C;

// Flash regions: buffer IDs 0x80 to 0x85; the reset buffer of WRITE BUFFER mode 1
inline constexpr std::uint8_t first_region_buffer_id = 0x80;
inline constexpr int region_count = 6;
inline constexpr std::uint8_t reset_buffer_id = 0xE9;
inline constexpr std::size_t firmware_region_size = 0x180000;
inline constexpr std::size_t small_region_size = 0x20000;
std::size_t default_region_size(std::uint8_t buffer_id);

// SES element type codes with a value of their own
inline constexpr std::uint8_t ses_type_power_supply = 0x02;
inline constexpr std::uint8_t ses_type_cooling = 0x03;
inline constexpr std::uint8_t ses_type_temperature = 0x04;
inline constexpr std::uint8_t ses_type_enclosure_services_controller = 0x07;
inline constexpr std::uint8_t ses_type_enclosure = 0x0E;
inline constexpr std::uint8_t ses_type_voltage = 0x12;
inline constexpr std::uint8_t ses_type_array_device_slot = 0x17;
inline constexpr std::uint8_t ses_element_status_ok = 0x01;

// One declared element. `value` is the measured quantity of the type: fan speed in RPM,
// temperature in degrees Celsius, voltage in units of 10 mV; other types have none. `raw`, when
// given, is sent as the four status bytes instead of what the other fields would make.
struct ses_element_description {
    std::uint8_t element_type = 0;
    std::string label;
    std::uint8_t element_status = ses_element_status_ok;
    int value = 0;
    std::optional<std::array<std::uint8_t, 4>> raw;
    std::uint8_t subenclosure = 0; // 0: the primary subenclosure
};

// The overall descriptor text of a type; types without one get a standard name.
struct ses_type_label {
    std::uint8_t element_type = 0;
    std::string label;
};

enum class fault_effect { not_delivered, busy, check_condition, corrupt, power_cut };

// A command fault: commands with this operation code, or every command when any_operation is
// set (and this buffer ID or page code, when given), fail with `effect` on their first_call-th to
// last_call-th occurrence in a run.
struct command_fault {
    std::uint8_t operation_code = 0;
    std::optional<std::uint8_t> selector;
    std::uint32_t first_call = 1;
    std::uint32_t last_call = UINT32_MAX;
    fault_effect effect = fault_effect::check_condition;
    std::vector<std::uint8_t> sense; // check_condition
    std::uint32_t calls_seen = 0;
    bool any_operation = false;
};

enum class unit_kind { expander, disk };

struct emulated_unit {
    unit_kind kind = unit_kind::expander;
    std::string name; // names the expander's region files
    std::uint8_t path_id = 0;
    std::uint8_t target_id = 0;
    std::uint8_t lun = 0;
    std::string vendor_id;  // INQUIRY bytes 8-15, space-padded
    std::string product_id; // bytes 16-31
    std::string revision;   // bytes 32-35
    std::string serial_number;
    sas_address_bytes sas_address{};
    sas_address_bytes enclosure_id{};
    std::string management_address;
    // When not empty: a T10 vendor ID designator (vendor ID, then vendor-specific text) that VPD
    // page 0x83 lists before the NAA designators, as many devices write the page.
    std::string t10_vendor_id;
    std::vector<ses_element_description> elements;
    std::vector<ses_type_label> type_labels;
    std::array<flash_region, region_count> regions;
    std::vector<command_fault> faults;
    std::map<std::uint8_t, std::vector<std::uint8_t>> replay_vpd;        // whole pages by code
    std::map<std::uint8_t, std::vector<std::uint8_t>> replay_diagnostic; // whole pages by code
    std::uint32_t generation = 0;
    bool identity_dirty = false; // serial number, identity or enclosure ID changed
    // UNIT ATTENTION, POWER ON OR RESET OCCURRED waits for the next command (INQUIRY excepted, as
    // SPC has it). Raised by a reset, or at the start of every run when declared at power-on;
    // saved in the state directory so that the run after a reset meets it.
    bool power_on_attention = false;
    bool unit_attention = false;
    bool unit_attention_saved = false; // what the state directory holds
    // A power_cut fault struck: the unit answers nothing more in this run. The next run finds it
    // powered again.
    bool powered_off = false;
};

enum class data_direction { none, in, out };

struct scsi_command_request {
    std::span<const std::uint8_t> cdb;
    data_direction direction = data_direction::none;
    std::uint32_t transfer_length = 0;      // data expected in, or data sent out
    std::span<const std::uint8_t> data_out; // the bytes sent out
};

struct scsi_command_result {
    bool delivered = true;
    std::uint8_t status = sam_status_good;
    std::vector<std::uint8_t> sense; // fixed-format sense data on CHECK CONDITION
    std::vector<std::uint8_t> data;  // data in, at most transfer_length bytes
};

scsi_command_result emulated_unit_execute(emulated_unit& unit, const scsi_command_request& request);

// The same, with the data in placed straight into `data_in` (at most its size; their number in
// `placed`) instead of result.data, which stays empty. A READ BUFFER of region bytes copies them
// once, from the region (or its file) into data_in.
scsi_command_result emulated_unit_execute(emulated_unit& unit, const scsi_command_request& request,
                                          std::span<std::uint8_t> data_in, std::size_t& placed);

// The standard INQUIRY data of a unit (36 bytes).
std::vector<std::uint8_t> emulated_standard_inquiry(const emulated_unit& unit);

// Fixed-format sense data (18 bytes): current error with the key, ASC and ASCQ.
std::vector<std::uint8_t> fixed_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);

// Region `buffer_id` of the unit, or nullptr when it has none.
flash_region* unit_region(emulated_unit& unit, std::uint8_t buffer_id);
const flash_region* unit_region(const emulated_unit& unit, std::uint8_t buffer_id);

enum class port_state { present, absent, in_use, unopenable };

// `state` holds for the first_open-th to last_open-th open of the port in a run; the other opens
// find the port present.
struct emulated_port {
    int number = 0;
    port_state state = port_state::present;
    bool listing_fails = false;
    std::vector<emulated_unit> units;
    std::uint32_t first_open = 1;
    std::uint32_t last_open = UINT32_MAX;
    std::uint32_t opens_seen = 0;
};

// The state a port shows to the next open of the run; counts that open.
port_state port_state_at_open(emulated_port& port);

struct emulated_enclosure {
    std::vector<emulated_port> ports;
};

emulated_port* enclosure_port(emulated_enclosure& enclosure, int number);
emulated_unit* port_unit(emulated_port& port, std::uint8_t path_id, std::uint8_t target_id,
                         std::uint8_t lun);
