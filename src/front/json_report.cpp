// SPDX-License-Identifier: BSD-2-Clause
// The --json document: the records of the run turned into one JSON object. While the report is
// on, standard output is pointed at the null device, so that neither the console text nor the
// progress display reaches the document; the document is written to the original output.
#include "front/json_report.h"

#include <fcntl.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "expander/flash_region_backup.h"
#include "expander/manufacturing_image.h"
#include "front/run_context.h"
#include "general/program_general_usage.h"
#include "scsi/flash_map.h"
#include "scsi/scsi_generic_assistance_windows.h"
#include "scsi/scsi_sense_decoding.h"

namespace {

using json = nlohmann::ordered_json;

// Collects what a run hands over and turns it into one JSON object when the run ends.
// json_report_begin saves the real output, silences stdout and registers write_document as a
// run-end report; the small setters then fill context.report. write_document restores the output,
// lets document assemble the members from the report and the context, and prints the result. The
// active flag lets this happen once, whether json_report_finish or the run-end report gets there
// first. The target is kept as a pointer and read only at the end, so its record must live until
// then.
constexpr int json_format_major = 1;
constexpr int json_format_minor = 0;
constexpr const char* reminder_text = "Please reset expander to activate once all updates finished";
constexpr const char* reset_text = "Expander in reset status";

#ifdef _WIN32
int duplicate_descriptor(int fd) {
    return _dup(fd);
}
int replace_descriptor(int from, int to) {
    return _dup2(from, to);
}
int open_null_device() {
    return _open("NUL", _O_WRONLY);
}
void close_descriptor(int fd) {
    _close(fd);
}
#else
int duplicate_descriptor(int fd) {
    return dup(fd);
}
int replace_descriptor(int from, int to) {
    return dup2(from, to);
}
int open_null_device() {
    return open("/dev/null", O_WRONLY);
}
void close_descriptor(int fd) {
    close(fd);
}
#endif

// A field of the record as text: up to its first zero byte, trailing blanks dropped.
template <std::size_t N>
std::string field_text(const std::array<char, N>& field, std::size_t width = N) {
    // The width caps fields of which only a leading part is wanted, and min keeps it inside the
    // array. A field holding "AB  " gives "AB"; one of blanks only finds no last character and
    // gives an empty string.
    std::string_view text(field.data(), std::min(width, N));
    text = text.substr(0, text.find('\0'));
    const auto end = text.find_last_not_of(' ');
    return std::string(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

json identity_object(const scsi_device_scan_data& record) {
    return {
        {"device_name", field_text(record.device_name)},
        {"sas_address", field_text(record.sas_address, 16)},
        {"enclosure_id", field_text(record.enclosure_id, 16)},
        {"vendor_id", field_text(record.vendor_id)},
        {"product_id", field_text(record.product_id)},
        {"revision", field_text(record.revision)},
        {"port",
         {{"number", record.port_number},
          {"path_id", record.path_id},
          {"target_id", record.target_id},
          {"lun", record.lun}}},
    };
}

// A damaged region gets the member "damage"; a healthy one is as it always was.
json region_entry(int region, const char* content, const std::string& version,
                  const std::string& damage) {
    json entry = {{"region", region}, {"content", content}, {"version", version}};
    if (!damage.empty()) {
        entry["damage"] = damage;
    }
    return entry;
}

// Shared by the current versions and the snapshot taken before a write. Firmware entries appear
// only if those versions were read, while the manufacturing image is listed in either case.
json versions_array(const flash_versions& versions) {
    json regions = json::array();
    if (versions.firmware_read) {
        for (std::size_t region = 0; region < firmware_region_count; ++region) {
            regions.push_back(region_entry(static_cast<int>(region), "firmware",
                                           versions.firmware[region], versions.damage[region]));
        }
    }
    regions.push_back(region_entry(static_cast<int>(mfg_region), "manufacturing_image",
                                   versions.manufacturing_image, versions.damage[mfg_region]));
    // The zoning regions have no version: they are listed only when damaged.
    for (std::size_t region = first_zoning_region; region < versions.damage.size(); ++region) {
        if (!versions.damage[region].empty()) {
            regions.push_back(region_entry(static_cast<int>(region), "zoning", "DAMAGED",
                                           versions.damage[region]));
        }
    }
    return regions;
}

// Copies the texts out of the record, so a snapshot keeps its values when the record changes
// later. The firmware texts are copied whatever the flag says; versions_array decides by the flag
// whether to show them.
flash_versions record_versions(const scsi_device_scan_data& record, bool firmware_read) {
    flash_versions versions;
    versions.firmware_read = firmware_read;
    for (std::size_t region = 0; region < firmware_region_count; ++region) {
        versions.firmware[region] = field_text(record.firmware_version[region]);
    }
    versions.manufacturing_image = field_text(record.mfg_version);
    for (std::size_t region = 0; region < versions.damage.size(); ++region) {
        versions.damage[region] = field_text(record.region_damage[region]);
    }
    return versions;
}

json information_object(const scsi_device_scan_data& record) {
    json information = identity_object(record);
    information["platform_name"] = field_text(record.platform_name, 20);
    information["serial_number"] = field_text(record.serial_number);
    information["management_address"] = field_text(record.bmc_ip);
    information["flash_regions"] = versions_array(record_versions(record, true));
    return information;
}

const char* element_type_name(std::uint8_t code) {
    if (const element_type_description* described = element_type_lookup(code)) {
        return described->json_name;
    }
    // In SES, type codes from 0x80 up are left to vendors; lower codes without a table entry are
    // reserved.
    return code >= 0x80 ? "vendor_specific" : "reserved";
}

const char* element_status_name(std::uint8_t code) {
    // The position in this table is the status code itself, so the order must not change: code 1
    // gives "ok", code 5 "not_installed", and 9 or more falls through to "reserved".
    static constexpr std::array<const char*, 9> names{
        "unsupported",   "ok",      "critical",      "noncritical",       "unrecoverable",
        "not_installed", "unknown", "not_available", "no_access_allowed",
    };
    return code < names.size() ? names[code] : "reserved";
}

// The reading of an element of a type with a reading decoder; null for the others, and for status
// bytes that hold no reading.
json element_reading(const element_type_description* described, std::uint8_t type,
                     const std::array<std::uint8_t, 4>& status) {
    if (described == nullptr || described->reading == nullptr ||
        element_reading_absence(type, status) != nullptr) {
        return nullptr;
    }
    const element_reading_decoder& reading = *described->reading;
    const int value = reading.value(status);
    // A decoder marked hundredths delivers an integer scaled by 100, so 1205 becomes 12.05;
    // dividing by 100.0 rather than 100 keeps the fraction.
    return {{"kind", reading.kind},
            {"value", reading.hundredths ? json(value / 100.0) : json(value)},
            {"unit", reading.json_unit}};
}

json elements_array(const enclosure_element_status_list& list) {
    json elements = json::array();
    for (const auto& type : list.types) {
        // Numbering restarts for each type and is raised before use, so the first element of a
        // type has index 1.
        int index = 0;
        const element_type_description* described = element_type_lookup(type.element_type);
        for (const auto& element : type.elements) {
            // The first status byte carries other bits besides the code, so it is masked before it
            // is looked up.
            const std::uint8_t code = element.status[0] & element_status_code_mask;
            json entry = {
                {"type", element_type_name(type.element_type)},
                {"type_code", type.element_type},
                {"type_description", type.label},
                {"index", ++index},
                {"description", element.label},
                {"status_code", code},
                {"status", element_status_name(code)},
                {"reading", element_reading(described, type.element_type, element.status)},
            };
            // An absence reason is given only for types that have a reading decoder; for other
            // types a null reading is the normal case and needs no explanation.
            const bool has_readings = described != nullptr && described->reading != nullptr;
            if (const char* absence = element_reading_absence(type.element_type, element.status);
                has_readings && absence != nullptr) {
                entry["reading_absent"] = absence;
            }
            elements.push_back(std::move(entry));
        }
    }
    return elements;
}

json writes_array(const scsi_run_context& context) {
    json writes = json::array();
    for (const device_write_entry& write : context.scsi_device_writes) {
        // This test comes first because buffer_id holds a page number for these entries; compared
        // with the buffer numbers below, a page could pass for a reset or a flash region.
        if (write.string_out) {
            writes.push_back({{"kind", "string_out"},
                              {"page", write.buffer_id},
                              {"bytes", write.length},
                              {"verified", write.verified}});
            continue;
        }
        if (write.buffer_id == expander_reset_buffer_id) {
            continue; // the reset, reported on its own
        }
        json entry = {{"kind", "flash_region"}};
        if (write.buffer_id >= flash_region_0_buffer_id &&
            write.buffer_id <= zone_region_secondary) {
            // Regions count from the first flash buffer, so a write to flash_region_0_buffer_id is
            // region 0. The choice of content below runs upwards, and each test relies on the
            // lower regions having been taken by the one before it.
            const int region = write.buffer_id - flash_region_0_buffer_id;
            entry["region"] = region;
            entry["content"] = region <= static_cast<int>(last_firmware_region) ? "firmware"
                               : write.buffer_id < zone_region_primary ? "manufacturing_image"
                                                                       : "zoning";
        } else {
            entry["region"] = nullptr;
            entry["content"] = "other";
        }
        entry["buffer_id"] = write.buffer_id;
        entry["bytes"] = write.length;
        entry["verified"] = write.verified;
        writes.push_back(std::move(entry));
    }
    return writes;
}

json optional_byte(const std::optional<std::uint8_t>& byte) {
    return byte ? json(*byte) : json(nullptr);
}

// The last command the device did not answer GOOD, in the words of the sense decoder: the same
// description of the same delivered bytes as the command trace and the failure line give. A field
// the unit did not deliver (or could not be decoded) is null.
json device_answer(const scsi_command_answer& answer) {
    // Stays null for any status other than CHECK CONDITION, the one for which the sense bytes are
    // decoded.
    json sense = nullptr;
    if (answer.status == scsi_status_check_condition) {
        const scsi_sense_data decoded = scsi_sense_decode(answer.sense);
        // Guards the values that mean something only if the sense format was recognised. The
        // argument is evaluated before the check, so the name lookups also run for unrecognised
        // data and their result is then dropped.
        const auto when_recognised = [&](json value) {
            return decoded.recognised ? std::move(value) : json(nullptr);
        };
        sense = {
            {"description", scsi_sense_description(answer.sense)},
            {"sense_key", when_recognised(decoded.sense_key)},
            {"sense_key_name", when_recognised(scsi_sense_key_name(decoded.sense_key))},
            {"additional_sense_code", optional_byte(decoded.additional_sense_code)},
            {"additional_sense_code_qualifier",
             optional_byte(decoded.additional_sense_code_qualifier)},
            {"additional_sense_text", when_recognised(scsi_additional_sense_description(decoded))},
        };
    }
    return {
        {"operation", scsi_operation_name(answer.operation_code)},
        {"operation_code", answer.operation_code},
        {"delivered", answer.delivered},
        {"status", answer.delivered ? json(scsi_status_name(answer.status)) : json(nullptr)},
        {"status_code", answer.delivered ? json(answer.status) : json(nullptr)},
        {"sense", sense},
    };
}

json messages_array(const json_run_report& report, int status) {
    json messages = json::array();
    // A failed run carries its error alone; the early return keeps reset notices out. A status
    // without a text still yields a message, with an empty string.
    if (status != status_success) {
        const char* text = status_message_text(status);
        messages.push_back({{"string", text != nullptr ? text : ""}, {"severity", "error"}});
        return messages;
    }
    // A reset already performed takes precedence over one needed, so a run with both flags set
    // reports the reset and does not ask for another.
    if (report.reset && report.reset->second) {
        messages.push_back({{"string", reset_text}, {"severity", "information"}});
    } else if (report.reset && report.reset->first) {
        messages.push_back({{"string", reminder_text}, {"severity", "information"}});
    }
    return messages;
}

// Members such as help, expanders or reset appear only if the run handed over their data, so a
// reader can tell absent from empty. The ordered JSON type keeps them in the order they are added
// here.
json document(const run_context& context, int status) {
    const json_run_report& report = context.report;
    json options = json::object();
    for (const auto& [name, argument] : report.options) {
        // A switch becomes true and an option with an argument becomes its string; if a name
        // occurs twice, the later entry replaces the earlier one.
        options[name] = argument ? json(*argument) : json(true);
    }
    json root = {
        {"json_format_version", {json_format_major, json_format_minor}},
        {"mirvos",
         {{"version", program_version()},
          {"argv", report.arguments},
          {"exit_status", status},
          {"messages", messages_array(report, status)}}},
        {"command", report.command ? json(*report.command) : json(nullptr)},
        {"options", options},
    };
    if (report.help) {
        json entries = json::array();
        for (const json_option_entry& entry : *report.help) {
            entries.push_back({{"long_name", entry.long_name},
                               {"short_name", entry.letter != 0 ? json(std::string(1, entry.letter))
                                                                : json(nullptr)},
                               {"argument", entry.argument}});
        }
        root["help"] = {{"options", entries}};
    }
    if (report.listing) {
        json expanders = json::array();
        // Bounded by both the device count and the slots of the list, and ended early by the first
        // empty slot, so no null record is dereferenced.
        for (std::uint32_t i = 0; i < context.device_number && i < device_list_slots; ++i) {
            const scsi_device_scan_data* record = context.ptr_scsi_device_scan_data_list[i].get();
            if (record == nullptr) {
                break;
            }
            expanders.push_back(identity_object(*record));
        }
        json failed = json::array();
        for (const std::string& name : context.scsi_ports_in_use) {
            failed.push_back({{"device_name", name}, {"reason", "in use by other process"}});
        }
        for (const std::string& name : context.scsi_ports_listed_incomplete) {
            failed.push_back({{"device_name", name}, {"reason", "unit listing incomplete"}});
        }
        root["expanders"] = std::move(expanders);
        root["failed_ports"] = std::move(failed);
    }
    if (report.target != nullptr) {
        // The full details are shown only if the information command ran and the run succeeded;
        // otherwise the expander is described by its identity and platform name alone.
        if (report.information && status == status_success) {
            root["expander"] = information_object(*report.target);
        } else {
            json target = identity_object(*report.target);
            target["platform_name"] = field_text(report.target->platform_name, 20);
            root["expander"] = std::move(target);
        }
    }
    if (report.sensors) {
        root["elements"] = elements_array(*report.sensors);
    }
    if (report.before) {
        root["flash_regions_before"] = versions_array(*report.before);
    }
    // With a target the array is present even when nothing was written, so an empty array states
    // that no write was recorded.
    if (report.target != nullptr) {
        root["writes"] = writes_array(context);
    }
    if (report.zoning_file) {
        root["zoning_file"] = *report.zoning_file;
    }
    if (!context.flash_region_backups_saved.empty()) {
        json backups = json::array();
        for (const flash_region_backup_entry& backup : context.flash_region_backups_saved) {
            backups.push_back({{"path", backup.path},
                               {"region", backup.region},
                               {"sas_address", backup.sas_address}});
        }
        root["backups"] = std::move(backups);
    }
    // A command can fail along the way in a run that still succeeds; its answer is left out then.
    if (status != status_success && context.scsi_last_failed_command) {
        root["device_answer"] = device_answer(*context.scsi_last_failed_command);
    }
    if (report.reset) {
        root["reset"] = {{"needed", report.reset->first}, {"performed", report.reset->second}};
    }
    return root;
}

void write_document(run_context& context, int status) {
    json_run_report& report = context.report;
    if (!report.active) {
        return;
    }
    // Cleared before anything is written, so a second call returns at the test above and the
    // output holds one document.
    report.active = false;
    // Console text still in the stdio buffer has to go out while the descriptor points at the null
    // device; flushed after the switch, it would land in front of the document.
    std::fflush(stdout);
    if (report.saved_output >= 0) {
        replace_descriptor(report.saved_output, fileno(stdout));
        close_descriptor(report.saved_output);
        report.saved_output = -1;
    }
    // Texts from a device or the command line may not be valid UTF-8. The replace handler
    // substitutes such bytes, where the library's default would throw and leave no document.
    const std::string text =
        document(context, status).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

// Call this before any console text that must stay out of the document. argv needs at least one
// entry, since the first is overwritten.
void json_report_begin(run_context& context, int argc, char** argv) {
    json_run_report& report = context.report;
    report.active = true;
    // The tool's own name in place of the path it was started by, which differs between hosts.
    report.arguments.assign(argv, argv + argc);
    report.arguments[0] = "mirvos";
    // Text buffered so far belongs to the real output, so it is flushed before the descriptor
    // changes.
    std::fflush(stdout);
    report.saved_output = duplicate_descriptor(fileno(stdout));
    const int null_device = open_null_device();
    // Output is redirected only if the original was saved, as the document could not be brought
    // back to it otherwise. If either step fails, the run goes on with console text visible.
    if (report.saved_output >= 0 && null_device >= 0) {
        replace_descriptor(null_device, fileno(stdout));
    }
    if (null_device >= 0) {
        // After the replacement stdout has its own descriptor for the null device, so this one is
        // no longer needed.
        close_descriptor(null_device);
    }
    // The callback holds the context by reference, so the context must outlive the end of the run.
    add_run_end_report([&context](int status) { write_document(context, status); });
}

void json_report_request(run_context& context, std::string command,
                         std::vector<std::pair<std::string, std::optional<std::string>>> options) {
    // An empty command keeps the one already set, whereas the options are replaced on every call.
    if (!command.empty()) {
        context.report.command = std::move(command);
    }
    context.report.options = std::move(options);
}

void json_report_help(run_context& context, std::vector<json_option_entry> options) {
    context.report.command = "help";
    context.report.help = std::move(options);
}

void json_report_listing(run_context& context) {
    context.report.listing = true;
}

void json_report_target(run_context& context, const scsi_device_scan_data* target) {
    // Only the pointer is stored, so details filled into the record after this call still reach
    // the document.
    context.report.target = target;
}

void json_report_information(run_context& context) {
    context.report.information = true;
}

void json_report_sensors(run_context& context, enclosure_element_status_list list) {
    context.report.sensors = std::move(list);
}

void json_report_versions_before(run_context& context, bool firmware_read) {
    // Needs json_report_target first; without a target the call does nothing. It must run before
    // the write starts, because the snapshot is taken from the record as it stands now.
    if (context.report.target != nullptr) {
        context.report.before = record_versions(*context.report.target, firmware_read);
    }
}

void json_report_reset(run_context& context, bool needed, bool performed) {
    // Once set, even to two false values, the pair makes the reset member appear in the document.
    context.report.reset = {needed, performed};
}

void json_report_zoning_file(run_context& context, std::string path) {
    context.report.zoning_file = std::move(path);
}

void json_report_finish(run_context& context, int status) {
    // Uses up the active flag, so the run-end report registered at the start finds nothing left to
    // write.
    write_document(context, status);
}
