// SPDX-License-Identifier: BSD-2-Clause
#include "platforms/linux_sg/linux_sg_sysfs.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>
#include <tuple>

namespace {

// Accepts the text only if the number uses all of it: "12a", an empty text and a value too large
// for T all fail. On failure value may already have been changed.
template <typename T> bool parse_decimal(std::string_view text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

bool is_sg_name(std::string_view name) {
    std::uint32_t number = 0;
    return name.starts_with("sg") && parse_decimal(name.substr(2), number);
}

std::optional<standard_inquiry> read_inquiry(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    standard_inquiry inquiry{};
    in.read(reinterpret_cast<char*>(inquiry.data()), inquiry.size());
    // A short read is accepted and the bytes after it stay zero; only a read that yields nothing
    // counts as no inquiry data.
    if (in.gcount() <= 0) {
        return std::nullopt;
    }
    return inquiry;
}

} // namespace

std::optional<scsi_hctl> parse_hctl(std::string_view text) {
    std::array<std::string_view, 4> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto colon = text.find(':');
        // A colon must be missing at the last field and nowhere else. "1:2:3" fails at the third
        // field and "1:2:3:4:5" at the fourth.
        if ((colon == std::string_view::npos) != (i == fields.size() - 1)) {
            return std::nullopt;
        }
        fields[i] = text.substr(0, colon);
        text = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    }
    scsi_hctl address;
    if (!parse_decimal(fields[0], address.host) || !parse_decimal(fields[1], address.channel) ||
        !parse_decimal(fields[2], address.target) || !parse_decimal(fields[3], address.lun)) {
        return std::nullopt;
    }
    return address;
}

bool scsi_host_present(const std::filesystem::path& sysfs_root, std::uint32_t host) {
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as absent instead of
    // throwing.
    return std::filesystem::exists(
        sysfs_root / "class" / "scsi_host" / ("host" + std::to_string(host)), ec);
}

std::vector<sg_unit> sg_units_of_host(const std::filesystem::path& sysfs_root, std::uint32_t host) {
    std::vector<sg_unit> units;
    std::error_code ec;
    // A class directory that cannot be opened gives an empty list, and an error midway ends the
    // loop with the units found so far.
    for (std::filesystem::directory_iterator it(sysfs_root / "class" / "scsi_generic", ec), end;
         !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        const auto name = entry.path().filename().string();
        if (!is_sg_name(name)) {
            continue;
        }
        std::error_code link_error;
        // The link's text is read without following it; its last component, such as "2:0:5:1", is
        // the unit's address.
        const auto target = std::filesystem::read_symlink(entry.path() / "device", link_error);
        if (link_error) {
            continue;
        }
        const auto address = parse_hctl(target.filename().string());
        if (!address || address->host != host) {
            continue;
        }
        // A unit whose inquiry file cannot be read is still listed, with no inquiry.
        units.push_back({name, *address, read_inquiry(entry.path() / "device" / "inquiry")});
    }
    // Directory order is unspecified. Sorting by channel first gives the path order that
    // build_inquiry_listing requires; the host is the same for all units.
    std::ranges::sort(units, [](const sg_unit& a, const sg_unit& b) {
        return std::tie(a.address.channel, a.address.target, a.address.lun) <
               std::tie(b.address.channel, b.address.target, b.address.lun);
    });
    return units;
}
