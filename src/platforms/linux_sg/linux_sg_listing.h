// Builds a port's unit listing in the layout of the Windows SCSI_ADAPTER_BUS_INFO output, which
// discovery walks whatever the host.
#pragma once

#include <cstdint>
#include <span>

#include "platforms/linux_sg/linux_sg_sysfs.h"

// One unit of the listing: its Windows address (path id = Linux channel) and INQUIRY data.
struct listed_unit {
    std::uint8_t path_id = 0;
    std::uint8_t target_id = 0;
    std::uint8_t lun = 0;
    standard_inquiry inquiry{};
};

inline constexpr std::size_t listing_bus_entry_size = 8;
inline constexpr std::uint8_t max_listed_path_id = 254;
inline constexpr std::size_t listing_unit_header_size = 12;
inline constexpr std::size_t listing_unit_entry_size =
    listing_unit_header_size + standard_inquiry_size;

// Writes the listing: NumberOfBuses at 0 (highest path id + 1), one 8-byte SCSI_BUS_DATA per bus
// from offset 4, then the SCSI_INQUIRY_DATA entries of bus 0, bus 1, ... chained by
// NextInquiryDataOffset (0 after a bus's last entry). Units must come ordered by path id. Units
// that do not fit into the listing are left out, so the counts only name entries that are there.
// Units on path 255 are left out too: the bus count would not fit its byte. Returns false when
// not even the bus table fits.
bool build_inquiry_listing(std::span<const listed_unit> units, std::span<std::uint8_t> listing);
