#!/usr/bin/env bash
# Whole-tool benchmark of `size`: generates the workloads once into a git-ignored folder, then times
# the tool on each against one plain read of the same bytes (cat) and, when given, the floor program
# (the least reading a report needs), the commands interleaved round by round so that a busy machine
# slows all alike. Prints one table: median wall times, the ratios, the tool's peak resident memory
# and, with --instructions, its instruction count under callgrind. Details: bench/README.md.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
readonly here root
# shellcheck source=bench/workloads.sh
source "$here/workloads.sh"
readonly startup_repeats=100

size=$root/build/default/tool/size
work=$here/work
runs=10
regenerate=0
floor=
instructions=0
selected=()

usage() {
  cat <<EOF
usage: bench/run.sh [options] [workload...]

Times the size tool on generated workloads against one plain read (cat) of the same bytes.
Workloads (default: all): ${all_workloads[*]}
  a     archive of $members small AVR objects, symbol map, long member names
  b     the same members as a thin archive
  c     one relocatable with 60,004 section headers, Berkeley layout and -A
  c200  the same with about 200,000 section headers (Berkeley layout)
  d     32 MiB Intel HEX file
  e     32 MiB S-record file
  f     $command_line_objects small objects on one command line
  g     one small firmware, $startup_repeats runs in one timing (start-up)
  h     Tekhex file of 200,000 data records spread 64 KiB apart
  i     Tekhex file of one record and 2 GiB of zero bytes (sparse)
  j     Intel HEX file of $hex_sections one-byte sections

options:
  --size PATH    size binary to time (default: build/default/tool/size)
  --work DIR     folder for the generated workloads (default: bench/work)
  --runs N       interleaved rounds per workload (default: $runs)
  --quick        3 rounds
  --regenerate   make the workloads anew
  --floor PATH   also time this build of the floor program (built outside the tree from
                 ../shared/perf/floor.cpp): "--read" on the text files, the report elsewhere
  --instructions also count the instructions of one run of size under callgrind (valgrind)
  -h, --help     this text
EOF
}

die() {
  echo "bench/run.sh: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --size) [ $# -ge 2 ] || die "--size needs a path"; size=$2; shift 2 ;;
    --size=*) size=${1#--size=}; shift ;;
    --work) [ $# -ge 2 ] || die "--work needs a folder"; work=$2; shift 2 ;;
    --work=*) work=${1#--work=}; shift ;;
    --runs) [ $# -ge 2 ] || die "--runs needs a number"; runs=$2; shift 2 ;;
    --runs=*) runs=${1#--runs=}; shift ;;
    --quick) runs=3; shift ;;
    --regenerate) regenerate=1; shift ;;
    --floor) [ $# -ge 2 ] || die "--floor needs a path"; floor=$2; shift 2 ;;
    --floor=*) floor=${1#--floor=}; shift ;;
    --instructions) instructions=1; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) die "unknown option $1 (see --help)" ;;
    *)
      case " ${all_workloads[*]} " in
        *" $1 "*) selected+=("$1") ;;
        *) die "unknown workload $1: choose from ${all_workloads[*]}" ;;
      esac
      shift ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs needs a positive whole number, not '$runs'"
[ ${#selected[@]} -gt 0 ] || selected=("${all_workloads[@]}")

need_cmd() {
  command -v "$1" >/dev/null 2>&1 || die "$1 is missing: $2"
}
need_cmd hyperfine "run scripts/bootstrap.sh (or apt-get install hyperfine)"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing: run scripts/bootstrap.sh (or apt-get install time)"
need_cmd python3 "run scripts/bootstrap.sh"
{ [ -f "$size" ] && [ -x "$size" ]; } ||
  die "no size binary at $size: build it with 'cmake --preset default && cmake --build --preset default -j2', or name one with --size PATH"
size=$(cd "$(dirname "$size")" && pwd)/$(basename "$size")
if [ -n "$floor" ]; then
  { [ -f "$floor" ] && [ -x "$floor" ]; } ||
    die "no floor program at $floor: build it with 'clang++ -O2 -fuse-ld=lld -o /tmp/floor ../shared/perf/floor.cpp'"
  floor=$(cd "$(dirname "$floor")" && pwd)/$(basename "$floor")
fi
[ "$instructions" = 0 ] || need_cmd valgrind "apt-get install valgrind"

mkdir -p "$work"
work=$(cd "$work" && pwd)
readonly size work runs floor instructions

[ "$regenerate" = 0 ] || remove_workloads
for w in "${selected[@]}"; do
  make_workload "$w"
done

# ---- timing ---------------------------------------------------------------------------------------

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
sz=$(quote "$size")
fl=$(quote "${floor:-floor}")
repeat() { # command: the command run $startup_repeats times in one shell
  echo "i=0; while [ \$i -lt $startup_repeats ]; do $1 >/dev/null; i=\$((i + 1)); done"
}

# Sets: label, ours (shell command), plain (shell command), least (the floor program's shell
# command), memory (argv for one run of ours), unit and units (what instructions are counted per).
# Commands run in the work folder; globs expand in the same order for ours and the plain read.
describe() {
  unit=byte units=
  case "$1" in
    a) label="a archive" ours="$sz a.a" plain="cat a.a" least="$fl a.a" memory=("$size" a.a) ;;
    b) label="b thin archive" ours="$sz b.a" plain="cat b.a members/*.o" least="$fl b.a" memory=("$size" b.a) ;;
    c) label="c 60k sections" ours="$sz c.o" plain="cat c.o" least="$fl c.o" memory=("$size" c.o) unit=header ;;
    c-A) label="c -A" ours="$sz -A c.o" plain="cat c.o" least="$fl -A c.o" memory=("$size" -A c.o) unit=header ;;
    c200) label="c200 200k sections" ours="$sz c200.o" plain="cat c200.o" least="$fl c200.o" memory=("$size" c200.o)
          unit=header ;;
    d) label="d Intel HEX 32 MiB" ours="$sz d.hex" plain="cat d.hex" least="$fl --read d.hex" memory=("$size" d.hex) ;;
    e) label="e S-record 32 MiB" ours="$sz e.srec" plain="cat e.srec" least="$fl --read e.srec" memory=("$size" e.srec) ;;
    h) label="h Tekhex spread" ours="$sz h.tek" plain="cat h.tek" least="$fl --read h.tek" memory=("$size" h.tek) ;;
    i) label="i Tekhex 2 GiB sparse" ours="$sz i.tek" plain="cat i.tek" least="$fl --read i.tek" memory=("$size" i.tek) ;;
    j) label="j Intel HEX 10^6 sections" ours="$sz j.hex" plain="cat j.hex" least="$fl --read j.hex" memory=("$size" j.hex)
       unit=section units=$hex_sections ;;
    f) label="f $command_line_objects objects" ours="$sz f/*.o" plain="cat f/*.o" least="$fl f/*.o"
       memory=("$size" "$work"/f/*.o) ;;
    g) label="g start-up x$startup_repeats" ours=$(repeat "$sz g.elf") plain=$(repeat "cat g.elf")
       least=$(repeat "$fl g.elf") memory=("$size" g.elf) unit=run units=1 ;;
  esac
}

# The number of units the instructions of a workload are given per: section headers for c, one
# run for g, sections for j, bytes of input elsewhere.
count_units() {
  [ -z "$units" ] || return 0
  if [ "$unit" = header ]; then
    units=$(python3 -c '
import struct, sys
with open(sys.argv[1], "rb") as f:
    head = f.read(52)
    count = struct.unpack_from("<H", head, 48)[0]
    if count == 0:  # extended numbering: the count is in the first section header
        f.seek(struct.unpack_from("<I", head, 32)[0] + 20)
        count = struct.unpack("<I", f.read(4))[0]
print(count)' "$work/${memory[${#memory[@]} - 1]}")
  else
    units=$(cd "$work" && sh -c "$plain" | wc -c)
  fi
}

# Appends the times of one hyperfine export to $tmp/<name>.<command>.
collect() { # json name
  python3 - "$1" "$tmp/$2" <<'EOF'
import json, sys
for result in json.load(open(sys.argv[1]))["results"]:
    with open(f"{sys.argv[2]}.{result['command']}", "a") as f:
        f.writelines(f"{t}\n" for t in result["times"])
EOF
}

time_workload() { # name
  local name=$1 round status flags=()
  describe "$name"
  echo "bench: timing $label ($runs rounds)" >&2
  # One untimed run each warms the page cache and tells whether the tool succeeds here.
  status=0
  (cd "$work" && sh -c "$ours" >/dev/null 2>"$tmp/$name.stderr") || status=$?
  (cd "$work" && sh -c "$plain" >/dev/null)
  if [ "$status" -ne 0 ]; then
    echo "bench: size exited with status $status on $name: $(head -c 300 "$tmp/$name.stderr")" >&2
    flags=(--ignore-failure)
  fi
  echo "$status" >"$tmp/$name.status"
  local extra=()
  [ -z "$floor" ] || extra=(-n floor "$least")
  for ((round = 1; round <= runs; round++)); do
    local order=(-n ours "$ours" -n plain "$plain" "${extra[@]}")
    ((round % 2 == 0)) && order=("${extra[@]}" -n plain "$plain" -n ours "$ours")
    (cd "$work" && hyperfine --style none --runs 1 "${flags[@]}" --export-json "$tmp/round.json" \
      "${order[@]}" >/dev/null 2>&1) || die "hyperfine failed on $name: rerun it by hand in $work"
    collect "$tmp/round.json" "$name"
  done
  (cd "$work" && /usr/bin/time -o "$tmp/$name.rss" -f %M "${memory[@]}" >/dev/null 2>&1) || true
  echo "$label" >"$tmp/$name.label"
  if [ "$instructions" = 1 ]; then
    echo "bench: counting the instructions of $label (callgrind)" >&2
    count_units
    # One run of the tool's whole process, as for the memory (for g: one of its runs).
    (cd "$work" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "${memory[@]}" >/dev/null \
      2>"$tmp/$name.cg") || true
    sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$tmp/$name.cg" | head -1 >"$tmp/$name.instructions"
    echo "$unit $units" >"$tmp/$name.units"
  fi
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)
timed=()
for w in "${selected[@]}"; do
  if [ "$w" = c ]; then
    timed+=(c c-A)
  else
    timed+=("$w")
  fi
done
for w in "${timed[@]}"; do
  time_workload "$w"
done

echo "size: $size; $runs interleaved rounds; $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, load average $load_before at the start"
[ -z "$floor" ] || echo "floor: $floor"
python3 - "$tmp" "$instructions" "${timed[@]}" <<'EOF'
import os, statistics, sys
tmp, instructions, names = sys.argv[1], sys.argv[2] == "1", sys.argv[3:]

def read(name, what):
    with open(f"{tmp}/{name}.{what}") as f:
        return f.read().strip()

def times(name, command):
    return [float(t) for t in read(name, command).split()]

def ms(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"

with_floor = all(os.path.exists(f"{tmp}/{name}.floor") for name in names)
head = ["workload", "size", "plain read", "ratio"]
if with_floor:
    head += ["floor", "vs floor"]
head += ["peak RSS"]
if instructions:
    head += ["instructions", "per unit"]
rows = [head]
notes = []
for name in names:
    ours, plain = statistics.median(times(name, "ours")), statistics.median(times(name, "plain"))
    row = [read(name, "label"), ms(ours), ms(plain), f"{ours / plain:.2f}" if plain > 0 else "-"]
    if with_floor:
        least = statistics.median(times(name, "floor"))
        row += [ms(least), f"{ours / least:.2f}" if least > 0 else "-"]
    rss = read(name, "rss")
    row.append(f"{int(rss) / 1024:.1f} MiB" if rss.isdigit() else "?")
    if instructions:
        count = int(read(name, "instructions") or 0)
        unit, units = read(name, "units").split()
        per = f"{count / int(units):,.1f} / {unit}" if count > 0 and int(units) > 0 else "?"
        row += [f"{count:,}" if count > 0 else "?", per]
    status = read(name, "status")
    notes.append("" if status == "0" else f"exit status {status}")
    rows.append(row)
widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
for r, note in zip(rows, [""] + notes):
    cells = [r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:], widths[1:])] + [note]
    print("  ".join(cells).rstrip())
EOF
