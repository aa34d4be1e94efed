#!/bin/sh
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
    [ -n "${sim_extra:-}" ] && sed -i '$d' "$copy/enclosure.conf"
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
    if [ $ok -eq 1 ]; then pass "$name: mirvos $*"; else fail "$name: mirvos $*"; fi
}

# lsscsi's line of every emulated unit next to mirvos -l's line for it.
list_side_by_side() {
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
            if [ -n "$line" ]; then echo "mirvos: $line"; else
                echo "mirvos: (no line for SCSI$h:$c,$t,$l)"
                ok=0
            fi
            ;;
        esac
    done </tmp/lsscsi.out
    stop_server || ok=0
    if [ $ok -eq 1 ]; then pass "lsscsi and mirvos -l agree"; else fail "lsscsi and mirvos -l"; fi
}

note "kernel $(uname -r)"
mirvos-sim -l >/dev/null 2>&1 # creates the default enclosure in $served
mkdir -p "$files" && cp "$served"/files/* "$files"/

list_side_by_side
compare list -l
compare information -i
compare sensors -x
compare reset -r

echo "scenarios passed: $passed, failed: $failed"
if [ $failed -eq 0 ]; then echo "KERNEL SCENARIOS: ALL PASSED"; else echo "KERNEL SCENARIOS: FAILED"; fi
