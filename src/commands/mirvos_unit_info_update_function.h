// Changes of single unit fields: serial number, product ID, vendor ID.
#pragma once

#include "expander/expander_assistance.h"

int mirvos_serial_number_modification_function(scsi_device_scan_data* target, const char* text);
int mirvos_product_id_modification_function(scsi_device_scan_data* target, const char* text);
int mirvos_vendor_id_modification_function(scsi_device_scan_data* target, const char* text);
