#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Writes the Ansible collection's CHANGELOG.md from packaging/changelog, the one changelog of
mirvos (Debian's format, installed as changelog.gz by the package): one section per version, the
collection's version being mirvos' own with a .0 added. --check only compares and fails when the
collection's file is not what this makes.
   scripts/collection-changelog.py [--check]
"""

import email.utils
import os
import re
import sys

SOURCE = "packaging/changelog"
TARGET = "contrib/ansible/ansible_collections/mirvos/expander/CHANGELOG.md"
HEADER = re.compile(r"^mirvos \(([0-9.]+)\) [a-z-]+; urgency=[a-z]+$")
TRAILER = re.compile(r"^ -- .+ <.+>  (.+)$")


def entries(text):
    """[(version, date, [item text])] of a Debian changelog, newest first."""
    result = []
    version = items = None
    for line in text.splitlines():
        header = HEADER.match(line)
        trailer = TRAILER.match(line)
        if header:
            version, items = header.group(1), []
        elif trailer and version:
            date = email.utils.parsedate_to_datetime(trailer.group(1)).date().isoformat()
            result.append((version, date, items))
            version = None
        elif line.startswith("  * ") and version:
            items.append(line[4:])
        elif line.startswith("    ") and version and items:
            items[-1] += " " + line.strip()
        elif line.strip() and version:
            raise ValueError("%s: unexpected line %r" % (SOURCE, line))
    if not result:
        raise ValueError("%s: no entry" % SOURCE)
    return result


def markdown(changelog):
    lines = ["# Changelog", "",
             "Made from `packaging/changelog`, the one changelog of mirvos, by",
             "`scripts/collection-changelog.py`. The collection's version follows mirvos' own.", ""]
    for version, date, items in changelog:
        lines += ["## %s.0 (%s)" % (version, date), ""]
        lines += ["- " + item for item in items]
        lines.append("")
    return "\n".join(lines)


def main():
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    with open(SOURCE, encoding="utf-8") as f:
        wanted = markdown(entries(f.read()))
    if sys.argv[1:] == ["--check"]:
        try:
            with open(TARGET, encoding="utf-8") as f:
                present = f.read()
        except FileNotFoundError:
            present = None
        if present != wanted:
            print("%s is not made from %s: run scripts/collection-changelog.py" % (TARGET, SOURCE),
                  file=sys.stderr)
            return 1
        print("ok: %s is made from %s" % (TARGET, SOURCE))
        return 0
    with open(TARGET, "w", encoding="utf-8") as f:
        f.write(wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main())
