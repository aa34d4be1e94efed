// Pending: the device list.
#include "expander/expander_assistance.h"

scsi_device_list ptr_scsi_device_scan_data_list;
std::uint32_t device_number = 0;
scsi_device_list* ptr_free_device_buffer = nullptr;
