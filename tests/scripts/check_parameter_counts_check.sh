#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# scripts/check-parameter-counts.sh on seeded source folders: each row is a declaration put into
# one room and whether the checker must fail on it.
# Usage: check_parameter_counts_check.sh CHECKER
set -uo pipefail
checker=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# room | declaration | expected exit (0 passes, 1 fails)
rows=(
    'scsi|int six(int a, int b, int c, int d, int e, int f);|1'
    'commands|int six(const std::span<char>& a, int b, int c, int d, int e, int f) { return 0; }|1'
    'front|int five(int a, int b, int c, int d, int e);|0'
    'scsi|int five(std::map<int, int> a, std::pair<int, int> b, int c = f(1, 2), int d, int e);|0'
    'general|void none();|0'
    'zoning|int lambda_inside(int a) { auto l = [](int x, int y, int z, int w, int v, int u) { return x; }; return a; }|0'
    'emulator|int below_the_seam(int a, int b, int c, int d, int e, int f);|0'
    'platforms/windows|int backend(int a, int b, int c, int d, int e, int f);|0'
)
failures=0
for row in "${rows[@]}"; do
    IFS='|' read -r room declaration expected <<<"$row"
    rm -rf "$work/src" && mkdir -p "$work/src/$room" "$work/src/general"
    printf '%s\n' "$declaration" >"$work/src/$room/seeded.h"
    "$checker" "$work/src" >"$work/out" 2>&1
    status=$?
    if [ "$status" -ne "$expected" ]; then
        echo "FAILED: $room: $declaration: exit $status, expected $expected" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    fi
done
if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "parameter count check: all ${#rows[@]} seeded cases as expected"
