#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The bash completion of mirvos and mirvos-sim: sources the script and calls its function on a
# table of command lines, each completed at its end, with the words split as bash splits them
# ("--zone=d" is the three words --zone, = and d). The SAS addresses come from mirvos-sim on an
# emulated enclosure, and from a stand-in mirvos that records whether it was run.
#   completion_check.sh COMPLETION_SCRIPT MIRVOS_SIM
set -u
script=$1
sim=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=/dev/null
source "$script"
# compopt works only while bash completes a line: record what the function asks of it.
compopt() { compopt_given+="$* "; }

failures=0
lines=0

# Completes the line at its end (a trailing space: a new, empty word) and compares the sorted
# candidates with the expected ones; with a third argument, also what was asked of compopt.
check() {
    local line=$1 expected=$2 expected_compopt=${3-} word got
    local -a raw
    read -ra raw <<<"$line"
    [[ $line == *" " ]] && raw+=("")
    COMP_WORDS=()
    for word in "${raw[@]}"; do
        if [[ $word == *=* ]]; then
            COMP_WORDS+=("${word%%=*}" "=")
            [[ -n ${word#*=} ]] && COMP_WORDS+=("${word#*=}")
        else
            COMP_WORDS+=("$word")
        fi
    done
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    compopt_given=
    _mirvos "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | paste -sd ' ')
    lines=$((lines + 1))
    if [[ $got != "$expected" ]]; then
        echo "FAILED '$line': got '$got', expected '$expected'"
        failures=$((failures + 1))
    elif [[ $# -ge 3 && $compopt_given != "$expected_compopt" ]]; then
        echo "FAILED '$line': compopt '$compopt_given', expected '$expected_compopt'"
        failures=$((failures + 1))
    fi
}

mkdir -p "$work/cwd/folder" "$work/cwd/files" "$work/bin"
touch "$work/cwd/firmware.fw" "$work/cwd/metrics.prom"
cd "$work/cwd" || exit 1
export MIRVOS_SIM_DIR=$work/state
unset MIRVOS_COMPLETE_TARGETS

all_options="--auto= --backup= --carry= --directory= --flash= --help --info --json --list"
all_options+=" --metrics= --number= --productid= --reset --restore= --scsi-trace --scsi-trace= --sensor"
all_options+=" --target= --vendorid= --version --zone= -a -c -d -f -h -i -l -n -p -r -t -v -x -z"

# Options.
check "$sim -" "$all_options"
check "$sim --fl" "--flash=" "-o nospace "
check "$sim --js" "--json" ""
check "$sim --ve" "--vendorid= --version" ""
check "$sim --vers" "--version"
check "$sim --scsi" "--scsi-trace --scsi-trace="
check "$sim -i " ""
check "$sim -q" ""

# The words of the options that take one: in the next word, attached with "=", behind a group of
# short options, after an abbreviated long name.
check "$sim -z " "down init up"
check "$sim --zone=" "down init up"
check "$sim --zo=d" "down"
check "$sim --zo d" "down"
check "$sim -rz i" "init"
check "$sim -c " "foc nvp std"
check "$sim --carry=n" "nvp"
check "$sim -f " "0 1 2 all std"
check "$sim --fla=a" "all"
check "$sim -a " "usc"
check "$sim --au " "usc"
check "$sim --scsi-trace=" "1 2"
# The level is read only after "=", and an ambiguous or refused name has no values.
check "$sim --scsi-trace " ""
check "$sim --v=" ""
check "$sim --s " ""
check "$sim -u " ""
# -zt is -z with the argument t, -tz is -t with the argument z: the next word is no value.
check "$sim -zt " ""
check "$sim -tz " ""

# Files and folders.
check "$sim -d " "files firmware.fw folder metrics.prom" "-o filenames "
check "$sim -f all -d fi" "files firmware.fw"
check "$sim --directory=f" "files firmware.fw folder"
check "$sim --metrics=m" "metrics.prom" "-o filenames "
check "$sim -x --met=" "files firmware.fw folder metrics.prom"
check "$sim --backup=" "files folder" "-o filenames "
check "$sim --backup=fo" "folder"
check "$sim --restore=fi" "files firmware.fw" "-o filenames "
check "$sim --rest" "--restore=" "-o nospace "
check "$sim --res" "--reset --restore=" ""

# SAS addresses of mirvos-sim: none while the emulated enclosure does not exist, and the
# completion does not create it.
check "$sim -t " ""
if [[ -e $MIRVOS_SIM_DIR ]]; then
    echo "FAILED: completing -t created $MIRVOS_SIM_DIR"
    failures=$((failures + 1))
fi
"$sim" -l >/dev/null
check "$sim -t " "500921401A2B3C3F"
check "$sim -i --target=5009" "500921401A2B3C3F"
check "$sim -i --ta 5" "500921401A2B3C3F"
check "$sim -t 4" ""

# mirvos: its -l would open the host's SCSI ports, so it runs only when the user opted in.
cat >"$work/bin/mirvos" <<EOF
#!/bin/sh
touch "$work/mirvos-was-run"
[ "\$*" = "-l --json" ] || exit 2
printf '%s\n' '{' '  "expanders": [' '    {' '      "device_name": "SCSI0:0,0,0",' \\
    '      "sas_address": "500921401A2B3C3F",' '      "enclosure_id": "500921401A2B3B3F"' \\
    '    },' '    {' '      "sas_address": "500605B000027200"' '    }' '  ]' '}'
EOF
chmod +x "$work/bin/mirvos"
check "$work/bin/mirvos -t " ""
check "$work/bin/mirvos -d f" "files firmware.fw folder"
if [[ -e $work/mirvos-was-run ]]; then
    echo "FAILED: mirvos was run without MIRVOS_COMPLETE_TARGETS=1"
    failures=$((failures + 1))
fi
MIRVOS_COMPLETE_TARGETS=0 check "$work/bin/mirvos -t " ""
MIRVOS_COMPLETE_TARGETS=1 check "$work/bin/mirvos -t " "500605B000027200 500921401A2B3C3F"
MIRVOS_COMPLETE_TARGETS=1 check "$work/bin/mirvos -t 5009" "500921401A2B3C3F"

# Registered for both programs.
for program in mirvos mirvos-sim; do
    if [[ $(complete -p "$program" 2>/dev/null) != "complete -F _mirvos $program" ]]; then
        echo "FAILED: no completion registered for $program"
        failures=$((failures + 1))
    fi
done

echo "$lines command lines, $failures failed"
[[ $failures -eq 0 ]]
