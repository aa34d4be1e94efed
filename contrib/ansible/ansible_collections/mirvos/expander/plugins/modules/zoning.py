#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright: (c) 2026, MIRVOS developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: zoning
short_description: Save an expander's zoning configuration to a pattern file
description:
  - Runs C(mirvos -z up) into a temporary file beside I(dest) and puts it in place of I(dest)
    when its content differs; an unchanged configuration leaves I(dest) as it is
    (C(changed=false)).
  - Only reads the expander.
options:
  dest:
    description:
      - The zoning pattern file to write. Its folder must exist.
    type: path
    required: true
extends_documentation_fragment:
  - mirvos.expander.mirvos
author:
  - MIRVOS developers (!UNKNOWN)
notes:
  - Supports check mode (reads the expander, leaves I(dest) as it is) and diff mode.
"""

EXAMPLES = r"""
- name: Keep a copy of the zoning of every enclosure
  mirvos.expander.zoning:
    dest: "/var/backups/mirvos/{{ inventory_hostname }}-zoning.txt"
"""

RETURN = r"""
dest:
  description: The pattern file.
  returned: always
  type: str
"""

import os
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.mirvos.expander.plugins.module_utils.mirvos import (
    COMMON_ARGUMENT_SPEC, run_mirvos)


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


def main():
    argument_spec = dict(COMMON_ARGUMENT_SPEC, dest=dict(type="path", required=True))
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    # mirvos refuses a -d path that begins with a dot.
    dest = os.path.abspath(module.params["dest"])
    folder = os.path.dirname(dest)
    if not os.path.isdir(folder):
        module.fail_json(msg="folder %s does not exist" % folder)

    descriptor, temporary = tempfile.mkstemp(dir=folder, prefix=".mirvos-zoning-", suffix=".txt")
    os.close(descriptor)
    try:
        run_mirvos(module, ["-z", "up", "-d", temporary], module.params["target"])
        after = read_text(temporary)
        before = read_text(dest) if os.path.exists(dest) else ""
        changed = not os.path.exists(dest) or before != after
        result = dict(changed=changed, dest=dest)
        if module._diff:
            result["diff"] = dict(before=before, after=after, before_header=dest,
                                  after_header="expander zoning")
        if changed and not module.check_mode:
            module.atomic_move(temporary, dest)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
