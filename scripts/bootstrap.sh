#!/usr/bin/env bash
# Installs whatever the build needs and this machine lacks (Debian/Ubuntu, via apt-get).
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { compgen -G "$1" >/dev/null 2>&1; }

have_cmd cmake || need+=(cmake)
have_cmd ninja || need+=(ninja-build)
have_cmd clang++ || need+=(clang)
have_cmd ld.lld || need+=(lld)
{ have_cmd llvm-ar && have_cmd llvm-ranlib && have_cmd llvm-mc && have_cmd llvm-readelf; } || need+=(llvm)
have_cmd python3 || need+=(python3)
have_file /usr/include/gtest/gtest.h || need+=(libgtest-dev)
have_file /usr/include/zlib.h || need+=(zlib1g-dev)
have_file '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.asan-x86_64.a' || need+=(libclang-rt-dev)

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${need[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
