# shellcheck shell=bash disable=SC2034,SC2154
# The generated inputs of the benchmarks, sourced by run.sh and compare.sh. Each is made once into
# the work folder and kept; a folder counts as made only when its stamp file is there, a file only
# once it has been renamed into place, so an interrupted run leaves nothing half made.
# The sourcing script sets `here` (this folder), `root` (the checkout) and `work` (an existing
# folder, absolute path) and defines die and need_cmd.

readonly all_workloads=(a b c c200 d e f g h i j)
readonly members=20000 distinct_objects=300 command_line_objects=2000 hex_sections=1000000

assemble() { # source.s object.o
  llvm-mc -triple=avr -mcpu=atmega328p -filetype=obj "$1" -o "$2"
}

make_objects() {
  [ -e "$work/objs/.made" ] && return
  need_cmd llvm-mc "run scripts/bootstrap.sh (package llvm)"
  echo "bench: assembling $distinct_objects small objects" >&2
  rm -rf "$work/objs"
  python3 "$here/gen_objects.py" --count "$distinct_objects" --out "$work/objs/src"
  local s
  for s in "$work"/objs/src/*.s; do
    assemble "$s" "$work/objs/$(basename "${s%.s}").o"
  done
  rm -rf "$work/objs/src"
  touch "$work/objs/.made"
}

make_members() {
  [ -e "$work/members/.made" ] && return
  make_objects
  rm -rf "$work/members"
  python3 "$here/fan_out.py" --source "$work/objs" --to "$work/members" --count "$members" \
    --name 'libbench_member_module_{}.o'
  touch "$work/members/.made"
}

make_archive() { # name ar-flags
  [ -e "$work/$1" ] && return
  need_cmd llvm-ar "run scripts/bootstrap.sh (package llvm)"
  make_members
  echo "bench: writing $1 ($members members, llvm-ar $2)" >&2
  (cd "$work/members" && find . -name '*.o' | sed 's|^\./|members/|' | sort) >"$work/$1.list"
  (cd "$work" && rm -f "$1.tmp" && llvm-ar "$2" "$1.tmp" "@$1.list" && mv "$1.tmp" "$1")
  rm -f "$work/$1.list"
}

make_sections() { # name functions
  [ -e "$work/$1.o" ] && return
  need_cmd llvm-mc "run scripts/bootstrap.sh (package llvm)"
  echo "bench: assembling $1.o ($2 functions, 6 sections each)" >&2
  python3 "$here/gen_sections.py" --functions "$2" -o "$work/$1.s"
  assemble "$work/$1.s" "$work/$1.tmp"
  mv "$work/$1.tmp" "$work/$1.o"
  rm -f "$work/$1.s"
}

make_text_image() { # file generator [generator arguments]
  [ -e "$work/$1" ] && return
  echo "bench: writing $1" >&2
  python3 "$here/$2" "${@:3}" -o "$work/$1.tmp"
  mv "$work/$1.tmp" "$work/$1"
}

make_command_line() {
  [ -e "$work/f/.made" ] && return
  make_objects
  rm -rf "$work/f"
  python3 "$here/fan_out.py" --source "$work/objs" --to "$work/f" --count "$command_line_objects" \
    --name 'obj_{}.o' --copy
  touch "$work/f/.made"
}

make_firmware() {
  [ -e "$work/g.elf" ] && return
  [ -f "$root/samples/blink.elf" ] || die "the sample firmware samples/blink.elf is missing"
  cp "$root/samples/blink.elf" "$work/g.elf"
}

make_workload() {
  case "$1" in
    a) make_archive a.a rcs ;;
    b) make_archive b.a rcsT ;;
    c) make_sections c 10000 ;;
    c200) make_sections c200 33333 ;;
    d) make_text_image d.hex gen_ihex.py ;;
    e) make_text_image e.srec gen_srec.py ;;
    h) make_text_image h.tek gen_tekhex.py --spread 200000 ;;
    i) make_text_image i.tek gen_tekhex.py --sparse $((2 << 30)) ;;
    j) make_text_image j.hex gen_ihex.py --sections "$hex_sections" ;;
    f) make_command_line ;;
    g) make_firmware ;;
  esac
}

remove_workloads() {
  echo "bench: removing the workloads in $work" >&2
  rm -rf "${work:?}"/objs "$work"/members "$work"/f "$work"/*.a "$work"/*.o "$work"/*.hex \
    "$work"/*.srec "$work"/*.tek "$work"/*.elf "$work"/*.tmp
}

# The files of a workload as size is given them, relative to the work folder (one per line).
workload_files() {
  case "$1" in
    a) echo a.a ;;
    b) echo b.a ;;
    c) echo c.o ;;
    c200) echo c200.o ;;
    d) echo d.hex ;;
    e) echo e.srec ;;
    h) echo h.tek ;;
    i) echo i.tek ;;
    j) echo j.hex ;;
    f) (cd "$work" && printf '%s\n' f/*.o) ;;
    g) echo g.elf ;;
  esac
}
