// Pending: the zoning command refuses to run until it is implemented.
#include "front/program_general_usage.h"
#include "zoning/mirvos_zoning_function.h"

int mirvos_zoning_interface_function(scsi_device_scan_data*, const char*, const char*) {
    return status_program_error;
}
