#!/usr/bin/env python3
"""Installs a built tree into a temporary prefix and uses it as a user would.

Checks the installed files, that exactly the public headers are installed and each compiles on its
own, that a client cannot include the library's internals, that the man page renders without warnings, names every option of the usage text and shows
what size prints,
that the installed size and memfit programs report like the built ones, that memfit's man page names
its options and only installed files, and that the examples in examples/ (the C API's and the C++
layer's) build against the installed library through find_package and through pkg-config, print
the sections that size -A reports, and walk every archive fixture alike (under the sanitizers in a
sanitized tree).

With --shared-build DIR it instead configures and builds a tree with a shared libmox in DIR,
installs it, and runs both programs from the prefix without LD_LIBRARY_PATH.
"""

import argparse
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SAMPLE = "samples/blink.elf"
MEMFIT_RUNS = (["--mcu", "atmega328p", SAMPLE], ["--format=json", "--mcu", "atmega328p", SAMPLE])


class Failure(Exception):
    pass


def run(command, **kwargs):
    proc = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if proc.returncode != 0:
        raise Failure(f"{shlex.join(command)} exited with {proc.returncode}\n{proc.stdout}{proc.stderr}")
    return proc.stdout


def find_one(prefix, pattern):
    for directory, _, files in os.walk(prefix):
        for name in files:
            path = os.path.join(directory, name)
            if re.search(pattern, os.path.relpath(path, prefix)):
                return path
    raise Failure(f"nothing matching {pattern!r} was installed")


PUBLIC_HEADERS = ["include/mox/mox.h", "include/mox/mox.hpp", "include/mox/write.h"]


def check_files(prefix):
    for pattern in (r"^bin/size$", r"^include/mox/mox\.h$", r"^lib[^/]*(/[^/]+)?/libmox\.(a|so)$",
                    r"/cmake/mox/mox-config\.cmake$", r"/pkgconfig/mox\.pc$", r"^share/man/man1/size\.1$",
                    r"^bin/memfit$", r"^share/man/man1/memfit\.1$", r"^share/memfit/memfit\.schema\.json$",
                    r"^share/memfit/memfit-diff\.schema\.json$"):
        find_one(prefix, pattern)
    headers = []
    for directory, _, files in os.walk(os.path.join(prefix, "include")):
        headers += [os.path.join(directory, name) for name in files]
    installed = sorted(os.path.relpath(header, prefix) for header in headers)
    if installed != sorted(PUBLIC_HEADERS):
        raise Failure(f"the installed headers are {installed}, not the public ones {sorted(PUBLIC_HEADERS)}")
    return sorted(headers)


def check_internals_refused(prefix, source, compiler, flags):
    """A client cannot reach the library's internals, the target writer's header among them."""
    include = os.path.join(prefix, "include")
    for header in ("mox/core/target.h", "lib/core/target.h", "mox/core/handle.h", "mox/archive/archive.h"):
        proc = subprocess.run([compiler, "-std=c++20", *flags, "-fsyntax-only", "-x", "c++", "-I", include, "-"],
                              input=f"#include <{header}>\n", capture_output=True, text=True, cwd=prefix)
        if proc.returncode == 0:
            raise Failure(f"a client compiles #include <{header}> against the installed headers")
    # In the source tree the target writer's header is there, and the public one is all it needs.
    run([compiler, "-std=c++20", "-Wall", "-Wextra", "-Werror", *flags, "-fsyntax-only", "-x", "c++", "-I", source,
         "-I", os.path.join(source, "include"), "-"], input="#include \"lib/core/target.h\"\n")


def check_headers(prefix, headers, compiler, flags):
    include = os.path.join(prefix, "include")
    for header in headers:
        name = os.path.relpath(header, include)
        run([compiler, "-std=c++20", "-Wall", "-Wextra", "-Werror", *flags, "-fsyntax-only", "-x", "c++",
             "-I", include, "-"], input=f"#include <{name}>\n")


def usage_options(size):
    usage = subprocess.run([size, "--help"], capture_output=True, text=True).stdout
    options = set(re.findall(r"(?<![\w-])(--[a-z]+|-[A-Za-z?])(?![\w])", usage.split("supported targets")[0]))
    if len(options) < 10:
        raise Failure(f"could not read the options from the usage text:\n{usage}")
    return options


def check_man_page(prefix, size):
    page = os.path.join(prefix, "share/man/man1/size.1")
    proc = subprocess.run(["groff", "-ww", "-man", "-z", page], capture_output=True, text=True)
    if proc.returncode != 0 or proc.stdout or proc.stderr:
        raise Failure(f"groff -ww -man -z {page} is not silent:\n{proc.stdout}{proc.stderr}")
    text = run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=1000n", page])
    for option in sorted(usage_options(size)):
        if not re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w])", text):
            raise Failure(f"the man page does not mention {option}")
    for heading in ("SYNOPSIS", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "Berkeley", "System V", "ZOT"):
        if heading not in text:
            raise Failure(f"the man page has no {heading} section")


def check_memfit_man_page(prefix, memfit):
    page = os.path.join(prefix, "share/man/man1/memfit.1")
    proc = subprocess.run(["groff", "-ww", "-man", "-z", page], capture_output=True, text=True)
    if proc.returncode != 0 or proc.stdout or proc.stderr:
        raise Failure(f"groff -ww -man -z {page} is not silent:\n{proc.stdout}{proc.stderr}")
    text = run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=1000n", page])
    for option in sorted(usage_options(memfit)):
        if not re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w])", text):
            raise Failure(f"memfit's man page does not mention {option}")
    files = text.split("FILES", 1)[-1].split("SEE ALSO", 1)[0]
    named = re.findall(r"share/[\w./-]+\w", files)
    if not named:
        raise Failure(f"memfit's man page names no installed file under FILES:\n{files}")
    for path in named:
        if not os.path.exists(os.path.join(prefix, path)):
            raise Failure(f"memfit's man page names {path} under FILES, which is not installed")


def man_page_examples(page):
    """The commands of the page's example blocks that run size, each with the lines after it."""
    examples, current, in_example = [], None, False
    with open(page, encoding="utf-8") as stream:
        for line in stream.read().splitlines():
            if line.startswith(".EX"):
                in_example, current = True, None
            elif line.startswith(".EE"):
                in_example = False
            elif in_example and not line.startswith("."):
                text = line.replace("\\-", "-").replace("\\&", "")
                if text.startswith("$ size "):
                    current = (shlex.split(text[2:])[1:], [])
                    examples.append(current)
                elif current is not None:
                    current[1].append(text)
    return examples


def check_man_page_examples(prefix, source):
    page = os.path.join(prefix, "share/man/man1/size.1")
    examples = man_page_examples(page)
    if len(examples) < 3:
        raise Failure(f"the man page shows {len(examples)} runs of size, not one per layout")
    for arguments, shown in examples:
        printed = run([os.path.join(prefix, "bin/size"), *arguments], cwd=source)
        if printed != "".join(line + "\n" for line in shown):
            raise Failure(f"the man page shows for size {shlex.join(arguments)}:\n" + "\n".join(shown) +
                          f"\nbut it prints:\n{printed}")


def check_installed_program(prefix, size, memfit, source, env=None):
    runs = [(size, "bin/size", layout + [SAMPLE]) for layout in ([], ["-A"], ["-G"])]
    runs += [(memfit, "bin/memfit", arguments) for arguments in MEMFIT_RUNS]
    for built_program, installed_program, arguments in runs:
        built = run([built_program, *arguments], cwd=source)
        installed = run([os.path.join(prefix, installed_program), *arguments], cwd=source, env=env)
        if built != installed:
            raise Failure(f"the installed {installed_program} reports differently:\n{installed}\ninstead of\n{built}")


def check_shared_build(options):
    """A shared libmox: both installed programs find it from the prefix, with no library path set."""
    build = options.shared_build
    run(["cmake", "-S", options.source, "-B", build, "-DBUILD_SHARED_LIBS=ON", "-DZOT_TESTS=OFF",
         *shlex.split(options.cmake_args)])
    run(["cmake", "--build", build, "--target", "size", "memfit"])
    scratch = tempfile.mkdtemp(prefix="mox-install-shared-")
    try:
        prefix = os.path.join(scratch, "prefix")
        run(["cmake", "--install", build, "--prefix", prefix])
        find_one(prefix, r"/libmox\.so\.\d+$")
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        check_installed_program(prefix, options.size, options.memfit, options.source, env)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def expected_sections(size, source):
    """Name, size and address of every section, as size -A reports them."""
    report = run([size, "-A", "-d", SAMPLE], cwd=source).splitlines()
    rows = [line.split() for line in report[2:] if line.strip() and not line.startswith("Total")]
    if not rows:
        raise Failure("size -A reported no section")
    return rows


def check_example_output(program, expected, source, env=None):
    output = run([program, SAMPLE], cwd=source, env=env).splitlines()
    if output[0] != SAMPLE + ":":
        raise Failure(f"the example did not name {SAMPLE} first:\n" + "\n".join(output))
    rows = [line.split()[:3] for line in output[1:]]
    if rows != expected:
        raise Failure(f"the example printed {rows}, but size -A reports {expected}")


def check_sizes_output(program, expected, source, env=None):
    """The C++ example prints each section's name and size."""
    output = run([program, SAMPLE], cwd=source, env=env).splitlines()
    rows = [line.split() for line in output[1:]]
    if output[0] != SAMPLE + ":" or rows != [row[:2] for row in expected]:
        raise Failure("the C++ example printed:\n" + "\n".join(output) + f"\nbut size -A reports {expected}")


def example_members(program, archive, source, env=None):
    """The members the example reported, one "NAME:" line each; any sanitizer report or crash fails."""
    proc = subprocess.run([program, archive], capture_output=True, text=True, cwd=source, env=env)
    if proc.returncode not in (0, 1) or "Sanitizer" in proc.stderr or "runtime error" in proc.stderr:
        raise Failure(f"{os.path.basename(program)} {archive} exited with {proc.returncode}\n{proc.stderr[:4000]}")
    return [line[:-1] for line in proc.stdout.splitlines() if line.endswith(":") and not line.startswith(" ")]


def check_examples_over_archives(programs, source, env=None):
    """Both examples walk every archive fixture as a user's program would, and agree on its members."""
    archives = sorted(os.path.relpath(path, source) for path in glob.glob(os.path.join(source, "tests/fixtures/*.a")))
    if len(archives) < 29:
        raise Failure(f"only {len(archives)} archive fixtures were found")
    for archive in archives:
        walks = [example_members(program, archive, source, env) for program in programs]
        if walks[0] != walks[1]:
            raise Failure(f"the examples walk {archive} differently: {walks[0]} and {walks[1]}")


def installed_examples(prefix):
    """The examples as installed beside the documentation, the same files as in examples/."""
    return os.path.join(prefix, "share/doc/mox/examples")


def check_installed_examples(prefix, source):
    for name in ("CMakeLists.txt", "sections.cpp", "sizes.cpp"):
        installed = os.path.join(installed_examples(prefix), name)
        if not os.path.isfile(installed):
            raise Failure(f"the example {name} was not installed")
        with open(installed, "rb") as a, open(os.path.join(source, "examples", name), "rb") as b:
            if a.read() != b.read():
                raise Failure(f"the installed {name} differs from examples/{name}")


def build_with_cmake(prefix, scratch, source, compiler, flags, link_flags):
    build = os.path.join(scratch, "cmake-build")
    run(["cmake", "-S", installed_examples(prefix), "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}",
         f"-DCMAKE_CXX_COMPILER={compiler}", "-DCMAKE_CXX_FLAGS=" + " ".join(["-Wall", "-Wextra", "-Werror", *flags]),
         "-DCMAKE_EXE_LINKER_FLAGS=" + " ".join(link_flags)])
    run(["cmake", "--build", build])
    return os.path.join(build, "sections"), os.path.join(build, "sizes")


def check_standard_choice(compiler, flags, cflags):
    """The package leaves the standard to its user: newer ones work, older ones are refused."""
    if any(flag.startswith("-std=") for flag in cflags):
        raise Failure(f"pkg-config --cflags mox chooses the standard: {shlex.join(cflags)}")
    source = "#include <mox/mox.hpp>\n"
    run([compiler, "-std=c++2b", "-Wall", "-Wextra", "-Werror", *flags, *cflags, "-fsyntax-only", "-x", "c++", "-"],
        input=source)
    old = subprocess.run([compiler, "-std=c++17", *flags, *cflags, "-fsyntax-only", "-x", "c++", "-"], input=source,
                         capture_output=True, text=True)
    if old.returncode == 0 or "need C++20 or newer" not in old.stderr:
        raise Failure(f"the headers do not refuse C++17 plainly:\n{old.stderr[:2000]}")


def build_with_pkg_config(prefix, scratch, source, compiler, flags, link_flags):
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(find_one(prefix, r"/pkgconfig/mox\.pc$")))
    cflags = shlex.split(run(["pkg-config", "--cflags", "mox"], env=env))
    check_standard_choice(compiler, flags, cflags)
    libs = shlex.split(run(["pkg-config", "--libs", "mox"], env=env))
    programs = []
    for example in ("sections", "sizes"):
        program = os.path.join(scratch, f"{example}-pkg-config")
        example_source = os.path.join(installed_examples(prefix), f"{example}.cpp")
        run([compiler, "-std=c++20", *flags, *cflags, example_source, "-o", program, *link_flags, *libs])
        programs.append(program)
    library_dir = os.path.dirname(find_one(prefix, r"/libmox\.(a|so)$"))
    return programs, dict(os.environ, LD_LIBRARY_PATH=library_dir)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build tree to install")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--size", required=True, help="the size program of the build tree")
    parser.add_argument("--memfit", required=True, help="the memfit program of the build tree")
    parser.add_argument("--shared-build", help="build a shared libmox here and check only its installed programs")
    parser.add_argument("--cmake-args", default="", help="the generator and tools for --shared-build")
    parser.add_argument("--cxx", required=True, help="the C++ compiler for the example")
    parser.add_argument("--flags", default="", help="compiler flags the build tree needs from its users")
    parser.add_argument("--link-flags", default="", help="linker flags for the example")
    options = parser.parse_args()
    flags, link_flags = shlex.split(options.flags), shlex.split(options.link_flags)
    if options.shared_build:
        try:
            check_shared_build(options)
        except Failure as failure:
            print(f"FAIL {failure}")
            return 1
        print("with a shared libmox, the installed size and memfit run without LD_LIBRARY_PATH")
        return 0
    scratch = tempfile.mkdtemp(prefix="mox-install-")
    try:
        prefix = os.path.join(scratch, "prefix")
        run(["cmake", "--install", options.build, "--prefix", prefix])
        headers = check_files(prefix)
        check_headers(prefix, headers, options.cxx, flags)
        check_internals_refused(prefix, options.source, options.cxx, flags)
        check_man_page(prefix, options.size)
        check_memfit_man_page(prefix, options.memfit)
        check_installed_program(prefix, options.size, options.memfit, options.source)
        check_man_page_examples(prefix, options.source)
        expected = expected_sections(options.size, options.source)
        check_installed_examples(prefix, options.source)
        sections, sizes = build_with_cmake(prefix, scratch, options.source, options.cxx, flags, link_flags)
        check_example_output(sections, expected, options.source)
        check_sizes_output(sizes, expected, options.source)
        check_examples_over_archives((sections, sizes), options.source)
        (sections, sizes), env = build_with_pkg_config(prefix, scratch, options.source, options.cxx, flags,
                                                       link_flags)
        check_example_output(sections, expected, options.source, env)
        check_sizes_output(sizes, expected, options.source, env)
    except Failure as failure:
        print(f"FAIL {failure}")
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"installed {len(headers)} public headers, both programs, their man pages and the package; "
          "both examples build with find_package and with pkg-config and walk every archive fixture")
    return 0


if __name__ == "__main__":
    sys.exit(main())
