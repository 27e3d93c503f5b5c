#!/usr/bin/env python3
"""Writes a Tektronix extended hex file of one of two shapes that once cost far more than their
size: --spread N data records of 16 bytes, each in its own 64 KiB of the address space, in rising
order and then the second half falling; or --sparse SIZE, one valid record followed by zero bytes
up to SIZE (sparse on disk), which the reader must pass over to find that no record follows.
Checksums are written as 00, since the reader does not check them. The file is the same on every
run."""
import argparse


def value(v: int) -> str:
    digits = f"{v:X}"
    return f"{len(digits) & 0xF:X}{digits}"


def record(kind: str, body: str) -> str:
    return f"%{len(body) + 5:02X}{kind}00{body}\n"


def spread(records: int) -> str:
    half = records // 2
    order = list(range(half)) + list(range(records - 1, half - 1, -1))
    data = "".join(f"{(i * 7 + 1) & 0xFF:02X}" for i in range(16))
    lines = [record("6", value(n * 0x10000) + data) for n in order]
    # One section over the first MiB, so that the report has something to show.
    lines.append(record("3", "4" + ".sec" + "1" + value(0) + value(0x100000)))
    lines.append("%0781010\n")
    return "".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    shape = parser.add_mutually_exclusive_group()
    shape.add_argument("--spread", type=int, default=200_000, help="data records, one per 64 KiB")
    shape.add_argument("--sparse", type=int, help="file size in bytes, zeros after the first record")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args()
    with open(args.output, "w", newline="") as f:
        if args.sparse is None:
            f.write(spread(args.spread))
            return
        f.write("%0781010\n")
        f.truncate(args.sparse)


if __name__ == "__main__":
    main()
