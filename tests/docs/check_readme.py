#!/usr/bin/env python3
"""Runs the commands of README.md's console blocks and compares what they print with the README.

Every line of a ```console block that starts with "$ " is a command; the lines after it, up to
the next command, are what it prints (standard error merged in the order it is written). The
blocks run one after another in one shell, in a scratch directory that links every entry of the
source tree and holds build/default as a link to the build tree under test; the README's scratch
prefix /tmp/mox becomes one inside that directory.
"""

import argparse
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

README_PREFIX = "/tmp/mox"
MARK = "----- end of README block -----"


def console_blocks(readme):
    with open(readme, encoding="utf-8") as stream:
        text = stream.read()
    blocks = []
    for body in re.findall(r"^```console\n(.*?)^```", text, re.S | re.M):
        commands, shown = [], []
        for line in body.splitlines(keepends=True):
            if line.startswith("$ "):
                commands.append(line[2:])
            else:
                shown.append(line)
        blocks.append(("".join(commands), "".join(shown)))
    return blocks


def prepare_scratch(source, build):
    scratch = os.path.realpath(tempfile.mkdtemp(prefix="readme-"))
    for name in os.listdir(source):
        if name not in ("build", ".git"):
            os.symlink(os.path.join(source, name), os.path.join(scratch, name))
    os.mkdir(os.path.join(scratch, "build"))
    os.symlink(os.path.realpath(build), os.path.join(scratch, "build", "default"))
    return scratch


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the source tree holding README.md")
    parser.add_argument("--build", required=True, help="the build tree the README calls build/default")
    options = parser.parse_args()
    blocks = console_blocks(os.path.join(options.source, "README.md"))
    if not blocks:
        print("FAIL README.md has no console block")
        return 1
    scratch = prepare_scratch(os.path.realpath(options.source), options.build)
    try:
        script = "exec 2>&1\n" + "".join(
            commands.replace(README_PREFIX, os.path.join(scratch, "mox")) + f"echo '{MARK}'\n"
            for commands, _ in blocks)
        env = {name: value for name, value in os.environ.items()
               if name not in ("ZOTTARGET", "POSIXLY_CORRECT", "PKG_CONFIG_PATH")}
        env["LC_ALL"] = "C"
        printed = subprocess.run(["bash", "-c", script], cwd=scratch, env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True).stdout
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    outputs = printed.split(MARK + "\n")
    failed = 0
    for index, (commands, shown) in enumerate(blocks):
        actual = outputs[index] if index < len(outputs) else ""
        if actual != shown:
            failed += 1
            print(f"FAIL console block {index + 1}:\n{commands}", end="")
            sys.stdout.writelines(difflib.unified_diff(shown.splitlines(True), actual.splitlines(True),
                                                       "README shows", "a run prints"))
    print(f"{len(blocks) - failed} console blocks as shown, {failed} not")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
