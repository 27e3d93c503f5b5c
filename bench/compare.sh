#!/usr/bin/env bash
# Byte-for-byte comparison of two builds of `size`: every file under tests/ and samples/, every
# workload of run.sh and, unless told otherwise, damaged copies of fixtures and of the workloads'
# first bytes, each with the usual option sets. Standard output, standard error and the exit
# status must be the same; both programs run under the name "size", so that the path of either
# build does not show in messages. Details: bench/README.md.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
readonly here root
# shellcheck source=bench/workloads.sh
source "$here/workloads.sh"

# The option sets every input is reported with.
readonly option_sets=("" "-A" "-A -x" "-B -o" "--format=sysv --common -t" "-x -t")

work=$here/work
damaged=200
seed=1
selected=()
with_files=1
with_workloads=1
show=5

usage() {
  cat <<EOF
usage: bench/compare.sh [options] OLD NEW [workload...]

Runs the size programs OLD and NEW (paths of two builds) over the same inputs and compares their
standard output, standard error and exit status byte for byte, with each of the option sets
$(printf "'%s' " "${option_sets[@]}")
Inputs: every file under tests/ and samples/, the workloads of bench/run.sh (default: all of
${all_workloads[*]}; made first when missing) and damaged copies of fixtures and of the first
300 KB of the workloads a, c, d and e. Prints one line per group and the differences found;
exits with status 1 when any run differs.

options:
  --work DIR     folder of the generated workloads (default: bench/work)
  --damaged N    damaged copies to make (default: $damaged; 0 for none)
  --seed S       seed of the damage (default: $seed)
  --no-files     leave out the files under tests/ and samples/
  --no-workloads leave out the workloads (and the damaged copies of their first bytes)
  --show N       differences to print in full (default: $show)
  -h, --help     this text
EOF
}

die() {
  echo "bench/compare.sh: $*" >&2
  exit 2
}

need_cmd() {
  command -v "$1" >/dev/null 2>&1 || die "$1 is missing: $2"
}

programs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --work) [ $# -ge 2 ] || die "--work needs a folder"; work=$2; shift 2 ;;
    --work=*) work=${1#--work=}; shift ;;
    --damaged) [ $# -ge 2 ] || die "--damaged needs a number"; damaged=$2; shift 2 ;;
    --damaged=*) damaged=${1#--damaged=}; shift ;;
    --seed) [ $# -ge 2 ] || die "--seed needs a number"; seed=$2; shift 2 ;;
    --seed=*) seed=${1#--seed=}; shift ;;
    --show) [ $# -ge 2 ] || die "--show needs a number"; show=$2; shift 2 ;;
    --show=*) show=${1#--show=}; shift ;;
    --no-files) with_files=0; shift ;;
    --no-workloads) with_workloads=0; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) die "unknown option $1 (see --help)" ;;
    *)
      if [ ${#programs[@]} -lt 2 ]; then
        programs+=("$1")
      else
        case " ${all_workloads[*]} " in
          *" $1 "*) selected+=("$1") ;;
          *) die "unknown workload $1: choose from ${all_workloads[*]}" ;;
        esac
      fi
      shift ;;
  esac
done
[ ${#programs[@]} -eq 2 ] || { usage >&2; exit 2; }
for n in "$damaged" "$seed" "$show"; do
  [[ "$n" =~ ^[0-9]+$ ]] || die "--damaged, --seed and --show take whole numbers, not '$n'"
done
[ ${#selected[@]} -gt 0 ] || selected=("${all_workloads[@]}")
[ "$with_workloads" = 1 ] || selected=()
for p in "${programs[@]}"; do
  { [ -f "$p" ] && [ -x "$p" ]; } || die "no program at $p"
done
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
old=$(absolute "${programs[0]}")
new=$(absolute "${programs[1]}")
need_cmd python3 "run scripts/bootstrap.sh"
mkdir -p "$work"
work=$(cd "$work" && pwd)
readonly old new work damaged seed show

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The inputs in groups, one file each in $tmp/groups: its first line the group's name, its second
# the folder to run in, then one command line of inputs per line with its files separated by tabs.
# Called in this shell, not at the end of a pipeline, so that the count goes on.
group_number=0
add_group() { # name folder (command lines on standard input)
  group_number=$((group_number + 1))
  mkdir -p "$tmp/groups"
  { echo "$1"; echo "$2"; cat; } >"$tmp/groups/$(printf %03d "$group_number")"
}

if [ "$with_files" = 1 ]; then
  add_group "files under tests/ and samples/" "$root" < <(cd "$root" && find tests samples -type f | LC_ALL=C sort)
fi

for w in "${selected[@]}"; do
  make_workload "$w"
  add_group "workload $w" "$work" < <(workload_files "$w" | paste -s -)
done

if [ "$damaged" -gt 0 ]; then
  heads=()
  for w in a c d e; do
    case " ${selected[*]} " in *" $w "*) heads+=("$work/$(workload_files "$w")") ;; esac
  done
  mkdir -p "$tmp/damaged"
  # Bytes are changed near the front of a file (headers), near the end of a 64 KiB read window
  # and anywhere; some copies are also cut short. The same seed gives the same copies.
  python3 - "$tmp/damaged" "$damaged" "$seed" "$root" "${heads[@]}" <<'EOF'
import os, random, sys
out, count, seed, root, heads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5:]
sources = []
for folder in ("tests/fixtures", "samples"):
    for base, folders, names in os.walk(os.path.join(root, folder)):
        folders[:] = [d for d in folders if d != "src"]  # the fixtures' sources are no inputs of size
        sources += [os.path.join(base, n) for n in names if not n.endswith((".sh", ".py", ".c", ".s", ".ld"))]
sources = sorted(s for s in sources if os.path.getsize(s) > 0)
sources += heads
rng = random.Random(seed)
for n in range(count):
    source = rng.choice(sources)
    with open(source, "rb") as f:
        data = bytearray(f.read(300_000))
    for _ in range(rng.randint(1, 4)):
        where = rng.choice(("front", "window", "anywhere"))
        if where == "front":
            at = rng.randrange(min(len(data), 256))
        elif where == "window" and len(data) > 65536:
            at = rng.randrange(65536 - 64, min(len(data), 65536 + 64))
        else:
            at = rng.randrange(len(data))
        data[at] = rng.randrange(256)
    if rng.random() < 0.3:
        data = data[: rng.randrange(1, len(data) + 1)]
    with open(os.path.join(out, f"{n:05d}-{os.path.basename(source)}"), "wb") as f:
        f.write(data)
EOF
  add_group "damaged copies" "$tmp/damaged" < <(cd "$tmp/damaged" && printf '%s\n' * | LC_ALL=C sort)
fi

# Both programs run under the name "size": each is found through PATH in a folder of its own.
mkdir -p "$tmp/old" "$tmp/new"
ln -s "$old" "$tmp/old/size"
ln -s "$new" "$tmp/new/size"
python3 - "$tmp" "$show" "${option_sets[@]}" <<'EOF'
import difflib, glob, os, shlex, subprocess, sys
tmp, show, option_sets = sys.argv[1], int(sys.argv[2]), [o.split() for o in sys.argv[3:]]

def run(which, folder, arguments):
    environment = dict(os.environ, PATH=f"{tmp}/{which}:{os.environ['PATH']}")
    try:
        done = subprocess.run(["size", *arguments], cwd=folder, env=environment, capture_output=True, timeout=300)
        return done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired:  # a hang is a difference too
        return "timed out", b"", b""

def lines_differing(old, new):
    old, new = old.decode(errors="replace").splitlines(), new.decode(errors="replace").splitlines()
    return list(difflib.unified_diff(old, new, "old", "new", n=1, lineterm=""))[:12]

runs, differences = 0, []
for path in sorted(glob.glob(f"{tmp}/groups/*")):
    with open(path) as f:
        name, folder, *command_lines = f.read().splitlines()
    group_runs, group_differences = 0, 0
    for files in command_lines:
        for options in option_sets:
            arguments = options + files.split("\t")
            old, new = run("old", folder, arguments), run("new", folder, arguments)
            group_runs += 1
            if old != new:
                group_differences += 1
                differences.append((folder, arguments, old, new))
    runs += group_runs
    print(f"{name}: {group_runs} runs, {group_differences} differed", flush=True)
print(f"{runs} runs, {len(differences)} differed")
for k, (folder, arguments, old, new) in enumerate(differences[:show], 1):
    print(f"--- difference {k}, in {folder}: {shlex.join(['size', *arguments])[:300]}")
    print(f"    exit status: old {old[0]}, new {new[0]}")
    for label, a, b in (("stdout", old[1], new[1]), ("stderr", old[2], new[2])):
        if a != b:
            print("\n".join(f"    {label}: {line}" for line in lines_differing(a, b)))
sys.exit(1 if differences else 0)
EOF
