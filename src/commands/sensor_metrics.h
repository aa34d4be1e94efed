// SPDX-License-Identifier: BSD-2-Clause
// The sensor readings in the Prometheus text exposition format, for the node exporter's textfile
// collector.
#pragma once

#include <string>
#include <string_view>

#include "commands/enclosure_element_status.h"
#include "expander/expander_assistance.h"

// The metrics of the power supplies, fans, temperatures and voltages of list, each sample labelled
// with the expander's SAS address, the subenclosure identifier of the element's type header, the
// element type, the element's number within its type header (from 1) and its descriptor text, so
// that no two samples of a metric have the same labels. Status bytes that hold no reading (an
// unsupported element, a reserved temperature) give a status sample but no reading sample.
std::string sensor_metrics_text(std::string_view sas_address,
                                const enclosure_element_status_list& list);

// The sensor command that also writes its readings to metrics_path, which it replaces only once
// the file is complete: 11 when the file cannot be created or written, else the sensor command's
// status (the file is then written only after a report). The element list goes to *report when
// one is given.
int mirvos_expander_sensor_metrics_function(scsi_run_context& context,
                                            scsi_device_scan_data* target, const char* metrics_path,
                                            enclosure_element_status_list* report = nullptr);
