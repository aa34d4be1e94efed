// SPDX-License-Identifier: BSD-2-Clause
#include "platforms/windows/windows_port_calls.h"

// Failure comes back as INVALID_HANDLE_VALUE, not null. Zero flags open the handle for synchronous
// calls.
HANDLE port_create_file(const char* name, DWORD desired_access, DWORD share_mode) {
    return CreateFileA(name, desired_access, share_mode, nullptr, OPEN_EXISTING, 0, nullptr);
}

BOOL port_device_io_control(HANDLE device, DWORD code, void* input, DWORD input_size, void* output,
                            DWORD output_size, DWORD* returned) {
    // With no OVERLAPPED, returned must not be null.
    return DeviceIoControl(device, code, input, input_size, output, output_size, returned, nullptr);
}

// Call this straight after the failure, before another call overwrites the thread's code.
DWORD port_last_error() {
    return GetLastError();
}

BOOL port_close_handle(HANDLE device) {
    return CloseHandle(device);
}
