// SPDX-License-Identifier: BSD-2-Clause
// The state of one run: what each layer keeps for the length of the run, and the --json report
// being assembled. main owns the one context of the run and passes it down by reference; each
// layer's functions take their own part (zoning_run_context, expander_run_context,
// scsi_run_context), of which this is the whole.
#pragma once

#include "front/json_report.h"
#include "zoning/mirvos_zoning_function.h"

struct run_context : zoning_run_context {
    // The machine-readable report (--json), filled as the run goes.
    json_run_report report;
};
