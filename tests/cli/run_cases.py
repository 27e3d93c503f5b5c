#!/usr/bin/env python3
"""Runs the command-line cases of the size tool (every *.case file below --cases).

Each case is one run of the program with argv[0] "size" (or --program-name) in a fresh scratch
directory; the format of a case file is described in README.md beside this script. Failures are
shown as unified diffs, and the run ends with "N passed, M failed".
"""

import argparse
import difflib
import fnmatch
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

# Variables that change what the tool does; a case sets them explicitly when it needs them.
CLEARED_VARIABLES = ("ZOTTARGET", "POSIXLY_CORRECT", "SOURCE_DATE_EPOCH")
NO_NEWLINE = " (no newline)"
# A line of expected text that stands for the whole of a shared file below the cases folder.
INSERT_MARK = "<<< "
# A hanging run is a failure, not a reason to stall the whole test suite.
RUN_LIMIT_SECONDS = 120


class CaseError(Exception):
    """A case file that cannot be understood."""


@dataclass
class Setup:
    """One entry created in the scratch directory before the run."""
    kind: str  # "file", "dir", "zeros", "symlink" or "fifo"
    name: str
    data: bytes = b""
    size: int = 0
    target: str = ""


@dataclass
class Case:
    path: str
    args: list = field(default_factory=list)
    env: dict = field(default_factory=dict)
    unset: list = field(default_factory=list)
    cwd: str = ""
    stdout_to: str = ""  # "", a path such as /dev/full, or "closed"
    status: int = 0
    limit: int = RUN_LIMIT_SECONDS
    setup: list = field(default_factory=list)
    stdout: bytes = b""
    stderr: bytes = b""


def encode(text):
    return text.encode("utf-8", "surrogateescape")


def parse_header_line(case, line):
    key, colon, value = line.partition(":")
    if not colon:
        raise CaseError(f"expected 'key: value', got {line!r}")
    key = key.strip()
    value = value[1:] if value.startswith(" ") else value
    if key == "args":
        case.args = shlex.split(value)
    elif key == "env":
        name, equals, setting = value.partition("=")
        if not equals or not name:
            raise CaseError(f"expected 'env: NAME=VALUE', got {line!r}")
        case.env[name] = setting
    elif key == "unset":
        case.unset.append(value.strip())
    elif key == "cwd":
        case.cwd = value.strip()
    elif key == "stdout-to":
        case.stdout_to = value.strip()
    elif key == "status":
        case.status = int(value.strip())
    elif key == "limit":
        case.limit = int(value.strip())
    else:
        raise CaseError(f"unknown key {key!r}")


def insert_shared_texts(lines, root):
    expanded = []
    for line in lines:
        if not line.startswith(INSERT_MARK):
            expanded.append(line)
            continue
        name = line[len(INSERT_MARK):].strip()
        path = os.path.normpath(os.path.join(root, name))
        if not name or not path.startswith(os.path.normpath(root) + os.sep) or name.endswith(".case"):
            raise CaseError(f"'{INSERT_MARK}{name}' names no shared text below the cases folder")
        try:
            with open(path, "rb") as stream:
                text = stream.read().decode("utf-8", "surrogateescape")
        except OSError as error:
            raise CaseError(f"'{INSERT_MARK}{name}': {error.strerror}") from error
        if not text.endswith("\n"):
            raise CaseError(f"shared text {name} does not end with a newline")
        expanded += text[:-1].split("\n")
    return expanded


def section_text(lines, keep_last_newline):
    text = "".join(line + "\n" for line in lines)
    if not keep_last_newline and text.endswith("\n"):
        text = text[:-1]
    return encode(text)


def apply_section(case, marker, lines, seen, root):
    keep_newline = not marker.endswith(NO_NEWLINE)
    if not keep_newline:
        marker = marker[: -len(NO_NEWLINE)]
    words = marker.split()
    if not words:
        raise CaseError("empty section marker")
    kind, operands = words[0], words[1:]
    if kind in ("stdout", "stderr"):
        lines = insert_shared_texts(lines, root)
    body = section_text(lines, keep_newline)
    if kind in ("stdout", "stderr") and not operands:
        if kind in seen:
            raise CaseError(f"second '--- {kind}' section")
        seen.add(kind)
        setattr(case, kind, body)
    elif kind == "file" and len(operands) == 1:
        case.setup.append(Setup("file", operands[0], data=body))
    elif kind == "dir" and len(operands) == 1:
        case.setup.append(Setup("dir", operands[0]))
    elif kind == "zeros" and len(operands) == 2:
        case.setup.append(Setup("zeros", operands[0], data=body, size=int(operands[1])))
    elif kind == "symlink" and len(operands) == 2:
        case.setup.append(Setup("symlink", operands[0], target=operands[1]))
    elif kind == "fifo" and len(operands) == 1:
        case.setup.append(Setup("fifo", operands[0]))
    else:
        raise CaseError(f"unknown section marker '--- {marker}'")
    if kind in ("dir", "symlink", "fifo") and any(line.strip() for line in lines):
        raise CaseError(f"'--- {kind}' takes no text")


def parse_case(path, root):
    with open(path, "rb") as stream:
        text = stream.read().decode("utf-8", "surrogateescape")
    lines = text.split("\n")
    if text.endswith("\n"):
        lines.pop()
    case = Case(path=path)
    index = 0
    while index < len(lines) and not lines[index].startswith("--- "):
        line = lines[index].strip()
        if line and not line.startswith("#"):
            parse_header_line(case, lines[index])
        index += 1
    seen = set()
    while index < len(lines):
        marker = lines[index][4:].strip()
        end = index + 1
        while end < len(lines) and not lines[end].startswith("--- "):
            end += 1
        apply_section(case, marker, lines[index + 1 : end], seen, root)
        index = end
    return case


def scratch_path(scratch, name):
    path = os.path.normpath(os.path.join(scratch, name))
    if not path.startswith(scratch + os.sep):
        raise CaseError(f"{name!r} lies outside the scratch directory")
    return path


def remove_existing(path):
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)


def create_entry(scratch, entry):
    path = scratch_path(scratch, entry.name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # An entry of the case replaces a fixture of the same name.
    remove_existing(path)
    if entry.kind == "dir":
        os.makedirs(path, exist_ok=True)
    elif entry.kind == "symlink":
        os.symlink(entry.target, path)
    elif entry.kind == "fifo":
        # Nobody writes to it: a reader that opens or reads it blocking waits for ever.
        os.mkfifo(path)
    elif entry.kind == "zeros":
        # Sparse, so that files of several gigabytes cost nothing.
        with open(path, "wb") as stream:
            stream.write(entry.data)
            stream.truncate(entry.size)
    else:
        with open(path, "wb") as stream:
            stream.write(entry.data)


def prepare_scratch(case, fixtures):
    scratch = os.path.realpath(tempfile.mkdtemp(prefix="size-case-"))
    if fixtures and os.path.isdir(fixtures):
        for name in sorted(os.listdir(fixtures)):
            os.symlink(os.path.join(fixtures, name), os.path.join(scratch, name))
    for entry in case.setup:
        create_entry(scratch, entry)
    return scratch


def case_environment(case):
    env = dict(os.environ)
    for name in CLEARED_VARIABLES:
        env.pop(name, None)
    env["LC_ALL"] = "C"
    for name in case.unset:
        env.pop(name, None)
    env.update(case.env)
    return env


@dataclass
class Outcome:
    status: object  # exit status, or a text when the run did not end normally
    stdout: bytes
    stderr: bytes


def close_standard_output():
    os.close(1)


def run_program(case, size, cwd, program_name):
    """Runs the program with standard output captured, sent to a given file, or closed."""
    options = dict(executable=size, cwd=cwd, env=case_environment(case), stdin=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=case.limit)
    if not case.stdout_to:
        return subprocess.run([program_name] + case.args, stdout=subprocess.PIPE, **options)
    if case.stdout_to == "closed":
        return subprocess.run([program_name] + case.args, stdout=subprocess.DEVNULL, preexec_fn=close_standard_output,
                              **options)
    with open(case.stdout_to, "wb") as stream:
        return subprocess.run([program_name] + case.args, stdout=stream, **options)


def run_case(case, size, fixtures, program_name="size"):
    scratch = prepare_scratch(case, fixtures)
    try:
        cwd = scratch_path(scratch, case.cwd) if case.cwd else scratch
        try:
            proc = run_program(case, size, cwd, program_name)
        except subprocess.TimeoutExpired as expired:
            return Outcome(f"no exit within {case.limit} seconds", expired.stdout or b"",
                           expired.stderr or b"")
        status = proc.returncode
        if status < 0:
            status = f"killed by signal {-status}"
        return Outcome(status, proc.stdout or b"", proc.stderr)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def display_lines(data):
    lines = data.decode("utf-8", "backslashreplace").splitlines(keepends=True)
    if lines and not lines[-1].endswith("\n"):
        lines[-1] += "\n\\ no newline at the end\n"
    return lines


def stream_diff(name, expected, actual):
    diff = difflib.unified_diff(display_lines(expected), display_lines(actual),
                                fromfile=f"expected {name}", tofile=f"actual {name}")
    return "".join(diff)


def describe_failure(case, outcome):
    parts = []
    if outcome.status != case.status:
        parts.append(f"  status: expected {case.status}, got {outcome.status}\n")
    for name in ("stdout", "stderr"):
        expected, actual = getattr(case, name), getattr(outcome, name)
        if expected != actual:
            parts.append(stream_diff(name, expected, actual))
    return "".join(parts)


def find_cases(root, filters):
    found = []
    for directory, subdirectories, files in os.walk(root):
        subdirectories.sort()
        for name in sorted(files):
            if name.endswith(".case"):
                relative = os.path.relpath(os.path.join(directory, name), root)
                if not filters or any(f in relative or fnmatch.fnmatch(relative, f) for f in filters):
                    found.append(relative)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", required=True, help="the size program to run")
    parser.add_argument("--cases", required=True, help="folder holding the *.case files")
    parser.add_argument("--fixtures", default="", help="folder whose entries every case can name")
    parser.add_argument("--program-name", default="size", help="argv[0] of every run (another program's cases)")
    parser.add_argument("filters", nargs="*", help="run only cases whose path contains or matches one of these")
    options = parser.parse_args()
    size = os.path.abspath(options.size)
    fixtures = os.path.abspath(options.fixtures) if options.fixtures else ""
    relatives = find_cases(options.cases, options.filters)
    passed = failed = 0
    for relative in relatives:
        try:
            case = parse_case(os.path.join(options.cases, relative), options.cases)
            report = describe_failure(case, run_case(case, size, fixtures, options.program_name))
        except (CaseError, ValueError, OSError) as error:
            report = f"  broken case: {error}\n"
        if report:
            failed += 1
            print(f"FAIL {relative}\n{report}", end="" if report.endswith("\n") else "\n")
        else:
            passed += 1
    print(f"{passed} passed, {failed} failed")
    if options.filters and not relatives:
        print("no case matches the filter", file=sys.stderr)
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
