// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include "scsi/platform.h"

// Checks that \\.\SCSI63: gives 63, while a name without the prefix, the digits or the final
// colon, or with a letter behind the digits, gives no port.
TEST(PortDeviceName, ReadsThePortNumberOfWellFormedNamesOnly) {
    struct Case {
        const char* name;
        std::optional<int> port;
    };
    const Case cases[] = {
        {"\\\\.\\SCSI0:", 0},     {"\\\\.\\SCSI63:", 63},         {"\\\\.\\SCSI4", std::nullopt},
        {"SCSI4:", std::nullopt}, {"\\\\.\\SCSI:", std::nullopt}, {"\\\\.\\SCSI4x:", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(port_number_from_device_name(c.name), c.port) << c.name;
    }
}
