// SPDX-License-Identifier: BSD-2-Clause
// The buffer transfer engine: a whole range of an expander buffer moved in 16 KiB READ BUFFER /
// WRITE BUFFER pieces, each piece tried up to three times, with the progress display of writes
// and the read-back verification.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "general/program_general_usage.h"
#include "scsi/flash_map.h"
#include "scsi/scsi_command_trace.h"
#include "scsi/scsi_generic_assistance_windows.h"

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
// succeeds, on_piece is told where it starts and how long it is. Returns 0, or the result of the
// third failed try of a piece.
template <typename SendPiece, typename OnPiece>
int transfer_pieces(scsi_run_context& context, int length, SendPiece send_piece, OnPiece on_piece) {
    int done = 0;
    int piece = transfer_piece_size;
    std::uint8_t allowance = retries_per_piece;
    while (done < length) {
        if (done + piece >= length) {
            piece = length - done;
        }
        scsi_trace_next_retry(context, retries_per_piece - allowance);
        const int result = send_piece(done, piece);
        if (result == scsi_status_good) {
            allowance = retries_per_piece;
            on_piece(done, piece);
            done += piece;
        } else if (allowance == 0) {
            return result;
        } else {
            --allowance;
        }
    }
    return scsi_status_good;
}

std::size_t as_size(int count) {
    return static_cast<std::size_t>(count);
}

// Reads [place.offset, place.offset + length) piece by piece, each piece landing where
// land(done, piece) says; after each piece that arrives, on_piece(done, piece) is told.
struct piece_range {
    scsi_buffer_place place;
    int length = 0;
};

template <typename Land, typename OnPiece>
int read_pieces(scsi_run_context& context, const scsi_device_scan_data& record,
                const piece_range& range, Land land, OnPiece on_piece) {
    if (range.length <= 0) {
        return scsi_status_good;
    }
    auto port = scsi_open_record_port(context, record, file_share_read);
    if (!port) {
        return scsi_not_delivered;
    }
    const scsi_buffer_place& place = range.place;
    return transfer_pieces(
        context, range.length,
        [&](int done, int piece) {
            return scsi_read_buffer_into(context, scsi_record_unit(*port, record),
                                         {place.mode, place.buffer_id, place.offset + done}, piece,
                                         land(done, piece));
        },
        on_piece);
}

} // namespace

int scsi_read_buffer(scsi_run_context& context, const scsi_device_scan_data* record,
                     const scsi_buffer_place& place, int length,
                     std::span<std::uint8_t> destination) {
    if (record == nullptr ||
        (length > 0 && static_cast<std::size_t>(length) > destination.size())) {
        return scsi_not_delivered;
    }
    return read_pieces(
        context, *record, {place, length},
        [&](int done, int) { return destination.subspan(as_size(done)); }, [](int, int) {});
}

int scsi_write_buffer(scsi_run_context& context, const scsi_device_scan_data* record,
                      const scsi_buffer_place& place, int length,
                      std::span<const std::uint8_t> source) {
    if (record == nullptr || (length > 0 && static_cast<std::size_t>(length) > source.size())) {
        return scsi_not_delivered;
    }
    if (length <= 0) {
        return scsi_status_good;
    }
    auto port = scsi_open_record_port(context, *record, file_share_read | file_share_write);
    if (!port) {
        return scsi_not_delivered;
    }
    const std::uint8_t display = context.scsi_write_present_flag;
    const int step = transfer_piece_size * progress_full_scale / length;
    int progress = 0;
    if (display == progress_display_percentage) {
        print_percentage(false, 0, 0);
    }
    const int result = transfer_pieces(
        context, length,
        [&](int done, int piece) {
            return scsi_write_buffer_io(context, scsi_record_unit(*port, *record),
                                        {place.mode, place.buffer_id, place.offset + done}, piece,
                                        source.subspan(static_cast<std::size_t>(done)));
        },
        [&](int, int) {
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
    context.scsi_device_writes.push_back({false, place.mode, place.buffer_id, length, false});
    return scsi_status_good;
}

int scsi_write_buffer_verification(scsi_run_context& context, const scsi_device_scan_data* record,
                                   std::uint8_t buffer_id, int length,
                                   std::span<const std::uint8_t> written) {
    if (length > 0 && static_cast<std::size_t>(length) > written.size()) {
        return scsi_verification_mismatch;
    }
    if (record == nullptr) {
        return scsi_not_delivered;
    }
    // Each piece lands in the same scratch and is compared there with one memcmp; the differing
    // byte is searched only once one is known. Every piece is read even after a difference.
    std::array<std::uint8_t, transfer_piece_size> piece_bytes; // written by each read first
    std::optional<std::size_t> first_difference;
    const int result = read_pieces(
        context, *record, {{buffer_mode_data, buffer_id, 0}, length},
        [&](int, int) { return std::span<std::uint8_t>(piece_bytes); },
        [&](int done, int piece) {
            const auto read_back = std::span(piece_bytes).first(as_size(piece));
            const auto expected = written.subspan(as_size(done), as_size(piece));
            if (first_difference ||
                std::memcmp(read_back.data(), expected.data(), read_back.size()) == 0) {
                return;
            }
            const auto differs = std::ranges::mismatch(read_back, expected);
            first_difference =
                as_size(done) + static_cast<std::size_t>(differs.in1 - read_back.begin());
        });
    if (result != scsi_status_good) {
        return result;
    }
    if (first_difference) {
        scsi_trace_read_back_differs(context, buffer_id, *first_difference);
        return scsi_verification_mismatch;
    }
    // The entry of the write this read-back checked: the latest one to the same buffer.
    for (auto entry = context.scsi_device_writes.rbegin();
         entry != context.scsi_device_writes.rend(); ++entry) {
        if (!entry->string_out && entry->buffer_id == buffer_id) {
            entry->verified = entry->length == length;
            break;
        }
    }
    return 0;
}
