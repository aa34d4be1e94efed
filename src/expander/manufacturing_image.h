// The manufacturing image: page format, measuring, lookup and field editing, and reading the
// image and the version and identity information of an expander into its record.
#pragma once

#include "expander/expander_assistance.h"

void fetch_expander_mfg_information(scsi_device_scan_data* record);
void fetch_expander_firmware_information(scsi_device_scan_data* record);
int fetch_expander_eeprom_information(scsi_device_scan_data* record);
int fetch_expander_bmc_ip(scsi_device_scan_data* record);
