// SPDX-License-Identifier: BSD-2-Clause
// The banner that opens every run of the tool, as end-to-end tests expect it.
#pragma once

#include <string>

inline std::string expected_banner() {
    const std::string rule(80, '=');
    const std::string blank(80, ' ');
    const std::string indent(24, ' ');
    return "\n" + rule + "\n" + blank + "\n" + indent + "MIRVOS" + std::string(28, ' ') + "\n" +
           indent + "version   7.10.C" + std::string(40, ' ') + "\n" + indent +
           "Talvexa Computer ,Inc." + std::string(34, ' ') + "\n" + blank + "\n" + rule + "\n";
}
