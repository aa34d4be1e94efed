// SPDX-License-Identifier: BSD-2-Clause
// enclosure.conf on an arbitrary text: the parser (replay files are looked up in a work
// directory that holds one, pages.hex), then the pages and INQUIRY data the model builds from
// what it accepted, and the writer: a description written back with every expander's identity
// reads again as the same identities. Input: the text.
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "emulator/enclosure_state.h"
#include "emulator/ses_pages.h"
#include "fuzz/fuzz_input.h"

namespace {

void require_same_identities(const emulated_enclosure& left, const emulated_enclosure& right) {
    fuzz_require(left.ports.size() == right.ports.size());
    for (std::size_t p = 0; p < left.ports.size(); ++p) {
        fuzz_require(left.ports[p].units.size() == right.ports[p].units.size());
        for (std::size_t u = 0; u < left.ports[p].units.size(); ++u) {
            const emulated_unit& a = left.ports[p].units[u];
            const emulated_unit& b = right.ports[p].units[u];
            fuzz_require(a.vendor_id == b.vendor_id && a.product_id == b.product_id &&
                         a.serial_number == b.serial_number && a.sas_address == b.sas_address &&
                         a.enclosure_id == b.enclosure_id);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    std::ofstream(fuzz_work_directory() + "/pages.hex")
        << "# Configuration and Enclosure Status\n"
           "01 00 00 10 00 00 00 00 11 00 01 08 50 09 21 40\n"
           "1a 2b 3c 3f\n"
           "02 00 00 04 00 00 00 00\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto loaded = parse_enclosure_conf(text, fuzz_work_directory(), error);
    if (!loaded) {
        fuzz_require(error.starts_with("enclosure.conf:"));
        return 0;
    }
    for (auto& port : loaded->enclosure.ports) {
        for (auto& unit : port.units) {
            fuzz_require(emulated_standard_inquiry(unit).size() == 36);
            if (unit.kind == unit_kind::expander) {
                if (!ses_elements_problem(unit)) {
                    for (const std::uint8_t page : {0x00, 0x01, 0x02, 0x07}) {
                        ses_diagnostic_page(unit, page);
                    }
                }
                unit.identity_dirty = true;
            }
        }
    }
    const std::string rendered = render_enclosure_conf(*loaded);
    const auto again = parse_enclosure_conf(rendered, fuzz_work_directory(), error);
    fuzz_require(again.has_value());
    require_same_identities(loaded->enclosure, again->enclosure);
    return 0;
}
