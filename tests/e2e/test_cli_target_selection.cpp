// Choosing the target expander among the discovered ones: by SAS address, by device name, or
// implicitly when only one expander exists.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli/cli_runner.h"
#include "support/cli/expected_banner.h"

namespace {

const std::string incorrect_target = "\rError, incorrect SAS address or device name\n";

// Expanders with erased flash; enough for discovery, which reads only their identities.
std::string expander_section(const std::string& name, int port, const std::string& address,
                             const std::string& sas_address) {
    return "[expander " + name + "]\nport = " + std::to_string(port) + "\naddress = " + address +
           "\nsas_address = " + sas_address + "\nenclosure_id = " + sas_address + "\n";
}

cli_result run_on(const std::string& enclosure, const std::vector<std::string>& arguments) {
    temporary_directory state;
    state.write_file("enclosure.conf", enclosure);
    return run_cli(MIRVOS_SIM_BINARY,
                   {arguments, {{"MIRVOS_SIM_DIR", state.path().string()}}, state.path()});
}

void expect_no_target(const std::string& enclosure, const std::vector<std::string>& arguments) {
    std::string shown;
    for (const std::string& argument : arguments) {
        shown += " " + argument;
    }
    const cli_result result = run_on(enclosure, arguments);
    EXPECT_EQ(result.exit_status, 8) << shown;
    EXPECT_EQ(result.standard_output, expected_banner() + incorrect_target) << shown;
    EXPECT_EQ(result.standard_error, "") << shown;
}

// Port 0 holds two expanders, port 2 the first one again (the same SAS address).
const std::string three_expanders = expander_section("a", 0, "0,0,0", "5009214000000A3F") +
                                    expander_section("b", 0, "0,1,0", "5009214000000B3F") +
                                    expander_section("c", 2, "0,0,0", "5009214000000A3F");

} // namespace

TEST(target_selection, NamesNoExpanderThatWasNotFound) {
    const std::vector<std::vector<std::string>> runs = {
        {"-i"}, // more than one expander and no -t
        {"-r"},
        {"-i", "-t", "5009214000000C3F"},
        {"-i", "-t", "SCSI0:0,2,0"},
        {"-i", "-t", "SCSI0:0,1,"},   // the beginning of a name
        {"-i", "-t", "SCSI0:0,1,00"}, // a name continued
        {"-i", "-t", "SCSI1:0,0,0"},
    };
    for (const auto& arguments : runs) {
        expect_no_target(three_expanders, arguments);
    }
}

TEST(target_selection, TheOnlyExpanderMustHaveAValidAddress) {
    // Character 15 of a maker address must be 3, 7, B or F.
    expect_no_target(expander_section("a", 0, "0,0,0", "5009214000000A1F"), {"-i"});
    expect_no_target(expander_section("a", 0, "0,0,0", "5009214000000A1F"), {"-r"});
}
