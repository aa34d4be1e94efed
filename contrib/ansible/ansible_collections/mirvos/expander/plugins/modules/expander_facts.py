#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright: (c) 2026, MIRVOS developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: expander_facts
short_description: Gather the SAS expanders of a host, their versions, serial numbers and sensors
description:
  - Runs C(mirvos -l --json) to find every expander the host reaches, then C(mirvos -i --json)
    and C(mirvos -x --json) on each one.
  - Sets the fact C(mirvos_expanders), a list with one entry per expander.
  - A host without an expander gets an empty list.
options:
  mirvos_path:
    description:
      - The mirvos program to run. C(mirvos-sim) runs the same commands on an emulated
        enclosure (its state directory comes from the environment variable C(MIRVOS_SIM_DIR),
        which the task's C(environment) sets).
    type: str
    default: mirvos
  target:
    description:
      - Gather only this expander, named by SAS address or device name (C(SCSI0:0,0,0)).
    type: str
  sensors:
    description:
      - Whether to read the enclosure elements (power supplies, fans, temperatures, voltages).
    type: bool
    default: true
author:
  - MIRVOS developers (!UNKNOWN)
notes:
  - Only reads; supports check mode.
"""

EXAMPLES = r"""
- name: Gather the expanders
  mirvos.expander.expander_facts:

- name: Show the firmware of each expander
  ansible.builtin.debug:
    msg: "{{ item.sas_address }}: {{ item.flash_regions | map(attribute='version') | list }}"
  loop: "{{ ansible_facts.mirvos_expanders }}"
"""

RETURN = r"""
ansible_facts:
  description: The facts set.
  returned: always
  type: dict
  contains:
    mirvos_expanders:
      description:
        - One entry per expander, in the order of C(mirvos -l).
        - The members of the information report of C(mirvos -i --json) (C(device_name),
          C(sas_address), C(enclosure_id), C(vendor_id), C(product_id), C(revision), C(port),
          C(platform_name), C(serial_number), C(management_address), C(flash_regions) with the
          C(version) of each region), and C(elements), the enclosure elements of
          C(mirvos -x --json) with their C(status) and C(reading).
      type: list
      elements: dict
      sample:
        - sas_address: 500921401A2B3C3F
          device_name: SCSI0:0,0,0
          serial_number: SIM2U24A0001
          flash_regions:
            - {region: 0, content: firmware, version: 03.16.02.01}
          elements:
            - {type: cooling, index: 1, description: Fan 1, status: ok,
               reading: {kind: fan_speed, value: 8420, unit: RPM}}
failed_ports:
  description: The ports mirvos could not examine, as C(mirvos -l --json) lists them.
  returned: always
  type: list
  elements: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.mirvos.expander.plugins.module_utils.mirvos import (
    COMMON_ARGUMENT_SPEC, STATUS_NO_ENCLOSURE, run_mirvos)


def main():
    argument_spec = dict(COMMON_ARGUMENT_SPEC, sensors=dict(type="bool", default=True))
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)

    listing = run_mirvos(module, ["-l"], allowed_statuses=(0, STATUS_NO_ENCLOSURE))
    found = listing.get("expanders", [])
    wanted = module.params["target"]
    expanders = []
    for listed in found:
        if wanted and wanted not in (listed["sas_address"], listed["device_name"]):
            continue
        # The device name names one expander even when two ports reach the same SAS address.
        name = listed["device_name"]
        expander = run_mirvos(module, ["-i"], name)["expander"]
        if module.params["sensors"]:
            expander["elements"] = run_mirvos(module, ["-x"], name)["elements"]
        expanders.append(expander)
    if wanted and not expanders:
        module.fail_json(msg="no expander %s among the %d found" % (wanted, len(found)))
    module.exit_json(changed=False, ansible_facts=dict(mirvos_expanders=expanders),
                     failed_ports=listing.get("failed_ports", []))


if __name__ == "__main__":
    main()
