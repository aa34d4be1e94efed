#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds both Windows targets and runs the Windows test suite under wine64:
#   build-win32 (or $1): the 32-bit programs mirvos.exe and mirvos-sim.exe, the shipping build
#                        (scripts/build-windows.sh, which also checks their DLL imports);
#   build-win64 (or $2): the 64-bit programs and the unit and end-to-end test executables, with
#                        GoogleTest built from Debian's source package, run by CTest under wine64.
# As root it first installs what it needs with apt-get (64-bit wine only, no i386 architecture).
# Any failing test fails the script; the number of tests run under wine is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
win32_dir=${1:-build-win32}
win64_dir=${2:-build-win64}
# shellcheck source=scripts/wine-env.sh
. scripts/wine-env.sh

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends cmake make \
        g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix googletest wine64 nlohmann-json3-dev
fi

scripts/build-windows.sh "$win32_dir"

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Debug: the cheapest to compile, and the tests check behaviour, not speed.
cmake -S . -B "$win64_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Debug -DMIRVOS_WERROR=ON -DMIRVOS_BUILD_BENCH=OFF \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$wine" "${launcher[@]}"
cmake --build "$win64_dir" -j2

# A prefix of its own, and one wineserver for all the tests.
prefix=$(mktemp -d)
stop_wine() {
    wine_stop
    rm -rf "$prefix"
}
trap stop_wine EXIT
wine_start "$prefix"

log=$(mktemp)
status=0
ctest --test-dir "$win64_dir" -j2 --output-on-failure </dev/null | tee "$log" || status=$?
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" || true)
rm -f "$log"
if [ -z "$summary" ]; then
    echo "Windows tests under wine64: no test summary" >&2
    exit 1
fi
echo "Windows tests run under wine64: ${summary##* } (${summary})"
exit $status
