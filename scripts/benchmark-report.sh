#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Prints the Markdown block that README's Benchmark section holds: the commit, then one run of the
# emulated enclosure benchmark on a Release build (its date, the machine's cores and load, the
# table and the goals). Builds the benchmark first; the build's own output goes to standard error.
#   scripts/benchmark-report.sh [BUILD_DIR [BENCHMARK OPTIONS...]]   (default build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
[ $# -gt 0 ] && shift
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$build" -j"$(nproc)" --target bench_emulated_enclosure >&2
commit=$(git rev-parse --short HEAD)
git diff --quiet HEAD -- src bench CMakeLists.txt || commit="$commit with uncommitted changes"
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[^=]*=//p' "$build/CMakeCache.txt")
echo "- Commit $commit, Release build ($("$compiler" --version | head -n 1))"
"$build/bench/bench_emulated_enclosure" --markdown "$@"
