#!/usr/bin/env bash
# Cross-builds the library, the programs and the tests for 64-bit ARM into
# build/aarch64 and runs the unit and tool tests under qemu-aarch64. The
# end-to-end tests, which mount through the kernel, run in the native
# builds only. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
scripts/install-deps.sh aarch64

jobs=$(nproc 2>/dev/null || echo 2)
dir=build/aarch64
echo "=== aarch64: configure and build in $dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs"
# Left to the native builds, which run them in seconds, while emulation
# would take minutes: the two clipping cases of the chunked buffer, which
# move 2 GiB each, and the fill program's entry above 4 GiB, which is
# deflated and read back. They test sizes whose types are the same on both
# 64-bit targets; everything else here takes some ten seconds.
slow='^bigBuffer_test\.BigBuffer\.One(Read|Write)IsClippedToTheLargestInt$'
slow+='|^fillLarge_test\.'
echo "=== aarch64: test under qemu-aarch64"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" \
  -E "$slow"
echo "=== aarch64: $((SECONDS - start)) s"
