# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright: (c) 2026, MIRVOS developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)
# The options every module that runs mirvos on one expander shares (COMMON_ARGUMENT_SPEC).


class ModuleDocFragment(object):
    DOCUMENTATION = r"""
options:
  mirvos_path:
    description:
      - The mirvos program to run (C(mirvos-sim) for an emulated enclosure).
    type: str
    default: mirvos
  target:
    description:
      - The expander, by SAS address or device name; may be left out when the host has one.
    type: str
"""
