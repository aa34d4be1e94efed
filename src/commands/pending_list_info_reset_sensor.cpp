// Pending: list, information, reset and sensor commands.
#include "commands/mirvos_expander_control_function.h"
#include "front/program_general_usage.h"

// Answers the list, information, reset and sensor status commands with status_program_error alone,
// without using the target, so that callers see a failure.
int mirvos_expander_list_function() { return status_program_error; }
int mirvos_expander_information_function(scsi_device_scan_data*) { return status_program_error; }
int mirvos_expander_reset_function(scsi_device_scan_data*) { return status_program_error; }
int mirvos_expander_ses_status_function(scsi_device_scan_data*) { return status_program_error; }
