// SPDX-License-Identifier: BSD-2-Clause
// The platform operations on Linux: port N is SCSI host N, its units are the sg devices whose
// H:C:T:L has host N, and each request goes to the unit's /dev/sgX through the SG_IO ioctl.
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "platforms/linux_sg/linux_sg_port.h"
#include "platforms/linux_sg/linux_sg_request.h"
#include "scsi/scsi_operation_codes.h"

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

unique_fd::~unique_fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

namespace {

constexpr std::uint32_t max_unit_field = 0xFF;
constexpr unsigned inquiry_timeout_seconds = 60;

bool addressable(const scsi_hctl& address) {
    return address.channel <= max_unit_field && address.target <= max_unit_field &&
           address.lun <= max_unit_field;
}

// Standard INQUIRY through SG_IO, for kernels that keep no "inquiry" attribute in sysfs.
std::optional<standard_inquiry> inquiry_through_sg_io(int fd) {
    standard_inquiry data{};
    std::array<std::uint8_t, 6> cdb{scsi_op_inquiry, 0x00, 0x00, 0x00, standard_inquiry_size, 0x00};
    std::array<std::uint8_t, request_sense_capacity> sense{};
    sg_io_hdr io{};
    io.interface_id = sg_interface_id;
    io.cmdp = cdb.data();
    io.cmd_len = cdb.size();
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.dxferp = data.data();
    io.dxfer_len = data.size();
    io.sbp = sense.data();
    io.mx_sb_len = sense.size();
    io.timeout = inquiry_timeout_seconds * sg_timeout_ms_per_second;
    if (::ioctl(fd, SG_IO, &io) < 0 || !sg_io_answered(io) || io.status != 0) {
        return std::nullopt;
    }
    return data;
}

} // namespace

// Share mode: sg knows one kind of exclusion, O_EXCL, which fails (EBUSY under O_NONBLOCK) while
// anyone else has the device open and makes every later open fail the same way. A caller that
// leaves FILE_SHARE_WRITE out wants to keep other writers away, and every user of a port writes
// commands to it, so that request becomes O_EXCL on each unit of the port. EBUSY, from either
// side, is reported as error_sharing_violation. O_NONBLOCK only affects read(); SG_IO still waits
// for the command to finish. sg refuses O_EXCL on a read-only open (EPERM), so a port opened
// without write access takes no exclusion; no caller asks for that.
int sg_open_flags(std::uint32_t desired_access, std::uint32_t share_mode) {
    const bool writes = (desired_access & generic_write) != 0;
    int flags = O_NONBLOCK | O_CLOEXEC | (writes ? O_RDWR : O_RDONLY);
    if (writes && (share_mode & file_share_write) == 0) {
        flags |= O_EXCL;
    }
    return flags;
}

port_handle linux_sg_open_port(const linux_sg_roots& roots, std::string_view device_name,
                               std::uint32_t desired_access, std::uint32_t share_mode,
                               std::uint32_t& error) {
    const auto number = port_number_from_device_name(device_name);
    if (!number || *number < 0 || !scsi_host_present(roots.sysfs, *number)) {
        error = error_file_not_found;
        return {};
    }
    const int flags = sg_open_flags(desired_access, share_mode);
    port_handle port(std::make_unique<platform_port>().release());
    bool denied = false;
    for (auto& unit : sg_units_of_host(roots.sysfs, *number)) {
        if (!addressable(unit.address)) {
            continue;
        }
        const int fd = ::open((roots.dev / unit.sg_name).c_str(), flags);
        if (fd < 0) {
            if (errno == EBUSY) {
                error = error_sharing_violation;
                return {};
            }
            denied = denied || errno == EACCES || errno == EPERM;
            continue; // a unit without a usable node is left out of the port
        }
        port->units.push_back({unique_fd(fd), unit.address, unit.inquiry});
    }
    if (port->units.empty() && denied) {
        error = error_access_denied;
        return {};
    }
    return port;
}

port_handle platform_open_port(std::string_view device_name, std::uint32_t desired_access,
                               std::uint32_t share_mode, std::uint32_t& error) {
    return linux_sg_open_port({"/sys", "/dev"}, device_name, desired_access, share_mode, error);
}

void platform_close_port(platform_port* port) noexcept {
    std::unique_ptr<platform_port>{port};
}

unit_listing platform_list_units(platform_port& port) {
    std::vector<listed_unit> units;
    for (const auto& unit : port.units) {
        auto inquiry = unit.inquiry ? unit.inquiry : inquiry_through_sg_io(unit.fd.get());
        if (!inquiry) {
            continue;
        }
        units.push_back({static_cast<std::uint8_t>(unit.address.channel),
                         static_cast<std::uint8_t>(unit.address.target),
                         static_cast<std::uint8_t>(unit.address.lun), *inquiry});
    }
    return whole_listing_of(std::move(units));
}

bool platform_pass_through(pass_through_request& request, platform_transport_result& transport) {
    const auto& units = request.unit.port.units;
    const auto unit = std::ranges::find_if(units, [&](const sg_port_unit& candidate) {
        return unit_address{static_cast<std::uint8_t>(candidate.address.channel),
                            static_cast<std::uint8_t>(candidate.address.target),
                            static_cast<std::uint8_t>(candidate.address.lun)} ==
               request.unit.address;
    });
    if (unit == units.end()) {
        describe_sg_refusal("no sg device of this unit on the port", transport);
        return false;
    }
    auto io = request_to_sg_io(request);
    if (!io) {
        describe_sg_refusal("request block not sendable", transport);
        return false;
    }
    if (::ioctl(unit->fd.get(), SG_IO, &*io) < 0) {
        describe_sg_io_error(errno, transport);
        return false;
    }
    describe_sg_io(*io, transport);
    return request_from_sg_io(*io, request);
}
