#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Fails when a function of the tool above the platform seam (src/front, src/commands, src/zoning,
# src/expander, src/scsi, src/general) takes more than five parameters, and names each one. A unit
# is one argument (a port and an address), not four. Needs universal-ctags.
# Usage: scripts/check-parameter-counts.sh [SOURCE_FOLDER]   (default: src of this checkout)
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-src}
limit=5

if ! ctags --version 2>/dev/null | grep -q '^Universal Ctags'; then
    echo "check-parameter-counts: universal-ctags is needed (apt-get install universal-ctags)" >&2
    exit 2
fi

folders=()
for room in front commands zoning expander scsi general; do
    [ -d "$root/$room" ] && folders+=("$root/$room")
done
if [ ${#folders[@]} -eq 0 ]; then
    echo "check-parameter-counts: no source folders under $root" >&2
    exit 2
fi

# One line per function definition and declaration: file, line, name, signature. The signature's
# parameters are counted at the top level of its parentheses, so commas inside template
# arguments, nested parentheses or default values do not count.
ctags -R --languages=C++ --langmap=C++:+.h --kinds-C++=fp --fields=+nS --extras=-F -x \
    --_xformat='%{input}	%{line}	%{name}	%{signature}' "${folders[@]}" |
    awk -F'\t' -v limit="$limit" '
    function count(signature,    depth, i, c, n, body) {
        body = signature
        sub(/^\(/, "", body)
        sub(/\)[^)]*$/, "", body)
        gsub(/[ \t]/, "", body)
        if (body == "" || body == "void") return 0
        depth = 0; n = 1
        for (i = 1; i <= length(body); i++) {
            c = substr(body, i, 1)
            if (c == "(" || c == "<" || c == "[" || c == "{") depth++
            else if (c == ")" || c == ">" || c == "]" || c == "}") depth--
            else if (c == "," && depth == 0) n++
        }
        return n
    }
    {
        n = count($4)
        if (n > limit) {
            printf "%s:%s: %s takes %d parameters (at most %d)\n", $1, $2, $3, n, limit
            found++
        }
    }
    END { exit found > 0 ? 1 : 0 }'
