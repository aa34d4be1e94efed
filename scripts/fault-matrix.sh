#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs the fault-injection matrix and the concurrent and killed runs of mirvos-sim on emulated
# enclosures, showing their figures (cases run and held; kills). Builds only these two tests and
# the programs they run, in the build folder given as first argument (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}

cmake -S . -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j2 --target test_cli_fault_matrix test_cli_concurrent_runs
"$build_dir/tests/test_cli_fault_matrix"
"$build_dir/tests/test_cli_concurrent_runs"
