// SPDX-License-Identifier: BSD-2-Clause
// The buffer transfer engine: a whole range of an expander buffer moved in 16 KiB READ BUFFER /
// WRITE BUFFER pieces, each piece tried up to three times, with the progress display of writes
// and the read-back verification.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "general/program_general_usage.h"
#include "scsi/flash_map.h"
#include "scsi/scsi_command_trace.h"
#include "scsi/scsi_generic_assistance_windows.h"

std::uint8_t scsi_write_present_flag = progress_display_dots;
std::vector<device_write_entry> scsi_device_writes;

namespace {

constexpr std::uint8_t retries_per_piece = 2;
constexpr int progress_full_scale = 1000; // tenths of a percent
constexpr int progress_ceiling = 999;

// Six characters wide; a redraw first steps back over the previous six.
void print_percentage(bool redraw, int whole, int tenth) {
    if (redraw) {
        std::fputs("\b\b\b\b\b\b", stdout);
    }
    std::printf("%3d.%1d%%", whole, tenth);
    std::fflush(stdout);
}

// Sends the pieces of [offset, offset + length) one after another; after each piece that
// succeeds, on_piece is told. Returns 0, or the result of the third failed try of a piece.
template <typename SendPiece, typename OnPiece>
int transfer_pieces(int length, SendPiece send_piece, OnPiece on_piece) {
    int done = 0;
    int piece = transfer_piece_size;
    std::uint8_t allowance = retries_per_piece;
    while (done < length) {
        if (done + piece >= length) {
            piece = length - done;
        }
        scsi_trace_next_retry(retries_per_piece - allowance);
        const int result = send_piece(done, piece);
        if (result == scsi_status_good) {
            allowance = retries_per_piece;
            done += piece;
            on_piece();
        } else if (allowance == 0) {
            return result;
        } else {
            --allowance;
        }
    }
    return scsi_status_good;
}

} // namespace

int scsi_read_buffer(const scsi_device_scan_data* record, std::uint8_t mode, std::uint8_t buffer_id,
                     int length, int offset, std::span<std::uint8_t> destination) {
    if (record == nullptr ||
        (length > 0 && static_cast<std::size_t>(length) > destination.size())) {
        return scsi_not_delivered;
    }
    if (length <= 0) {
        return scsi_status_good;
    }
    auto port = scsi_open_record_port(*record, file_share_read);
    if (!port) {
        return scsi_not_delivered;
    }
    return transfer_pieces(
        length,
        [&](int done, int piece) {
            return scsi_read_buffer_io(scsi_record_unit(*port, *record),
                                       {mode, buffer_id, offset + done}, piece,
                                       destination.subspan(static_cast<std::size_t>(done)));
        },
        [] {});
}

int scsi_write_buffer(const scsi_device_scan_data* record, std::uint8_t mode,
                      std::uint8_t buffer_id, int length, int offset,
                      std::span<const std::uint8_t> source) {
    if (record == nullptr || (length > 0 && static_cast<std::size_t>(length) > source.size())) {
        return scsi_not_delivered;
    }
    if (length <= 0) {
        return scsi_status_good;
    }
    auto port = scsi_open_record_port(*record, file_share_read | file_share_write);
    if (!port) {
        return scsi_not_delivered;
    }
    const std::uint8_t display = scsi_write_present_flag;
    const int step = transfer_piece_size * progress_full_scale / length;
    int progress = 0;
    if (display == progress_display_percentage) {
        print_percentage(false, 0, 0);
    }
    const int result = transfer_pieces(
        length,
        [&](int done, int piece) {
            return scsi_write_buffer_io(scsi_record_unit(*port, *record),
                                        {mode, buffer_id, offset + done}, piece,
                                        source.subspan(static_cast<std::size_t>(done)));
        },
        [&] {
            if (display == progress_display_percentage) {
                progress = std::min(progress + step, progress_ceiling);
                print_percentage(true, progress / 10, progress % 10);
            } else if (display == progress_display_dots) {
                print_and_flush(".");
            }
        });
    if (result != scsi_status_good) {
        return result;
    }
    if (display == progress_display_percentage) {
        std::printf("\b\b\b\b\b\b%3d.0%%", 100);
        std::fflush(stdout);
    }
    scsi_device_writes.push_back({false, mode, buffer_id, length, false});
    return scsi_status_good;
}

int scsi_write_buffer_verification(const scsi_device_scan_data* record, std::uint8_t buffer_id,
                                   int length, std::span<const std::uint8_t> written) {
    if (length > 0 && static_cast<std::size_t>(length) > written.size()) {
        return scsi_verification_mismatch;
    }
    const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
    std::vector<std::uint8_t> read_back(size);
    const int result = scsi_read_buffer(record, buffer_mode_data, buffer_id, length, 0, read_back);
    if (result != scsi_status_good) {
        return result;
    }
    // memcmp runs at memory speed; the differing byte is searched only once one is known.
    if (size > 0 && std::memcmp(read_back.data(), written.data(), size) != 0) {
        const auto differs = std::mismatch(read_back.begin(), read_back.end(), written.begin());
        scsi_trace_read_back_differs(buffer_id,
                                     static_cast<std::size_t>(differs.first - read_back.begin()));
        return scsi_verification_mismatch;
    }
    // The entry of the write this read-back checked: the latest one to the same buffer.
    for (auto entry = scsi_device_writes.rbegin(); entry != scsi_device_writes.rend(); ++entry) {
        if (!entry->string_out && entry->buffer_id == buffer_id) {
            entry->verified = entry->length == length;
            break;
        }
    }
    return 0;
}
