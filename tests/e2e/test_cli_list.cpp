// SPDX-License-Identifier: BSD-2-Clause
// The list command over several emulated ports: the line for a port held by another process, the
// stop after eight ports in a row that cannot be opened, disks beside the expanders, and every
// identity shown with a final F.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli/cli_runner.h"
#include "support/cli/expected_banner.h"
#include "support/sim/sim_state.h"

namespace {

const std::string list_header = "    PRODUCT ID  \tSAS ADDRESS\t\tDEVICE NAME\n";

sim_expander expander_at(const std::string& name, int port, int path, int target,
                         std::uint8_t address_byte, const std::string& product) {
    sim_expander expander;
    expander.name = name;
    expander.port = port;
    expander.path_id = path;
    expander.target_id = target;
    expander.write_regions = false;
    expander.elements.clear();
    expander.mfg.sas_address[6] = address_byte;
    expander.mfg.product_id = product;
    return expander;
}

TEST(list_command, WalksThePortsUpToEightFailuresInARow) {
    sim_state_dir state;
    sim_enclosure enclosure;
    // Port 1 is held by another process; with ports 2 to 7 absent that makes seven failures, so
    // port 8 is still examined. Ports 9 to 16 are eight failures: port 17 is never reached.
    enclosure.ports = {{1, "in-use", false}};
    enclosure.expanders = {
        expander_at("first", 0, 0, 4, 0x11, "FIRST-EXPANDER  "),
        expander_at("second", 8, 1, 5, 0x22, "SECOND-EXPANDER "),
        expander_at("unreached", 17, 0, 0, 0x33, "UNREACHED       "),
    };
    for (const int target : {1, 2, 3}) {
        sim_disk disk;
        disk.port = 0;
        disk.target_id = target;
        enclosure.disks.push_back(disk);
    }
    sim_disk beside_second;
    beside_second.port = 8;
    beside_second.path_id = 1;
    beside_second.target_id = 0;
    enclosure.disks.push_back(beside_second);
    sim_create_state(state.path, enclosure);

    const cli_result result =
        run_cli(MIRVOS_SIM_BINARY, {{"-l"}, {{"MIRVOS_SIM_DIR", state.path.string()}}, state.path});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_output, expected_banner() +
                                          "\\\\.\\SCSI1:: in use by other process\n" + list_header +
                                          "01) FIRST-EXPANDER  \t500921401A2B113F\tSCSI0:0,4,0\n"
                                          "02) SECOND-EXPANDER \t500921401A2B223F\tSCSI8:1,5,0\n");
    EXPECT_EQ(result.standard_error, "");
}

} // namespace
