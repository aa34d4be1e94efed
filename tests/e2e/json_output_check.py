#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Runs every command and every failure kind of mirvos-sim twice on fresh copies of one emulated
enclosure, once as text and once with --json (as the first word, or where the case puts it), and
checks for each run of the table:

- the JSON run is valid against docs/mirvos-json.schema.json;
- both runs end with the expected exit status, which the document carries as mirvos.exit_status;
- a failed run's document carries the message the text run printed;
- the JSON output holds no progress characters (carriage return, backspace);
- both runs leave the state directory (flash regions, enclosure.conf, written files) the same.

Usage: json_output_check.py SCHEMA MIRVOS_SIM [OUTPUT_FOLDER]
With OUTPUT_FOLDER, every document is kept there as <case>.json.
"""
import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile

import jsonschema

FIRMWARE = "files/sim2u24-03.17.00.05.fw"
IMAGE = "files/sim2u24-mfg-16.02.bin"
ZONING_REGION = "expander0-region-0x84.bin"
SAVED_ZONING = "500921401A2B3C3F-region4-20261216T194538Z.zone"


def insert_expander_lines(*lines):
    def setup(state):
        path = os.path.join(state, "enclosure.conf")
        with open(path) as conf:
            text = conf.read()
        header = "[expander expander0]\n"
        with open(path, "w") as conf:
            conf.write(text.replace(header, header + "".join(line + "\n" for line in lines), 1))
    return setup


def append_conf(text):
    def setup(state):
        with open(os.path.join(state, "enclosure.conf"), "a") as conf:
            conf.write(text)
    return setup


def empty_conf(state):
    open(os.path.join(state, "enclosure.conf"), "w").close()


def erase_regions(*buffer_ids):
    def setup(state):
        for buffer_id in buffer_ids:
            path = os.path.join(state, "expander0-region-0x%02x.bin" % buffer_id)
            size = os.path.getsize(path)
            with open(path, "wb") as region:
                region.write(b"\xff" * size)
    return setup


def write_file(name, data):
    def setup(state):
        with open(os.path.join(state, name), "wb") as output:
            output.write(data)
    return setup


def run_first(program, *arguments):
    """Runs the program (as text) in the state before the case's own run."""
    def setup(state):
        subprocess.run([program, *arguments], cwd=state, env=environment(state),
                       stdout=subprocess.DEVNULL, check=True)
    return setup


def replace_bytes(name, old, new):
    def setup(state):
        path = os.path.join(state, name)
        with open(path, "rb") as source:
            data = source.read()
        assert old in data, (name, old)
        with open(path, "wb") as output:
            output.write(data.replace(old, new, 1))
    return setup


def copy_file(source, name):
    def setup(state):
        shutil.copyfile(os.path.join(state, source), os.path.join(state, name))
    return setup


def cut_power(program, fault, *arguments):
    """Runs the program (as text) with the power cut by the fault, which is then taken out."""
    def setup(state):
        insert_expander_lines(fault)(state)
        result = subprocess.run([program, *arguments], cwd=state, env=environment(state),
                                stdout=subprocess.DEVNULL)
        assert result.returncode == 4, result.returncode
        path = os.path.join(state, "enclosure.conf")
        with open(path) as conf:
            text = conf.read()
        with open(path, "w") as conf:
            conf.write(text.replace(fault + "\n", "", 1))
    return setup


def sequence(*setups):
    def setup(state):
        for step in setups:
            step(state)
    return setup


class JsonWord(str):
    """The word that asks for --json, where a case places it itself: the text run leaves it out.
    A case without one gets "--json" as its first word."""


JSON = JsonWord("--json")


def cases(program):
    """(name, arguments, setup, expected exit status)"""
    return [
        ("help", ["-h"], None, 0),
        ("list", ["-l"], None, 0),
        ("list_port_in_use", ["-l"], append_conf("[port 1]\nstate = in-use\n"), 0),
        ("info", ["-i"], None, 0),
        ("info_then_reset", ["-i", "-r"], None, 0),
        ("sensor", ["-x"], None, 0),
        ("sensor_with_metrics", ["-x", "--metrics=sensors.prom"], None, 0),
        ("sensor_without_readings", ["-x"],
         insert_expander_lines('element = temperature "Reserved" raw=01000000',
                               'element = cooling "Unsupported" raw=00010500'), 0),
        ("reset", ["-r"], None, 0),
        ("flash_all", ["-f", "all", "-d", FIRMWARE], None, 0),
        ("flash_region_1", ["-f", "1", "-d", FIRMWARE], None, 0),
        ("flash_then_reset", ["-f", "std", "-d", FIRMWARE, "-r"], None, 0),
        ("auto", ["-a", "usc", "-d", "files"], None, 0),
        ("carry", ["-c", "std", "-d", IMAGE], None, 0),
        ("serial_number", ["-n", "SN-JSON-0001"], None, 0),
        ("product_id", ["-p", "JSON-PRODUCT"], None, 0),
        ("vendor_id", ["-v", "JSONVEND"], None, 0),
        ("update_sequence", ["-n", "SN2", "-p", "P2", "-v", "V2", "-r"], None, 0),
        ("zone_up", ["-z", "up", "-d", "zones.txt"], None, 0),
        ("zone_down", ["-z", "down", "-d", "zones.txt"],
         run_first(program, "-z", "up", "-d", "zones.txt"), 0),
        ("zone_init", ["-z", "init"], None, 0),
        ("restore", ["--restore=" + SAVED_ZONING], copy_file(ZONING_REGION, SAVED_ZONING), 0),
        ("info_firmware_region_damaged", ["-i"],
         cut_power(program, "fault = write_buffer buffer=0x81 calls=3 power_cut",
                   "-f", "1", "-d", FIRMWARE), 0),
        ("info_zoning_region_damaged", ["-i"],
         sequence(run_first(program, "-z", "up", "-d", "zones.txt"),
                  cut_power(program, "fault = write_buffer buffer=0x84 calls=1 power_cut",
                            "-z", "down", "-d", "zones.txt")), 0),
        ("restore_not_a_saved_name", ["--restore=" + ZONING_REGION], None, 10),
        ("restore_with_flash", ["--restore=" + SAVED_ZONING, "-f", "1", "-d", FIRMWARE],
         copy_file(ZONING_REGION, SAVED_ZONING), 18),
        # Failures, by status.
        ("no_function", [], None, 1),
        ("unknown_option", ["--bogus", "-i"], None, 2),
        ("flash_without_path", ["-f", "all"], None, 2),
        ("argument_begins_with_dash", ["-t", "-i"], None, 2),
        ("flash_region_7", ["-f", "7", "-d", FIRMWARE], None, 2),
        ("write_busy", ["-f", "all", "-d", FIRMWARE],
         insert_expander_lines("fault = write_buffer buffer=0x81 busy"), 4),
        # The copies go to the work folder, outside the state directories compared.
        ("write_busy_after_backup", ["-f", "all", "-d", FIRMWARE, "--backup=.."],
         insert_expander_lines("fault = write_buffer buffer=0x81 busy"), 4),
        ("verification_mismatch", ["-c", "std", "-d", IMAGE],
         insert_expander_lines("fault = write_buffer buffer=0x83 corrupt"), 4),
        ("reset_not_delivered", ["-r"],
         insert_expander_lines("fault = write_buffer buffer=0xE9 not_delivered"), 4),
        ("sensor_pages_fail", ["-x"],
         insert_expander_lines("fault = receive_diagnostic page=0x02 check_condition"), 5),
        ("sense_ends_before_the_asc", ["-x"],
         insert_expander_lines("fault = receive_diagnostic page=0x02 check_condition "
                               "sense=70:00:05:00:00:00:00:0A:00:00:00:00"), 5),
        ("sense_not_decoded", ["-x"],
         insert_expander_lines("fault = receive_diagnostic page=0x02 check_condition sense=70"),
         5),
        ("metrics_without_sensor", ["-i", "--metrics=sensors.prom"], None, 2),
        ("metrics_folder_missing", ["-x", "--metrics=none/sensors.prom"], None, 11),
        ("firmware_header_read_fails", ["-i"],
         insert_expander_lines("fault = read_buffer buffer=0x81 check_condition"), 4),
        ("no_enclosure", ["-i"], empty_conf, 7),
        ("list_no_enclosure", ["-l"], empty_conf, 7),
        ("unknown_target", ["-t", "5009214000000000", "-i"], None, 8),
        ("target_not_an_address", ["-t", "nonsense", "-i"], None, 8),
        ("image_region_empty", ["-c", "std", "-d", IMAGE], erase_regions(0x83), 9),
        ("image_as_firmware", ["-f", "all", "-d", IMAGE], None, 10),
        ("directory_without_auto", ["-f", "all", "-d", "files"], None, 11),
        ("missing_file", ["-c", "std", "-d", "files/none.bin"], None, 11),
        ("other_platform_image", ["-a", "usc", "-d", "files"],
         replace_bytes(IMAGE, b"TVXSIM2U24", b"TVXOTHER01"), 12),
        ("oversize_firmware", ["-f", "all", "-d", "big.fw"],
         write_file("big.fw", b"\0" * 0x1000001), 13),
        ("zoning_region_unreadable", ["-z", "down", "-d", "zones.txt"],
         sequence(run_first(program, "-z", "up", "-d", "zones.txt"),
                  insert_expander_lines("fault = read_buffer buffer=0x84 check_condition",
                                        "fault = read_buffer buffer=0x85 check_condition")), 16),
        ("zoning_regions_erased", ["-z", "up", "-d", "zones.txt"], erase_regions(0x84, 0x85),
         17),
        ("options_conflict", ["-i", "-x"], None, 18),
        ("too_many_words", ["-l"] * 64, None, 19),
        # --json wherever it stands, also where the parsing of the options has ended before it.
        ("help_json_last", ["-h", JSON], None, 0),
        ("help_json_abbreviated", ["-ih", JsonWord("--js")], None, 0),
        ("refused_argument_json_last", ["-u", "-d", "F", JSON], None, 2),
        ("argument_begins_with_dash_json_last", ["-t", "-i", "-h", JSON], None, 2),
        ("unknown_option_json_last", ["-i", "--bogus", JSON], None, 2),
        ("missing_argument_json_last", ["-i", "-t", JSON], None, 2),
        ("conflict_json_between", ["-i", JSON, "-x"], None, 18),
        ("version_with_other_option", ["--version", "-l"], None, 2),
        ("zone_pattern_error", ["-z", "down", "-d", "zones.txt"],
         write_file("zones.txt", b"[EXTERNALPORT]\nbogus\n"), 224),
    ]


def environment(state):
    env = dict(os.environ)
    env["MIRVOS_SIM_DIR"] = state
    return env


def run(program, state, arguments):
    result = subprocess.run([program, *arguments], cwd=state, env=environment(state),
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    return result.stdout, result.returncode


def same_tree(left, right):
    comparison = filecmp.dircmp(left, right, ignore=["enclosure.lock"])
    if comparison.left_only or comparison.right_only:
        return False
    _, mismatch, errors = filecmp.cmpfiles(left, right, comparison.common_files, shallow=False)
    if mismatch or errors:
        return False
    return all(same_tree(os.path.join(left, d), os.path.join(right, d))
               for d in comparison.common_dirs)


def main():
    schema_path, program = sys.argv[1], os.path.abspath(sys.argv[2])
    output_folder = sys.argv[3] if len(sys.argv) > 3 else None
    with open(schema_path) as source:
        schema = json.load(source)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failures = []
    table = cases(program)
    with tempfile.TemporaryDirectory() as work:
        template = os.path.join(work, "template")
        os.makedirs(template)
        run(program, template, ["-l"])  # creates the default enclosure
        for name, arguments, setup, expected in table:
            states = []
            for mode in ("text", "json"):
                state = os.path.join(work, name + "-" + mode)
                shutil.copytree(template, state)
                if setup is not None:
                    setup(state)
                states.append(state)
            if any(isinstance(word, JsonWord) for word in arguments):
                text_arguments = [w for w in arguments if not isinstance(w, JsonWord)]
                json_arguments = [str(w) for w in arguments]
            else:
                text_arguments, json_arguments = arguments, ["--json", *arguments]
            text, text_status = run(program, states[0], text_arguments)
            output, status = run(program, states[1], json_arguments)
            problems = []
            if text_status != expected:
                problems.append("text run: exit status %d, expected %d" % (text_status, expected))
            if status != text_status:
                problems.append("exit status %d, text run %d" % (status, text_status))
            if b"\r" in output or b"\b" in output:
                problems.append("progress characters in the output")
            try:
                document = json.loads(output.decode("utf-8"))
            except ValueError as error:
                failures.append("%s: not one JSON document: %s\n%r" % (name, error, output[:400]))
                continue
            for error in validator.iter_errors(document):
                problems.append("schema: %s at %s" % (error.message, list(error.absolute_path)))
            tool = document.get("mirvos", {})
            if tool.get("exit_status") != status:
                problems.append("mirvos.exit_status %r, exit status %d"
                                % (tool.get("exit_status"), status))
            if status != 0:
                printed = text.rsplit(b"\r", 1)[-1].rstrip(b"\n").decode("utf-8", "replace")
                strings = [m.get("string") for m in tool.get("messages", [])]
                if strings != [printed]:
                    problems.append("messages %r, text run printed %r" % (strings, printed))
            if not same_tree(states[0], states[1]):
                problems.append("the state directory differs from the text run's")
            if output_folder:
                os.makedirs(output_folder, exist_ok=True)
                with open(os.path.join(output_folder, name + ".json"), "wb") as kept:
                    kept.write(output)
            if problems:
                failures.append(name + ": " + "; ".join(problems))
    for failure in failures:
        print("FAILED " + failure)
    print("%d runs, %d failed" % (len(table), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
