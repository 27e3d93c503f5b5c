#!/usr/bin/env python3
"""Writes the assembly of one AVR program with many sized symbols for bench/memfit.sh: FUNCTIONS
functions of 4 to 34 bytes, each in its own section, a table in program memory for every tenth
one, and a zeroed variable for every fifth. Assemble with llvm-mc and link with
tests/fixtures/src/memfit.ld."""

import argparse


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--functions", type=int, required=True)
    parser.add_argument("--out", required=True)
    arguments = parser.parse_args()
    lines = ['        .section .vectors,"ax",@progbits', "        .global __vectors", "__vectors:",
             "        rjmp    f0"]
    symbols = 0
    for n in range(arguments.functions):
        size = 4 + 2 * (n % 16)
        lines += [f'        .section .text.f{n},"ax",@progbits', f"        .global f{n}",
                  f"        .type   f{n}, @function", f"f{n}:"]
        lines += ["        nop"] * ((size - 2) // 2) + ["        ret", f"        .size   f{n}, .-f{n}"]
        symbols += 1
        if n % 10 == 0:
            lines += [f'        .section .progmem.data.t{n},"a",@progbits', f"        .type   t{n}, @object",
                      f"t{n}:", f"        .space  {8 + n % 24}", f"        .size   t{n}, {8 + n % 24}"]
            symbols += 1
        if n % 5 == 0:
            lines += [f'        .section .bss.v{n},"aw",@nobits', f"        .type   v{n}, @object", f"v{n}:",
                      "        .space  2", f"        .size   v{n}, 2"]
            symbols += 1
    with open(arguments.out, "w", encoding="utf-8") as stream:
        stream.write("\n".join(lines) + "\n")
    print(f"{symbols} sized symbols")


if __name__ == "__main__":
    main()
