#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright: (c) 2026, MIRVOS developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: reset
short_description: Reset a SAS expander so that new firmware or a new image takes effect
description:
  - Runs C(mirvos -r --json). Always reports a change; use it in a handler that the firmware
    module notifies, or after it with a C(when) on its C(reset_needed).
extends_documentation_fragment:
  - mirvos.expander.mirvos
author:
  - MIRVOS developers (!UNKNOWN)
notes:
  - In check mode nothing is sent; the module reports the reset it would do.
"""

EXAMPLES = r"""
- name: Reset the expander
  mirvos.expander.reset:
    target: 500921401A2B3C3F
"""

RETURN = r"""
messages:
  description: The messages of the mirvos run (C(Expander in reset status)).
  returned: unless in check mode
  type: list
  elements: str
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.mirvos.expander.plugins.module_utils.mirvos import (
    COMMON_ARGUMENT_SPEC, run_mirvos)


def main():
    module = AnsibleModule(argument_spec=dict(COMMON_ARGUMENT_SPEC), supports_check_mode=True)
    if module.check_mode:
        module.exit_json(changed=True)
    document = run_mirvos(module, ["-r"], module.params["target"])
    module.exit_json(changed=True,
                     messages=[m["string"] for m in document["mirvos"]["messages"]])


if __name__ == "__main__":
    main()
