# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright: (c) 2026, MIRVOS developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)
# -*- coding: utf-8 -*-
"""Runs mirvos with --json and reads its document; reads versions from image files."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

# The major version of the mirvos --json documents these modules read.
JSON_FORMAT_MAJOR = 1

# Options every module takes.
COMMON_ARGUMENT_SPEC = dict(
    mirvos_path=dict(type="str", default="mirvos"),
    target=dict(type="str"),
)

# mirvos exit status when the scan found no expander.
STATUS_NO_ENCLOSURE = 7


def run_mirvos(module, arguments, target=None, allowed_statuses=(0,)):
    """Runs mirvos with --json, the arguments (and -t target); returns its document.

    --json comes first, so that mirvos writes its document however it reads what follows. A
    target that begins with "-" is refused before mirvos runs: mirvos would take it for an
    option. Fails the module when mirvos cannot be run, prints no document of a known version, or
    ends with a status not in allowed_statuses (the document and mirvos' message go into the
    result).
    """
    command = [module.params["mirvos_path"], "--json"] + list(arguments)
    if target:
        if target.startswith("-"):
            module.fail_json(msg="target %r begins with '-': name an expander by its SAS address "
                             "or device name (SCSIN:P,T,L)" % target)
        command += ["-t", target]
    rc, stdout, stderr = module.run_command(command)
    try:
        document = json.loads(stdout)
        major = document["json_format_version"][0]
        status = document["mirvos"]["exit_status"]
    except (ValueError, KeyError, IndexError, TypeError):
        module.fail_json(msg="%s printed no mirvos JSON document" % command[0], cmd=command, rc=rc,
                         stdout=stdout, stderr=stderr)
    if major != JSON_FORMAT_MAJOR:
        module.fail_json(msg="mirvos JSON format version %s; these modules read version %d"
                         % (document["json_format_version"], JSON_FORMAT_MAJOR), cmd=command)
    if status not in allowed_statuses:
        messages = [m.get("string", "") for m in document["mirvos"].get("messages", [])]
        module.fail_json(msg="mirvos ended with status %d: %s" % (status, "; ".join(messages)),
                         cmd=command, rc=rc, exit_status=status, document=document)
    return document


def expander_information(module, target):
    """The -i report of the target: identity, platform, serial number, flash region versions."""
    return run_mirvos(module, ["-i"], target)["expander"]


def region_versions(expander):
    """{region number: version text} of an information report."""
    return dict((region["region"], region["version"]) for region in expander["flash_regions"])


# Firmware image files (.fw): a 256-byte header whose bytes 36-39 hold the version, a
# little-endian 32-bit number printed most significant byte first.
FIRMWARE_HEADER_SIZE = 256
FIRMWARE_VERSION_OFFSET = 36


def firmware_file_version(path):
    """The version text of a firmware file as mirvos shows it for a flash region, or None."""
    with open(path, "rb") as f:
        header = bytearray(f.read(FIRMWARE_HEADER_SIZE))
    if len(header) < FIRMWARE_VERSION_OFFSET + 4:
        return None
    version = header[FIRMWARE_VERSION_OFFSET:FIRMWARE_VERSION_OFFSET + 4]
    if all(b == 0xFF for b in version):
        return None
    return "%02d.%02d.%02d.%02d" % (version[3], version[2], version[1], version[0])


# Manufacturing images (.bin): an 8-byte signature, then pages. A page: marker (0xF9 live, 0xF8
# retired), checksum, two bytes 0xFF, a 16-bit little-endian size counted from page offset 4,
# instance, id, data. Page 255/15 holds the image version (data bytes 8 and 9) and the platform
# name (data bytes 36 to 55).
IMAGE_LIMIT = 0x10000
LIVE_PAGE = 0xF9
RETIRED_PAGE = 0xF8


def manufacturing_page(image, page_id, instance):
    """The data of the first live page with that id and instance, or None."""
    offset = 8
    while offset + 8 <= len(image) and image[offset] in (LIVE_PAGE, RETIRED_PAGE):
        size = image[offset + 4] | image[offset + 5] << 8
        if size < 4:
            return None
        end = offset + 4 + size
        if end > len(image):
            return None
        if (image[offset] == LIVE_PAGE and image[offset + 7] == page_id
                and image[offset + 6] == instance):
            return image[offset + 8:end]
        offset = end
    return None


def manufacturing_file_version(path):
    """(version text, platform name) of a manufacturing image file, or (None, None)."""
    with open(path, "rb") as f:
        image = bytearray(f.read(IMAGE_LIMIT))
    page = manufacturing_page(image, 255, 15)
    if page is None or len(page) < 56:
        return None, None
    platform = bytes(page[36:56]).rstrip(b" \0").decode("latin-1")
    return "%02d.%02d" % (page[8], page[9]), platform
