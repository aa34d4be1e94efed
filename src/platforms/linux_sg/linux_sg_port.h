// SPDX-License-Identifier: BSD-2-Clause
// The SG_IO backend's port: SCSI host N with the sg devices of its units, opened together so
// that the share mode covers the whole port as it does on Windows.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platforms/linux_sg/linux_sg_sysfs.h"
#include "scsi/platform.h"

// An open file descriptor, closed when it goes out of scope.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd();
    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

struct sg_port_unit {
    unique_fd fd;
    scsi_hctl address;
    std::optional<standard_inquiry> inquiry;
};

struct platform_port {
    std::vector<sg_port_unit> units;
};

// Where the backend finds sysfs and the sg device nodes ("/sys" and "/dev" on a real host).
struct linux_sg_roots {
    std::filesystem::path sysfs;
    std::filesystem::path dev;
};

// The open(2) flags for a unit of a port opened with these Windows access and share modes.
int sg_open_flags(std::uint32_t desired_access, std::uint32_t share_mode);

port_handle linux_sg_open_port(const linux_sg_roots& roots, std::string_view device_name,
                               std::uint32_t desired_access, std::uint32_t share_mode,
                               std::uint32_t& error);
