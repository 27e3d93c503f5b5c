#!/usr/bin/env python3
"""Fills a folder with COUNT files named after a pattern, taken in turn from the objects of another
folder: as hard links (many names, few inodes, as an archive's member list needs) or as copies
(distinct files, as a long command line of objects needs)."""
import argparse
import os
import shutil


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, help="folder of *.o to take in turn")
    parser.add_argument("--to", required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--name", required=True, help="file name pattern with one {} for the number")
    parser.add_argument("--copy", action="store_true", help="copy instead of linking")
    args = parser.parse_args()
    sources = sorted(os.path.join(args.source, n) for n in os.listdir(args.source) if n.endswith(".o"))
    if not sources:
        raise SystemExit(f"fan_out.py: no objects in {args.source}")
    os.makedirs(args.to, exist_ok=True)
    for n in range(args.count):
        target = os.path.join(args.to, args.name.format(f"{n:05d}"))
        source = sources[n % len(sources)]
        if args.copy:
            shutil.copyfile(source, target)
        else:
            os.link(source, target)


if __name__ == "__main__":
    main()
