#!/usr/bin/env python3
"""Runs scripts/bootstrap.sh on a made-up machine that lacks the build tools, with a stand-in
apt-get that talks as much as the real one: the script must say in one line what it installs and
nothing else, and show the package manager's output only when it fails.

usage: check_bootstrap.py SOURCE_DIR
"""

import os
import subprocess
import sys
import tempfile

# What the script runs besides the tools it looks for; every other command is missing.
REAL_COMMANDS = ("bash", "cat", "head", "mktemp", "rm", "sed", "sort", "uname")
CHATTER_LINES = 250

FAKE_APT_GET = f"""#!/bin/sh
echo "$*" >> "$FAKE_LOG"
i=0
while [ $i -lt {CHATTER_LINES} ]; do echo "Unpacking package $i ..."; i=$((i + 1)); done
case "$1" in install) exit "${{FAKE_INSTALL_STATUS:-0}}" ;; esac
exit 0
"""
# Every package is offered, in a version new enough.
FAKE_APT_CACHE = """#!/bin/sh
echo "$2:"
echo "  Installed: (none)"
echo "  Candidate: 99.0-1"
"""
# The run is as root, so no sudo is needed whoever runs the test.
FAKE_ID = """#!/bin/sh
echo 0
"""


def make_machine(folder):
    for name in REAL_COMMANDS:
        for directory in ("/usr/bin", "/bin"):
            if os.path.exists(os.path.join(directory, name)):
                os.symlink(os.path.join(directory, name), os.path.join(folder, name))
                break
        else:
            sys.exit(f"check_bootstrap: no {name} on this machine")
    for name, text in (("apt-get", FAKE_APT_GET), ("apt-cache", FAKE_APT_CACHE), ("id", FAKE_ID)):
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as script:
            script.write(text)
        os.chmod(path, 0o755)


def run(source, folder, install_status):
    log = os.path.join(folder, "apt.log")
    if os.path.exists(log):
        os.remove(log)
    env = {"PATH": folder, "FAKE_LOG": log, "FAKE_INSTALL_STATUS": str(install_status), "HOME": folder}
    result = subprocess.run(["/usr/bin/env", "bash", os.path.join(source, "scripts", "bootstrap.sh")],
                            capture_output=True, text=True, env=env, timeout=60, check=False)
    with open(log, encoding="utf-8") as calls:
        return result, calls.read().splitlines()


def check_good_install(source, folder):
    result, calls = run(source, folder, 0)
    lines = result.stderr.splitlines()
    problems = []
    if result.returncode != 0 or result.stdout or len(lines) != 1:
        problems.append(f"status {result.returncode}, output {result.stdout + result.stderr!r}")
    elif not lines[0].startswith("bootstrap: installing cmake ninja-build clang lld llvm "):
        problems.append(f"it says {lines[0]!r}")
    if len(calls) != 2 or calls[0] != "update" or not calls[1].startswith("install -y --no-install-recommends cmake "):
        problems.append(f"apt-get was called as {calls!r}")
    return problems


def check_failed_install(source, folder):
    result, _ = run(source, folder, 100)
    lines = result.stderr.splitlines()
    problems = []
    if result.returncode == 0:
        problems.append("it passes")
    if len(lines) != 2 + CHATTER_LINES or not lines[1].startswith("bootstrap: 'apt-get install -y") \
            or not lines[1].endswith("' failed:") or lines[-1] != f"Unpacking package {CHATTER_LINES - 1} ...":
        problems.append(f"it shows {lines[:3]!r} ... {lines[-1:]!r} ({len(lines)} lines)")
    return problems


def main():
    source = sys.argv[1]
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        make_machine(folder)
        for name, check in (("a good install", check_good_install), ("a failed install", check_failed_install)):
            problems = check(source, folder)
            failed += 1 if problems else 0
            for problem in problems:
                print(f"check_bootstrap: {name}: {problem}")
    print(f"{2 - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
