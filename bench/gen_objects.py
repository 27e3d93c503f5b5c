#!/usr/bin/env python3
"""Writes the assembly of COUNT small, distinct AVR objects: a few functions that call each other
and an outside routine (so each object carries relocations), initialised data, zeroed data and
constants, in varying sizes so that no two objects are alike. Assemble each with llvm-mc."""
import argparse
import os


def object_source(k: int) -> str:
    functions = 1 + k % 4
    lines = []
    for j in range(functions):
        name = f"unit{k}_fn{j}"
        lines += [
            f'.section .text.{name},"ax",@progbits',
            f".globl {name}",
            f"{name}:",
            f"  ldi r24, lo8(unit{k}_table)",
            f"  ldi r25, hi8(unit{k}_table)",
        ]
        lines += ["  nop"] * ((k * 7 + j) % 13)
        lines += [f"  call helper_{(k + j) % 17}", "  ret"]
    lines += [
        '.section .data,"aw",@progbits',
        f".globl unit{k}_state",
        f"unit{k}_state: .word unit{k}_fn0",
        f"  .fill {k % 23}, 1, {k % 251}",
        '.section .bss,"aw",@nobits',
        f".globl unit{k}_buffer",
        f"unit{k}_buffer: .zero {2 + k % 61}",
        '.section .rodata,"a",@progbits',
        f".globl unit{k}_table",
        f"unit{k}_table: .ascii \"unit {k}\"",
        f"  .fill {k % 37}, 1, 0",
    ]
    return "\n".join(lines) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--out", required=True, help="folder for obj_NNNN.s")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for k in range(args.count):
        with open(os.path.join(args.out, f"obj_{k:04d}.s"), "w") as f:
            f.write(object_source(k))


if __name__ == "__main__":
    main()
