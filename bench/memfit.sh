#!/usr/bin/env bash
# Whole-program benchmark of memfit against size on the same files: a linked program with about
# 5,000 sized symbols (memfit --symbols) and the 20,000-member archive of bench/run.sh (memfit
# --by-member). The two commands of a shape are timed in one hyperfine call, so a busy machine slows
# both alike. Prints the medians and the ratio memfit / size. Details: bench/README.md.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
readonly here root

build=$root/build/default
work=$here/work
runs=10

usage() {
  cat <<USAGE
usage: bench/memfit.sh [--build DIR] [--work DIR] [--runs N]

Times memfit against size: p5000 (a program with about 5,000 sized symbols, memfit --symbols)
and a (the archive of 20,000 members of bench/run.sh, memfit --by-member).
  --build DIR  build folder holding tool/size and tool/memfit/memfit (default: build/default)
  --work DIR   folder for the generated inputs (default: bench/work)
  --runs N     timed runs per command (default: $runs)
USAGE
}

die() {
  echo "bench/memfit.sh: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || die "--build needs a folder"; build=$2; shift 2 ;;
    --work) [ $# -ge 2 ] || die "--work needs a folder"; work=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] || die "--runs needs a number"; runs=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

size=$build/tool/size
memfit=$build/tool/memfit/memfit
for tool in "$size" "$memfit"; do [ -x "$tool" ] || die "$tool is missing: build the default preset first"; done
for command in hyperfine llvm-mc ld.lld python3; do
  command -v "$command" > /dev/null || die "$command is missing (scripts/bootstrap.sh installs it)"
done
mkdir -p "$work"

"$here/make_p5000.sh" "$work"
# The archive is workload a of bench/run.sh, which makes it on its first run.
[ -f "$work/a.a" ] || "$here/run.sh" --work "$work" --runs 1 a > /dev/null

median() { # hyperfine JSON, command index
  python3 -c 'import json, sys; print("%.1f" % (json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"] * 1000))' "$1" "$2"
}

printf '%-44s %10s %10s %7s\n' "shape" "size ms" "memfit ms" "ratio"
# memfit exits 1 when the archive's sum does not fit the device: that is its verdict, not a failure here.
for shape in p5000 a; do
  case $shape in
    p5000) file=p5000.elf label="program, 5,005 symbols (--symbols)" options=(--symbols) ;;
    a) file=a.a label="archive, 20,000 members (--by-member)" options=(--by-member) ;;
  esac
  json=$(mktemp)
  (cd "$work" && hyperfine -N --style none --warmup 1 --runs "$runs" -i --export-json "$json" \
    "$size $file" "$memfit --mcu atmega1284p ${options[*]} $file" > /dev/null)
  ours=$(median "$json" 1)
  theirs=$(median "$json" 0)
  ratio=$(python3 -c "print('%.2f' % ($ours / $theirs))")
  printf '%-44s %10s %10s %7s\n' "$label" "$theirs" "$ours" "$ratio"
  rm -f "$json"
done
