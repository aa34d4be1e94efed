// Commands whose implementation has not landed yet. They refuse to run instead of pretending to
// succeed.
#include "commands/mirvos_unit_info_update_function.h"
#include "front/program_general_usage.h"

int mirvos_serial_number_modification_function(scsi_device_scan_data*, const char*) {
    return status_program_error;
}
int mirvos_product_id_modification_function(scsi_device_scan_data*, const char*) {
    return status_program_error;
}
int mirvos_vendor_id_modification_function(scsi_device_scan_data*, const char*) {
    return status_program_error;
}
