// SPDX-License-Identifier: BSD-2-Clause
// The expander record and the device list (declared with the transport that fills them, in
// scsi/scsi_device_records.h), target lookup, the platform test and the SAS address rules. The
// manufacturing image operations have a header of their own (manufacturing_image.h).
#pragma once

#include <array>
#include <cstdint>

#include "scsi/scsi_device_records.h"
#include "scsi/scsi_run_context.h"

// Releases the records of the list from slot 0 up to the first empty slot.
void release_device_records(scsi_device_list& list);
// Releases the list the context's ptr_free_device_buffer names, if it names one (main registers
// this with error_message_release).
void release_free_device_buffer(scsi_run_context& context);

const char* device_name_verification(const char* text);
// The first of the context's device_number records whose SAS address or device name is text.
scsi_device_scan_data* target_expander_lookup_via_sas_address(const scsi_run_context& context,
                                                              const char* text);
scsi_device_scan_data* target_expander_lookup_via_device_name(const scsi_run_context& context,
                                                              const char* text);
std::uint8_t platform_bundle(const std::array<char, 32>& platform_name);

char* sas_address_verification(char* text);
void sas_address_universalization(char* text);
int sas_address_platform_patern_function(const char* sas_address, char* derived_enclosure_address,
                                         const scsi_device_scan_data* record);
