#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs the README's walk-through as a reader would: every command of the blocks marked
# "<!-- walk-through: checked -->" (the walk-through itself and the JSON, metrics and Ansible
# sections), in order, in one shell, from a fresh folder that holds only a link named build to the
# build folder and one named contrib to the source's contrib, with a fresh home folder (so
# ~/.mirvos-sim is not touched). Commands that install a missing Debian package (jq,
# ansible-core) need root; scripts/fresh-machine-check.sh runs this on a new Debian root. The output of each command is compared with the lines the README shows below it: the
# program's banner taken out, carriage returns and backspaces played back as a terminal does, tabs
# expanded, blanks at line ends and blank lines at the end ignored.
#   scripts/readme-walkthrough.sh [--print] [BUILD_DIR]   (default build; it must hold mirvos-sim)
# --print prints each command and its output in the README's form instead of comparing.
set -uo pipefail
print_only=0
if [ "${1:-}" = --print ]; then
    print_only=1
    shift
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd) || exit 1
[ -x "$build/mirvos-sim" ] || {
    echo "$build/mirvos-sim is missing" >&2
    exit 1
}
readme=$source_dir/README.md
marker='<!-- walk-through: checked -->'

checker=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$checker" "$work"' EXIT
mkdir "$work/home"
ln -s "$build" "$work/build"
ln -s "$source_dir/contrib" "$work/contrib"

# The marked blocks: each line of a fenced block that follows a marker line.
awk -v marker="$marker" '
    $0 == marker { armed = 1; next }
    armed && /^```/ { if (inside) { inside = 0; armed = 0 } else inside = 1; next }
    inside { print }
' "$readme" >"$checker/lines"
commands=$(grep -c '^\$ ' "$checker/lines")
[ "$commands" -gt 0 ] || {
    echo "README.md has no checked walk-through commands" >&2
    exit 1
}

banner=$(HOME=$work/home MIRVOS_SIM_DIR=$checker/banner-state "$build/mirvos-sim" -h | head -n 8)

# Output as a terminal shows it: \r back to the first column, \b one column back, later
# characters over earlier ones; then tabs expanded, line-end blanks and final blank lines dropped.
render() {
    awk '{
        n = length($0); col = 0; width = 0; split("", cell)
        for (i = 1; i <= n; i++) {
            c = substr($0, i, 1)
            if (c == "\r") col = 0
            else if (c == "\b") { if (col > 0) col-- }
            else { cell[col++] = c; if (col > width) width = col }
        }
        line = ""
        for (i = 0; i < width; i++) line = line ((i in cell) ? cell[i] : " ")
        print line
    }' | expand | sed 's/[[:space:]]*$//' | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}

failed=0
ran=0
last_status=0
status_is() { return "$1"; }

# Runs one command in this shell (so that export and cd carry over to the next) and compares.
check() {
    local command=$1 expected=$2 output
    status_is "$last_status"
    eval "$command" >"$checker/raw" 2>&1 </dev/null
    last_status=$?
    ran=$((ran + 1))
    output=$(<"$checker/raw")
    output=${output//"$banner"$'\n'/}
    printf '%s\n' "$output" | render >"$checker/actual"
    if [ $print_only -eq 1 ]; then
        printf '$ %s\n' "$command"
        cat "$checker/actual"
        return
    fi
    printf '%s' "$expected" | render >"$checker/expected"
    if cmp -s "$checker/expected" "$checker/actual"; then
        echo "ok: $command"
    else
        echo "DIFFERS: $command"
        diff -u --label "README.md" --label "output" "$checker/expected" "$checker/actual"
        failed=$((failed + 1))
    fi
}

cd "$work" || exit 1
export HOME=$work/home
unset MIRVOS_SIM_DIR MIRVOS_SIM_COMMAND_LOG
command=
expected=
while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line == '$ '* ]]; then
        [ -n "$command" ] && check "$command" "$expected"
        command=${line#'$ '}
        expected=
    else
        expected+=$line$'\n'
    fi
done <"$checker/lines"
[ -n "$command" ] && check "$command" "$expected"
cd "$source_dir" || exit 1
# The walk-through's own state directory, if it left one.
case ${MIRVOS_SIM_DIR:-} in
"${TMPDIR:-/tmp}"/tmp.*) rm -rf "$MIRVOS_SIM_DIR" ;;
esac

if [ $print_only -eq 1 ]; then
    exit 0
elif [ "$failed" -eq 0 ] && [ "$ran" -eq "$commands" ]; then
    echo "README WALK-THROUGH: $ran commands, each printed what the README shows"
else
    echo "README WALK-THROUGH: $failed of $ran commands printed something else" >&2
    exit 1
fi
