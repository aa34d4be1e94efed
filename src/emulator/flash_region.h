// SPDX-License-Identifier: BSD-2-Clause
// A flash region of an emulated expander. A region kept in a state directory is read from its
// file only when a command first touches it; until then it knows only its file and its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// An allocator whose elements made without a value are left as they are: a region's buffer is
// filled from its file whole, so zero-filling it first would be wasted work.
template <typename T> struct default_init_allocator : std::allocator<T> {
    using std::allocator<T>::allocator;
    template <typename U> struct rebind { using other = default_init_allocator<U>; };
    template <typename U> void construct(U* at) noexcept { ::new (static_cast<void*>(at)) U; }
    template <typename U, typename... Args> void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

using flash_region_buffer = std::vector<std::uint8_t, default_init_allocator<std::uint8_t>>;

struct flash_region {
    flash_region_buffer bytes; // the region's bytes once loaded
    bool dirty = false;        // the bytes differ from what the region's file holds
    bool loaded = true;
    // The region's file holds every byte of the region (it is neither missing nor shorter), so
    // a write that leaves the bytes as they are leaves nothing to save.
    bool file_holds_all = false;
    // Until loaded: the file that holds the start of the region (empty: none, the region reads
    // as erased) and the region's size (at least the file's).
    std::string file;
    std::size_t size = 0;
};

// A region not loaded yet whose bytes come from `file`, or are erased when it does not exist.
// Nothing is read yet, but a file that is there must be a readable regular file: when it is
// not, returns false and sets error to "cannot read FILE".
bool prepare_flash_region(flash_region& region, std::string file, std::size_t default_size,
                          std::string& error);

// The region's size, loaded or not.
std::size_t flash_region_size(const flash_region& region);

// `length` bytes of the region from `offset` (a range inside it), read from the file alone when
// the region is not loaded yet; nullopt when the file cannot be read now.
std::optional<std::vector<std::uint8_t>> read_flash_region(const flash_region& region,
                                                           std::size_t offset, std::size_t length);

// Fills `bytes` with the region's bytes from `offset` (a range inside it), taken from the file
// alone when the region is not loaded yet; false when the file cannot be read now.
bool read_flash_region_into(const flash_region& region, std::size_t offset,
                            std::span<std::uint8_t> bytes);

// For a region not loaded yet whose file holds all its bytes: true when the file already holds
// `data` at `offset` (a range inside the region), so that writing them there changes nothing;
// false otherwise (a loaded region, a file that lacks bytes, other bytes). Compared piece by
// piece, without loading the region. nullopt when the file cannot be read now.
std::optional<bool> flash_file_holds(const flash_region& region, std::size_t offset,
                                     std::span<const std::uint8_t> data);

// Reads the region's bytes if that has not happened yet: the file's bytes, then 0xFF up to the
// region's size. False when the file cannot be read now (the region stays unloaded).
bool load_flash_region(flash_region& region);
