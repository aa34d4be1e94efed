// Placeholder: an enclosure with no ports.
#include "scsi/platform.h"

struct platform_port {};

void platform_close_port(platform_port*) noexcept {}

port_handle platform_open_port(std::string_view, std::uint32_t, std::uint32_t, std::uint32_t& error) {
    error = error_file_not_found;
    return {};
}

bool platform_list_units(platform_port&, std::span<std::uint8_t>) { return false; }

bool platform_pass_through(platform_port&, std::span<std::uint8_t, pass_through_block_size>) {
    return false;
}
