#!/usr/bin/env bash
# Installs what is missing, checks that every C++ file is formatted as
# .clang-format says, then builds and runs every test: a normal build
# and one with AddressSanitizer and UndefinedBehaviorSanitizer; a clang
# build of every target, whose CTest runs the libFuzzer targets, each for
# ORVANE_FUZZ_SECONDS (30) after replaying its regression inputs; and an
# aarch64 cross build whose unit and tool tests run under qemu
# (scripts/test-aarch64.sh). After the normal build's tests it runs the
# end-to-end benchmark at its quick scale (under a minute).
#   scripts/test.sh            all four configurations
#   scripts/test.sh normal     only the normal build
#   scripts/test.sh asan       only the sanitizer build
#   scripts/test.sh fuzz       only the clang build and the fuzzers
#   scripts/test.sh aarch64    only the aarch64 build
# With ORVANE_E2E_STRICT set (.ci/run sets it), the end-to-end tests must
# run: a machine without root, a usable /dev/fuse or a program they call
# fails at once, before anything is built, and such a test fails instead of
# skipping.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -eq 0 ]; then
  set -- normal asan fuzz aarch64
fi
for cfg in "$@"; do
  case "$cfg" in
    normal | asan | fuzz | aarch64) ;;
    *)
      echo "test.sh: unknown configuration $cfg" >&2
      exit 1
      ;;
  esac
done

strict_e2e=no
if [ -n "${ORVANE_E2E_STRICT:-}" ] && [ "$ORVANE_E2E_STRICT" != 0 ]; then
  for cfg in "$@"; do
    case "$cfg" in normal | asan) strict_e2e=yes ;; esac
  done
fi
# What no package can mend is checked before packages are installed.
if [ "$strict_e2e" = yes ]; then
  scripts/e2e-requirements.sh machine >/dev/null
fi

scripts/install-deps.sh
if [ "$strict_e2e" = yes ]; then
  echo "=== end-to-end requirements"
  scripts/e2e-requirements.sh
fi

# Seconds, and the style is the same for every configuration.
echo "=== format"
scripts/test-check-format.sh
scripts/check-format.sh

jobs=$(nproc 2>/dev/null || echo 2)
for cfg in "$@"; do
  case "$cfg" in
    normal) flags=(-DORVANE_SANITIZE=OFF) ;;
    asan) flags=(-DORVANE_SANITIZE=ON) ;;
    # Android's compiler is clang: this build makes every target with it,
    # under the same -Werror, while its CTest runs only the fuzzers.
    fuzz)
      flags=(-DORVANE_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
        -DORVANE_BUILD_TESTS=ON -DORVANE_BUILD_BENCH=ON) ;;
    aarch64)
      scripts/test-aarch64.sh
      continue
      ;;
  esac
  dir="build/$cfg"
  echo "=== $cfg: configure and build in $dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $cfg: test"
  (
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
    export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:${LSAN_OPTIONS:-}"
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
  )
  if [ "$cfg" = normal ]; then
    # Keeps the end-to-end benchmark working; its figures pass or fail
    # nothing (bench/RESULTS.md holds a full run).
    echo "=== $cfg: bench/run --quick"
    python3 bench/run --quick --mount-bin "$dir/host/orvane-mount"
  fi
done
