#include "platforms/linux_sg/linux_sg_request.h"

#include <algorithm>
#include <limits>

namespace {

// Low nibble of sg_io_hdr.driver_status (the upper nibble holds suggestions).
constexpr unsigned driver_status_mask = 0x0F;
constexpr unsigned driver_ok = 0x00;
constexpr unsigned driver_sense = 0x08;

bool area_inside_block(std::uint64_t offset, std::uint64_t length) {
    return offset + length <= pass_through_block_size;
}

} // namespace

block_unit_address pass_through_unit(pass_through_block block) {
    return {block[pt_path_id], block[pt_target_id], block[pt_lun]};
}

std::optional<sg_io_hdr> pass_through_to_sg_io(pass_through_block block) {
    const std::uint8_t cdb_length = block[pt_cdb_length];
    const std::uint8_t sense_length = block[pt_sense_info_length];
    const std::uint8_t data_in = block[pt_data_in];
    const std::uint32_t data_length = pt_read_u32(block, pt_data_transfer_length);
    const std::uint32_t data_offset = pt_read_u32(block, pt_data_buffer_offset);
    const std::uint32_t sense_offset = pt_read_u32(block, pt_sense_info_offset);
    const std::uint32_t timeout_seconds = pt_read_u32(block, pt_timeout_value);

    if (cdb_length == 0 || cdb_length > pt_cdb_capacity) {
        return std::nullopt;
    }
    if (!area_inside_block(sense_offset, sense_length) ||
        !area_inside_block(data_offset, data_length)) {
        return std::nullopt;
    }
    if (data_length != 0 && data_in != scsi_ioctl_data_in && data_in != scsi_ioctl_data_out) {
        return std::nullopt;
    }

    sg_io_hdr io{};
    io.interface_id = sg_interface_id;
    io.cmdp = block.data() + pt_cdb;
    io.cmd_len = cdb_length;
    if (data_length == 0) {
        io.dxfer_direction = SG_DXFER_NONE;
    } else {
        io.dxfer_direction = data_in == scsi_ioctl_data_in ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
        io.dxferp = block.data() + data_offset;
        io.dxfer_len = data_length;
    }
    if (sense_length != 0) {
        io.sbp = block.data() + sense_offset;
        io.mx_sb_len = sense_length;
    }
    constexpr std::uint64_t max_timeout = std::numeric_limits<decltype(io.timeout)>::max();
    io.timeout = static_cast<decltype(io.timeout)>(std::min<std::uint64_t>(
        std::uint64_t{timeout_seconds} * sg_timeout_ms_per_second, max_timeout));
    return io;
}

bool sg_io_answered(const sg_io_hdr& io) {
    const unsigned driver = io.driver_status & driver_status_mask;
    return io.host_status == 0 && (driver == driver_ok || driver == driver_sense);
}

bool pass_through_from_sg_io(const sg_io_hdr& io, pass_through_block block) {
    if (!sg_io_answered(io)) {
        return false;
    }
    block[pt_scsi_status] = io.status;
    const auto moved = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(std::int64_t{io.dxfer_len} - io.resid, 0, io.dxfer_len));
    pt_write_u32(block, pt_data_transfer_length, moved);
    // sg may copy its whole bounce buffer back, stale bytes included; what the unit did not send
    // must read as zero, as the block came.
    const std::uint32_t data_offset = pt_read_u32(block, pt_data_buffer_offset);
    if (io.dxfer_direction == SG_DXFER_FROM_DEV && area_inside_block(data_offset, io.dxfer_len)) {
        std::fill(block.begin() + data_offset + moved, block.begin() + data_offset + io.dxfer_len,
                  std::uint8_t{0});
    }
    block[pt_sense_info_length] = std::min(io.sb_len_wr, io.mx_sb_len);
    return true;
}
