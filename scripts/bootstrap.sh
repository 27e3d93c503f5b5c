#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need and this machine lacks, with apt-get
# (Debian 12, Ubuntu 22.04 or newer). Does nothing when all is there, and says in one line what it
# installs; stops with one line when it cannot install or the distribution's CMake or clang is too
# old, and shows the package manager's output only when that fails.
set -euo pipefail

readonly cmake_needed=3.25
readonly clang_needed=14

say() { echo "bootstrap: $*" >&2; }
# apt-get and dpkg report every package they fetch, unpack and set up; that is shown only when they
# fail, with the line that says which command it was.
quietly() {
  local log
  log=$(mktemp)
  if "$@" >"$log" 2>&1; then
    rm -f "$log"
    return 0
  fi
  say "'$*' failed:"
  cat "$log" >&2
  rm -f "$log"
  exit 1
}
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { compgen -G "$1" >/dev/null 2>&1; }
# True when version $1 is at least $2.
at_least() { [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | head -n 1)" = "$2" ]; }
cmake_version() { cmake --version 2>/dev/null | sed -n 's/^cmake version \([0-9.]*\).*/\1/p'; }
clang_major() { clang++ --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1; }

# The sanitizer runtime has to match this machine, whatever the architecture.
case "$(uname -m)" in
  x86_64 | amd64) arch=x86_64 ;;
  aarch64 | arm64) arch=aarch64 ;;
  armv7l | armv8l) arch=armhf ;;
  i?86) arch=i386 ;;
  *) arch=$(uname -m) ;;
esac
have_sanitizer_runtime() {
  have_file "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.asan-$arch.a" ||
    have_file "/usr/lib/llvm-*/lib/clang/*/lib/$arch-*linux*/libclang_rt.asan.a"
}

need=()
{ have_cmd cmake && at_least "$(cmake_version)" "$cmake_needed"; } || need+=(cmake)
have_cmd ninja || need+=(ninja-build)
{ have_cmd clang++ && at_least "$(clang_major)" "$clang_needed"; } || need+=(clang)
have_cmd ld.lld || need+=(lld)
{ have_cmd llvm-ar && have_cmd llvm-ranlib && have_cmd llvm-mc && have_cmd llvm-readelf; } || need+=(llvm)
have_cmd python3 || need+=(python3)
have_cmd pkg-config || need+=(pkgconf)
have_cmd groff || need+=(groff-base)
have_cmd doxygen || need+=(doxygen)
have_file /usr/include/gtest/gtest.h || need+=(libgtest-dev)
have_file /usr/include/nlohmann/json.hpp || need+=(nlohmann-json3-dev)
have_file /usr/include/benchmark/benchmark.h || need+=(libbenchmark-dev)
# bench/run.sh times the whole tool with these two.
have_cmd hyperfine || need+=(hyperfine)
[ -x /usr/bin/time ] || need+=(time)
have_file /usr/include/zlib.h || need+=(zlib1g-dev)
have_sanitizer_runtime || need+=(libclang-rt-dev)
# The memfit HTML page is checked in a real browser, headless.
{ have_cmd chromium || have_cmd chromium-browser; } || need+=(chromium)

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi

if ! have_cmd apt-get; then
  say "missing ${need[*]} (CMake >= $cmake_needed, clang >= $clang_needed with its $arch sanitizer runtime); this script installs with apt-get only, so install them with the system's package manager"
  exit 1
fi
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! have_cmd sudo; then
    say "missing ${need[*]}: as root, run this script or apt-get install ${need[*]}"
    exit 1
  fi
  sudo=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
quietly "${sudo[@]}" apt-get update

candidate() { apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: \(.*\)$/\1/p' | sed 's/^[0-9]*://'; }
offered=$(candidate cmake)
if ! at_least "${offered:-0}" "$cmake_needed"; then
  say "CMake $cmake_needed or newer is needed, this distribution offers ${offered:-none}; install it from https://cmake.org/download or with 'pip install cmake' and run again"
  exit 1
fi
offered=$(candidate clang)
if ! at_least "${offered:-0}" "$clang_needed"; then
  say "clang $clang_needed or newer is needed, this distribution offers ${offered:-none}; install it from https://apt.llvm.org and run again"
  exit 1
fi

offers() { [ -n "$(candidate "$1")" ] && [ "$(candidate "$1")" != "(none)" ]; }
# Older releases ship the sanitizer runtime in a package named after the clang version.
packages=()
for package in "${need[@]}"; do
  if [ "$package" = libclang-rt-dev ] && ! offers libclang-rt-dev; then
    major=$(clang_major)
    major=${major:-$(candidate clang | sed 's/[.-].*//')}
    package=libclang-common-$major-dev
    if offers "libclang-rt-$major-dev"; then package=libclang-rt-$major-dev; fi
  fi
  packages+=("$package")
done

say "installing ${packages[*]}"
quietly "${sudo[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
