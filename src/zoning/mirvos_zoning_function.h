// The zoning command (-z).
#pragma once

#include "expander/expander_assistance.h"

int mirvos_zoning_interface_function(scsi_device_scan_data* target, const char* function,
                                     const char* path);
