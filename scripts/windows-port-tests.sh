#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Usage: scripts/windows-port-tests.sh [BUILD_DIR]   (default: build-win64)
#
# The Windows SCSI port backend (src/platforms/windows) executed under wine64: mirvos-port.exe is
# mirvos.exe with its four Windows calls answered from an emulated enclosure as Windows' SCSI
# port driver answers them (tests/windows_port). Each scenario runs mirvos-port.exe through
# scripts/wine-scsi-port.sh on one copy of a state directory and mirvos-sim.exe of the same build
# with the same arguments on another, and compares the output (bytes, carriage returns included),
# the exit status, the file the command writes, every file of the two state directories and the
# two command logs. The scenarios are those of the kernel tests (tests/kernel/scenarios.sh): every
# command, the JSON documents, injected faults, --scsi-trace, two ports and an exclusive open.
# The last line is "WINDOWS PORT SCENARIOS: ALL PASSED" or "WINDOWS PORT SCENARIOS: FAILED".
#
# The build folder is configured and built for 64-bit Windows when it lacks the programs (as
# scripts/windows-tests.sh builds it). The 32-bit programs cannot run here: 32-bit wine needs the
# i386 architecture (and a kernel that runs 32-bit programs).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win64}
# shellcheck source=scripts/wine-env.sh
. scripts/wine-env.sh

if [ ! -f "$build/mirvos-port.exe" ] || [ ! -f "$build/mirvos-sim.exe" ]; then
    launcher=()
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake \
        -DCMAKE_BUILD_TYPE=Debug -DMIRVOS_WERROR=ON -DMIRVOS_BUILD_BENCH=OFF \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$wine" "${launcher[@]}"
fi
cmake --build "$build" -j2 --target mirvos-port mirvos-sim
port_program=$(realpath "$build/mirvos-port.exe")
sim_program=$(realpath "$build/mirvos-sim.exe")

work=$(mktemp -d)
stop_wine() {
    wine_stop
    rm -rf "$work"
}
trap stop_wine EXIT
# One wineserver for every run.
wine_start "$work/prefix"

served=$work/served # the state the next scenario starts from; the port runs carry it on
port_state=$work/port-state
sim_state=$work/sim-state
files=$work/files
passed=0
failed=0
fail() {
    echo "FAIL: $*"
    failed=$((failed + 1))
}
pass() {
    echo "PASS: $*"
    passed=$((passed + 1))
}

run_port() { # STATE_DIR ARGS...
    local state=$1
    shift
    MIRVOS_SIM_COMMAND_LOG=$work/port.log scripts/wine-scsi-port.sh "$state" -- "$port_program" "$@"
}
run_sim() { # STATE_DIR ARGS...
    local state=$1
    shift
    MIRVOS_SIM_DIR=$state MIRVOS_SIM_COMMAND_LOG=$work/sim.log "$wine" "$sim_program" "$@"
}

# compare NAME ARGS...: mirvos-port.exe against mirvos-sim.exe on two copies of $served. A file
# named by $out (when set) is compared too; $extra (when set) is appended to both copies'
# enclosure.conf for this scenario only.
compare() {
    local name=$1 ok=1 file
    shift
    rm -rf "$port_state" "$sim_state" "$work/port.log" "$work/sim.log"
    cp -a "$served" "$port_state"
    cp -a "$served" "$sim_state"
    if [ -n "${extra:-}" ]; then
        printf '%s\n' "$extra" >>"$port_state/enclosure.conf"
        printf '%s\n' "$extra" >>"$sim_state/enclosure.conf"
    fi
    local status=0
    run_port "$port_state" "$@" >"$work/port.out" 2>"$work/port.err" || status=$?
    echo "exit status $status" >>"$work/port.out"
    [ -n "${out:-}" ] && { mv "$out" "$work/port.file" 2>/dev/null || : >"$work/port.file"; }
    status=0
    run_sim "$sim_state" "$@" >"$work/sim.out" 2>"$work/sim.err" || status=$?
    echo "exit status $status" >>"$work/sim.out"
    [ -n "${out:-}" ] && { mv "$out" "$work/sim.file" 2>/dev/null || : >"$work/sim.file"; }
    if ! cmp -s "$work/port.out" "$work/sim.out"; then
        echo "output differs (mirvos-port, then mirvos-sim):"
        diff <(od -c "$work/port.out") <(od -c "$work/sim.out") | head -40
        ok=0
    fi
    if [ -n "${out:-}" ] && ! cmp -s "$work/port.file" "$work/sim.file"; then
        echo "$out differs"
        ok=0
    fi
    for file in $(cd "$sim_state" && find . -type f ! -name enclosure.lock | sort); do
        if ! cmp -s "$port_state/$file" "$sim_state/$file"; then
            echo "state file $file differs"
            ok=0
        fi
    done
    if ! cmp -s "$work/port.log" "$work/sim.log"; then
        echo "command logs differ (mirvos-port, then mirvos-sim):"
        diff "$work/port.log" "$work/sim.log" | head -20
        ok=0
    fi
    if [ ! -s "$work/port.log" ]; then
        echo "the command log is empty"
        ok=0
    fi
    [ -n "${extra:-}" ] && cp "$served/enclosure.conf" "$port_state/enclosure.conf"
    rm -rf "$served"
    mv "$port_state" "$served"
    tr '\r' '^' <"$work/port.out" | tail -n 3
    if [ $ok -eq 1 ]; then pass "$name: mirvos $*"; else fail "$name: mirvos $*"; fi
}

# An injected fault of expander0 for one scenario.
fault() {
    local name=$1 line=$2
    shift 2
    sed -i "/^\[expander expander0\]/a $line" "$served/enclosure.conf"
    compare "$name" "$@"
    sed -i '/^fault = /d' "$served/enclosure.conf"
}

# expect_trace NAME PATTERN...: every extended regular expression matches a line of the trace
# that the last scenario's mirvos-port run wrote on standard error (line ends aside: standard
# error is in text mode on Windows).
expect_trace() {
    local name=$1 pattern ok=1
    shift
    tr -d '\r' <"$work/port.err" >"$work/port.trace"
    for pattern in "$@"; do
        grep -Eq "$pattern" "$work/port.trace" || {
            echo "no trace line matches: $pattern"
            ok=0
        }
    done
    if grep -v '^scsi-trace: ' "$work/port.trace"; then
        echo "standard error holds more than the trace"
        ok=0
    fi
    if [ $ok -eq 1 ]; then pass "$name"; else
        fail "$name"
        head -n 30 "$work/port.trace"
    fi
}

mkdir -p "$served"
run_sim "$served" -l >/dev/null # creates the default enclosure
mkdir -p "$files" && cp "$served"/files/* "$files"/
fw=$files/sim2u24-03.17.00.05.fw
bin=$files/sim2u24-mfg-16.02.bin

compare list -l
compare information -i
compare sensors -x
compare "JSON list" --json -l
compare "JSON information" --json -i
compare "JSON sensors" --json -x
compare reset -r
compare firmware -f all -d "$fw"
mkdir -p "$work/update" && cp "$fw" "$bin" "$work/update/"
compare automatic -a usc -d "$work/update"
compare carry-over -c std -d "$bin"
compare serial -n SIM2U24B0042
compare product -p SIM-2U24-NEW
compare vendor -v TVXNEW
out=$work/zoning.txt
compare "zoning upload" -z up -d "$work/zoning.txt"
cp "$work/port.file" "$work/zoning-default.txt"
# The pattern file is written in text mode: its lines end in CR LF.
sed 's/^05=BC\(\r\?\)$/05=ABCD\1/' "$work/zoning-default.txt" >"$work/zoning-edited.txt"
out=
compare "zoning download" -z down -d "$work/zoning-edited.txt"
compare "reset after the zoning download" -r
out=$work/zoning.txt
compare "zoning upload of the applied pattern" -z up -d "$work/zoning.txt"
if grep -q '^05=ABCD.\?$' "$work/zoning-edited.txt" && cmp -s "$work/port.file" "$work/zoning-edited.txt"; then
    pass "the applied zoning pattern is uploaded again"
else
    fail "the uploaded zoning pattern differs from the applied one"
fi
out=
compare "zoning initialisation" -z init
compare "zoning download after the initialisation" -z down -d "$work/zoning-default.txt"
compare "target by device name" -i -t SCSI0:0,0,0

fault "busy" "fault = write_buffer buffer=0x81 calls=2-3 busy" -f all -d "$fw"
fault "check condition" "fault = read_buffer buffer=0x83 check_condition" -i
fault "not delivered" "fault = read_buffer buffer=0x80 not_delivered" -i --scsi-trace
expect_trace "a request not delivered is DeviceIoControl's failure in the trace" \
    '^scsi-trace: #[0-9]+ SCSI0:0,0,0 READ BUFFER\(10\) \[3C 02 80 .*: not delivered, DeviceIoControl: error 1117, '
fault "corrupt" "fault = write_buffer buffer=0x80 calls=2 corrupt" -f 0 -d "$fw"
fault "trace of a CHECK CONDITION" "fault = read_buffer buffer=0x83 check_condition sense=70:00:05:00:00:00:00:0A:00:00:00:00:24:00:00:C0:00:02" \
    -i --scsi-trace
command='^scsi-trace: #[0-9]+ SCSI0:0,0,0 READ BUFFER\(10\) \[3C 02 83 00 00 00 00 40 00 00\] data in 16384'
expect_trace "the trace shows DeviceIoControl's result and the sense it carried" \
    "$command: CHECK CONDITION, [0-9]+ bytes delivered, DeviceIoControl: succeeded, [0-9]+\.[0-9]{3} ms$" \
    '^scsi-trace: #[0-9]+   sense: fixed format, current \(70h\): ILLEGAL REQUEST, 24h/00h INVALID FIELD IN CDB, field pointer: CDB byte 2$' \
    '^scsi-trace: #[0-9]+ SCSI0:0,0,0 INQUIRY \[12 01 83 00 FC 00\] data in 252: GOOD, [0-9]+ bytes delivered, DeviceIoControl: succeeded, '

# The opens Windows refuses: another process holds the port (sharing violation), the port is
# not to be opened (access denied), and later opens of a run refused while the first succeeds.
extra=$(printf '[port 0]\nstate = in-use')
compare "port held exclusively by another process" -l
extra=$(printf '[port 0]\nstate = unopenable')
compare "port that may not be opened" -i
extra=$(printf '[port 0]\nstate = in-use\nopens = 2-')
compare "port taken by another process after discovery" -i
extra=$(printf '[port 0]\nlisting = fails')
compare "port whose unit listing fails" -l
extra=

# Two ports: the second expander behind port 2 (port 1 absent), then behind port 9, above a gap
# of eight absent ports, where discovery no longer looks.
two_ports() {
    local port=$1 region
    cp -a "$served" "$work/one-port"
    cat >>"$served/enclosure.conf" <<CONF
[expander expander$port]
port = $port
address = 0,3,0
vendor = "TVX     "
product = "SIM-2U24-EXP    "
serial_number = "SIM2U24A000$port            "
sas_address = 500921401A2B3D3F
enclosure_id = 500921401A2B3D3E
CONF
    for region in 80 81 82 83 84 85; do
        cp "$served/expander0-region-0x$region.bin" "$served/expander$port-region-0x$region.bin"
    done
    compare "two ports (0 and $port): list" -l
    compare "two ports (0 and $port): information of the second" -i -t 500921401A2B3D3F
    compare "two ports (0 and $port): sensors of the first" -x -t 500921401A2B3C3F
    rm -rf "$served"
    mv "$work/one-port" "$served"
}
two_ports 2
two_ports 9

echo "windows port scenarios passed: $passed, failed: $failed"
if [ $failed -eq 0 ]; then
    echo "WINDOWS PORT SCENARIOS: ALL PASSED"
else
    echo "WINDOWS PORT SCENARIOS: FAILED"
    exit 1
fi
