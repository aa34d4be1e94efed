// SPDX-License-Identifier: BSD-2-Clause
// One decoding of a unit's answer: for sense data of every shape a unit may deliver (short, cut
// inside the ASC or the sense-key specific bytes, an additional sense length shorter than what was
// delivered, descriptor format), the --json document's device_answer and the command trace give
// the same description, byte for byte, and neither decodes a byte the unit did not deliver.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli/cli_runner.h"
#include "support/sim/sim_state.h"

namespace {

using json = nlohmann::json;

// Runs the simulated command once for each sense buffer in a table and checks that both of its
// renderings say the same. The bytes go into a receive_diagnostic fault of a fresh enclosure; one
// run then gives the JSON document on standard output and the trace on standard error. Both are
// held against the same literal description, which also catches a mistake common to the two that
// comparing them with each other would miss. The ASC and ASCQ are checked separately, as numbers
// or null.
struct sense_case {
    const char* what;
    std::string sense; // as enclosure.conf writes it: HH:HH:...
    std::string description;
    std::optional<int> asc; // the document's additional_sense_code (empty: null)
    std::optional<int> ascq;
};

// In fixed format byte 7 is the additional sense length, so the usable data ends at 8 plus that
// byte or where delivery stopped, whichever comes first. Length 04h gives 12 bytes, which stops
// short of the ASC at byte 12 although 24h was delivered; 06h gives 14, enough for ASC and ASCQ
// but not for the field pointer in bytes 15 to 17. Descriptor format has ASC and ASCQ at bytes 2
// and 3, and length 08h takes in the descriptor that 00h shuts out.
const sense_case sense_cases[] = {
    {"one byte", "70", "sense data not decoded (response code 70h, 1 bytes)", {}, {}},
    {"cut inside the ASC (12 bytes)",
     "70:00:05:00:00:00:00:0A:00:00:00:00",
     "fixed format, current (70h): ILLEGAL REQUEST, ASC/ASCQ not delivered",
     {},
     {}},
    {"cut between ASC and ASCQ (13 bytes)",
     "70:00:05:00:00:00:00:0A:00:00:00:00:24",
     "fixed format, current (70h): ILLEGAL REQUEST, ASC 24h, ASCQ not delivered",
     0x24,
     {}},
    {"cut inside the sense-key specific bytes (16 bytes)",
     "70:00:05:00:00:00:00:0A:00:00:00:00:24:00:00:C0",
     "fixed format, current (70h): ILLEGAL REQUEST, 24h/00h INVALID FIELD IN CDB", 0x24, 0x00},
    {"the whole field pointer", "70:00:05:00:00:00:00:0A:00:00:00:00:24:00:00:C0:00:02",
     "fixed format, current (70h): ILLEGAL REQUEST, 24h/00h INVALID FIELD IN CDB, field pointer: "
     "CDB byte 2",
     0x24, 0x00},
    {"an additional sense length that ends before the ASC",
     "70:00:05:00:00:00:00:04:00:00:00:00:24:00:00:C0:00:02",
     "fixed format, current (70h): ILLEGAL REQUEST, ASC/ASCQ not delivered",
     {},
     {}},
    {"an additional sense length that ends before the field pointer",
     "70:00:05:00:00:00:00:06:00:00:00:00:24:00:00:C0:00:02",
     "fixed format, current (70h): ILLEGAL REQUEST, 24h/00h INVALID FIELD IN CDB", 0x24, 0x00},
    {"FORMAT IN PROGRESS", "70:00:02:00:00:00:00:0A:00:00:00:00:04:04:00:00:00:00",
     "fixed format, current (70h): NOT READY, 04h/04h LOGICAL UNIT NOT READY, FORMAT IN PROGRESS",
     0x04, 0x04},
    {"MISCOMPARE DURING VERIFY OPERATION", "70:00:0E:00:00:00:00:0A:00:00:00:00:1D:00:00:00:00:00",
     "fixed format, current (70h): MISCOMPARE, 1Dh/00h MISCOMPARE DURING VERIFY OPERATION", 0x1D,
     0x00},
    {"descriptor format", "72:05:24:00:00:00:00:00",
     "descriptor format, current (72h): ILLEGAL REQUEST, 24h/00h INVALID FIELD IN CDB", 0x24, 0x00},
    {"descriptor format cut before the ASC",
     "72:05",
     "descriptor format, current (72h): ILLEGAL REQUEST, ASC/ASCQ not delivered",
     {},
     {}},
    {"a sense-key specific descriptor past the additional sense length",
     "72:05:24:00:00:00:00:00:02:06:00:00:C0:00:02:00",
     "descriptor format, current (72h): ILLEGAL REQUEST, 24h/00h INVALID FIELD IN CDB", 0x24, 0x00},
    {"descriptor format with its field pointer", "72:05:24:00:00:00:00:08:02:06:00:00:C0:00:02:00",
     "descriptor format, current (72h): ILLEGAL REQUEST, 24h/00h INVALID FIELD IN CDB, field "
     "pointer: CDB byte 2",
     0x24, 0x00},
};

// Keeps a code of zero apart from a code that was not delivered: 0x00 becomes the number 0, an
// empty optional becomes null.
json byte_or_null(const std::optional<int>& value) {
    return value ? json(*value) : json(nullptr);
}

// The description of the last "sense:" line of the trace.
std::string last_traced_sense(const std::string& standard_error) {
    static const std::regex sense_line(R"(scsi-trace: #\d+   sense: (.*))");
    std::string description;
    std::istringstream lines(standard_error);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, sense_line)) {
            // Overwritten at each match, so the last one stands; without a match the result stays
            // empty and equals none of the table's descriptions.
            description = match[1].str();
        }
    }
    return description;
}

} // namespace

TEST(sense_reports, TheDocumentAndTheTraceGiveTheSameDescription) {
#ifdef _WIN32
    GTEST_SKIP() << "the trace's lines are read without Windows' text-mode line ends only on POSIX";
#endif
    for (const sense_case& c : sense_cases) {
        SCOPED_TRACE(c.what);
        const sim_state_dir state;
        sim_expander expander;
        // Page 02h is answered with CHECK CONDITION and the case's own bytes, so the run ends with
        // status 5 but still has to print its document.
        expander.faults = {"receive_diagnostic page=0x02 check_condition sense=" + c.sense};
        sim_enclosure enclosure;
        enclosure.expanders = {expander};
        sim_create_state(state.path, enclosure);
        const cli_result result =
            run_cli(MIRVOS_SIM_BINARY, {{"--json", "--scsi-trace", "-x"},
                                        {{"MIRVOS_SIM_DIR", state.path.string()}},
                                        state.path});
        EXPECT_EQ(result.exit_status, 5);
        json document;
        try {
            document = json::parse(result.standard_output);
        } catch (const json::parse_error& error) {
            // Without a parsed document nothing below can be checked, so this case fails and the
            // next one still runs.
            ADD_FAILURE() << error.what() << "\n" << result.standard_output;
            continue;
        }
        const json& sense = document["device_answer"]["sense"];
        // On the non-const document, operator[] adds a missing key as null, so an absent answer
        // arrives here as a non-object. ASSERT leaves the whole test, and the remaining cases do
        // not run.
        ASSERT_TRUE(sense.is_object()) << document.dump(2);
        EXPECT_EQ(sense["description"], c.description);
        EXPECT_EQ(last_traced_sense(result.standard_error), c.description) << result.standard_error;
        EXPECT_EQ(sense["additional_sense_code"], byte_or_null(c.asc));
        EXPECT_EQ(sense["additional_sense_code_qualifier"], byte_or_null(c.ascq));
    }
}
