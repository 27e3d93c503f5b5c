#!/usr/bin/env python3
"""Writes an Intel HEX file of about SIZE bytes: data records of 16 bytes at rising addresses, an
extended linear address record at the start of every 64 KiB, an end-of-file record, CR LF line
ends. With --sections N it writes instead N data records of one byte, each a byte after the one
before, so that every record starts a section of its own. The data are fixed pseudo-random
bytes, so the file is the same on every run."""
import argparse
import random


def record(kind: int, address: int, data: bytes) -> str:
    total = len(data) + (address >> 8) + (address & 0xFF) + kind + sum(data)
    checksum = -total & 0xFF
    return f":{len(data):02X}{address:04X}{kind:02X}{data.hex().upper()}{checksum:02X}\r\n"


def spaced_records(count: int) -> list:
    """One-byte records two bytes apart, with an extended linear address record for every 64 KiB."""
    payload = random.Random(12).randbytes(count)
    lines = []
    for n in range(count):
        address = 2 * n
        if address % 0x10000 == 0:
            lines.append(record(4, 0, (address >> 16).to_bytes(2, "big")))
        lines.append(record(0, address & 0xFFFF, payload[n:n + 1]))
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--size", type=int, default=32 << 20, help="file size to reach, bytes")
    parser.add_argument("--sections", type=int, help="write this many one-byte sections instead")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args()
    if args.sections is not None:
        lines = spaced_records(args.sections) + [record(1, 0, b"")]
        with open(args.output, "w", newline="") as f:
            f.write("".join(lines))
        return
    data_record_bytes = len(record(0, 0, bytes(16)))
    records = -(-args.size // data_record_bytes)
    payload = random.Random(12).randbytes(records * 16)
    written = 0
    lines = []
    for n in range(records):
        address = n * 16
        if address % 0x10000 == 0:
            line = record(4, 0, (address >> 16).to_bytes(2, "big"))
            lines.append(line)
            written += len(line)
        line = record(0, address & 0xFFFF, payload[address:address + 16])
        lines.append(line)
        written += len(line)
        if written >= args.size:
            break
    lines.append(record(1, 0, b""))
    with open(args.output, "w", newline="") as f:
        f.write("".join(lines))


if __name__ == "__main__":
    main()
