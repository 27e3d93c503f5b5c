#!/usr/bin/env python3
"""Runs the size program over damaged copies of the test fixtures.

Each run takes one fixture, flips some of its bytes, cuts it short, or both, and reports it with
one of several option sets (the layouts, radixes, --totals and --common). A run fails when it
prints a sanitizer report, ends by a signal or with a status the tool never uses, takes longer
than the time limit, or its peak memory passes the limit. Failing inputs are kept in the output
folder together with the command line that ran them. The run is reproducible from its seed.

Usage: damage.py --size PROGRAM [--count N] [--seed S] [--fixtures DIR] [--keep DIR]
                 [--seconds 5] [--memory-mib 64]
Build PROGRAM with the sanitizer preset (build/asan/tool/size) so that memory errors show.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

OPTION_SETS = (
    [],
    ["-A"],
    ["-G", "-x"],
    ["--common"],
    ["-A", "--common", "-o"],
    ["-t", "--common", "-G"],
    ["--target=elf32-little", "--common"],
)
SANITIZER_MARKS = (b"Sanitizer", b"runtime error:", b"libFuzzer")
TOOL_STATUSES = (0, 1, 2, 3)


def damage(data, rng):
    """Flips bytes, cuts the file short, or both; never returns the input unchanged."""
    data = bytearray(data)
    kind = rng.choice(("flip", "cut", "both"))
    if kind in ("flip", "both") and data:
        for _ in range(rng.randint(1, 8)):
            at = rng.randrange(len(data))
            # Single bits keep most of a field; whole bytes reach its extremes.
            data[at] = data[at] ^ (1 << rng.randrange(8)) if rng.random() < 0.5 else rng.randrange(256)
    if kind in ("cut", "both") and len(data) > 1:
        del data[rng.randrange(1, len(data)):]
    return bytes(data)


def run_once(size, path, options, seconds):
    """Runs the program; returns (status, stderr, seconds taken, peak memory in KiB)."""
    env = dict(os.environ, LC_ALL="C", ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1",
               UBSAN_OPTIONS="print_stacktrace=1")
    for name in ("ZOTTARGET", "POSIXLY_CORRECT"):
        env.pop(name, None)
    started = time.monotonic()
    with tempfile.TemporaryFile() as errors:
        proc = subprocess.Popen([size] + options + [path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=errors, env=env, start_new_session=True)
        deadline = started + seconds
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid != 0:
                break
            if time.monotonic() > deadline:
                os.killpg(proc.pid, signal.SIGKILL)
                pid, status, usage = os.wait4(proc.pid, 0)
                break
            time.sleep(0.005)
        taken = time.monotonic() - started
        proc.returncode = os.waitstatus_to_exitcode(status)
        errors.seek(0)
        return proc.returncode, errors.read(), taken, usage.ru_maxrss


def fixtures_in(folder):
    names = sorted(name for name in os.listdir(folder)
                   if os.path.isfile(os.path.join(folder, name)) and not name.endswith(".sh"))
    return [(name, open(os.path.join(folder, name), "rb").read()) for name in names]


def judge(status, errors, taken, peak_kib, limits):
    problems = []
    if any(mark in errors for mark in SANITIZER_MARKS):
        problems.append("sanitizer report")
    if status not in TOOL_STATUSES:
        problems.append(f"status {status}")
    if taken > limits.seconds:
        problems.append(f"{taken:.1f} s")
    if peak_kib > limits.memory_mib * 1024:
        problems.append(f"peak memory {peak_kib // 1024} MiB")
    return problems


def keep_failure(keep, index, name, data, options, problems, errors):
    os.makedirs(keep, exist_ok=True)
    stem = os.path.join(keep, f"{index:06d}-{name}")
    with open(stem, "wb") as stream:
        stream.write(data)
    with open(stem + ".txt", "wb") as stream:
        stream.write(("size " + " ".join(options + [os.path.basename(stem)]) + "\n" + ", ".join(problems) +
                      "\n").encode() + errors)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--size", required=True)
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--fixtures", default=os.path.join(here, "..", "fixtures"))
    parser.add_argument("--keep", default="damage-findings")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--memory-mib", type=int, default=64)
    limits = parser.parse_args()
    rng = random.Random(limits.seed)
    fixtures = fixtures_in(limits.fixtures)
    scratch = tempfile.mkdtemp(prefix="damaged-")
    failures = 0
    slowest = 0.0
    largest = 0
    try:
        for index in range(limits.count):
            name, original = fixtures[index % len(fixtures)]
            data = damage(original, rng)
            options = list(rng.choice(OPTION_SETS))
            path = os.path.join(scratch, name)
            with open(path, "wb") as stream:
                stream.write(data)
            status, errors, taken, peak = run_once(os.path.abspath(limits.size), path, options, limits.seconds)
            slowest, largest = max(slowest, taken), max(largest, peak)
            problems = judge(status, errors, taken, peak, limits)
            if problems:
                failures += 1
                keep_failure(limits.keep, index, name, data, options, problems, errors)
                print(f"run {index}: {name} {' '.join(options)}: {', '.join(problems)}", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{limits.count} runs over {len(fixtures)} fixtures (seed {limits.seed}): {failures} failed; "
          f"slowest {slowest:.2f} s, largest peak memory {largest / 1024:.1f} MiB")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
