// SPDX-License-Identifier: BSD-2-Clause
// The commands that work on the target expander: list, information, reset, sensor status,
// firmware download, automatic update, the manufacturing image carry-over download, and the
// region upload and wipe.
#pragma once

#include "commands/enclosure_element_status.h"
#include "expander/expander_assistance.h"
#include "expander/expander_run_context.h"

int mirvos_expander_list_function(const scsi_run_context& context);
int mirvos_expander_information_function(expander_run_context& context,
                                         scsi_device_scan_data* target);
int mirvos_expander_reset_function(expander_run_context& context, scsi_device_scan_data* target);
// The element list the report was printed from goes to *report when one is given.
int mirvos_expander_ses_status_function(scsi_run_context& context, scsi_device_scan_data* target,
                                        enclosure_element_status_list* report = nullptr);
int mirvos_firmware_package_downlaod_function(expander_run_context& context,
                                              scsi_device_scan_data* target, const char* region,
                                              const char* path);
int mirvos_flash_automation_function(expander_run_context& context, scsi_device_scan_data* target,
                                     const char* inheritance, const char* directory);
int mirvos_flash_mfg_carry_usc_function(expander_run_context& context,
                                        scsi_device_scan_data* target, const char* mode,
                                        const char* path);
// Service operations no option reaches.
int mirvos_firmware_package_uplaod_function(scsi_run_context& context,
                                            scsi_device_scan_data* target, const char* region,
                                            const char* path);
int mirvos_firmware_package_erase_function(scsi_run_context& context, scsi_device_scan_data* target,
                                           const char* region);
