// SPDX-License-Identifier: BSD-2-Clause
// Translation between the transport's pass_through_request and the Linux sg_io_hdr, kept apart
// from the ioctl so that it can be checked without a device.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <optional>
#include <span>

#include "scsi/platform.h"

// An sg_io_hdr for the request: the CDB, the data and the sense buffer all point into the
// request's own spans, so the kernel reads and writes them in place. The request's timeout is in
// seconds, the sg timeout in milliseconds. Returns nothing when the request cannot be sent: a CDB
// of 0 or more than 16 bytes, more data than one request carries, or a sense buffer longer than
// sg can say.
std::optional<sg_io_hdr> request_to_sg_io(pass_through_request& request);

// SG_IO header values shared by every request the backend sends.
inline constexpr int sg_interface_id = 'S';
inline constexpr unsigned sg_timeout_ms_per_second = 1000;

// Whether the request reached the unit and it answered: the adapter and the driver report no
// error (a DRIVER_SENSE flag only says that sense data came back). The unit's SCSI status is then
// in io.status.
bool sg_io_answered(const sg_io_hdr& io);

// If sg_io_answered, fills in the request's status, residual and sense length (sense bytes
// written), and clears the part of a data-in buffer that the unit did not fill; otherwise leaves
// the request untouched.
bool request_from_sg_io(const sg_io_hdr& io, pass_through_request& request);

// The transport result of an SG_IO that returned: errno 0, the host and driver status with the
// Linux names of their values ("SG_IO: errno 0, host_status 0x01 (DID_NO_CONNECT), ...").
void describe_sg_io(const sg_io_hdr& io, platform_transport_result& transport);

// An SG_IO ioctl that failed, or a request that never reached it.
void describe_sg_io_error(int error_number, platform_transport_result& transport);
void describe_sg_refusal(const char* why, platform_transport_result& transport);
