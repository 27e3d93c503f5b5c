#!/usr/bin/env python3
"""Checks that every "$ memfit ..." example in README.md prints exactly the lines shown after it.

Usage: check_readme.py MEMFIT README
The commands run in the README's folder, so the file names in them are those of the source tree.
"""

import os
import shlex
import subprocess
import sys


def examples(lines):
    """Yields (arguments, expected lines) for each example inside a fenced block."""
    in_block = False
    current = None
    for line in lines:
        if line.startswith("```"):
            if current:
                yield current
            current = None
            in_block = not in_block
        elif in_block and line.startswith("$ memfit"):
            if current:
                yield current
            current = (shlex.split(line[2:])[1:], [])
        elif in_block and line.startswith("$ "):
            if current:
                yield current
            current = None
        elif current is not None:
            current[1].append(line)


def main():
    memfit, readme = (os.path.abspath(a) for a in sys.argv[1:3])
    with open(readme, encoding="utf-8") as stream:
        lines = stream.read().splitlines()
    found = failures = 0
    for arguments, expected in examples(lines):
        found += 1
        run = subprocess.run(["memfit"] + arguments, executable=memfit, cwd=os.path.dirname(readme),
                             capture_output=True, text=True, check=False)
        if run.stdout.splitlines() != expected:
            failures += 1
            print(f"memfit {' '.join(arguments)} prints:\n{run.stdout}{run.stderr}")
    print(f"{found} examples, {failures} differ")
    return 1 if failures or found == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
