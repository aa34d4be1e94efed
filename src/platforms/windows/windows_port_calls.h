// SPDX-License-Identifier: BSD-2-Clause
// The four Windows calls the backend makes on a SCSI port. The programs link
// windows_port_calls.cpp, which makes the calls themselves; the port tests link another
// implementation in its place, which answers as Windows' SCSI port driver does, so that the
// backend's own code runs unchanged under wine.
#pragma once

#include <windows.h>

// CreateFileA(name, desired_access, share_mode, nullptr, OPEN_EXISTING, 0, nullptr)
HANDLE port_create_file(const char* name, DWORD desired_access, DWORD share_mode);

// DeviceIoControl without an OVERLAPPED structure.
BOOL port_device_io_control(HANDLE device, DWORD code, void* input, DWORD input_size, void* output,
                            DWORD output_size, DWORD* returned);

// GetLastError
DWORD port_last_error();

// CloseHandle
BOOL port_close_handle(HANDLE device);
