#!/usr/bin/env python3
"""Writes the assembly of one AVR relocatable with many sections: each function gets its own code
section, initialised data, zeroed data and constant section, and the code and data sections carry
relocations, so N functions give 6N section headers (plus four: null, symbols, strings and section
names; past 65,279 sections the assembler adds the extended index table). 10,000 functions give
60,004 headers, 33,333 about 200,000."""
import argparse
import sys


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--functions", type=int, required=True)
    parser.add_argument("-o", "--output", default="-")
    args = parser.parse_args()
    n = args.functions
    out = []
    w = out.append
    for i in range(n):
        w(f'.section .text.f{i},"ax",@progbits\n.globl f{i}\nf{i}:\n'
          f"  ldi r24, lo8(d{i})\n  ldi r25, hi8(d{i})\n  call f{(i + 1) % n}\n  ret\n")
        w(f'.section .data.d{i},"aw",@progbits\nd{i}: .word r{i}\n')
        w(f'.section .bss.b{i},"aw",@nobits\nb{i}: .zero 2\n')
        w(f'.section .rodata.r{i},"a",@progbits\nr{i}: .byte {i % 256}\n')
    text = "".join(out)
    if args.output == "-":
        sys.stdout.write(text)
    else:
        with open(args.output, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
