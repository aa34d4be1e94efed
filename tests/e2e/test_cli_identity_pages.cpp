// SPDX-License-Identifier: BSD-2-Clause
// Identity pages as real devices write them, on emulated enclosures: a Device Identification page
// that lists a T10 vendor ID designator before the NAA SAS address, and a Management Network
// Addresses page whose address is a URL. The tool shows the NAA address and the URL as delivered;
// everything else it prints is what the plain pages give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli/cli_runner.h"
#include "support/cli/expected_banner.h"
#include "support/sim/sim_state.h"

namespace {

cli_result run_sim(const sim_state_dir& state, const std::vector<std::string>& arguments) {
    return run_cli(MIRVOS_SIM_BINARY,
                   {arguments, {{"MIRVOS_SIM_DIR", state.path.string()}}, state.path});
}

cli_result run_on(const sim_expander& expander, const std::vector<std::string>& arguments) {
    sim_state_dir state;
    sim_enclosure enclosure;
    enclosure.expanders = {expander};
    sim_create_state(state.path, enclosure);
    return run_sim(state, arguments);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

const std::string plain_bmc_line = "    BMC IP         - 192.168.10.20\n";

} // namespace

TEST(identity_pages, AT10VendorIdDesignatorFirstLeavesTheSasAddress) {
    sim_expander plain;
    sim_expander t10_first;
    t10_first.extra_lines = {"t10_vendor_id = \"TVX     SIM-2U24-EXP    SIM2U24A0001\""};
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-l"}, {"-i"}, {"-i", "-t", "500921401A2B3C3F"}}) {
        SCOPED_TRACE(arguments.size());
        const cli_result expected = run_on(plain, arguments);
        ASSERT_EQ(expected.exit_status, 0);
        ASSERT_NE(expected.standard_output.find("500921401A2B3C3F"), std::string::npos);
        const cli_result result = run_on(t10_first, arguments);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.standard_output, expected.standard_output);
        EXPECT_EQ(result.standard_error, "");
    }
}

TEST(identity_pages, AManagementAddressUrlIsShownAsDelivered) {
    const cli_result expected = run_on(sim_expander(), {"-i"});
    ASSERT_EQ(expected.exit_status, 0);
    const std::string long_url = "https://bmc-" + std::string(120, 'x') + ".example.net:8443/ui/";
    for (const std::string& url : {std::string("https://10.1.2.3/"), long_url}) {
        SCOPED_TRACE(url);
        sim_expander expander;
        expander.management_address = url;
        const cli_result result = run_on(expander, {"-i"});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.standard_output, replaced(expected.standard_output, plain_bmc_line,
                                                   "    BMC IP         - " + url + "\n"));
    }
}
