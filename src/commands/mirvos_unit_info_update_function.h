// SPDX-License-Identifier: BSD-2-Clause
// Changes of single unit fields: serial number, product ID and vendor ID (reached by options), and
// SAS address, enclosure logical ID and VPD number (no option reaches them).
#pragma once

#include "expander/expander_assistance.h"
#include "expander/expander_run_context.h"

int mirvos_serial_number_modification_function(expander_run_context& context,
                                               scsi_device_scan_data* target, const char* text);
int mirvos_product_id_modification_function(expander_run_context& context,
                                            scsi_device_scan_data* target, const char* text);
int mirvos_vendor_id_modification_function(expander_run_context& context,
                                           scsi_device_scan_data* target, const char* text);
int mirvos_sas_address_enclouser_id_modification_function(expander_run_context& context,
                                                          scsi_device_scan_data* target,
                                                          const char* text);
int mirvos_enclosure_logical_id_modification_function(expander_run_context& context,
                                                      scsi_device_scan_data* target,
                                                      const char* text);
int mirvos_vpd_number_modification_function(expander_run_context& context,
                                            scsi_device_scan_data* target, const char* text);
