// SPDX-License-Identifier: BSD-2-Clause
// The machine-readable report of a run (--json): one JSON document on standard output in place of
// the banner and the console text, for success and failure alike. The front end hands over what
// the run produced as records; the document is written when the run ends, from main or from
// error_message.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/enclosure_element_status.h"
#include "expander/expander_assistance.h"

// One option of the command line as the help document lists it.
struct json_option_entry {
    std::string long_name;
    char letter = 0; // 0: no short form
    bool argument = false;
};

// Starts the report: console text from here on is discarded, and error_message writes the
// document of a failed run.
void json_report_begin(int argc, char** argv);

// What the run was asked to do ("list", "info", "sensor", "carry", "auto", "flash", "update",
// "reset", "help"), and the options given with their arguments (none for a switch).
void json_report_request(std::string command,
                         std::vector<std::pair<std::string, std::optional<std::string>>> options);
void json_report_help(std::vector<json_option_entry> options);
// The scan ran: the list command reports every record and the ports held by other processes.
void json_report_listing();
void json_report_target(const scsi_device_scan_data* target);
// The information command filled the target record.
void json_report_information();
void json_report_sensors(enclosure_element_status_list list);
// The versions of the flash regions the target held before a write command; firmware regions
// only when firmware_read.
void json_report_versions_before(bool firmware_read);
// The command succeeded: needed when the expander must be reset to use what was written,
// performed when the run reset it (-r).
void json_report_reset(bool needed, bool performed);
void json_report_zoning_file(std::string path);

// Writes the document of the finished run (exit status = status) to standard output.
void json_report_finish(int status);
