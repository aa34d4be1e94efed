#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Fails when a source file includes a header across the arrows the layers allow (see
# docs/architecture.md): front -> commands/zoning -> expander -> scsi -> platform seam <- backends;
# general below every layer of the tool; the emulator below the emulated backend and mirvos-tcmu.
# Both forms of include are read: "..." always, <...> when it names a header of the source folder
# (the build puts src on the include path, so <scsi/platform.h> finds src/scsi/platform.h before
# any system header; <scsi/sg.h>, which src does not hold, stays the system's).
# Usage: scripts/check-includes.sh [SOURCE_FOLDER]   (default: src of this checkout)
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-src}

# The platform seam: the headers a backend may include from src/scsi, and all they include.
seam="scsi/platform.h scsi/unit_listing.h scsi/scsi_operation_codes.h"

# The room of a file or header path relative to the source folder: its first folder, the
# backend's own folder for src/platforms, and "seam" for the seam headers.
room() {
    local path=$1
    case " $seam " in *" $path "*) echo seam; return ;; esac
    case $path in
    platforms/*/*) echo "${path%/*}" ;;
    */*) echo "${path%%/*}" ;;
    *) echo "?" ;;
    esac
}

# The rooms a room may include from, besides its own.
allowed() {
    case $1 in
    front) echo "commands zoning expander scsi seam general" ;;
    commands) echo "expander scsi seam general" ;;
    zoning) echo "expander scsi seam general" ;;
    expander) echo "scsi seam general" ;;
    scsi) echo "seam general" ;;
    seam) echo "" ;;
    general) echo "" ;;
    platforms/emulated) echo "seam emulator general" ;;
    platforms/*) echo "seam general" ;;
    emulator) echo "" ;;
    tcmu) echo "emulator" ;;
    *) echo "" ;;
    esac
}

failures=0
while IFS= read -r -d '' file; do
    relative=${file#"$root"/}
    from=$(room "$relative")
    while IFS=: read -r line form header; do
        if [ "$form" = "<" ] && [ ! -f "$root/$header" ]; then
            continue
        fi
        to=$(room "$header")
        if [ "$to" = "$from" ] || [[ " $(allowed "$from") " == *" $to "* ]]; then
            continue
        fi
        echo "$file:$line: $from may not include $header ($to)" >&2
        failures=$((failures + 1))
    done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$file" |
        sed -E -e 's/^([0-9]+):[^"<]*"([^"]*)".*/\1:":\2/' \
            -e 's/^([0-9]+):[^"<]*<([^>]*)>.*/\1:<:\2/' || true)
done < <(find "$root" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0 | sort -z)

if [ "$failures" -ne 0 ]; then
    echo "$failures include(s) cross the layers" >&2
    exit 1
fi
echo "includes follow the layers"
