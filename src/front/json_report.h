// SPDX-License-Identifier: BSD-2-Clause
// The machine-readable report of a run (--json): one JSON document on standard output in place of
// the banner and the console text, for success and failure alike. The front end hands over what
// the run produced as records; the document is written when the run ends, from main or from
// error_message.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/enclosure_element_status.h"
#include "expander/expander_assistance.h"
#include "scsi/flash_map.h"

struct run_context;

// One option of the command line as the help document lists it.
struct json_option_entry {
    std::string long_name;
    char letter = 0; // 0: no short form
    bool argument = false;
};

// The versions and damage of the target's flash regions before a write command.
struct flash_versions {
    bool firmware_read = false;
    std::array<std::string, firmware_region_count> firmware;
    std::string manufacturing_image;
    std::array<std::string, flash_region_count> damage; // why a region is damaged; empty when not
};

// What the run has handed over for the document so far (a member of the run's run_context); the
// rest of the document is read from the context when it is written.
struct json_run_report {
    bool active = false;
    int saved_output = -1;
    std::vector<std::string> arguments;
    std::optional<std::string> command;
    std::vector<std::pair<std::string, std::optional<std::string>>> options;
    std::optional<std::vector<json_option_entry>> help;
    bool listing = false;
    const scsi_device_scan_data* target = nullptr;
    bool information = false;
    std::optional<enclosure_element_status_list> sensors;
    std::optional<flash_versions> before;
    std::optional<std::pair<bool, bool>> reset; // needed, performed
    std::optional<std::string> zoning_file;
};

// Every function below takes the run's context, whose report it fills or writes.

// Starts the report: console text from here on is discarded, and error_message writes the
// document of a failed run.
void json_report_begin(run_context& context, int argc, char** argv);

// What the run was asked to do ("list", "info", "sensor", "carry", "auto", "flash", "update",
// "reset", "help"), and the options given with their arguments (none for a switch).
void json_report_request(run_context& context, std::string command,
                         std::vector<std::pair<std::string, std::optional<std::string>>> options);
void json_report_help(run_context& context, std::vector<json_option_entry> options);
// The scan ran: the list command reports every record and the ports held by other processes.
void json_report_listing(run_context& context);
void json_report_target(run_context& context, const scsi_device_scan_data* target);
// The information command filled the target record.
void json_report_information(run_context& context);
void json_report_sensors(run_context& context, enclosure_element_status_list list);
// The versions of the flash regions the target held before a write command; firmware regions
// only when firmware_read.
void json_report_versions_before(run_context& context, bool firmware_read);
// The command succeeded: needed when the expander must be reset to use what was written,
// performed when the run reset it (-r).
void json_report_reset(run_context& context, bool needed, bool performed);
void json_report_zoning_file(run_context& context, std::string path);

// Writes the document of the finished run (exit status = status) to standard output.
void json_report_finish(run_context& context, int status);
