#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Proves that scripts/check-includes.sh catches what it is there for: each row builds a small
# source tree (the seeded file, and the headers of src that it names), runs the checker on it and
# expects it to fail naming the seeded line, or to pass where the include is allowed (a layer
# below, or a system header in a folder that shares a layer's name).
# Usage: scripts/check-includes-seeded.sh
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# file in the copy | the include line seeded at its top | expected: fail or pass
rows=(
    'scsi/scsi_command_set.cpp|#include <front/json_report.h>|fail'
    'scsi/scsi_command_set.cpp|#include "front/json_report.h"|fail'
    'general/status_messages.cpp|  #  include<scsi/platform.h>|fail'
    'commands/sensor_status.cpp|#include <zoning/mirvos_zoning_function.h>|fail'
    'emulator/emulated_expander.cpp|#include <scsi/flash_map.h>|fail'
    'platforms/linux_sg/platform_linux_sg.cpp|#include <scsi/sg.h>|pass'
    'front/main.cpp|#include <commands/sensor_metrics.h>|pass'
)

failures=0
for row in "${rows[@]}"; do
    IFS='|' read -r file include expected <<<"$row"
    rm -rf "$work/src"
    mkdir -p "$work/src/$(dirname "$file")"
    header=$(sed -E 's/^[^"<]*["<]([^">]*)[">].*/\1/' <<<"$include")
    if [ -f "src/$header" ]; then
        mkdir -p "$work/src/$(dirname "$header")"
        cp "src/$header" "$work/src/$header"
    fi
    { echo "$include"; cat "src/$file"; } >"$work/src/$file"
    if scripts/check-includes.sh "$work/src" >"$work/out" 2>&1; then
        outcome=pass
    else
        outcome=fail
    fi
    if [ "$outcome" != "$expected" ]; then
        echo "$file with '$include': the checker should $expected, it did $outcome" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    elif [ "$expected" = fail ] && ! grep -q "^$work/src/$file:1: " "$work/out"; then
        echo "$file with '$include': the checker failed without naming line 1" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    fi
done

if [ "$failures" -ne 0 ]; then
    echo "$failures seeded include(s) handled wrongly" >&2
    exit 1
fi
echo "every seeded include handled: ${#rows[@]} rows"
