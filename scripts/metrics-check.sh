#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Checks the files that mirvos-sim -x --metrics writes with Prometheus' own text parser (Debian's
# python3-prometheus-client), on the default emulated enclosure, on one with element statuses
# other than OK, readings that are no values and labels that need escaping, and on one with a
# second subenclosure whose elements have the names of the first one's; compares every value with
# the report that the same run printed and rejects two samples of one series (which that parser
# lets through). Then Debian's prometheus-node-exporter serves the subenclosure file through its
# textfile collector on 127.0.0.1: no scrape error, and every sample of the file exported.
# Uses mirvos-sim from the build folder given as first argument (default: build).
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
exporter=/usr/bin/prometheus-node-exporter
if [ ! -x "$exporter" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get install -y --no-install-recommends prometheus-node-exporter >/dev/null
fi

work=$(mktemp -d)
exporter_pid=
trap '[ -z "$exporter_pid" ] || kill "$exporter_pid" 2>/dev/null; rm -rf "$work"' EXIT

# The default enclosure, the same with awkward elements added to its groups, and the same with a
# second subenclosure holding elements of the names the first one's have.
mkdir "$work/default" "$work/awkward" "$work/subenclosures"
MIRVOS_SIM_DIR=$work/default "$sim" -l >/dev/null
cp -r "$work/default"/. "$work/awkward/"
cp -r "$work/default"/. "$work/subenclosures/"
sed -i '/^element = enclosure "Enclosure"$/a\
element = power_supply "PSU \\"3\\"" status=2\
element = power_supply "PSU\\\\4" status=5\
element = cooling "Fan\\x01\\xC3\\xA9" raw=03FD1E00\
element = cooling "Unsupported" raw=00010500\
element = temperature "Cold" raw=01000000\
element = voltage "-12V Rail" volts=-12.00' "$work/awkward/enclosure.conf"
sed -i '/^element = enclosure "Enclosure"$/a\
element = power_supply "PSU 1" subenclosure=1\
element = cooling "Fan 1" rpm=6000 subenclosure=1\
element = cooling "Fan 2" rpm=6100 subenclosure=1\
element = temperature "Ambient" celsius=30 subenclosure=1\
element = voltage "12V Rail" volts=11.98 subenclosure=1' "$work/subenclosures/enclosure.conf"

for enclosure in default awkward subenclosures; do
    MIRVOS_SIM_DIR=$work/$enclosure "$sim" -x --metrics="$work/$enclosure.prom" \
        >"$work/$enclosure.report"
    "$python" - "$work/$enclosure.prom" "$work/$enclosure.report" <<'PYTHON'
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

metrics_path, report_path = sys.argv[1], sys.argv[2]
with open(metrics_path, encoding="utf-8") as f:
    families = list(text_string_to_metric_families(f.read()))

# The report: section by section, each element's number and value as printed. A type's section
# comes once per subenclosure that has the type, in subenclosure order: the key counts them.
sections = {"Power Supply": "power_supply", "Cooling": "cooling",
            "Temperature Sensor": "temperature_sensor", "Voltage Sensor": "voltage_sensor"}
printed = {}
seen_sections = {}
section, occurrence, index = None, 0, 0
with open(report_path, encoding="latin-1") as f:
    for line in f.read().split("\n"):
        if line.startswith("[") and line.endswith("]"):
            section, index = sections.get(line[1:-1]), 0
            occurrence = seen_sections.get(section, 0)
            seen_sections[section] = occurrence + 1
        elif section and line:
            index += 1
            m = re.search(r"\t *(-?[0-9.]+) (RPM|C|V)$", line)
            printed[(section, occurrence, str(index))] = float(m.group(1)) if m else None

expected_families = {
    "mirvos_element_status_code": None,
    "mirvos_fan_speed_rpm": "cooling",
    "mirvos_temperature_celsius": "temperature_sensor",
    "mirvos_voltage_volts": "voltage_sensor",
}
names = [family.name for family in families]
assert names == list(expected_families), names
# The subenclosures of each type in the order the status family names them: the n-th is the
# type's n-th section of the report.
subenclosure_rank = {}
for sample in families[0].samples:
    ranks = subenclosure_rank.setdefault(sample.labels["element_type"], [])
    if sample.labels["subenclosure"] not in ranks:
        ranks.append(sample.labels["subenclosure"])
series = set()
for family in families:
    assert family.type == "gauge", (family.name, family.type)
    assert family.samples, family.name
    for sample in family.samples:
        labels = sample.labels
        assert set(labels) == {"sas_address", "subenclosure", "element_type", "element_index",
                               "label"}, labels
        identity = (sample.name, tuple(sorted(labels.items())))
        assert identity not in series, ("the same series twice", identity)
        series.add(identity)
        assert re.fullmatch(r"[0-9A-F]{16}", labels["sas_address"]), labels
        assert re.fullmatch(r"[0-9]+", labels["subenclosure"]), labels
        rank = subenclosure_rank[labels["element_type"]].index(labels["subenclosure"])
        key = (labels["element_type"], rank, labels["element_index"])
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
      f"{len(families)} families, accepted by prometheus_client's parser, no series twice")
PYTHON
done
# The awkward labels come through the parser as written; the unsupported fan and the reserved
# temperature have a status and no reading.
grep -q 'label="PSU \\"3\\""} 2$' "$work/awkward.prom"
grep -q 'label="PSU\\\\4"} 5$' "$work/awkward.prom"
grep -q 'label="Fan???"} 3$' "$work/awkward.prom"
grep -q '^mirvos_element_status_code{.*label="Unsupported"} 0$' "$work/awkward.prom"
grep -q '^mirvos_element_status_code{.*label="Cold"} 1$' "$work/awkward.prom"
if grep -q '^mirvos_\(fan_speed_rpm\|temperature_celsius\){.*label="\(Unsupported\|Cold\)"' \
    "$work/awkward.prom"; then
    echo "a reading that is no value was exported" >&2
    exit 1
fi

# The node exporter's textfile collector, on a free port of 127.0.0.1.
if [ ! -x "$exporter" ]; then
    echo "prometheus-node-exporter is missing (apt-get install prometheus-node-exporter):" \
        "the textfile collector was not tried"
    exit 0
fi
mkdir "$work/textfile"
cp "$work/subenclosures.prom" "$work/textfile/mirvos.prom"
port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$exporter" --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$work/textfile" --web.listen-address="127.0.0.1:$port" \
    >"$work/exporter.log" 2>&1 &
exporter_pid=$!
"$python" - "http://127.0.0.1:$port/metrics" "$work/textfile/mirvos.prom" <<'PYTHON'
import sys
import time
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

url, metrics_path = sys.argv[1], sys.argv[2]
for attempt in range(100):
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            exported = answer.read().decode("utf-8")
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit(f"the node exporter did not answer at {url}")


def samples(text):
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


served = samples(exported)
assert served.get(("node_textfile_scrape_error", ())) == 0, "node_textfile_scrape_error is not 0"
with open(metrics_path, encoding="utf-8") as f:
    written = samples(f.read())
missing = [key for key, value in written.items() if served.get(key) != value]
assert not missing, ("not exported as written", missing)
print(f"{len(written)} samples exported by the node exporter's textfile collector, "
      "node_textfile_scrape_error 0")
PYTHON
if grep -q "collected before" "$work/exporter.log"; then
    cat "$work/exporter.log" >&2
    exit 1
fi
