#!/usr/bin/env python3
"""Checks memfit --format=json output against tool/memfit/memfit.schema.json, and the --diff form
against tool/memfit/memfit-diff.schema.json.

The schema keywords used there (type, enum, minimum, required, properties, additionalProperties,
items and local $ref) are validated here, since no schema library can be assumed. Beyond the
schema, each region's figures must agree: used is the sum of its sections when nothing overlaps
(less when something does), free is size - used, percent is used/size rounded half up to one
decimal, first and last span at least used bytes; the verdict agrees with the failures and with
the exit status; in a comparison, change is new minus old and a region's
figures are the sums of its sections'.

Usage: check_json.py MEMFIT SCHEMA DIFF_SCHEMA FIXTURES
"""

import json
import os
import subprocess
import sys

TYPES = {
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "null": lambda v: v is None,
    "boolean": lambda v: isinstance(v, bool),
}
KNOWN_KEYWORDS = {"$schema", "$id", "$defs", "$ref", "title", "description", "type", "enum", "minimum",
                  "required", "properties", "additionalProperties", "items"}


def validate(value, schema, root, path="$"):
    """Returns a list of problems, empty when the value matches."""
    unknown = set(schema) - KNOWN_KEYWORDS
    if unknown:
        return [f"{path}: schema uses keywords this checker does not know: {sorted(unknown)}"]
    if "$ref" in schema:
        target = root
        for part in schema["$ref"].lstrip("#/").split("/"):
            target = target[part]
        return validate(value, target, root, path)
    types = schema.get("type", [])
    types = [types] if isinstance(types, str) else types
    if types and not any(TYPES[t](value) for t in types):
        return [f"{path}: {value!r} is not of type {types}"]
    problems = []
    if "enum" in schema and value not in schema["enum"]:
        problems.append(f"{path}: {value!r} is not one of {schema['enum']}")
    if "minimum" in schema and TYPES["number"](value) and value < schema["minimum"]:
        problems.append(f"{path}: {value!r} is below {schema['minimum']}")
    if isinstance(value, dict):
        problems += validate_object(value, schema, root, path)
    if isinstance(value, list) and "items" in schema:
        for i, item in enumerate(value):
            problems += validate(item, schema["items"], root, f"{path}[{i}]")
    return problems


def validate_object(value, schema, root, path):
    problems = [f"{path}: missing {key!r}" for key in schema.get("required", []) if key not in value]
    properties = schema.get("properties", {})
    for key, item in value.items():
        if key in properties:
            problems += validate(item, properties[key], root, f"{path}.{key}")
        elif schema.get("additionalProperties", True) is False:
            problems.append(f"{path}: unexpected {key!r}")
    return problems


def figure_problems(document):
    problems = []
    for entry in document:
        for region in entry["regions"]:
            where = f"{entry['file']} {region['name']}"
            total = sum(s["bytes"] for s in region["sections"])
            if region["overlap"] == 0 and region["used"] != total:
                problems.append(f"{where}: used is not the sum of its sections")
            if region["overlap"] != 0 and not region["used"] < total:
                problems.append(f"{where}: bytes written twice are counted twice")
            if region["size"] is not None and region["free"] != region["size"] - region["used"]:
                problems.append(f"{where}: free is not size - used")
            if region["first"] is not None and region["last"] - region["first"] + 1 < region["used"]:
                problems.append(f"{where}: more bytes used than first to last holds")
            size = region["size"]
            if (size is None) != (region["percent"] is None):
                problems.append(f"{where}: percent and size must both be given or both be null")
            elif size is not None and round(region["percent"] * 10) != (region["used"] * 2000 + size) // (2 * size):
                problems.append(f"{where}: percent {region['percent']} does not match {region['used']}/{size}")
            if "members" in region:
                if sum(m["bytes"] for m in region["members"]) + region["other_members"]["bytes"] != region["used"]:
                    problems.append(f"{where}: members and others do not add up to used")
            if "symbols" in region:
                listed = sum(s["bytes"] for s in region["symbols"])
                if listed + region["other_symbols"]["bytes"] + region["unattributed"] != region["used"]:
                    problems.append(f"{where}: symbols, others and unattributed do not add up to used")
                if any(s["bytes"] > s["size"] for s in region["symbols"]):
                    problems.append(f"{where}: a symbol covers more bytes than its size")
        if (entry["verdict"] == "does not fit") != bool(entry["failures"]):
            problems.append(f"{entry['file']}: the verdict and the failures disagree")
        if (entry["verdict"] == "no limits") != (entry["device"] is None and not entry["failures"]):
            problems.append(f"{entry['file']}: no limits is the verdict only without a device")
    return problems


def status_problems(document, status):
    """The exit status follows the verdicts: 2 without limits, else 1 when something does not fit."""
    verdicts = {entry["verdict"] for entry in document}
    expected = 2 if "no limits" in verdicts else 1 if "does not fit" in verdicts else 0
    return [] if status == expected else [f"exit status {status}, expected {expected} for {sorted(verdicts)}"]


def diff_problems(document):
    problems = []
    for region in document["regions"]:
        for row in [region] + region["sections"]:
            if row["change"] != row["new"] - row["old"]:
                problems.append(f"{region['name']} {row['name']}: change is not new - old")
        for side in ("old", "new"):
            if region[side] != sum(s[side] for s in region["sections"]):
                problems.append(f"{region['name']}: {side} is not the sum of its sections")
    for symbol in document.get("symbols", []):
        if symbol["change"] != symbol["new"] - symbol["old"] or symbol["change"] == 0:
            problems.append(f"{symbol['name']}: change is not new - old, or nothing changed")
        status = ("added" if symbol["old"] == 0 else "removed" if symbol["new"] == 0
                  else "grown" if symbol["change"] > 0 else "shrunk")
        if symbol["status"] != status:
            problems.append(f"{symbol['name']}: status {symbol['status']}, expected {status}")
    return problems


DIFF_RUNS = [
    ["--mcu", "atmega1284p", "avr-prog.elf", "memfit-eeprom.elf"],
    ["--mcu", "atmega1284p", "memfit-eeprom.elf", "avr-sections.o"],
    ["--mcu", "atmega328p", "--symbols", "memfit-symbols.elf", "memfit-symbols-grown.elf"],
    ["--symbols=1", "memfit-symbols-grown.elf", "memfit-symbols.o"],
]

RUNS = [
    ["memfit-note.elf", "avr-prog.elf", "memfit-eeprom.elf"],
    ["--mcu", "atmega1284p", "memfit-eeprom.elf", "avr-m328p.o", "avr-sections.o"],
    ["--flash", "1K", "--ram", "8", "memfit-note.elf", "avr-prog.elf"],
    ["--mcu", "attiny85", "--eeprom", "64", "memfit-eeprom.elf"],
    ["--mcu", "atmega328p", "memfit-boot-overlap.hex", "memfit-boot.elf", "memfit-crt.o", "avr-common.o"],
    ["memfit-over.elf", "memfit-crt.o"],
    ["--mcu", "atmega1284p", "memfit-eeprom-all.hex", "memfit-eeprom.eep"],
    ["--board", "uno", "memfit-note.elf", "memfit-boot.elf"],
    ["--symbols=3", "--mcu", "atmega328p", "memfit-symbols.elf", "memfit-symbols.o", "avr-sections.o", "avr-common.o"],
    ["--symbols", "memfit-over.elf", "memfit-eeprom.elf", "avr-prog.elf", "memfit-note.hex"],
    ["--by-member=1", "--symbols=2", "--mcu", "attiny85", "memfit-objs.a", "memfit-symbols.o"],
]

def entry(**fields):
    """A well-formed file object with `fields` changed; a field given as None is left out."""
    base = {"file": "x", "device": None, "layout": "address", "verdict": "no limits", "regions": [],
            "notes": [], "failures": [], "warnings": []}
    base.update(fields)
    return {k: v for k, v in base.items() if v is not None or k == "device"}


REGION = {"name": "flash", "used": 1, "size": 2, "free": 1, "percent": 50.0, "first": 0, "last": 0, "overlap": 0,
          "sections": []}

# Documents the checker must refuse, so that a checker that accepts everything cannot pass.
BROKEN = [
    [entry(regions=None)],
    [entry(layout="linked")],
    [entry(device={"name": "a", "source": "--mcu"}, verdict="fits", regions=[dict(REGION, used=-1)])],
    [entry(extra=1)],
    [entry(file=3)],
    [entry(verdict="maybe")],
    [entry(regions=[dict(REGION, overlap=-2)])],
    [entry(regions=[dict(REGION, first="0x0")])],
    [entry(failures=None)],
    [entry(regions=[dict(REGION, symbols=[{"name": "f", "section": ".text", "kind": "rodata", "size": 1, "bytes": 1,
                                           "address": 0}], other_symbols={"count": 0, "bytes": 0}, unattributed=0)])],
]


def load(path):
    with open(path, encoding="utf-8") as stream:
        return json.load(stream)


def run_memfit(memfit, fixtures, arguments, failures):
    """The document and the exit status; a run that fails to read its files is a failure."""
    run = subprocess.run([memfit, "--format=json"] + arguments, cwd=fixtures, capture_output=True, text=True,
                         check=False)
    if run.returncode not in (0, 1, 2) or "No such file" in run.stderr or "not recognized" in run.stderr:
        failures.append(f"{arguments}: exit status {run.returncode}: {run.stderr}")
        return None, run.returncode
    return json.loads(run.stdout), run.returncode


def check_diffs(memfit, fixtures, schema):
    failures = []
    if not validate({"old": "a", "new": "b", "device": None, "identical": False,
                     "regions": [{"name": "ram", "old": 1, "new": 2, "change": "+1", "old_percent": None,
                                  "new_percent": None, "free": None, "sections": []}]}, schema, schema):
        failures.append("the checker accepted a diff with a text change")
    for arguments in DIFF_RUNS:
        document, _ = run_memfit(memfit, fixtures, ["--diff"] + arguments, failures)
        if document is not None:
            failures += [f"--diff {arguments}: {p}" for p in validate(document, schema, schema) + diff_problems(document)]
    return failures


def main():
    memfit, schema_path, diff_schema_path, fixtures = (os.path.abspath(a) for a in sys.argv[1:5])
    schema = load(schema_path)
    failures = check_diffs(memfit, fixtures, load(diff_schema_path))
    for broken in BROKEN:
        if not validate(broken, schema, schema):
            failures.append(f"the checker accepted a broken document: {broken}")
    for arguments in RUNS:
        document, status = run_memfit(memfit, fixtures, arguments, failures)
        if document is None:
            continue
        failures += [f"{arguments}: {p}" for p in status_problems(document, status)]
        if len(document) != sum(1 for a in arguments if os.path.isfile(os.path.join(fixtures, a))):
            failures.append(f"{arguments}: expected one object per file")
        failures += [f"{arguments}: {p}" for p in validate(document, schema, schema) + figure_problems(document)]
    for failure in failures:
        print(failure)
    print(f"{len(RUNS) + len(DIFF_RUNS)} runs, {len(BROKEN) + 1} broken documents, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
