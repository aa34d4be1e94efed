// SPDX-License-Identifier: BSD-2-Clause
#include "platforms/windows/pass_through_native64.h"

#include <algorithm>

namespace {

// An area of length 0 passes with any offset, since nothing is transferred through it. The sum is
// taken in 64 bits because a large 32-bit offset plus its length could wrap round and look small.
bool area_behind_header(std::uint32_t offset, std::uint32_t length) {
    return length == 0 || (offset >= pass_through_header_size &&
                           std::uint64_t{offset} + length <= pass_through_block_size);
}

void write_u64(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value) {
    pt_write_u32(bytes, offset, static_cast<std::uint32_t>(value));
    pt_write_u32(bytes, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

} // namespace

bool pass_through_to_native64(std::span<const std::uint8_t, pass_through_block_size> block,
                              native64_buffer native) {
    const std::uint32_t data_length = pt_read_u32(block, pt_data_transfer_length);
    const std::uint32_t data_offset = pt_read_u32(block, pt_data_buffer_offset);
    const std::uint32_t sense_offset = pt_read_u32(block, pt_sense_info_offset);
    if (!area_behind_header(data_offset, data_length) ||
        !area_behind_header(sense_offset, block[pt_sense_info_length])) {
        return false;
    }
    // Clears the 56-byte header and the 4 bytes up to offset 60, where the copy of the areas
    // begins. Together they overwrite the whole buffer, so its former contents do not matter; the
    // header's padding and the high byte of Length rely on these zeros.
    std::ranges::fill(native.first(native64_header_size + 4), std::uint8_t{0});
    native[pt_length] = native64_header_size;
    // ScsiStatus through DataIn, bytes 2 to 8, lie at the same offsets in both layouts and are
    // copied as one run.
    std::copy(block.begin() + pt_scsi_status, block.begin() + pt_data_in + 1,
              native.begin() + pt_scsi_status);
    pt_write_u32(native, pt_data_transfer_length, data_length);
    pt_write_u32(native, pt_timeout_value, pt_read_u32(block, pt_timeout_value));
    // The offset must follow the shifted area: 112 becomes 128. Without data it is 0, so an
    // unchecked offset of an empty area is not passed on.
    write_u64(native, native64_data_buffer_offset,
              data_length == 0 ? 0 : std::uint64_t{data_offset} + native64_shift);
    // The sense offset moves in the same way, from 48 to 64, and is 0 when no sense bytes are
    // asked for.
    pt_write_u32(native, native64_sense_info_offset,
                 block[pt_sense_info_length] == 0
                     ? 0
                     : sense_offset + static_cast<std::uint32_t>(native64_shift));
    std::copy_n(block.begin() + pt_cdb, pt_cdb_capacity, native.begin() + native64_cdb);
    // The sense and data areas move as one piece, including the gap between the header and the
    // sense area, so their distance from each other is kept.
    std::copy(block.begin() + pass_through_header_size, block.end(),
              native.begin() + pass_through_header_size + native64_shift);
    return true;
}

// The rest of the block's header, such as its offsets and CDB, keeps its 32-bit form, so
// pass_through_block_answer can read the block as if the driver had answered in it directly.
void pass_through_from_native64(std::span<const std::uint8_t, native64_buffer_size> native,
                                std::span<std::uint8_t, pass_through_block_size> block) {
    block[pt_scsi_status] = native[pt_scsi_status];
    block[pt_sense_info_length] = native[pt_sense_info_length];
    pt_write_u32(block, pt_data_transfer_length, pt_read_u32(native, pt_data_transfer_length));
    std::copy(native.begin() + pass_through_header_size + native64_shift, native.end(),
              block.begin() + pass_through_header_size);
}
