#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Checks that `cmake --install` of a build folder installs what the Debian package holds: the
# programs stripped (the same sizes as in the package built from that folder), manual pages
# (gzipped) that name the documentation folder of the prefix they were installed to, the bash
# completion of both programs, a README that tells its reader to run the installed programs, the
# copyright file and the changelog. Needs a build folder with the programs built and, for the
# comparison of sizes, the package made there by cpack -G DEB (CI's Release build).
#   scripts/install-check.sh [BUILD_DIR]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d)/usr/local
trap 'rm -rf "$(dirname "$(dirname "$prefix")")"' EXIT
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
deb=$(ls "$build"/mirvos_*.deb 2>/dev/null | head -n 1 || true)
programs="mirvos mirvos-sim"
[ -e "$prefix/bin/mirvos-tcmu" ] && programs="$programs mirvos-tcmu"
for program in $programs; do
    installed=$prefix/bin/$program
    size=$(stat -c %s "$installed")
    if readelf -S --wide "$installed" | grep -qE '\.symtab|\.debug_'; then
        fail "$installed is not stripped"
    fi
    if [ -n "$deb" ]; then
        packaged=$(dpkg-deb -c "$deb" | awk -v path="./usr/bin/$program" '$6 == path {print $3}')
        [ "$size" = "$packaged" ] || fail "$program: $size bytes installed, $packaged in $deb"
    fi
    echo "$program: $size bytes"
done

docdir=$prefix/share/doc/mirvos
for page in "$prefix"/share/man/man1/*.1.gz; do
    if zgrep -q '/usr/share/doc/mirvos' "$page"; then
        fail "$page names /usr/share/doc/mirvos"
    fi
done
page=$prefix/share/man/man1/mirvos.1.gz
zgrep -qF "${docdir//-/\\-}/zoning\\-pattern\\-file.md" "$page" ||
    fail "$page does not name $docdir/zoning-pattern-file.md"
[ -f "$docdir/zoning-pattern-file.md" ] || fail "$docdir/zoning-pattern-file.md is missing"
MANWIDTH=200 MANPAGER=cat man -l "$page" 2>/dev/null | grep -qF "$docdir/" ||
    fail "man -l $page does not show $docdir/"

# The bash completion, under the name of each program, registers itself for both.
completions=$prefix/share/bash-completion/completions
for program in mirvos mirvos-sim; do
    registered=$(bash --norc -c "source '$completions/$program' && complete -p $program" 2>&1) ||
        registered=
    [ "$registered" = "complete -F _mirvos $program" ] ||
        fail "$completions/$program does not register the completion of $program"
done

for file in copyright changelog.gz; do
    [ -s "$docdir/$file" ] || fail "$docdir/$file is missing"
done
gzip -t "$docdir/changelog.gz" || fail "$docdir/changelog.gz is not gzip"

readme=$docdir/README.md
if grep -q 'build/mirvos' "$readme"; then
    fail "$readme still runs build/mirvos:"
    grep -n 'build/mirvos' "$readme" >&2
fi
grep -q '^\$ mirvos-sim -l$' "$readme" || fail "$readme does not run mirvos-sim -l"

if [ -n "$deb" ]; then
    contents=$(mktemp -d)
    dpkg-deb -x "$deb" "$contents"
    zgrep -q '/usr/share/doc/mirvos/zoning\\-pattern\\-file.md' "$contents/usr/share/man/man1/mirvos.1.gz" ||
        fail "the package's mirvos.1 does not name /usr/share/doc/mirvos"
    grep -q 'build/mirvos' "$contents/usr/share/doc/mirvos/README.md" &&
        fail "the package's README.md still runs build/mirvos"
    for program in mirvos mirvos-sim; do
        cmp -s "$contents/usr/share/bash-completion/completions/$program" \
            "$completions/$program" ||
            fail "the package's bash completion of $program differs from the installed one"
    done
    rm -rf "$contents"
fi

if [ $failed -eq 0 ]; then
    echo "INSTALL: stripped programs, manual pages, bash completion and README for $prefix"
else
    exit 1
fi
