#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Boots the current Debian kernel under QEMU (software emulation) from an initramfs built here,
# serves emulated expanders to it with mirvos-tcmu, and runs tests/kernel/scenarios.sh inside:
# every mirvos run through the kernel is compared with mirvos-sim on a copy of the same state.
# Fails when a scenario differs or the guest does not report.
#   scripts/kernel-tests.sh [--keep] [--bench-rounds N] [BUILD_DIR]
#                       (default build; it must hold mirvos, mirvos-sim and mirvos-tcmu)
# --bench-rounds: rounds of the closing comparison of mirvos -f 0 with sg3_utils (default 15).
# The work folder (the kernel package, its modules, the initramfs and the console log: about
# 500 MB) is removed at the end unless --keep is given or MIRVOS_KERNEL_WORK names it (a folder
# given that way is kept and reused: the kernel package is not downloaded again).
set -euo pipefail
cd "$(dirname "$0")/.."
keep=0
bench_rounds=15
while [ $# -gt 0 ]; do
    case $1 in
    --keep) keep=1 ;;
    --bench-rounds)
        [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || { echo "--bench-rounds needs a number of rounds" >&2; exit 2; }
        bench_rounds=$2
        shift
        ;;
    *) break ;;
    esac
    shift
done
build=${1:-build}
if [ -n "${MIRVOS_KERNEL_WORK:-}" ]; then
    work=$MIRVOS_KERNEL_WORK
    keep=1
else
    work=$(mktemp -d)
fi
finish() {
    if [ $keep -eq 1 ]; then
        echo "work folder kept: $work"
    else
        rm -rf "$work"
    fi
}
trap finish EXIT
export DEBIAN_FRONTEND=noninteractive

apt-get update -qq
apt-get install -y -qq --no-install-recommends qemu-system-x86 busybox-static cpio kmod \
    linux-libc-dev sg3-utils lsscsi gcc libc6-dev >/dev/null

for program in mirvos mirvos-sim mirvos-tcmu; do
    [ -x "$build/$program" ] || { echo "$build/$program is missing" >&2; exit 1; }
done

# The kernel the metapackage points at, as its unsigned image package.
image=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$image" ] || { echo "no kernel image package found" >&2; exit 1; }
image=${image%-unsigned}-unsigned
echo "kernel package: $image"
mkdir -p "$work/deb"
if ! ls "$work/deb/$image"_*.deb >/dev/null 2>&1; then
    (cd "$work/deb" && apt-get download -qq "$image" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
fi
rm -rf "$work/kernel" && mkdir -p "$work/kernel"
dpkg-deb -x "$work"/deb/"$image"_*.deb "$work/kernel"
version=$(ls "$work/kernel/lib/modules")
depmod -b "$work/kernel" "$version"

root=$work/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,proc,sys,dev,tmp,etc,lib/modules/"$version"}
cp /bin/busybox "$root/bin/busybox"
ln -s /bin/busybox "$root/sbin/modprobe"

# The modules with their dependencies, uncompressed for busybox.
modules="configfs target_core_mod target_core_user tcm_loop uio sg ses"
for module in $modules; do
    modprobe -d "$work/kernel" -S "$version" -D "$module" | awk '$1 == "insmod" {print $2}'
done | sort -u | while read -r path; do
    relative=${path#"$work/kernel"}
    mkdir -p "$root$(dirname "$relative")"
    case $path in
    *.xz) xz -dc "$path" >"$root${relative%.xz}" ;;
    *.zst) zstd -qdc "$path" >"$root${relative%.zst}" ;;
    *) cp "$path" "$root$relative" ;;
    esac
done
cp "$work/kernel/lib/modules/$version"/modules.{order,builtin} "$root/lib/modules/$version/" 2>/dev/null || true
depmod -b "$root" "$version"

# Programs with the libraries ldd names and the loader.
copy_program() {
    local program=$1 library
    cp "$program" "$root/usr/bin/"
    for library in $(ldd "$program" | grep -o '/[^ ]*'); do
        mkdir -p "$root$(dirname "$library")"
        cp -L "$library" "$root$library"
    done
}
for program in "$build/mirvos" "$build/mirvos-sim" "$build/mirvos-tcmu" /usr/bin/lsscsi \
    /usr/bin/sg_inq /usr/bin/sg_ses /usr/bin/sg_raw /usr/bin/sg_write_buffer; do
    copy_program "$program"
done
[ -e "$root/lib64" ] || ln -s lib "$root/lib64" 2>/dev/null || true
gcc -static -O2 -Wall -Wextra -Werror -o "$root/usr/bin/sg_hold_exclusive" tests/kernel/sg_hold_exclusive.c
cp tests/kernel/scenarios.sh "$root/scenarios.sh"
# The recovery block of README.md's "After a power cut", which the power-cut scenarios run as
# written.
awk '/^<!-- power-cut recovery: checked -->$/ {armed = 1; next}
     armed && /^```/ {if (inside) exit; inside = 1; next}
     inside' README.md >"$root/recovery.sh"
grep -q -- --restore "$root/recovery.sh" || { echo "README.md has no power-cut recovery block" >&2; exit 1; }
cp tests/kernel/init.sh "$root/init"
chmod +x "$root/init" "$root/scenarios.sh"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initramfs.gz")
echo "initramfs: $(du -h "$work/initramfs.gz" | cut -f1)"

log=$work/console.log
start=$SECONDS
timeout 900 qemu-system-x86_64 -accel tcg -cpu max -m 1024 -nographic -no-reboot -net none \
    -kernel "$work/kernel/boot/vmlinuz-$version" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3 mirvos.bench_rounds=$bench_rounds" </dev/null | tr -d '\r' | tee "$log" || true
echo "boot to power-off: $((SECONDS - start)) s"
if ! grep -q '^KERNEL SCENARIOS: ALL PASSED' "$log"; then
    echo "kernel scenarios failed or did not report" >&2
    exit 1
fi
