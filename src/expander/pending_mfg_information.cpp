// Pending: reading the manufacturing image and versions into the record.
#include "expander/manufacturing_image.h"

void fetch_expander_mfg_information(scsi_device_scan_data*) {}
void fetch_expander_firmware_information(scsi_device_scan_data*) {}
int fetch_expander_eeprom_information(scsi_device_scan_data*) { return 0; }
int fetch_expander_bmc_ip(scsi_device_scan_data*) { return 0; }
