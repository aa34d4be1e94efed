#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Fails when a C or C++ source of the project differs from what clang-format (.clang-format)
# makes of it. Installs clang-format on a Debian machine that lacks it.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
    apt-get install -y --no-install-recommends clang-format
fi
clang-format --version
find src tests fuzz bench -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 |
    sort -z | xargs -0 clang-format --dry-run -Werror
echo "every source is formatted"
