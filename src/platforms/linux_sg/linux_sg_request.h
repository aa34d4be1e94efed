// SPDX-License-Identifier: BSD-2-Clause
// Translation between the pass-through request block and the Linux sg_io_hdr, kept apart from the
// ioctl so that it can be checked without a device.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <optional>
#include <span>

#include "scsi/pass_through_request.h"
#include "scsi/platform.h"

using pass_through_block = std::span<std::uint8_t, pass_through_block_size>;

// The unit a request block is addressed to (PathId, TargetId, Lun).
struct block_unit_address {
    std::uint8_t path_id = 0;
    std::uint8_t target_id = 0;
    std::uint8_t lun = 0;
    bool operator==(const block_unit_address&) const = default;
};

block_unit_address pass_through_unit(pass_through_block block);

// An sg_io_hdr for the request in block: the CDB, the data and the sense buffer all point into the
// block itself (at Cdb, DataBufferOffset and SenseInfoOffset), so the kernel reads and writes the
// block in place. TimeOutValue is in seconds, the sg timeout in milliseconds. Returns nothing when
// the header describes a request that cannot be sent: a CdbLength of 0 or above 16, a data or
// sense area that leaves the block, or a DataIn other than in or out with data to move.
std::optional<sg_io_hdr> pass_through_to_sg_io(pass_through_block block);

// SG_IO header values shared by every request the backend sends.
inline constexpr int sg_interface_id = 'S';
inline constexpr unsigned sg_timeout_ms_per_second = 1000;

// Whether the request reached the unit and it answered: the adapter and the driver report no
// error (a DRIVER_SENSE flag only says that sense data came back). The unit's SCSI status is then
// in io.status.
bool sg_io_answered(const sg_io_hdr& io);

// If sg_io_answered, writes back ScsiStatus,
// DataTransferLength (bytes moved, as the Windows port driver reports them) and SenseInfoLength
// (sense bytes written), and clears the part of a data-in area that the unit did not fill;
// otherwise leaves the block untouched.
bool pass_through_from_sg_io(const sg_io_hdr& io, pass_through_block block);

// The transport result of an SG_IO that returned: errno 0, the host and driver status with the
// Linux names of their values ("SG_IO: errno 0, host_status 0x01 (DID_NO_CONNECT), ...").
void describe_sg_io(const sg_io_hdr& io, platform_transport_result& transport);

// An SG_IO ioctl that failed, or a request that never reached it.
void describe_sg_io_error(int error_number, platform_transport_result& transport);
void describe_sg_refusal(const char* why, platform_transport_result& transport);
