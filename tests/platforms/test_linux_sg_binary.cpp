// SPDX-License-Identifier: BSD-2-Clause
// The Linux program on a prepared host: a private mount namespace shows it a sysfs class tree and
// a /dev with sg nodes of our making. Needs root and mount namespaces; skipped where they are
// missing. The nodes are plain files, so SG_IO fails on them and identities read as unknown.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/cli/cli_runner.h"

namespace fs = std::filesystem;

namespace {

const fs::path unshare_program = "/usr/bin/unshare";

// Runs "mirvos <arguments>" with the prepared class tree over /sys/class and the prepared nodes
// as the whole of /dev.
constexpr const char* namespace_script = R"(set -e
mount --make-rprivate /
mount --bind "$1/class" /sys/class
mount -t tmpfs tmpfs /dev
cp -a "$1/dev/." /dev/
shift
exec "$@"
)";

void add_unit(const fs::path& root, const std::string& sg, const std::string& hctl,
              std::uint8_t type, const std::string& product) {
    const auto device = root / "devices" / hctl;
    fs::create_directories(device);
    std::array<char, 96> inquiry{};
    inquiry[0] = static_cast<char>(type);
    const std::string identity = "VNDR    " + product + std::string(16 - product.size(), ' ');
    std::copy(identity.begin(), identity.end(), inquiry.begin() + 8);
    std::ofstream(device / "inquiry", std::ios::binary).write(inquiry.data(), inquiry.size());
    fs::create_directories(root / "class" / "scsi_generic" / sg);
    fs::create_directory_symlink(device, root / "class" / "scsi_generic" / sg / "device");
    std::ofstream(root / "dev" / sg).put('\0');
}

} // namespace

TEST(LinuxSgBinary, ListsTheEnclosureUnitsOfEveryHostUnderLsscsiAddresses) {
    if (!fs::exists(unshare_program)) {
        GTEST_SKIP() << "no unshare";
    }
    temporary_directory host;
    const auto& root = host.path();
    for (const char* name : {"host0", "host3"}) {
        fs::create_directories(root / "class" / "scsi_host" / name);
    }
    fs::create_directories(root / "dev");
    add_unit(root, "sg0", "0:0:0:0", 0x00, "DISK");
    add_unit(root, "sg1", "3:0:7:0", 0x0D, "EXPANDER-A");
    add_unit(root, "sg2", "3:1:2:0", 0x0D, "EXPANDER-B");
    add_unit(root, "sg3", "3:0:1:0", 0x00, "DISK2");
    add_unit(root, "sg4", "9:0:0:0", 0x0D, "NO-SUCH-HOST");

    cli_request request;
    request.arguments = {"-m", "sh",          "-c",          namespace_script,
                         "sh", root.string(), MIRVOS_BINARY, "-l"};
    const auto result = run_cli(unshare_program, request);
    if (result.standard_output.empty()) {
        GTEST_SKIP() << "no private mount namespace here: " << result.standard_error;
    }
    EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
    const std::string listing = "01) EXPANDER-A      \t000000000000000F\tSCSI3:0,7,0\n"
                                "02) EXPANDER-B      \t000000000000000F\tSCSI3:1,2,0\n";
    EXPECT_NE(result.standard_output.find(listing), std::string::npos) << result.standard_output;
    EXPECT_EQ(result.standard_output.find("03)"), std::string::npos) << result.standard_output;
}
