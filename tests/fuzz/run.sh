#!/usr/bin/env bash
# Runs the libFuzzer targets one after another (never two at once), each for a fixed time.
#
# Usage: tests/fuzz/run.sh [-s SECONDS] [-c CORPUS_ROOT] [-b BUILD_DIR] [TARGET...]
#   -s  seconds per target (default 5: a smoke run on the seeds)
#   -c  folder holding one corpus folder per target, kept between runs
#       (default: a fresh temporary folder, removed afterwards)
#   -b  folder of the built targets (default build/fuzz/tests/fuzz)
# Targets default to every fuzz_* program. Each target is seeded from tests/fixtures: the archive, core,
# Intel HEX, S-record and Tektronix hex targets from the fixtures of their kind, the response-file
# target from tests/fuzz/seeds/response; the archive and Intel HEX targets also get the
# dictionaries in tests/fuzz/dictionaries. Prints one line per target; a target
# that fails prints its whole log and the script exits with status 1. Findings are saved as
# crash-*, leak-*, timeout-* or oom-* files in CORPUS_ROOT/findings-<target>.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds=5
corpus_root=""
build="$root/build/fuzz/tests/fuzz"
while getopts "s:c:b:" option; do
  case "$option" in
    s) seconds="$OPTARG" ;;
    c) corpus_root="$OPTARG" ;;
    b) build="$OPTARG" ;;
    *) sed -n '2,14p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
if [ -z "$corpus_root" ]; then corpus_root="$scratch/corpus"; fi
mkdir -p "$corpus_root"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for program in "$build"/fuzz_*; do targets+=("$(basename "$program")"); done
fi

# The fixtures of one kind, copied into a folder of their own.
seed_folder() {
  local folder="$scratch/seeds-$1" pattern
  shift
  mkdir -p "$folder"
  for pattern in "$@"; do
    for file in "$root"/tests/fixtures/$pattern; do
      if [ -f "$file" ]; then cp "$file" "$folder/"; fi
    done
  done
  echo "$folder"
}

seeds_of() {
  case "$1" in
    fuzz_response) echo "$here/seeds/response" ;;
    fuzz_archive) seed_folder archive '*.a' ;;
    fuzz_core) seed_folder core '*.core' ;;
    fuzz_ihex) seed_folder ihex '*.hex' '*.eep' ;;
    fuzz_srec) seed_folder srec '*.srec' '*.s19' '*.s28' '*.s37' '*.sym' ;;
    fuzz_tekhex) seed_folder tekhex '*.tek' ;;
    *) echo "$root/tests/fixtures" ;;
  esac
}

# The words a target's format is made of, for the targets that have a dictionary.
dictionary_of() {
  case "$1" in
    fuzz_archive) echo "-dict=$here/dictionaries/archive.dict" ;;
    fuzz_ihex) echo "-dict=$here/dictionaries/ihex.dict" ;;
  esac
}

failed=0
for target in "${targets[@]}"; do
  corpus="$corpus_root/${target#fuzz_}"
  findings="$corpus_root/findings-${target#fuzz_}"
  mkdir -p "$corpus" "$findings"
  log="$scratch/$target.log"
  # The seed folder comes second, so new inputs go to the corpus folder only; the targets' own
  # output (reports, warnings) is closed off, libFuzzer's and the sanitizers' reports stay. One
  # allocation of more than 256 MiB for an input of a few KiB is a finding too.
  dictionary=()
  if [ -n "$(dictionary_of "$target")" ]; then dictionary=("$(dictionary_of "$target")"); fi
  if "$build/$target" ${dictionary[@]+"${dictionary[@]}"} -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -malloc_limit_mb=256 -close_fd_mask=3 \
       -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$(seeds_of "$target")" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "$target: ${seconds}s, ${runs:-?} runs, corpus $(ls "$corpus" | wc -l) files, no findings"
  else
    echo "$target: FAILED"
    cat "$log"
    failed=1
  fi
done
exit "$failed"
