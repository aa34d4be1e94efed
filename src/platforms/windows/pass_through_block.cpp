// SPDX-License-Identifier: BSD-2-Clause
#include "platforms/windows/pass_through_block.h"

bool pass_through_block_from_request(const pass_through_request& request,
                                     std::span<std::uint8_t, pass_through_block_size> block) {
    // These limits are 16 CDB bytes, 16384 data bytes and 64 sense bytes. They are checked before
    // the first write, so a refused request leaves the block as it was, and they make the
    // narrowing casts to 8-bit lengths below lossless.
    if (request.cdb.size() > pt_cdb_capacity || request.data.size() > pt_data_area_size ||
        request.sense.size() > pt_sense_area_size) {
        return false;
    }
    // Length is a 16-bit little-endian field: 44 is stored as the bytes 44 and 0.
    block[pt_length] = static_cast<std::uint8_t>(pass_through_header_size);
    block[pt_length + 1] = static_cast<std::uint8_t>(pass_through_header_size >> 8);
    block[pt_path_id] = request.unit.address.path_id;
    block[pt_target_id] = request.unit.address.target_id;
    block[pt_lun] = request.unit.address.lun;
    block[pt_cdb_length] = static_cast<std::uint8_t>(request.cdb.size());
    block[pt_sense_info_length] = static_cast<std::uint8_t>(request.sense.size());
    // The enumerator goes into DataIn without translation; platform_windows.cpp asserts that its
    // values equal the SCSI_IOCTL_DATA constants.
    block[pt_data_in] = static_cast<std::uint8_t>(request.direction);
    pt_write_u32(block, pt_data_transfer_length, static_cast<std::uint32_t>(request.data.size()));
    pt_write_u32(block, pt_timeout_value, request.timeout_seconds);
    pt_write_u32(block, pt_data_buffer_offset, pt_data_area);
    pt_write_u32(block, pt_sense_info_offset, pt_sense_area);
    std::ranges::copy(request.cdb, block.begin() + pt_cdb);
    if (request.direction == transfer_direction::out) {
        std::ranges::copy(request.data, block.begin() + pt_data_area);
    }
    return true;
}

// The request must be the one the block was built from: the copies below take their sizes from its
// buffers, which the builder has checked against the areas of the block.
void pass_through_block_answer(std::span<const std::uint8_t, pass_through_block_size> block,
                               pass_through_request& request) {
    request.status = block[pt_scsi_status];
    request.sense_length = block[pt_sense_info_length];
    // The whole sense buffer is copied, whatever the driver delivered; sense_length tells how much
    // of it counts.
    std::copy_n(block.begin() + pt_sense_area, request.sense.size(), request.sense.begin());
    if (request.direction == transfer_direction::in) {
        std::copy_n(block.begin() + pt_data_area, request.data.size(), request.data.begin());
    }
    const std::size_t moved = pt_read_u32(block, pt_data_transfer_length);
    // With 512 bytes asked and 100 moved the residual is 412. The minimum keeps the subtraction
    // from wrapping if moved is larger than the buffer.
    request.residual = request.data.size() - std::min(moved, request.data.size());
}
