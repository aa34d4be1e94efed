#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds everything with Clang, AddressSanitizer and UBSan, the libFuzzer harnesses included, runs
# the whole test suite under the sanitizers (the programs the end-to-end tests start included),
# then runs every fuzzer for a bounded time from its seed corpus. Any sanitizer report, leak or
# fuzzer finding fails the script.
#
#   scripts/sanitizers-and-fuzzing.sh [BUILD_DIR]
#   MIRVOS_FUZZ_SECONDS  seconds per fuzzer (default 25; twelve fuzzers)
#   MIRVOS_FUZZ_ONLY=1   skip the build and the tests, only fuzz (BUILD_DIR must be built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-sanitizers}
seconds=${MIRVOS_FUZZ_SECONDS:-25}

# Leak detection on; any report ends the program with a failure status, with a stack.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

if [ "${MIRVOS_FUZZ_ONLY:-0}" != 1 ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVOS_WERROR=ON \
        -DMIRVOS_FUZZERS=ON
    cmake --build "$build" -j2
    ctest --test-dir "$build" --output-on-failure -j2
fi

fuzzers=$(cd "$build/fuzz" && pwd)
# Each fuzzer starts from a copy of its committed corpus, so the run adds nothing to the tree.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for corpus in fuzz/corpus/*/; do
    name=$(basename "$corpus")
    mkdir -p "$work/$name/corpus" "$work/$name/findings"
    cp "$corpus"* "$work/$name/corpus/"
    echo "--- $name: ${seconds} s"
    if ! (cd "$work/$name" && "$fuzzers/$name" -max_total_time="$seconds" \
        -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=findings/ \
        corpus >log 2>&1); then
        failed=1
        tail -n 60 "$work/$name/log"
        for finding in "$work/$name"/findings/*; do
            [ -e "$finding" ] || continue
            echo "finding $(basename "$finding"):"
            od -A x -t x1z "$finding" | head -n 40
        done
    fi
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|stat::number_of_executed_units' "$work/$name/log" || true
done
if [ "$failed" != 0 ]; then
    echo "a fuzzer found a fault" >&2
    exit 1
fi
