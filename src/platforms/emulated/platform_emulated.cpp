// SPDX-License-Identifier: BSD-2-Clause
// The platform operations of mirvos-sim: ports and units of the emulated enclosure kept in the
// state directory. Each request is handed to the expander model; whatever a command
// changed is saved when the port is closed, so every transport operation leaves the state
// directory complete. The run holds the directory's lock from loading to its last save.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulated_expander.h"
#include "emulator/enclosure_state.h"
#include "platforms/emulated/platform_emulated.h"
#include "platforms/emulated/state_directory_lock.h"
#include "scsi/platform.h"

struct platform_port {
    int number = 0;
    std::uint32_t desired_access = 0;
    std::uint32_t share_mode = 0;
};

namespace {

// A value that is never destroyed. The enclosure model is held in one: freeing its thousands of
// allocations one by one at exit costs more than the rest of a short run, and the process end
// frees them at once. It stays reachable from static storage, so leak checkers do not report it.
template <typename T> union never_destroyed {
    T value;
    never_destroyed() : value() {}
    never_destroyed(const never_destroyed&) = delete;
    never_destroyed& operator=(const never_destroyed&) = delete;
    ~never_destroyed() {}
};

std::optional<loaded_enclosure>& enclosure_model() {
    static never_destroyed<std::optional<loaded_enclosure>> model;
    return model.value;
}

struct emulated_host {
    std::optional<loaded_enclosure>& loaded = enclosure_model();
    bool attempted = false;
    std::vector<const platform_port*> open_ports;
    std::string command_log;   // lines not yet appended to the command log file
    state_directory_lock lock; // destroyed, and so released, after the saving at exit
};

emulated_host& host() {
    static emulated_host instance;
    return instance;
}

// MIRVOS_SIM_COMMAND_LOG names a file that gets one line per command handed to a unit.
const char* command_log_file() {
    const char* file = std::getenv("MIRVOS_SIM_COMMAND_LOG");
    return file != nullptr && *file != '\0' ? file : nullptr;
}

// Sense key, ASC and ASCQ of fixed-format or descriptor-format sense data.
std::optional<std::array<std::uint8_t, 3>> sense_reason(std::span<const std::uint8_t> sense) {
    const int response_code = sense.empty() ? 0 : sense[0] & 0x7F;
    if ((response_code == 0x70 || response_code == 0x71) && sense.size() >= 14) {
        return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(sense[2] & 0x0F), sense[12],
                                           sense[13]};
    }
    if ((response_code == 0x72 || response_code == 0x73) && sense.size() >= 4) {
        return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(sense[1] & 0x0F), sense[2],
                                           sense[3]};
    }
    return std::nullopt;
}

void log_command(const emulated_unit& unit, std::span<const std::uint8_t> cdb,
                 const scsi_command_result& result) {
    if (command_log_file() == nullptr) {
        return;
    }
    char line[96];
    const auto reason = result.delivered && result.status == sam_status_check_condition
                            ? sense_reason(result.sense)
                            : std::nullopt;
    if (reason) {
        std::snprintf(line, sizeof line, " %02X %02X %02X %X %02X/%02X\n", cdb.empty() ? 0 : cdb[0],
                      cdb.size() > 2 ? cdb[2] : 0, result.status, (*reason)[0], (*reason)[1],
                      (*reason)[2]);
    } else if (result.delivered) {
        std::snprintf(line, sizeof line, " %02X %02X %02X\n", cdb.empty() ? 0 : cdb[0],
                      cdb.size() > 2 ? cdb[2] : 0, result.status);
    } else {
        std::snprintf(line, sizeof line, " %02X %02X not-delivered\n", cdb.empty() ? 0 : cdb[0],
                      cdb.size() > 2 ? cdb[2] : 0);
    }
    auto& log = host().command_log;
    log += unit.name.empty() ? std::string("-") : unit.name;
    log += line;
}

// One line per open of a port, in the columns of a command line: the device name, "open", "-"
// and "ok" or why the open failed.
void log_open(std::string_view device_name, const char* outcome) {
    if (command_log_file() == nullptr) {
        return;
    }
    auto& log = host().command_log;
    log += device_name;
    log += " open - ";
    log += outcome;
    log += '\n';
}

void append_command_log() {
    auto& log = host().command_log;
    const char* file = command_log_file();
    if (file == nullptr || log.empty()) {
        return;
    }
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << log;
    if (!out.flush()) {
        std::fprintf(stderr, "mirvos-sim: cannot append to %s\n", file);
    }
    log.clear();
}

void save_changes() {
    auto& h = host();
    append_command_log();
    std::string error;
    if (h.loaded && !save_enclosure_changes(*h.loaded, error)) {
        std::fprintf(stderr, "mirvos-sim: %s\n", error.c_str());
    }
}

// The enclosure, loaded on first use. A state directory that cannot be loaded is reported once
// on standard error and behaves as an enclosure without ports.
emulated_enclosure* enclosure() {
    auto& h = host();
    if (!h.attempted) {
        h.attempted = true;
        std::string error;
        const auto directory = emulated_state_directory();
        if (lock_state_directory(h.lock, directory, error)) {
            h.loaded = load_enclosure(directory, error);
        }
        if (!h.loaded) {
            std::fprintf(stderr, "mirvos-sim: %s: %s\n", directory.string().c_str(), error.c_str());
        }
        // A run that ends through exit() while a port is open still saves what it changed.
        static const bool registered = std::atexit(save_changes) == 0;
        (void)registered;
    }
    return h.loaded ? &h.loaded->enclosure : nullptr;
}

// Two handles of one port get along when each shares what the other asks for.
bool shares_with(const platform_port& open, std::uint32_t access, std::uint32_t share) {
    const auto needs = [](std::uint32_t a) {
        return ((a & generic_read) ? file_share_read : 0u) |
               ((a & generic_write) ? file_share_write : 0u);
    };
    return (needs(access) & ~open.share_mode) == 0 && (needs(open.desired_access) & ~share) == 0;
}

void describe(platform_transport_result& transport, const char* text) {
    std::snprintf(transport.text.data(), transport.text.size(), "%s", text);
}

} // namespace

void emulated_platform_forget_state() {
    auto& h = host();
    h.loaded.reset();
    h.attempted = false;
    unlock_state_directory(h.lock);
}

void platform_close_port(platform_port* port) noexcept {
    if (port == nullptr) {
        return;
    }
    auto& open = host().open_ports;
    std::erase(open, port);
    save_changes();
    const std::unique_ptr<platform_port> owned(port); // made by platform_open_port
}

port_handle platform_open_port(std::string_view device_name, std::uint32_t desired_access,
                               std::uint32_t share_mode, std::uint32_t& error) {
    const auto number = port_number_from_device_name(device_name);
    auto* model = enclosure();
    auto* port = number && model != nullptr ? enclosure_port(*model, *number) : nullptr;
    const port_state state = port != nullptr ? port_state_at_open(*port) : port_state::absent;
    const char* outcome = nullptr;
    if (state == port_state::absent) {
        error = error_file_not_found;
        outcome = "absent";
    } else if (state == port_state::unopenable) {
        error = error_access_denied;
        outcome = "unopenable";
    } else if (state == port_state::in_use) {
        error = error_sharing_violation;
        outcome = "in-use";
    }
    for (const auto* open : host().open_ports) {
        if (outcome == nullptr && open->number == *number &&
            !shares_with(*open, desired_access, share_mode)) {
            error = error_sharing_violation;
            outcome = "in-use";
        }
    }
    log_open(device_name, outcome != nullptr ? outcome : "ok");
    if (outcome != nullptr) {
        return {};
    }
    port_handle handle(
        std::make_unique<platform_port>(platform_port{*number, desired_access, share_mode})
            .release());
    host().open_ports.push_back(handle.get());
    return handle;
}

unit_listing platform_list_units(platform_port& handle) {
    auto* model = enclosure();
    auto* port = model != nullptr ? enclosure_port(*model, handle.number) : nullptr;
    if (port == nullptr || port->listing_fails) {
        return {unit_listing_result::failed, {}};
    }
    std::vector<listed_unit> units;
    for (const auto& unit : port->units) {
        listed_unit listed{unit.path_id, unit.target_id, unit.lun, {}};
        const auto inquiry = emulated_standard_inquiry(unit);
        std::copy_n(inquiry.begin(), std::min(inquiry.size(), listed.inquiry.size()),
                    listed.inquiry.begin());
        units.push_back(listed);
    }
    // Each path lists its units in the order of the configuration.
    return whole_listing_of(std::move(units));
}

bool platform_pass_through(pass_through_request& request, platform_transport_result& transport) {
    auto* model = enclosure();
    auto* port = model != nullptr ? enclosure_port(*model, request.unit.port.number) : nullptr;
    const unit_address& address = request.unit.address;
    auto* unit = port != nullptr ? port_unit(*port, address.path_id, address.target_id, address.lun)
                                 : nullptr;
    if (unit == nullptr) {
        describe(transport, "emulated: no such unit on the port");
        return false; // the request is not delivered
    }
    const bool data_in = request.direction == transfer_direction::in;
    const std::size_t length = std::min(request.data.size(), request_data_capacity);
    scsi_command_request command;
    command.cdb = request.cdb.first(std::min(request.cdb.size(), request_cdb_capacity));
    command.direction = length == 0 ? data_direction::none
                        : data_in   ? data_direction::in
                                    : data_direction::out;
    command.transfer_length = static_cast<std::uint32_t>(length);
    if (!data_in) {
        command.data_out = request.data.first(length);
    }
    // Data in go straight into the request's data: READ BUFFER copies the flash bytes once.
    std::size_t placed = 0;
    const auto result = emulated_unit_execute(
        *unit, command, data_in ? request.data.first(length) : std::span<std::uint8_t>{}, placed);
    log_command(*unit, command.cdb, result);
    if (!result.delivered) {
        // A unit without power never answers: a host gives up on the request when its time runs
        // out, as Linux reports with host_status DID_TIME_OUT.
        describe(transport,
                 unit->powered_off
                     ? "emulated: no answer, the unit lost power (timed out, DID_TIME_OUT)"
                     : "emulated: not delivered (injected fault)");
        return false;
    }
    describe(transport, "emulated: delivered");
    request.status = result.status;
    request.sense_length = std::min(result.sense.size(), request.sense.size());
    std::copy_n(result.sense.begin(), request.sense_length, request.sense.begin());
    request.residual = 0;
    if (data_in) {
        request.residual = request.data.size() - placed;
    }
    return true;
}
