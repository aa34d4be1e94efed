#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Checks the files that mirvos-sim -x --metrics writes with Prometheus' own text parser (Debian's
# python3-prometheus-client), on the default emulated enclosure and on one with element statuses
# other than OK and labels that need escaping, and compares every value with the report that the
# same run printed. Uses mirvos-sim from the build folder given as first argument (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
sim=$build_dir/mirvos-sim
# Debian's interpreter, which sees Debian's Python packages whatever python3 comes first in PATH.
python=/usr/bin/python3

if ! "$python" -c 'import prometheus_client' 2>/dev/null; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "python3-prometheus-client is missing (apt-get install python3-prometheus-client)" >&2
        exit 1
    fi
    apt-get install -y --no-install-recommends python3-prometheus-client >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The default enclosure, and the same with awkward elements added to its groups.
mkdir "$work/default" "$work/awkward"
MIRVOS_SIM_DIR=$work/default "$sim" -l >/dev/null
cp -r "$work/default"/. "$work/awkward/"
sed -i '/^element = enclosure "Enclosure"$/a\
element = power_supply "PSU \\"3\\"" status=2\
element = power_supply "PSU\\\\4" status=5\
element = cooling "Fan\\x01\\xC3\\xA9" raw=03FD1E00\
element = temperature "Cold" raw=01000000\
element = voltage "-12V Rail" volts=-12.00' "$work/awkward/enclosure.conf"

for enclosure in default awkward; do
    MIRVOS_SIM_DIR=$work/$enclosure "$sim" -x --metrics="$work/$enclosure.prom" \
        >"$work/$enclosure.report"
    "$python" - "$work/$enclosure.prom" "$work/$enclosure.report" <<'PYTHON'
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

metrics_path, report_path = sys.argv[1], sys.argv[2]
with open(metrics_path, encoding="utf-8") as f:
    families = list(text_string_to_metric_families(f.read()))

# The report: section by section, each element's number and value as printed.
sections = {"Power Supply": "power_supply", "Cooling": "cooling",
            "Temperature Sensor": "temperature_sensor", "Voltage Sensor": "voltage_sensor"}
printed = {}
section, index = None, 0
with open(report_path, encoding="latin-1") as f:
    for line in f.read().split("\n"):
        if line.startswith("[") and line.endswith("]"):
            section, index = sections.get(line[1:-1]), 0
        elif section and line:
            index += 1
            m = re.search(r"\t *(-?[0-9.]+) (RPM|C|V)$", line)
            printed[(section, str(index))] = float(m.group(1)) if m else None

expected_families = {
    "mirvos_element_status_code": None,
    "mirvos_fan_speed_rpm": "cooling",
    "mirvos_temperature_celsius": "temperature_sensor",
    "mirvos_voltage_volts": "voltage_sensor",
}
names = [family.name for family in families]
assert names == list(expected_families), names
for family in families:
    assert family.type == "gauge", (family.name, family.type)
    assert family.samples, family.name
    for sample in family.samples:
        labels = sample.labels
        assert set(labels) == {"sas_address", "element_type", "element_index", "label"}, labels
        assert re.fullmatch(r"[0-9A-F]{16}", labels["sas_address"]), labels
        key = (labels["element_type"], labels["element_index"])
        assert key in printed, (key, sorted(printed))
        wanted_type = expected_families[family.name]
        if wanted_type is None:
            assert 0 <= sample.value <= 15, sample
        else:
            assert labels["element_type"] == wanted_type, sample
            assert sample.value == printed[key], (sample, printed[key])
statuses = [s for s in families[0].samples]
assert len(statuses) == len(printed), (len(statuses), len(printed))
print(f"{metrics_path}: {sum(len(f.samples) for f in families)} samples in "
      f"{len(families)} families, accepted by prometheus_client's parser")
PYTHON
done
# The awkward labels come through the parser as written.
grep -q 'label="PSU \\"3\\""} 2$' "$work/awkward.prom"
grep -q 'label="PSU\\\\4"} 5$' "$work/awkward.prom"
grep -q 'label="Fan???"} 3$' "$work/awkward.prom"
