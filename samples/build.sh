#!/usr/bin/env bash
# Rebuilds samples/blink.elf from samples/src with clang and ld.lld.
# The build is reproducible: relative source names, no identification
# strings, and a fixed link order.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here/src"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cflags=(--target=avr -mmcu=atmega328p -Os -ffreestanding -fno-ident
        -fno-addrsig -ffile-prefix-map="$here/src=.")

clang "${cflags[@]}" -c crt0.S -o "$work/crt0.o"
clang "${cflags[@]}" -c blink.c -o "$work/blink.o"
ld.lld -T atmega328p.ld -z max-page-size=2 -o ../blink.elf \
  "$work/crt0.o" "$work/blink.o"
