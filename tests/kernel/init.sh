#!/bin/busybox sh
# SPDX-License-Identifier: BSD-2-Clause
# The guest's /init: mounts, loads the modules, runs the scenarios, powers off.
/bin/busybox --install -s /bin
export PATH=/usr/bin:/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
echo /sbin/modprobe >/proc/sys/kernel/modprobe
for module in configfs target_core_mod target_core_user tcm_loop sg ses; do
    modprobe "$module" || echo "cannot load $module"
done
mount -t configfs configfs /sys/kernel/config
sh /scenarios.sh
poweroff -f
