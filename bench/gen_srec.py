#!/usr/bin/env python3
"""Writes a Motorola S-record file of about SIZE bytes: an S0 header, S3 records of 16 data bytes
at rising 32-bit addresses, an S7 end record, CR LF line ends. The data are fixed pseudo-random
bytes, so the file is the same on every run."""
import argparse
import random


def record(kind: int, address: bytes, data: bytes) -> str:
    count = len(address) + len(data) + 1
    checksum = ~(count + sum(address) + sum(data)) & 0xFF
    return f"S{kind}{count:02X}{address.hex().upper()}{data.hex().upper()}{checksum:02X}\r\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--size", type=int, default=32 << 20, help="file size to reach, bytes")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args()
    header = record(0, bytes(2), b"bench image")
    data_record_bytes = len(record(3, bytes(4), bytes(16)))
    records = -(-(args.size - len(header)) // data_record_bytes)
    payload = random.Random(19).randbytes(records * 16)
    lines = [header]
    for n in range(records):
        address = n * 16
        lines.append(record(3, address.to_bytes(4, "big"), payload[address:address + 16]))
    lines.append(record(7, bytes(4), b""))
    with open(args.output, "w", newline="") as f:
        f.write("".join(lines))


if __name__ == "__main__":
    main()
