#!/usr/bin/env python3
"""Checks that every memfit command in README.md's console blocks prints exactly the lines shown
after it, with the memfit under test.

Usage: check_readme.py MEMFIT README
Each command runs in bash, standard error merged, in a scratch directory that links every entry
of the README's folder and holds build/default/tool/memfit/memfit as a link to MEMFIT, so the
commands read as they do after scripts/demo.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

PROGRAM = "build/default/tool/memfit/memfit"


def examples(text):
    """Yields (command, expected text) for each memfit command of a console block."""
    for body in re.findall(r"^```console\n(.*?)^```", text, re.S | re.M):
        current = None
        for line in body.splitlines(keepends=True):
            if line.startswith("$ "):
                if current:
                    yield current
                current = [line[2:], ""] if line.startswith("$ " + PROGRAM + " ") else None
            elif current is not None:
                current[1] += line
        if current:
            yield current


def scratch_tree(source, memfit):
    scratch = tempfile.mkdtemp(prefix="memfit-readme-")
    for entry in os.listdir(source):
        if entry != "build":
            os.symlink(os.path.join(source, entry), os.path.join(scratch, entry))
    os.makedirs(os.path.join(scratch, os.path.dirname(PROGRAM)))
    os.symlink(memfit, os.path.join(scratch, PROGRAM))
    return scratch


def main():
    memfit, readme = (os.path.abspath(a) for a in sys.argv[1:3])
    with open(readme, encoding="utf-8") as stream:
        text = stream.read()
    scratch = scratch_tree(os.path.dirname(readme), memfit)
    found = failures = 0
    try:
        for command, expected in examples(text):
            found += 1
            run = subprocess.run(["bash", "-c", command], cwd=scratch, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, check=False,
                                 env=dict(os.environ, LC_ALL="C"))
            if run.stdout != expected:
                failures += 1
                print(f"{command.strip()} prints:\n{run.stdout}")
    finally:
        shutil.rmtree(scratch)
    print(f"{found} examples, {failures} differ")
    return 1 if failures or found == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
