#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Regenerates src/scsi/scsi_sense_code_table.h, the texts of the additional sense codes, from the
# T10 list that Debian's libsgutils2 carries. Run by hand after a newer libsgutils2-dev (as root it
# installs the package and clang-format when they are missing); commit the result.
set -euo pipefail
cd "$(dirname "$0")/.."
for package in libsgutils2-dev clang-format; do
    if ! dpkg -s "$package" >/dev/null 2>&1; then
        apt-get install -y -qq --no-install-recommends "$package" >/dev/null
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -Wall -Wextra -o "$work/sense-code-table" scripts/sense-code-table.cpp -lsgutils2
"$work/sense-code-table" >"$work/table.h"
clang-format --style=file:.clang-format --assume-filename=src/scsi/scsi_sense_code_table.h \
    "$work/table.h" >src/scsi/scsi_sense_code_table.h
dpkg-query -W -f='generated from libsgutils2-dev ${Version}\n' libsgutils2-dev
