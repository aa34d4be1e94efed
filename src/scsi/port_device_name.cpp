/*
 * Extracts the port number from a Windows SCSI port name, or gives nullopt.
 */
#include <charconv>

#include "scsi/platform.h"

std::optional<int> port_number_from_device_name(std::string_view device_name) {
    constexpr std::string_view prefix = "\\\\.\\SCSI";
    if (!device_name.starts_with(prefix) || !device_name.ends_with(':')) {
        return std::nullopt;
    }
    // An 11-character name ending in "SCSI12:" leaves 11 - 8 - 1 = 2 characters, "12".
    const auto digits = device_name.substr(prefix.size(), device_name.size() - prefix.size() - 1);
    int number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars stops quietly at "x" in "1x"; only the end check refuses it.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}
