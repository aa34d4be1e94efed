#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Proves that the README's commands work on a new machine: makes a minimal Debian 12 root
# (mmdebstrap --variant=apt: apt and nothing else, its package lists empty, as in a new container)
# from this machine's own Debian apt sources, copies the checkout into it and runs there, with
# chroot, what README.md says, taken from README.md itself:
#   1. the command of "Try it on the emulated enclosure";
#   2. the package line of "Run the tests" (the backticked apt-get install), then its test command;
#   3. scripts/readme-walkthrough.sh build, every checked block of the README on that build.
# /proc, /sys and /dev are mounted into the root for the run and unmounted however it ends. Any
# failure (the root cannot be made, a command fails, a test fails) ends the script with status 1,
# the failed command and the last lines it printed. As root.
#   scripts/fresh-machine-check.sh [--keep]   (--keep leaves the root and the logs in place)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
keep=0
if [ "${1:-}" = --keep ]; then
    keep=1
fi
start=$SECONDS
if [ "$(id -u)" -ne 0 ]; then
    echo "fresh-machine-check: run as root (it makes a chroot)" >&2
    exit 1
fi
if ! command -v mmdebstrap >/dev/null; then
    apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
fi

fail() {
    echo "FRESH MACHINE: FAILED: $*" >&2
    exit 1
}

# The README's commands. Try it: the first line of the first ```sh block of its section. Run the
# tests: the first backticked apt-get install of its section (it may be wrapped over two lines)
# and the first line of its first ```sh block.
readme_section() {
    awk -v heading="$1" '
        /^## / { inside = ($0 == heading); next }
        inside { print }
    ' README.md
}
first_sh_block_line() {
    awk '/^```sh$/ { getline; print; exit }'
}
try_it=$(readme_section "## Try it on the emulated enclosure" | first_sh_block_line)
tests_section=$(readme_section "## Run the tests")
test_packages=$(tr '\n' ' ' <<<"$tests_section" | grep -o '`apt-get install [^`]*`' | head -n 1 |
    tr -d '`' || true)
test_command=$(first_sh_block_line <<<"$tests_section")
[ -n "$try_it" ] || fail "README.md: no command in a \`\`\`sh block under \"## Try it on the emulated enclosure\""
[ -n "$test_packages" ] || fail "README.md: no \`apt-get install ...\` under \"## Run the tests\""
[ -n "$test_command" ] || fail "README.md: no command in a \`\`\`sh block under \"## Run the tests\""

# The Debian entries of this machine's apt sources, named by path.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ -f "$file" ] && grep -qE '^[[:space:]]*(URIs:|deb )[^#]*debian' "$file"; then
        sources+=("$file")
    fi
done
[ ${#sources[@]} -gt 0 ] || fail "no Debian apt source in /etc/apt/sources.list or /etc/apt/sources.list.d"

work=$(mktemp -d /var/tmp/fresh-machine.XXXXXX)
root=$work/root
mounted=()
# Unmounts in reverse order; the root is removed only once nothing is mounted below it, and
# never across a file system boundary.
clean_up() {
    local status=$? i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" ||
            echo "fresh-machine-check: could not unmount ${mounted[i]}" >&2
    done
    if [ $keep -eq 1 ]; then
        echo "fresh-machine-check: the root and the logs stay in $work"
    elif grep -qF " $work/" /proc/self/mounts; then
        echo "fresh-machine-check: $work still has mounts below it; left in place" >&2
        status=1
    else
        rm -rf --one-file-system "$work"
    fi
    exit $status
}
trap clean_up EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

phase_start=$SECONDS
phase() {
    echo "=== fresh machine: $1 ($((SECONDS - phase_start)) s)"
    phase_start=$SECONDS
}

echo "=== fresh machine: making a minimal Debian 12 root in $root from ${sources[*]}"
if ! mmdebstrap --variant=apt --quiet bookworm "$root" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1; then
    tail -n 30 "$work/mmdebstrap.log" >&2
    fail "mmdebstrap --variant=apt bookworm $root ${sources[*]}"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
phase "root made"

# The root is a mount point of its own, as in a container, so that unshare -m works in it (a
# test runs mirvos in a private mount namespace).
mount --bind "$root" "$root" && mounted+=("$root")
for dir in proc sys dev; do
    mkdir -p "$root/$dir"
done
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount -t sysfs sysfs "$root/sys" && mounted+=("$root/sys")
mount --bind /dev "$root/dev" && mounted+=("$root/dev")
# Terminals for the tests that run the programs on one (openpty).
mount --bind /dev/pts "$root/dev/pts" && mounted+=("$root/dev/pts")

# The checkout as git has it (tracked files and new ones not ignored), without build folders.
checkout=/root/mirvos
mkdir -p "$root$checkout"
git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -c -T - -f - 2>/dev/null | tar -x -C "$root$checkout"

# Runs one command line in the root, in the checkout, as root with a new login's environment.
in_root() {
    local what=$1 command=$2 log=$work/$3.log
    echo "=== fresh machine: $what"
    echo "# $command"
    if ! chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive /bin/bash -c "cd $checkout && $command" >"$log" 2>&1; then
        echo "--- the last lines it printed:" >&2
        tail -n 40 "$log" >&2
        fail "$what: $command"
    fi
    tail -n 3 "$log"
    phase "$what"
}

in_root "the README's Try it" "$try_it" try-it
in_root "the README's test packages" "$test_packages" test-packages
in_root "the README's test command" "$test_command" tests
grep -q '^100% tests passed' "$work/tests.log" || {
    grep -E 'tests passed|Failed|\*\*\*' "$work/tests.log" | tail -n 20 >&2
    fail "not every test passed: $test_command"
}
# Tests skipped on the new root, each with the reason it gives (ctest shows no output of a skipped
# test, so each one is run again alone).
skipped=$(sed -n 's/^ *[0-9]* - \([^ ]*\) (Skipped)$/\1/p' "$work/tests.log")
for name in $skipped; do
    reason=$(chroot "$root" /bin/bash -c "cd $checkout && ctest --test-dir build -R '^$name\$' --verbose" |
        grep -A 1 ': Skipped$' | tail -n 1 | sed 's/^[0-9]*: //')
    echo "skipped on the new root: $name: ${reason:-no reason given}"
done
in_root "the README's walk-through on that build" "scripts/readme-walkthrough.sh build" walkthrough

echo "FRESH MACHINE: the README's Try it and test command work on a new Debian 12 root," \
    "every test passed, the walk-through printed what the README shows ($((SECONDS - start)) s)"
