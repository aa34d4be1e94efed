// SPDX-License-Identifier: BSD-2-Clause
// The sense decoder on arbitrary sense bytes, as a unit may deliver them (any length, any
// response code, any additional sense length). Input: the delivered bytes.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "scsi/scsi_sense_decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> sense(data, size);
    const scsi_sense_data decoded = scsi_sense_decode(sense);
    const std::string description = scsi_sense_description(sense);

    // One line of printable text.
    fuzz_require(!description.empty());
    fuzz_require(std::all_of(description.begin(), description.end(),
                             [](char c) { return c >= 0x20 && c < 0x7F; }));

    // What counts ends at the delivered bytes and at 8 + the additional sense length: changing
    // every byte past it changes nothing.
    const std::size_t declared = size < 8 ? size : std::min<std::size_t>(size, 8 + data[7]);
    std::vector<std::uint8_t> changed(data, data + size);
    for (std::size_t i = declared; i < changed.size(); ++i) {
        changed[i] = static_cast<std::uint8_t>(~changed[i]);
    }
    fuzz_require(scsi_sense_description(changed) == description);
    fuzz_require(scsi_sense_description(sense.first(declared)) == description);

    // The ASC and ASCQ are decoded exactly when they were delivered, and as delivered.
    if (decoded.recognised) {
        const std::size_t asc_at = decoded.descriptor_format ? 2 : 12;
        fuzz_require(decoded.additional_sense_code.has_value() == (declared > asc_at));
        fuzz_require(decoded.additional_sense_code_qualifier.has_value() ==
                     (declared > asc_at + 1));
        if (decoded.additional_sense_code) {
            fuzz_require(*decoded.additional_sense_code == data[asc_at]);
        }
        if (decoded.additional_sense_code_qualifier) {
            fuzz_require(*decoded.additional_sense_code_qualifier == data[asc_at + 1]);
        }
    } else {
        fuzz_require(!decoded.additional_sense_code && !decoded.additional_sense_code_qualifier);
    }
    return 0;
}
