#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Runs inside the guest. Each scenario serves the state in $served with mirvos-tcmu, runs mirvos
# through the kernel, stops the server, runs mirvos-sim with the same arguments on a copy of the
# state taken before the run, and compares the output (bytes, carriage returns included), the
# exit status and every file of the two state directories afterwards.
served=/tmp/served
copy=/tmp/copy
files=/tmp/files
passed=0
failed=0
export MIRVOS_SIM_DIR=$served

note() { echo "--- $*"; }
fail() {
    echo "FAIL: $*"
    failed=$((failed + 1))
}
pass() {
    echo "PASS: $*"
    passed=$((passed + 1))
}
now() { cut -d' ' -f1 /proc/uptime; }

# What mirvos-tcmu leaves behind must be exactly what was there before it started.
configfs_before=/tmp/configfs.before
find /sys/kernel/config | sort >"$configfs_before"

start_server() {
    : >/tmp/tcmu.out
    mirvos-tcmu >/tmp/tcmu.out 2>/tmp/tcmu.err &
    server=$!
    i=0
    while ! grep -q 'serving' /tmp/tcmu.out; do
        if ! kill -0 "$server" 2>/dev/null || [ $i -ge 600 ]; then
            echo "mirvos-tcmu did not start:"
            cat /tmp/tcmu.out /tmp/tcmu.err
            return 1
        fi
        sleep 0.1
        i=$((i + 1))
    done
    # The kernel has scanned the units; wait for their sg devices.
    mdev -s 2>/dev/null
    return 0
}

stop_server() {
    kill -TERM "$server"
    wait "$server"
    status=$?
    if [ $status -ne 0 ]; then
        echo "mirvos-tcmu ended with status $status:"
        cat /tmp/tcmu.err
        return 1
    fi
    find /sys/kernel/config | sort >/tmp/configfs.after
    if ! cmp -s "$configfs_before" /tmp/configfs.after; then
        echo "configfs still holds what mirvos-tcmu created:"
        diff "$configfs_before" /tmp/configfs.after
        return 1
    fi
    return 0
}

# The sg device of the unit at H:C:T:L.
sg_of() { basename "$(ls -d /sys/bus/scsi/devices/"$1"/scsi_generic/sg* 2>/dev/null)"; }

# compare NAME [--sim-conf TEXT] -- ARGS...: one mirvos run through the kernel against mirvos-sim.
# A file named by $out (when set) is compared too; $sim_extra is appended to the copy's
# enclosure.conf before mirvos-sim runs (a port state the kernel side makes another way).
compare() {
    name=$1
    shift
    start_server || {
        fail "$name (server)"
        return
    }
    rm -rf "$copy" && cp -a "$served" "$copy"
    cp "$copy/enclosure.conf" /tmp/enclosure.conf.before
    [ -n "${sim_extra:-}" ] && printf '%s\n' "$sim_extra" >>"$copy/enclosure.conf"
    [ -n "${before_kernel_run:-}" ] && eval "$before_kernel_run"
    mirvos "$@" >/tmp/kernel.out 2>&1
    echo "exit status $?" >>/tmp/kernel.out
    [ -n "${after_kernel_run:-}" ] && eval "$after_kernel_run"
    [ -n "${out:-}" ] && { mv "$out" /tmp/kernel.file 2>/dev/null || : >/tmp/kernel.file; }
    stop_server || {
        fail "$name (server stop)"
        return
    }
    MIRVOS_SIM_DIR=$copy mirvos-sim "$@" >/tmp/sim.out 2>&1
    echo "exit status $?" >>/tmp/sim.out
    [ -n "${out:-}" ] && { mv "$out" /tmp/sim.file 2>/dev/null || : >/tmp/sim.file; }
    [ -n "${sim_extra:-}" ] && cp /tmp/enclosure.conf.before "$copy/enclosure.conf"
    ok=1
    if ! cmp -s /tmp/kernel.out /tmp/sim.out; then
        echo "output differs (kernel, then mirvos-sim):"
        od -c /tmp/kernel.out | head -60
        od -c /tmp/sim.out | head -60
        diff /tmp/kernel.out /tmp/sim.out
        ok=0
    fi
    if [ -n "${out:-}" ] && ! cmp -s /tmp/kernel.file /tmp/sim.file; then
        echo "$out differs"
        ok=0
    fi
    for file in $(cd "$served" && ls); do
        [ -f "$served/$file" ] || continue
        if ! cmp -s "$served/$file" "$copy/$file"; then
            echo "state file $file differs"
            ok=0
        fi
    done
    tr '\r' '^' </tmp/kernel.out | tail -n 12
    if [ $ok -eq 1 ]; then pass "$name: mirvos $* ($(now) s)"; else fail "$name: mirvos $*"; fi
}

# lsscsi's line of every emulated unit next to mirvos -l's line for it. $1 names the address
# (H:C:T:L) of an expander mirvos -l is not to list.
list_side_by_side() {
    unlisted=${1:-}
    start_server || {
        fail "list side by side (server)"
        return
    }
    mirvos -l >/tmp/list.out 2>&1
    /usr/bin/lsscsi -g >/tmp/lsscsi.out
    ok=1
    while read -r address rest; do
        h=$(echo "$address" | tr -d '[]' | cut -d: -f1)
        c=$(echo "$address" | tr -d '[]' | cut -d: -f2)
        t=$(echo "$address" | tr -d '[]' | cut -d: -f3)
        l=$(echo "$address" | tr -d '[]' | cut -d: -f4)
        echo "lsscsi: $address $rest"
        line=$(grep "SCSI$h:$c,$t,$l\$" /tmp/list.out)
        case $rest in
        enclosu*)
            if [ "$h:$c:$t:$l" = "$unlisted" ]; then
                echo "mirvos: (not listed: discovery stops after eight hosts in a row are missing)"
                [ -z "$line" ] || ok=0
            elif [ -n "$line" ]; then echo "mirvos: $line"; else
                echo "mirvos: (no line for SCSI$h:$c,$t,$l)"
                ok=0
            fi
            ;;
        esac
    done </tmp/lsscsi.out
    stop_server || ok=0
    if [ $ok -eq 1 ]; then pass "lsscsi and mirvos -l agree"; else fail "lsscsi and mirvos -l"; fi
}

# The fields sg_inq and sg_ses decode agree with what mirvos -i and -x print.
independent_clients() {
    start_server || {
        fail "sg_inq and sg_ses (server)"
        return
    }
    sg=/dev/$(sg_of 0:0:0:0)
    mirvos -i >/tmp/i.out 2>&1
    mirvos -x >/tmp/x.out 2>&1
    sg_inq -p 0x80 "$sg" >/tmp/vpd80.out 2>&1
    sg_inq -p 0x83 "$sg" >/tmp/vpd83.out 2>&1
    sg_inq -p 0x85 "$sg" >/tmp/vpd85.out 2>&1
    sg_ses -p 1 "$sg" >/tmp/ses1.out 2>&1
    sg_ses -p 2 "$sg" >/tmp/ses2.out 2>&1
    sg_ses -p 7 "$sg" >/tmp/ses7.out 2>&1
    sg_ses --join "$sg" >/tmp/join.out 2>&1
    stop_server || fail "sg_inq and sg_ses (server stop)"
    ok=1
    serial=$(sed -n 's/.*Unit serial number: *//p' /tmp/vpd80.out | sed 's/ *$//')
    address=$(grep -o '0x5[0-9a-f]\{15\}' /tmp/vpd83.out | head -n 1 | cut -c3- | tr a-f A-F)
    management=$(grep -o '[0-9]*\.[0-9]*\.[0-9]*\.[0-9]*' /tmp/vpd85.out | head -n 1)
    logical_id=$(sed -n 's/.*enclosure logical identifier (hex): *//p' /tmp/ses1.out | tr a-f A-F)
    echo "sg_inq: serial '$serial', address '$address', management '$management'"
    echo "sg_ses: enclosure logical identifier '$logical_id'"
    for value in "$serial" "$address" "$management" "$logical_id"; do
        if [ -z "$value" ] || ! grep -q "$value" /tmp/i.out; then
            echo "mirvos -i does not show '$value'"
            ok=0
        fi
    done
    section=
    while IFS= read -r line; do
        case $line in
        \[*) section=$line && continue ;;
        *"	"*) ;;
        *) continue ;;
        esac
        label=$(echo "${line%%	*}" | sed 's/ *$//')
        value=$(echo "${line#*	}" | sed 's/^ *//; s/ [A-Z]*$//')
        case $section in
        "[Cooling]") wanted="Actual speed=$value rpm" ;;
        "[Temperature Sensor]") wanted="Temperature=$value C" ;;
        "[Voltage Sensor]") wanted="Voltage: $value volts" ;;
        *) continue ;;
        esac
        grep -q "$wanted" /tmp/ses2.out || {
            echo "sg_ses page 2 lacks '$wanted' ($label)"
            ok=0
        }
        grep -q "$label" /tmp/ses7.out || {
            echo "sg_ses page 7 lacks '$label'"
            ok=0
        }
        grep -A8 "$label" /tmp/join.out | grep -q "$wanted" || {
            echo "sg_ses --join does not show '$wanted' under '$label'"
            ok=0
        }
    done </tmp/x.out
    grep -q 'Actual speed' /tmp/ses2.out || ok=0
    if [ $ok -eq 1 ]; then pass "sg_inq and sg_ses agree with mirvos -i and -x"; else
        fail "sg_inq and sg_ses against mirvos -i and -x"
        cat /tmp/vpd80.out /tmp/vpd83.out /tmp/vpd85.out /tmp/ses1.out /tmp/join.out | head -80
    fi
}

# READ BUFFER of a region with sg_raw, in pieces of PIECE bytes (16 KiB unless given), one process
# each (sg_read_buffer cannot: it asks for 0 bytes).
read_region() {
    device=$1 id=$2 length=$3 target=$4 piece=${5:-16384} offset=0
    : >"$target"
    while [ $offset -lt "$length" ]; do
        n=$((length - offset < piece ? length - offset : piece))
        cdb=$(printf '3c 02 %02x %02x %02x %02x %02x %02x %02x 00' "$id" $((offset >> 16)) \
            $(((offset >> 8) & 255)) $((offset & 255)) $((n >> 16)) $(((n >> 8) & 255)) $((n & 255)))
        # shellcheck disable=SC2086
        sg_raw -r "$n" -o /tmp/piece.bin "$device" $cdb 2>/dev/null || return 1
        cat /tmp/piece.bin >>"$target"
        offset=$((offset + n))
    done
}

# A region written with sg_write_buffer is what mirvos -i then shows, and a region written by
# mirvos -f reads back identically with sg_raw.
write_and_read_clients() {
    start_server || {
        fail "sg_write_buffer (server)"
        return
    }
    sg=/dev/$(sg_of 0:0:0:0)
    sg_write_buffer --id=0x80 --mode=2 --bpw=16384 --in="$fw" "$sg" || fail "sg_write_buffer"
    stop_server || fail "sg_write_buffer (server stop)"
    size=$(wc -c <"$fw")
    if cmp -s -n "$size" "$fw" "$served/expander0-region-0x80.bin"; then
        pass "sg_write_buffer wrote region 0x80"
    else fail "sg_write_buffer did not write region 0x80"; fi
    compare "after sg_write_buffer" -i
    grep -q 'FLASH REGION 0 - 03.17.00.05' /tmp/kernel.out && pass "mirvos -i shows the version sg_write_buffer wrote" ||
        fail "mirvos -i does not show the version sg_write_buffer wrote"
}

# mirvos -f 0 of a 1.5 MiB image against sg3_utils doing the same through the same kernel and
# device: the same writes in one sg_write_buffer process (16 KiB pieces, as mirvos writes), then
# the same read-back in as few sg_raw processes as the device and sg_raw take (sg_raw reads at
# most 1 MiB). The rounds alternate which goes first; the ratio is the median of the rounds'
# ratios, with their interquartile range and the lowest and highest. 15 rounds unless the kernel
# command line says mirvos.bench_rounds=N (scripts/kernel-tests.sh --bench-rounds N).
bench_rounds=$(tr ' ' '\n' </proc/cmdline | sed -n 's/^mirvos\.bench_rounds=\([0-9][0-9]*\)$/\1/p')
bench_rounds=${bench_rounds:-15}

# Median [first quartile-third quartile] (lowest-highest) of numbers, one a line; the quartiles
# interpolate between the sorted values.
quartile_summary() {
    sort -n | awk '{r[NR] = $1}
        function q(p,   h, i) { h = (NR - 1) * p + 1; i = int(h); return i >= NR ? r[NR] : r[i] + (h - i) * (r[i + 1] - r[i]) }
        END {printf "%.3f [IQR %.3f-%.3f] (%.3f-%.3f) over %d rounds", q(0.5), q(0.25), q(0.75), r[1], r[NR], NR}'
}

benchmark() {
    big=/tmp/bench/big-03.17.00.05.fw
    size=1572864
    mkdir -p /tmp/bench
    { cat "$fw"; head -c $((size - $(wc -c <"$fw"))) /dev/zero; } >"$big"
    start_server || {
        fail "benchmark (server)"
        return
    }
    sg=/dev/$(sg_of 0:0:0:0)
    # The longest READ BUFFER that goes through, from 1 MiB down by halves.
    piece=1048576
    while [ $piece -gt 16384 ] && ! read_region "$sg" 128 $piece /tmp/bench/back.bin $piece; do
        piece=$((piece / 2))
    done
    tool_round() {
        mirvos -f 0 -d "$big" >/tmp/bench.out 2>&1 || fail "benchmark: mirvos -f 0"
    }
    sg3_round() {
        sg_write_buffer --id=0x80 --mode=2 --bpw=16384 --in="$big" "$sg" || fail "benchmark: sg_write_buffer"
        read_region "$sg" 128 $size /tmp/bench/back.bin $piece || fail "benchmark: sg_raw"
        cmp -s "$big" /tmp/bench/back.bin || fail "benchmark: region 0x80 reads back differently"
    }
    ratios=
    round=0
    bench_start=$(now)
    while [ $round -lt "$bench_rounds" ]; do
        if [ $((round % 2)) -eq 0 ]; then
            t0=$(now); tool_round; t1=$(now); sg3_round; t2=$(now)
            ratio=$(echo "$t0 $t1 $t2" | awk '{printf "%.3f", ($2 - $1) / ($3 - $2)}')
        else
            t0=$(now); sg3_round; t1=$(now); tool_round; t2=$(now)
            ratio=$(echo "$t0 $t1 $t2" | awk '{printf "%.3f", ($3 - $2) / ($2 - $1)}')
        fi
        echo "benchmark round $round: ratio $ratio"
        ratios="$ratios $ratio"
        round=$((round + 1))
    done
    echo "benchmark: $bench_rounds rounds took $(echo "$bench_start $(now)" | awk '{printf "%.1f", $2 - $1}') s"
    echo "benchmark: mirvos-tcmu peak memory $(awk '/VmHWM/ {print $2, $3}' /proc/"$server"/status)"
    stop_server || fail "benchmark (server stop)"
    mirvos -f all -d "$big" >/dev/null 2>&1 # nothing served now: not counted
    tr '\r' '\n' </tmp/bench.out | tail -n 2
    echo "benchmark: mirvos -f 0 against sg_write_buffer and $(((size + piece - 1) / piece)) sg_raw" \
        "reads of up to $piece bytes: ratio $(echo "$ratios" | tr ' ' '\n' | grep . | quartile_summary)"
}

# --backup through the kernel: the region a download replaces is saved whole before the first
# write, and writing the saved file back with -f puts the region back byte for byte.
backup_round_trip() {
    region_length=1572864
    variant=/tmp/variant-03.17.00.05.fw
    { head -c $(($(wc -c <"$fw") - 1)) "$fw"; printf 'Z'; } >"$variant"
    rm -rf /tmp/backup && mkdir -p /tmp/backup
    start_server || {
        fail "backup (server)"
        return
    }
    sg=/dev/$(sg_of 0:0:0:0)
    read_region "$sg" 130 $region_length /tmp/region2.before 65536 || fail "backup: reading region 2"
    mirvos -f 2 -d "$variant" --backup=/tmp/backup >/tmp/backup.out 2>&1 || fail "backup: mirvos -f 2 --backup"
    saved=$(ls /tmp/backup/*-region2-*.fw 2>/dev/null)
    tr '\r' '\n' </tmp/backup.out | grep -a 'saved in'
    if [ -n "$saved" ] && cmp -s "$saved" /tmp/region2.before; then pass "backup: region 2 saved whole before the download"; else
        fail "backup: no saved copy of region 2, or it differs from the region"
    fi
    read_region "$sg" 130 $region_length /tmp/region2.written 65536 || fail "backup: reading region 2"
    cmp -s /tmp/region2.written /tmp/region2.before && fail "backup: the download changed nothing to restore"
    mirvos -f 2 -d "$saved" >/tmp/restore.out 2>&1 || fail "backup: mirvos -f 2 -d the saved copy"
    read_region "$sg" 130 $region_length /tmp/region2.after 65536 || fail "backup: reading region 2"
    if cmp -s /tmp/region2.after /tmp/region2.before; then pass "backup: the saved copy restores region 2 byte for byte"; else
        fail "backup: region 2 differs after the restore"
    fi
    stop_server || fail "backup (server stop)"
}

# Injected faults reach the tool through the kernel as they reach it in mirvos-sim.
fault() {
    name=$1 line=$2
    shift 2
    sed -i "/^\[expander expander0\]/a $line" "$served/enclosure.conf"
    compare "$name" "$@"
    sed -i '/^fault = /d' "$served/enclosure.conf"
}

# --scsi-trace through the kernel: an injected CHECK CONDITION reaches mirvos through SG_IO; the
# trace names the command, shows sg's own result and decodes the sense data, and standard output
# and the exit status are what mirvos-sim gives without the trace.
trace_through_kernel() {
    sed -i "/^\[expander expander0\]/a fault = read_buffer buffer=0x83 check_condition sense=70:00:05:00:00:00:00:0A:00:00:00:00:24:00:00:C0:00:02" \
        "$served/enclosure.conf"
    start_server || {
        fail "trace (server)"
        sed -i '/^fault = /d' "$served/enclosure.conf"
        return
    }
    rm -rf "$copy" && cp -a "$served" "$copy"
    mirvos -i --scsi-trace >/tmp/trace.out 2>/tmp/trace.err
    echo "exit status $?" >>/tmp/trace.out
    stop_server || fail "trace (server stop)"
    MIRVOS_SIM_DIR=$copy mirvos-sim -i >/tmp/trace-sim.out 2>/dev/null
    echo "exit status $?" >>/tmp/trace-sim.out
    sed -i '/^fault = /d' "$served/enclosure.conf"
    ok=1
    if ! cmp -s /tmp/trace.out /tmp/trace-sim.out; then
        echo "standard output differs (kernel with the trace, then mirvos-sim without):"
        diff /tmp/trace.out /tmp/trace-sim.out
        ok=0
    fi
    command='^scsi-trace: #[0-9]+ SCSI0:0,0,0 READ BUFFER\(10\) \[3C 02 83 00 00 00 00 40 00 00\] data in 16384'
    sg_result='SG_IO: errno 0, host_status 0x00 \(DID_OK\), driver_status 0x0[08] \(DRIVER_(OK|SENSE)\), [0-9]+\.[0-9]{3} ms$'
    sense='^scsi-trace: #[0-9]+   sense: fixed format, current \(70h\): ILLEGAL REQUEST, 24h/00h INVALID FIELD IN CDB, field pointer: CDB byte 2$'
    for pattern in "$command: CHECK CONDITION, [0-9]+ bytes delivered, $sg_result" "$sense" \
        "$command \(retry 2 of 2\): CHECK CONDITION, " \
        '^scsi-trace: #[0-9]+ SCSI0:0,0,0 INQUIRY \[12 01 83 00 FC 00\] data in 252: GOOD, '; do
        grep -Eq "$pattern" /tmp/trace.err || {
            echo "no trace line matches: $pattern"
            ok=0
        }
    done
    grep -v '^scsi-trace: ' /tmp/trace.err && {
        echo "standard error holds more than the trace"
        ok=0
    }
    grep -E 'READ BUFFER|sense:' /tmp/trace.err | head -n 4
    if [ $ok -eq 1 ]; then pass "the trace of a CHECK CONDITION through the kernel"; else
        fail "the trace of a CHECK CONDITION through the kernel"
        head -n 40 /tmp/trace.err
    fi
}

# A power cut through the kernel, then the recovery README.md gives. The fault strikes a WRITE
# BUFFER of a run with --backup, from the enclosure's first regions: the expander answers nothing
# from that command on, and its backstore's short cmd_time_out has the kernel fail each command
# it gets. The run must end with status 4 and its trace show the cut command failing that way,
# after the backstore's time-out. Started again (the power is back), the expander must be named
# damaged by -i in REGION, and the README's recovery block (/recovery.sh), run as written in the
# folder the run saved into, must bring every region file back byte for byte.
power_cut() {
    name=$1 region=$2 line=$3 cdb=$4
    shift 4
    cp /tmp/pristine/*.bin "$served"/
    rm -rf /tmp/cut && mkdir -p /tmp/cut/saved
    sed -i "/^\[expander expander0\]/a fault = $line" "$served/enclosure.conf"
    start_server || {
        fail "$name (server)"
        sed -i '/^fault = /d' "$served/enclosure.conf"
        return
    }
    t0=$(now)
    (cd /tmp/cut && mirvos "$@" --backup=saved --scsi-trace >out 2>trace)
    cut_status=$?
    t1=$(now)
    stop_server || fail "$name (server stop)"
    sed -i '/^fault = /d' "$served/enclosure.conf"
    ok=1
    tr '\r' '\n' </tmp/cut/out | grep -a . | tail -n 2
    [ $cut_status -eq 4 ] || {
        echo "the cut run ended with status $cut_status, not 4"
        ok=0
    }
    grep -F "$cdb" /tmp/cut/trace | tail -n 3
    grep -m 1 'sense:' /tmp/cut/trace
    # The cut command and its two retries: each fails only once the backstore's time-out ran out.
    timed_out='CHECK CONDITION, [0-9]+ bytes delivered, SG_IO: errno 0, host_status 0x00 \(DID_OK\), driver_status 0x08 \(DRIVER_SENSE\), ([2-9]|[1-9][0-9])[0-9]{3}\.[0-9]{3} ms$'
    tries=$(grep -F "$cdb" /tmp/cut/trace | grep -Ec "$timed_out")
    [ "$tries" -eq 3 ] || {
        echo "the trace shows $tries tries of the cut command failing after the time-out, not 3"
        ok=0
    }
    grep -Eq '^scsi-trace: #[0-9]+   sense: fixed format, current \(70h\): [A-Z ]+, 08h/00h LOGICAL UNIT COMMUNICATION FAILURE$' /tmp/cut/trace || {
        echo "no trace line decodes the kernel's LOGICAL UNIT COMMUNICATION FAILURE"
        ok=0
    }
    start_server || {
        fail "$name (server after the cut)"
        return
    }
    mirvos -i >/tmp/cut/information 2>&1
    tr '\r' '\n' </tmp/cut/information | grep -a 'FLASH REGION'
    grep -aq "FLASH REGION $region - DAMAGED" /tmp/cut/information || {
        echo "-i does not name region $region damaged"
        ok=0
    }
    (cd /tmp/cut && sh /recovery.sh) >/tmp/cut/recovery 2>&1 || {
        echo "the recovery block failed:"
        tr '\r' '\n' </tmp/cut/recovery | tail -n 5
        ok=0
    }
    stop_server || fail "$name (server stop after the recovery)"
    for file in /tmp/pristine/*.bin; do
        cmp -s "$file" "$served/${file##*/}" || {
            echo "${file##*/} is not what it was before the cut"
            ok=0
        }
    done
    if [ $ok -eq 1 ]; then pass "$name: mirvos $* cut, restored ($(echo "$t0 $t1" | awk '{printf "%.1f", $2 - $1}') s cut run, $(now) s)"; else
        fail "$name: mirvos $*"
        cat /tmp/cut/trace | tail -n 12
    fi
}

# Two expanders on two hosts with a gap of eight host numbers below the second.
two_hosts() {
    served=/tmp/served2
    export MIRVOS_SIM_DIR=$served
    mkdir -p $served
    sed -n '1,/^\[disk\]/p' /tmp/served/enclosure.conf | sed '$d' >$served/enclosure.conf
    cat >>$served/enclosure.conf <<'CONF'
[expander expander9]
port = 9
address = 0,3,0
vendor = "TVX     "
product = "SIM-2U24-EXP    "
serial_number = "SIM2U24A0009            "
sas_address = 500921401A2B3D3F
enclosure_id = 500921401A2B3D3E
CONF
    for region in 80 81 82 83 84 85; do
        cp /tmp/served/expander0-region-0x$region.bin $served/
        cp /tmp/served/expander0-region-0x$region.bin $served/expander9-region-0x$region.bin
    done
    list_side_by_side 9:0:3:0
    compare "two hosts: list" -l
    compare "two hosts: information of the second" -i -t 500921401A2B3D3F
    served=/tmp/served
    export MIRVOS_SIM_DIR=$served
}

note "kernel $(uname -r)"
mirvos-sim -l >/dev/null 2>&1 # creates the default enclosure in $served
mkdir -p "$files" && cp "$served"/files/* "$files"/
fw=$files/sim2u24-03.17.00.05.fw
bin=$files/sim2u24-mfg-16.02.bin
mkdir -p /tmp/pristine && cp "$served"/*.bin /tmp/pristine/

list_side_by_side
compare list -l
compare information -i
compare sensors -x
# The --json documents through the kernel are those of mirvos-sim, byte for byte.
compare "JSON list" --json -l
compare "JSON information" --json -i
compare "JSON sensors" --json -x
compare reset -r
compare firmware -f all -d "$fw"
mkdir -p /tmp/update && cp "$fw" "$bin" /tmp/update/
compare automatic -a usc -d /tmp/update
compare carry-over -c std -d "$bin"
compare serial -n SIM2U24B0042
compare product -p SIM-2U24-NEW
compare vendor -v TVXNEW
out=/tmp/zoning.txt
compare zoning -z up -d /tmp/zoning.txt
cp /tmp/kernel.file /tmp/zoning-default.txt
sed 's/^05=BC$/05=ABCD/' /tmp/zoning-default.txt >/tmp/zoning-edited.txt
out=
compare "zoning download" -z down -d /tmp/zoning-edited.txt
compare "reset after the zoning download" -r
out=/tmp/zoning.txt
compare "zoning upload of the applied pattern" -z up -d /tmp/zoning.txt
if grep -qx '05=ABCD' /tmp/zoning-edited.txt && cmp -s /tmp/kernel.file /tmp/zoning-edited.txt; then pass "the applied zoning pattern is uploaded again"; else
    fail "the uploaded zoning pattern differs from the applied one"
    diff /tmp/zoning-edited.txt /tmp/kernel.file
fi
out=
compare "zoning initialisation" -z init
compare "zoning download after the initialisation" -z down -d /tmp/zoning-default.txt
compare "target by device name" -i -t SCSI0:0,0,0
independent_clients
write_and_read_clients
backup_round_trip
fault "busy" "fault = write_buffer buffer=0x81 calls=2-3 busy" -f all -d "$fw"
fault "check condition" "fault = read_buffer buffer=0x83 check_condition" -i
fault "not delivered" "fault = read_buffer buffer=0x80 not_delivered" -i
fault "corrupt" "fault = write_buffer buffer=0x80 calls=2 corrupt" -f 0 -d "$fw"
trace_through_kernel
two_hosts
before_kernel_run=': >/tmp/hold.out; sg_hold_exclusive /dev/$(sg_of 0:0:0:0) >/tmp/hold.out & holder=$!; i=0; while ! grep -q held /tmp/hold.out && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done'
after_kernel_run='kill $holder; wait $holder'
sim_extra=$(printf '[port 0]\nstate = in-use')
compare "sg device held exclusively" -l
before_kernel_run= after_kernel_run= sim_extra=
power_cut "power cut in a firmware download" 0 "write_buffer buffer=0x80 calls=8 power_cut" \
    "[3B 02 80 01 C0 00 00 40 00 00]" -f 0 -d "$fw"
# A manufacturing image whose filler page differs from region 3's in both halves of the one
# piece -c std writes (its checksum kept: +1 before the middle, -1 behind it), so that the half
# the cut lets through leaves a page whose checksum no longer matches.
other=/tmp/update/other-mfg.bin
cp "$bin" "$other"
printf '\001' | dd of="$other" bs=1 seek=3000 conv=notrunc 2>/dev/null
printf '\377' | dd of="$other" bs=1 seek=6000 conv=notrunc 2>/dev/null
power_cut "power cut in a manufacturing image download" 3 "write_buffer buffer=0x83 calls=1 power_cut" \
    "[3B 02 83 00 00 00 00 20 00 00]" -c std -d "$other"
benchmark

echo "scenarios passed: $passed, failed: $failed"
if [ $failed -eq 0 ]; then echo "KERNEL SCENARIOS: ALL PASSED"; else echo "KERNEL SCENARIOS: FAILED"; fi
