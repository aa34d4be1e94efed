// SPDX-License-Identifier: BSD-2-Clause
// The set-up the tests of one expander share: the script reset, the expander's port declared
// (listing no units) and a record that points at the expander; every port a test opens is closed
// by its end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "scsi/scsi_device_records.h"
#include "support/scripted/scripted_platform.h"

namespace scripted {

class expander_test : public ::testing::Test {
  protected:
    explicit expander_test(std::uint8_t port, unit_address address = {})
        : port_(port), address_(address) {}

    void SetUp() override {
        restart_script();
        record = {};
        record.port_number = port_;
        record.path_id = address_.path_id;
        record.target_id = address_.target_id;
        record.lun = address_.lun;
    }
    void TearDown() override { EXPECT_EQ(open_handles(), 0); }

    // Starts the script again, as for a new case of a table: reset, the port declared.
    void restart_script() {
        reset();
        add_port(port_, {});
    }

    scsi_device_scan_data record;

  private:
    std::uint8_t port_;
    unit_address address_;
};

} // namespace scripted
