#!/usr/bin/env bash
# Makes WORK/p5000.elf, a linked AVR program with about 5,000 sized symbols, unless it is there:
# 3,850 functions, a table for every tenth and a variable for every fifth: 5,005 sized symbols.
# Usage: bench/make_p5000.sh WORK
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
work=$1
mkdir -p "$work"
[ -f "$work/p5000.elf" ] && exit 0
python3 "$here/gen_symbols.py" --functions 3850 --out "$work/p5000.s" > /dev/null
llvm-mc --triple=avr -mcpu=atmega1284p -filetype=obj -o "$work/p5000.o" "$work/p5000.s"
ld.lld -T "$root/tests/fixtures/src/memfit.ld" -z max-page-size=2 -o "$work/p5000.elf" "$work/p5000.o"
