// Commands whose implementation has not landed yet. They refuse to run instead of pretending to
// succeed.
#include "commands/mirvos_expander_control_function.h"
#include "front/program_general_usage.h"

int mirvos_firmware_package_downlaod_function(scsi_device_scan_data*, const char*, const char*) {
    return status_program_error;
}
int mirvos_flash_automation_function(scsi_device_scan_data*, const char*, const char*) {
    return status_program_error;
}
int mirvos_flash_mfg_carry_usc_function(scsi_device_scan_data*, const char*, const char*) {
    return status_program_error;
}
