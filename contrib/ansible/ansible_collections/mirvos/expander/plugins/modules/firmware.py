#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright: (c) 2026, MIRVOS developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: firmware
short_description: Bring an expander's firmware and manufacturing image to the versions of given files
description:
  - Reads the version in the header of the firmware file (C(.fw)) and compares it with the
    version each firmware region of the expander reports (C(mirvos -i --json)); writes the file
    into the regions that differ, one C(mirvos -f REGION) run each.
  - With a manufacturing image file (C(.bin)), compares the image version in the file with the
    one of flash region 3 and writes the file with C(mirvos -c MODE) when they differ, keeping the
    unit's SAS address, enclosure ID, vendor ID and product ID (mode C(std)).
  - Does nothing when every version already matches (C(changed=false)).
  - New firmware and a new image take effect after the expander is reset; C(reset_needed) says
    whether that is still to be done, and I(reset=true) does it at the end of a run that wrote.
  - Versions are compared, not contents; a file with the version the expander already has is not
    written again.
options:
  firmware_file:
    description:
      - The firmware image file; its name ends in C(.fw).
    type: path
  regions:
    description:
      - The firmware regions to bring to the file's version. C(all) is 0, 1 and 2; C(std) 1 and 2.
    type: str
    choices: [all, std, "0", "1", "2"]
    default: all
  mfg_file:
    description:
      - The manufacturing image file; its name ends in C(.bin).
    type: path
  mfg_mode:
    description:
      - How C(mirvos -c) carries the unit's identity into the image. C(std) carries SAS address,
        enclosure ID, vendor ID and product ID; C(nvp) keeps the file's vendor and product ID;
        C(foc) also skips the platform checks.
    type: str
    choices: [std, nvp, foc]
    default: std
  reset:
    description:
      - Reset the expander (C(mirvos -r)) after a run that wrote something.
    type: bool
    default: false
extends_documentation_fragment:
  - mirvos.expander.mirvos
author:
  - MIRVOS developers (!UNKNOWN)
notes:
  - Supports check mode, which reads the expander and reports what a run would write.
"""

EXAMPLES = r"""
- name: Firmware 03.17.00.05 in all regions and image 16.02, then reset
  mirvos.expander.firmware:
    firmware_file: /srv/firmware/sim2u24-03.17.00.05.fw
    mfg_file: /srv/firmware/sim2u24-mfg-16.02.bin
    target: 500921401A2B3C3F
    reset: true

- name: Only the standby regions, reset later by a handler
  mirvos.expander.firmware:
    firmware_file: /srv/firmware/sim2u24-03.17.00.05.fw
    regions: std
  notify: reset expander
"""

RETURN = r"""
versions_before:
  description: The version of each flash region before the run, by region number (3 is the
    manufacturing image).
  returned: always
  type: dict
  sample: {"0": "03.16.02.01", "1": "03.16.02.01", "2": "03.16.02.01", "3": "16.01"}
versions_after:
  description: The versions after the run (the same as before in check mode or when nothing was
    written).
  returned: always
  type: dict
file_versions:
  description: The versions read from the files given.
  returned: always
  type: dict
  sample: {"firmware": "03.17.00.05", "mfg": "16.02"}
writes:
  description: What was written (in check mode, what would be), one entry per region.
  returned: always
  type: list
  elements: dict
  sample: [{"region": 0, "file": "/srv/firmware/sim2u24-03.17.00.05.fw", "from": "03.16.02.01",
            "to": "03.17.00.05"}]
reset_needed:
  description: Whether what was written (or would be) still waits for a reset of the expander.
  returned: always
  type: bool
reset_performed:
  description: Whether this run reset the expander.
  returned: always
  type: bool
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.mirvos.expander.plugins.module_utils.mirvos import (
    COMMON_ARGUMENT_SPEC, expander_information, firmware_file_version,
    manufacturing_file_version, region_versions, run_mirvos)

REGION_SETS = {"all": [0, 1, 2], "std": [1, 2], "0": [0], "1": [1], "2": [2]}
MFG_REGION = 3


def by_name(versions):
    return dict((str(region), version) for region, version in sorted(versions.items()))


def main():
    argument_spec = dict(
        COMMON_ARGUMENT_SPEC,
        firmware_file=dict(type="path"),
        regions=dict(type="str", choices=list(REGION_SETS), default="all"),
        mfg_file=dict(type="path"),
        mfg_mode=dict(type="str", choices=["std", "nvp", "foc"], default="std"),
        reset=dict(type="bool", default=False),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True,
                           required_one_of=[("firmware_file", "mfg_file")])
    params = module.params
    # mirvos refuses a -d path that begins with a dot.
    firmware_file = params["firmware_file"] and os.path.abspath(params["firmware_file"])
    mfg_file = params["mfg_file"] and os.path.abspath(params["mfg_file"])

    expander = expander_information(module, params["target"])
    # Every later run names the expander by its device name, which is unique on the host.
    target = expander["device_name"]
    before = region_versions(expander)

    file_versions = {}
    writes = []
    for path, kind in ((firmware_file, "firmware"), (mfg_file, "mfg")):
        if path and not os.path.isfile(path):
            module.fail_json(msg="%s file %s does not exist" % (kind, path))
    if firmware_file:
        version = firmware_file_version(firmware_file)
        if version is None:
            module.fail_json(msg="%s holds no firmware version in its header" % firmware_file)
        file_versions["firmware"] = version
        for region in REGION_SETS[params["regions"]]:
            if before.get(region) != version:
                writes.append({"region": region, "file": firmware_file,
                               "from": before.get(region), "to": version})
    if mfg_file:
        version, platform = manufacturing_file_version(mfg_file)
        if version is None:
            module.fail_json(msg="%s holds no manufacturing image version" % mfg_file)
        file_versions["mfg"] = version
        if params["mfg_mode"] != "foc" and platform != expander["platform_name"]:
            module.fail_json(msg="%s is made for platform %s, the expander is %s"
                             % (mfg_file, platform, expander["platform_name"]))
        if before.get(MFG_REGION) != version:
            writes.append({"region": MFG_REGION, "file": mfg_file,
                           "from": before.get(MFG_REGION), "to": version})

    result = dict(changed=bool(writes), versions_before=by_name(before),
                  versions_after=by_name(before), file_versions=file_versions, writes=writes,
                  reset_needed=False, reset_performed=False, target=target)
    if not writes or module.check_mode:
        result["reset_needed"] = bool(writes) and not params["reset"]
        module.exit_json(**result)

    reset_needed = False
    for write in writes:
        if write["region"] == MFG_REGION:
            arguments = ["-c", params["mfg_mode"], "-d", write["file"]]
        else:
            arguments = ["-f", str(write["region"]), "-d", write["file"]]
        document = run_mirvos(module, arguments, target)
        reset_needed = reset_needed or document.get("reset", {}).get("needed", False)
    if params["reset"]:
        run_mirvos(module, ["-r"], target)
        result["reset_performed"] = True
        reset_needed = False
    result["reset_needed"] = reset_needed

    after = region_versions(expander_information(module, target))
    result["versions_after"] = by_name(after)
    differing = [w for w in writes if after.get(w["region"]) != w["to"]]
    if differing:
        module.fail_json(msg="after the writes the expander still reports other versions",
                         differing=differing, **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
