// SPDX-License-Identifier: BSD-2-Clause
#include "tcmu/tcmu_configfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Builds loopback targets and user backstores through directories, links and attribute writes
// under configfs, and removes them again. The building functions share the caller's journal: what
// they create is appended as soon as it exists, and undo_from pops and reverses it from the back.
// When one of them fails, the recorded items stay in the journal until the caller passes it to
// tcmu_take_down. tcmu_link_lun comes last for a LUN, because it needs the portal group made by
// tcmu_place_targets and the directory made by tcmu_create_backstore.
constexpr long configfs_magic = 0x62656570;

fs::path target_root() {
    return fs::path(tcmu_configfs_mount) / "target";
}

fs::path user_hba() {
    return target_root() / "core" / "user_0";
}

// Reads errno, so it has to be called directly after the call that failed.
std::string system_error(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// An existing directory counts as a failure (EEXIST), so the journal holds only directories made
// here. Callers that can share a directory test for it first; one that was already there is then
// not journaled and outlives the take-down.
bool make_directory(const fs::path& path, tcmu_journal& journal, std::string& error) {
    if (::mkdir(path.c_str(), 0755) != 0) {
        error = system_error("cannot create", path);
        return false;
    }
    journal.items.push_back({tcmu_created_kind::directory, path});
    return true;
}

bool write_attribute(const fs::path& path, const std::string& text, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        error = system_error("cannot open", path);
        return false;
    }
    // stdio buffers the text, so a value the kernel rejects may show up only when fclose flushes
    // it. Both results are therefore kept, and the file is closed even after a short write.
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        error = system_error("cannot write " + text + " to", path);
        return false;
    }
    return true;
}

// Gives the first line without its newline; an attribute that cannot be opened or has no content
// gives nullopt.
std::optional<std::string> read_attribute(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    return line;
}

// Eight prefix digits and eight hexadecimal digits of the number form a 16-digit NAA name: prefix
// "50014050" and number 10 give naa.500140500000000A.
std::string loopback_name(const char* prefix, int number) {
    char name[32];
    std::snprintf(name, sizeof name, "naa.%s%08X", prefix, static_cast<unsigned>(number));
    return name;
}

// The SCSI host of a portal group, from its address attribute "H:0:T".
std::optional<int> portal_group_host(const fs::path& group) {
    const auto text = read_attribute(group / "address");
    int host = -1;
    // The address "3:0:1" gives host 3. The starting value -1 and the test for negative numbers
    // keep a bad address from passing as a host.
    if (!text || std::sscanf(text->c_str(), "%d:", &host) != 1 || host < 0) {
        return std::nullopt;
    }
    return host;
}

std::string portal_group_name(std::uint8_t target_id) {
    return "tpgt_" + std::to_string(target_id);
}

bool undo(const tcmu_created& item) {
    switch (item.kind) {
    case tcmu_created_kind::directory:
        // An item that is already gone counts as undone, here and for links and nodes below.
        return ::rmdir(item.path.c_str()) == 0 || errno == ENOENT;
    case tcmu_created_kind::link:
    case tcmu_created_kind::device_node:
        return ::unlink(item.path.c_str()) == 0 || errno == ENOENT;
    case tcmu_created_kind::nexus: {
        std::string ignored;
        // Writing NULL to the nexus attribute drops the nexus; there is no file to remove, as the
        // attribute belongs to the portal group's directory.
        return write_attribute(item.path, "NULL", ignored);
    }
    }
    return false;
}

// Removes the journal's items from `first` on, last first.
bool undo_from(tcmu_journal& journal, std::size_t first) {
    bool all = true;
    while (journal.items.size() > first) {
        // Copied, because pop_back destroys the element. The item leaves the journal before its
        // removal is tried, so the loop ends even when removals fail, and a failed item is not
        // tried again by a later call.
        const auto item = journal.items.back();
        journal.items.pop_back();
        if (!undo(item)) {
            std::fprintf(stderr, "mirvos-tcmu: cannot remove %s: %s\n", item.path.c_str(),
                         std::strerror(errno));
            all = false;
        }
    }
    return all;
}

} // namespace

std::string tcmu_kernel_refusal() {
    struct statfs info {};
    // The file system type is compared as well, since the mount point can exist as a plain
    // directory with nothing mounted on it.
    if (::statfs(tcmu_configfs_mount, &info) != 0 || info.f_type != configfs_magic) {
        return std::string("configfs is not mounted on ") + tcmu_configfs_mount +
               " (mount -t configfs configfs " + tcmu_configfs_mount + ")";
    }
    for (const char* module : {"target_core_mod", "target_core_user", "tcm_loop"}) {
        if (!fs::exists(fs::path("/sys/module") / module)) {
            return std::string("the kernel module ") + module + " is not loaded (modprobe " +
                   module + ")";
        }
    }
    if (!fs::is_directory(target_root() / "core")) {
        return "the kernel's target configuration is missing from " + target_root().string();
    }
    return {};
}

bool tcmu_place_targets(const std::vector<tcmu_port_plan>& plan, tcmu_journal& journal,
                        std::vector<fs::path>& targets, std::string& error) {
    const auto loopback = target_root() / "loopback";
    if (!fs::is_directory(loopback) && !make_directory(loopback, journal, error)) {
        return false;
    }
    // Fillers hold the host numbers below a port while it is created, then make way.
    std::vector<std::pair<fs::path, fs::path>> fillers;
    // Numbers the target names across all ports, fillers included, so no two names in a call are
    // equal. The number in a name is therefore unrelated to the port number.
    int made = 0;
    bool placed_all = true;
    // Relies on the plan's ascending port order: a filler made for one port keeps its host number
    // occupied for the later ports too. If the kernel hands out hosts 1, 2, 3 and 4 for planned
    // ports 2 and 4, targets 0 and 2 become fillers and targets 1 and 3 are kept.
    for (const auto& port : plan) {
        bool placed = false;
        while (!placed) {
            const auto target = loopback / loopback_name("50014050", made++);
            // The host is read from a portal group's address, so the first group has to exist
            // before the target can be judged. front() needs at least one group, which
            // tcmu_configfs_plan provides for each port it lists.
            const auto group = target / portal_group_name(port.portal_groups.front().target_id);
            if (!make_directory(target, journal, error) || !make_directory(group, journal, error)) {
                return false;
            }
            const auto host = portal_group_host(group);
            if (!host) {
                error = "cannot read the SCSI host of " + group.string();
                return false;
            }
            // The host given is already past the wanted number, so further targets are not tried.
            // The loop is left with break instead of return, so that the fillers below are still
            // removed; the other targets stay in the journal.
            if (*host > port.port_number) {
                error = "port " + std::to_string(port.port_number) + ": SCSI host " +
                        std::to_string(port.port_number) + " is taken (the next free host is " +
                        std::to_string(*host) + ")";
                placed_all = false;
                break;
            }
            if (*host < port.port_number) {
                fillers.emplace_back(target, group);
                continue;
            }
            // The remaining groups are made only once the host matches, so a filler has just one
            // group to remove.
            for (std::size_t g = 1; g < port.portal_groups.size(); ++g) {
                if (!make_directory(target / portal_group_name(port.portal_groups[g].target_id),
                                    journal, error)) {
                    return false;
                }
            }
            // Appended in plan order: after success, the n-th new entry belongs to the n-th port
            // of the plan.
            targets.push_back(target);
            placed = true;
        }
        if (!placed_all) {
            break;
        }
    }
    for (const auto& [target, group] : fillers) {
        // The group lies inside the target's directory, so it has to go first.
        for (const auto& path : {group, target}) {
            if (::rmdir(path.c_str()) != 0) {
                error = system_error("cannot remove", path);
                return false;
            }
            // Fillers sit between kept items in the journal, so they are erased by path and not
            // popped from its end.
            std::erase_if(journal.items, [&path](const tcmu_created& c) { return c.path == path; });
        }
    }
    return placed_all;
}

std::optional<fs::path> tcmu_create_backstore(const tcmu_lun_plan& lun, tcmu_journal& journal,
                                              std::string& error) {
    if (!fs::is_directory(user_hba()) && !make_directory(user_hba(), journal, error)) {
        return std::nullopt;
    }
    const auto backstore = user_hba() / lun.backstore;
    // The chain stops at the first failure, so the backstore is enabled only after its
    // configuration, size and any time-out have been accepted. The uio search below depends on
    // this order, as it looks for dev_config in the device's name.
    if (!make_directory(backstore, journal, error) ||
        !write_attribute(backstore / "control", "dev_config=" + lun.dev_config, error) ||
        !write_attribute(backstore / "control", "dev_size=" + std::to_string(tcmu_backstore_size),
                         error) ||
        (lun.cmd_time_out_seconds != 0 &&
         !write_attribute(backstore / "attrib" / "cmd_time_out",
                          std::to_string(lun.cmd_time_out_seconds), error)) ||
        !write_attribute(backstore / "enable", "1", error)) {
        return std::nullopt;
    }
    // The uio device's name is tcm-user/HBA/NAME/CONFIG.
    std::error_code ec;
    // With the error code overload, a missing uio directory gives an empty loop and ends in the
    // error after it.
    for (const auto& entry : fs::directory_iterator("/sys/class/uio", ec)) {
        const auto name = read_attribute(entry.path() / "name");
        const std::string wanted = "/" + lun.backstore + "/" + lun.dev_config;
        // Matches the prefix and the end of the name, leaving the HBA part open:
        // "/mirvos-3-1-0/mirvos/disk" must close the name. The leading slash keeps a longer
        // backstore name with the same ending from matching, and the size test keeps the
        // subtraction from wrapping below zero.
        if (!name || name->rfind("tcm-user/", 0) != 0 || name->size() < wanted.size() ||
            name->compare(name->size() - wanted.size(), wanted.size(), wanted) != 0) {
            continue;
        }
        const auto node = fs::path("/dev") / entry.path().filename();
        // A node that is already there is used as it is and not journaled, so taking down leaves
        // it alone.
        if (fs::exists(node)) {
            return node;
        }
        const auto numbers = read_attribute(entry.path() / "dev");
        unsigned major = 0;
        unsigned minor = 0;
        if (!numbers || std::sscanf(numbers->c_str(), "%u:%u", &major, &minor) != 2) {
            error = "cannot read the device numbers of " + entry.path().string();
            return std::nullopt;
        }
        if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(major, minor)) != 0) {
            error = system_error("cannot create", node);
            return std::nullopt;
        }
        journal.items.push_back({tcmu_created_kind::device_node, node});
        return node;
    }
    error = "no uio device appeared for " + backstore.string();
    return std::nullopt;
}

bool tcmu_link_lun(const fs::path& target, std::uint8_t target_id, const tcmu_lun_plan& lun,
                   tcmu_journal& journal, std::string& error) {
    const auto group = target / portal_group_name(target_id);
    // The journal is what tells whether the group has its nexus, so all LUNs of a group must be
    // linked with the same journal. The first LUN creates the nexus and the later ones skip it.
    const bool has_nexus =
        std::any_of(journal.items.begin(), journal.items.end(), [&group](const tcmu_created& c) {
            return c.kind == tcmu_created_kind::nexus && c.path == group / "nexus";
        });
    if (!has_nexus) {
        // The initiator's name: the target's own with another NAA prefix digit.
        auto initiator = target.filename().string();
        // Index 4 is the first digit after "naa.": naa.5001405000000001 becomes
        // naa.6001405000000001.
        initiator[4] = '6';
        if (!write_attribute(group / "nexus", initiator, error)) {
            return false;
        }
        // Recorded before the LUN's directory and link, so that taking down removes the group's
        // links and LUN directories first, then the nexus, then the group.
        journal.items.push_back({tcmu_created_kind::nexus, group / "nexus"});
    }
    const auto lun_directory = group / "lun" / ("lun_" + std::to_string(lun.lun));
    if (!make_directory(lun_directory, journal, error)) {
        return false;
    }
    const auto link = lun_directory / "mirvos";
    if (::symlink((user_hba() / lun.backstore).c_str(), link.c_str()) != 0) {
        error = system_error("cannot link", link);
        return false;
    }
    journal.items.push_back({tcmu_created_kind::link, link});
    return true;
}

bool tcmu_take_down(tcmu_journal& journal, std::size_t keep) {
    return undo_from(journal, keep);
}
