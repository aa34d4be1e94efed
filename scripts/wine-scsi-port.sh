#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Usage: scripts/wine-scsi-port.sh STATE_DIR -- PROGRAM [ARGS...]
#
# Runs one Windows program under wine64 with the emulated enclosure of STATE_DIR (a mirvos-sim
# state directory, created with the default enclosure when empty) as its SCSI ports, and exits
# with the program's exit status.
#
# Wine has no SCSI ports, and a driver it hosts cannot refuse an open (see docs/platforms.md), so
# the ports are not served by a driver: PROGRAM must be a program linked with the port calls of
# tests/windows_port, which is mirvos-port.exe of a Windows test build (build-win64 of
# scripts/windows-tests.sh). Its Windows backend (src/platforms/windows) runs as mirvos.exe runs
# it; only the four Windows calls below it (CreateFileA, DeviceIoControl, GetLastError,
# CloseHandle) are answered from STATE_DIR as Windows' SCSI port driver answers them. Any other
# Windows program finds no SCSI port.
#
# MIRVOS_SIM_COMMAND_LOG, when set, names the command log the enclosure appends to. WINEPREFIX,
# when set, is used as it is (a wineserver running there is left running); otherwise a temporary
# prefix is made for this one run and removed afterwards.
set -euo pipefail
if [ $# -lt 3 ] || [ "$2" != "--" ]; then
    echo "usage: $0 STATE_DIR -- PROGRAM [ARGS...]" >&2
    exit 64
fi
state=$1
program=$3
shift 3
# shellcheck source=scripts/wine-env.sh
. "$(dirname "$0")/wine-env.sh"

mkdir -p "$state"
export MIRVOS_SIM_DIR
MIRVOS_SIM_DIR=$(realpath "$state")
wine_environment
if [ -z "${WINEPREFIX:-}" ]; then
    prefix=$(mktemp -d)
    stop_wine() {
        wine_stop
        rm -rf "$prefix"
    }
    trap stop_wine EXIT
    wine_start "$prefix"
fi

status=0
"$wine" "$program" "$@" || status=$?
exit $status
