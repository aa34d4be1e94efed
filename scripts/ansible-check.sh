#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs the Ansible collection in contrib/ansible against this machine, with mirvos-sim on an
# emulated enclosure in place of mirvos: the roll-out playbook in check mode (it must report what
# it would change and leave the state directory byte for byte as it was), then twice for real (the
# first run writes firmware and image and resets, the second changes nothing), the requests the
# modules must refuse, what they must not claim (a reset left to do after a check-mode run that
# would reset, a failure on a host without an enclosure, success after writes that did not take),
# and ansible-doc of every module. Installs Debian's ansible-core when it is missing (as root).
#   scripts/ansible-check.sh [BUILD_DIR]   (default build; it must hold mirvos-sim)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
sim=$(realpath "$build/mirvos-sim")
collections=$(realpath contrib/ansible)
tests=$collections/tests

if ! command -v ansible-playbook >/dev/null; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "ansible-core is missing (apt-get install ansible-core)" >&2
        exit 1
    fi
    apt-get install -y -qq --no-install-recommends ansible-core >/dev/null
fi
export ANSIBLE_COLLECTIONS_PATH=$collections ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
    ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_DEPRECATION_WARNINGS=0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A fresh default enclosure; its sample files, copied out, are the files to roll out.
MIRVOS_SIM_DIR=$work/state "$sim" -l >/dev/null
cp -r "$work/state/files" "$work/files"

playbook() {
    ansible-playbook -i "$tests/inventory.ini" "$tests/rollout.yml" \
        -e "mirvos_path=$sim" -e "mirvos_sim_dir=$work/state" \
        -e "firmware_file=$work/files/sim2u24-03.17.00.05.fw" \
        -e "mfg_file=$work/files/sim2u24-mfg-16.02.bin" \
        -e "zoning_dest=$work/zoning.txt" "$@" | tee "$work/output"
}

# The counts of the play recap line: "ok=5 changed=2 unreachable=0 failed=0 ...".
expect_recap() {
    local pattern=$1 what=$2
    if ! grep -Eq "^localhost +: ok=[0-9]+ +$pattern " "$work/output"; then
        echo "FAILED: $what; the recap says:" >&2
        grep -E '^localhost +:' "$work/output" >&2 || true
        exit 1
    fi
    echo "ok: $what"
}

echo "=== check mode"
cp -a "$work/state" "$work/state-before"
playbook --check --diff
expect_recap 'changed=3 +unreachable=0 +failed=0' "check mode reports the firmware, the reset and the zoning file"
diff -r "$work/state-before" "$work/state"
[ ! -e "$work/zoning.txt" ]
echo "ok: check mode left the state directory byte for byte and wrote no zoning file"

echo "=== first run"
playbook
expect_recap 'changed=3 +unreachable=0 +failed=0' "the first run writes firmware and image, resets and saves the zoning"
# A reset leaves a unit attention that the expander's next command meets.
[ -e "$work/state/expander0-unit-attention" ]
MIRVOS_SIM_DIR=$work/state "$sim" -i >"$work/information"
grep -Eq 'FLASH REGION [012] - 03.17.00.05' "$work/information"
[ "$(grep -c 'FLASH REGION [012] - 03.17.00.05' "$work/information")" -eq 3 ]
grep -q 'FLASH REGION 3 - 16.02' "$work/information"
MIRVOS_SIM_DIR=$work/state "$sim" -z up -d "$work/zoning-direct.txt" >/dev/null
cmp "$work/zoning.txt" "$work/zoning-direct.txt"
echo "ok: the expander holds the new versions and the zoning file is what mirvos -z up writes"

echo "=== second run"
playbook
expect_recap 'changed=0 +unreachable=0 +failed=0' "the second run changes nothing"

echo "=== refused requests"
# The sample image with another platform name in it.
/usr/bin/python3 - "$work/files/sim2u24-mfg-16.02.bin" "$work/other-platform.bin" <<'PYTHON'
import sys
data = open(sys.argv[1], "rb").read()
assert data.count(b"TVXSIM2U24") == 1
open(sys.argv[2], "wb").write(data.replace(b"TVXSIM2U24", b"TVXOTHER99"))
PYTHON
rm -rf "$work/state-before" && cp -a "$work/state" "$work/state-before"
ansible-playbook -i "$tests/inventory.ini" "$tests/refusals.yml" -e "mirvos_path=$sim" \
    -e "mirvos_sim_dir=$work/state" -e "firmware_file=$work/files/sim2u24-03.17.00.05.fw" \
    -e "other_platform_mfg_file=$work/other-platform.bin" | tee "$work/output"
expect_recap 'changed=0 +unreachable=0 +failed=0 +skipped=0 +rescued=0 +ignored=6' \
    "every refused request failed with its reason"
diff -r "$work/state-before" "$work/state"
echo "ok: the refused requests left the state directory byte for byte"

echo "=== what the modules must not claim"
# A fresh enclosure with versions to write; an enclosure without ports; and an expander that
# accepts every write but goes on reporting the versions it had (its information runs read a copy
# of the state taken before the writes).
MIRVOS_SIM_DIR=$work/pending "$sim" -l >/dev/null
mkdir "$work/empty" && : >"$work/empty/enclosure.conf"
cp -a "$work/pending" "$work/pending-before"
cat >"$work/stale-mirvos" <<STALE
#!/bin/sh
case " \$* " in *" -i "*) MIRVOS_SIM_DIR="$work/pending-before"; export MIRVOS_SIM_DIR ;; esac
exec "$sim" "\$@"
STALE
chmod +x "$work/stale-mirvos"
ansible-playbook -i "$tests/inventory.ini" "$tests/safeguards.yml" -e "mirvos_path=$sim" \
    -e "mirvos_sim_dir=$work/pending" -e "empty_sim_dir=$work/empty" \
    -e "stale_mirvos_path=$work/stale-mirvos" \
    -e "firmware_file=$work/files/sim2u24-03.17.00.05.fw" \
    -e "mfg_file=$work/files/sim2u24-mfg-16.02.bin" | tee "$work/output"
expect_recap 'changed=2 +unreachable=0 +failed=0 +skipped=0 +rescued=0 +ignored=1' \
    "check mode with a reset leaves none to do, no enclosure gives empty facts, writes that did not take fail the roll-out"

echo "=== ansible-doc"
for module in expander_facts firmware reset zoning; do
    ansible-doc -t module "mirvos.expander.$module" >"$work/doc"
    grep -q "mirvos.expander.$module" "$work/doc"
    echo "ok: ansible-doc mirvos.expander.$module"
done
