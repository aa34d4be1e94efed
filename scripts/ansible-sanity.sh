#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The Ansible collection through the ecosystem's own checkers, offline, with Debian's packages:
#   - its CHANGELOG.md is the one made from packaging/changelog;
#   - ansible-test sanity: every test that needs no Python package from PyPI (ansible-test
#     installs the pinned requirements of the others with pip into a virtual environment, which
#     an offline machine cannot); the script names the tests it runs and those it cannot;
#   - validate-modules, the one of those that Debian's packages can run (python3-voluptuous),
#     run directly as ansible-test runs it;
#   - ansible-lint on the collection, the playbooks of contrib/ansible/tests and the example
#     playbook of the collection's README.
# Installs ansible-core, ansible-lint and python3-voluptuous when they are missing (as root).
#   scripts/ansible-sanity.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
# Debian's Python and tools, whatever else is first on the PATH.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export ANSIBLE_NOCOLOR=1 NO_COLOR=1 ANSIBLE_DEPRECATION_WARNINGS=0
python=/usr/bin/python3
collection=contrib/ansible/ansible_collections/mirvos/expander
ansible_test=/usr/lib/python3/dist-packages/ansible_test

missing=()
command -v ansible-test >/dev/null || missing+=(ansible-core)
command -v ansible-lint >/dev/null || missing+=(ansible-lint)
$python -c 'import voluptuous' 2>/dev/null || missing+=(python3-voluptuous)
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing: ${missing[*]} (apt-get install ${missing[*]})" >&2
        exit 1
    fi
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

echo "=== the collection's changelog"
$python scripts/collection-changelog.py --check

# A copy of contrib/ansible, so that the checkers' caches stay out of the source tree.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r contrib/ansible "$work/ansible"
export ANSIBLE_COLLECTIONS_PATH=$work/ansible
cd "$work/ansible/ansible_collections/mirvos/expander"

echo "=== ansible-test sanity"
offline=()
online=()
for test in $(ansible-test sanity --list-tests 2>/dev/null); do
    if [ -e "$ansible_test/_data/requirements/sanity.$test.txt" ]; then
        online+=("$test")
    else
        offline+=("$test")
    fi
done
[ ${#offline[@]} -gt 0 ] || {
    echo "ansible-test sanity --list-tests named no test" >&2
    exit 1
}
echo "cannot run offline (ansible-test installs their pinned requirements from PyPI with pip):" \
    "${online[*]}"
echo "running: ${offline[*]}"
ansible-test sanity --color no --python "$($python -c 'import sys; print("%d.%d" % sys.version_info[:2])')" \
    "${offline[@]/#/--test=}"
echo "ok: ansible-test sanity, ${#offline[@]} tests"

echo "=== validate-modules (as ansible-test runs it, with Debian's python3-voluptuous)"
report=$($python "$ansible_test/_util/controller/sanity/validate-modules/validate.py" --format json \
    --arg-spec --collection ansible_collections/mirvos/expander \
    --collection-version "$(awk '$1 == "version:" {print $2}' galaxy.yml)" plugins/modules/*.py)
if [ "$report" != "{}" ]; then
    echo "$report" >&2
    exit 1
fi
echo "ok: validate-modules, $(ls plugins/modules/*.py | wc -l) modules"

echo "=== ansible-lint"
cd "$work/ansible"
# The README's example playbook (the one yaml block of the collection's README), as a playbook.
awk '/^```yaml$/ { inside = 1; print "---"; next } inside && /^```$/ { exit } inside { print }' \
    ansible_collections/mirvos/expander/README.md >tests/readme-example.yml
grep -q 'hosts:' tests/readme-example.yml || {
    echo "$collection/README.md: no example playbook found" >&2
    exit 1
}
ansible-lint --offline --nocolor
echo "ok: ansible-lint on $collection, contrib/ansible/tests and the README's example playbook"
cd "$source_dir"
