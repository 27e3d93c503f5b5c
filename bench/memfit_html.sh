#!/usr/bin/env bash
# memfit's HTML page for a program with about 5,000 sized symbols: its size in bytes, the time
# memfit takes to write it, and the time headless Chromium takes from navigation to the page laid
# out (median of the runs). The targets are under 2 MB and under a second. Details: bench/README.md.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
readonly here root

build=$root/build/default
work=$here/work
runs=5

usage() {
  cat <<USAGE
usage: bench/memfit_html.sh [--build DIR] [--work DIR] [--runs N]

Writes memfit --format=html for p5000.elf (about 5,000 sized symbols) and renders it in Chromium.
  --build DIR  build folder holding tool/memfit/memfit (default: build/default)
  --work DIR   folder for the generated inputs and the page (default: bench/work)
  --runs N     renderings (default: $runs)
USAGE
}

die() {
  echo "bench/memfit_html.sh: $*" >&2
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

memfit=$build/tool/memfit/memfit
[ -x "$memfit" ] || die "$memfit is missing: build the default preset first"
for command in chromium llvm-mc ld.lld python3; do
  command -v "$command" > /dev/null || die "$command is missing (scripts/bootstrap.sh installs it)"
done
"$here/make_p5000.sh" "$work"

page=$work/p5000.html
start=$(date +%s%N)
"$memfit" --format=html --mcu atmega1284p "$work/p5000.elf" > "$page"
written=$(( ($(date +%s%N) - start) / 1000000 ))

# Only this copy carries a script: on load it forces layout and notes the time since navigation.
timed=$work/p5000-timed.html
sed 's|</body>|<script>addEventListener("load",()=>{document.body.getBoundingClientRect();document.body.setAttribute("data-laid-out",performance.now().toFixed(1));});</script></body>|' \
  "$page" > "$timed"
times=()
for _ in $(seq "$runs"); do
  profile=$(mktemp -d)
  laid_out=$(chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --user-data-dir="$profile" \
    --window-size=1200,900 --dump-dom "file://$timed" 2> /dev/null | sed -n 's/.*data-laid-out="\([0-9.]*\)".*/\1/p')
  rm -rf "$profile"
  [ -n "$laid_out" ] || die "Chromium did not lay the page out"
  times+=("$laid_out")
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')

printf 'page        %s bytes, %s rectangles\n' "$(wc -c < "$page")" "$(grep -c '<rect class="tile"' "$page")"
printf 'memfit      %s ms to write it\n' "$written"
printf 'chromium    %s ms from navigation to laid out (median of %s: %s)\n' "$median" "$runs" "${times[*]}"
