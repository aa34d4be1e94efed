// Pending: the transport. Discovery finds nothing until it lands.
#include "scsi/scsi_generic_assistance_windows.h"

std::uint8_t scsi_write_present_flag = 1;

int scsi_device_scan(scsi_device_list&) { return 0; }
