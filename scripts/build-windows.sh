#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Cross-builds the 32-bit Windows programs mirvos.exe and mirvos-sim.exe into build-win32 (or the
# folder given as first argument), then checks that they need no DLL beyond KERNEL32 and msvcrt.
# Needs cmake and the MinGW-w64 i686 compiler (Debian: g++-mingw-w64-i686-posix). The compile
# flags are those of the default Linux build (RelWithDebInfo); the programs are stripped at link.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-win32}

cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXE_LINKER_FLAGS=-s \
    -DMIRVOS_BUILD_TESTS=OFF -DMIRVOS_BUILD_BENCH=OFF
cmake --build "$build_dir" -j2 --target mirvos mirvos-sim

status=0
for exe in "$build_dir/mirvos.exe" "$build_dir/mirvos-sim.exe"; do
    dlls=$(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | sort -u)
    unexpected=$(grep -vix -e KERNEL32.dll -e msvcrt.dll <<<"$dlls" || true)
    if [ -n "$unexpected" ]; then
        echo "$exe imports unexpected DLLs:" $unexpected >&2
        status=1
    fi
    echo "$exe: $(stat -c %s "$exe") bytes, imports:" $dlls
done
exit $status
