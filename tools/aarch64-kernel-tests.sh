#!/usr/bin/env bash
# Builds the kernel tables of both engines for 64-bit Arm with Debian's cross compiler and runs them
# under qemu-aarch64: the NEON paths and the processor choice there, which an x86 machine never
# runs otherwise. Usage: tools/aarch64-kernel-tests.sh [build folder] (default build-aarch64).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/../build-aarch64}"
for tool in aarch64-linux-gnu-g++ qemu-aarch64; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: run tools/setup-debian.sh" >&2
    exit 1
  fi
done
cmake -S "$here/aarch64-kernels" -B "$out" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/aarch64-kernels/toolchain.cmake" >/dev/null
cmake --build "$out" -j4
cd "$out"
ctest --output-on-failure
