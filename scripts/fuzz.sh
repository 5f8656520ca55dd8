#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time:
#   scripts/fuzz.sh <fuzzer binary> [libFuzzer flags...]
# 1. replays every input kept under tests/fuzz/regressions/<target>/;
# 2. makes the seed corpus (tests/fuzz/makeSeeds.py) beside the binary;
# 3. fuzzes for ORVANE_FUZZ_SECONDS (default 30) from the seeds and the
#    regression inputs. A crash, leak, timeout or out-of-memory fails the run
#    and its input is kept under tests/fuzz/regressions/<target>/, to be
#    committed with the fix.
# CTest calls it for every target of a build with -DORVANE_FUZZ=ON.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <fuzzer binary> [libFuzzer flags...]" >&2
  exit 2
fi
fuzzer=$(readlink -f "$1")
shift
target=$(basename "$fuzzer")
root=$(cd "$(dirname "$0")/.." && pwd)
regressions="$root/tests/fuzz/regressions/$target"
seconds=${ORVANE_FUZZ_SECONDS:-30}
work="$(dirname "$fuzzer")/fuzz-$target"
corpus="$work/corpus"
artifacts="$work/artifacts"

# The project's suppressions, as in every sanitizer run of it.
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:${LSAN_OPTIONS:-}"

# Each input must finish in seconds and stay within memory that a phone has.
limits=(-timeout=10 -rss_limit_mb=2048)

if compgen -G "$regressions/*" >/dev/null; then
  echo "=== $target: replaying $(ls "$regressions" | wc -l) regression inputs"
  "$fuzzer" "${limits[@]}" "$@" "$regressions"/*
fi

rm -rf "$artifacts"
mkdir -p "$corpus" "$artifacts"
python3 "$root/tests/fuzz/makeSeeds.py" "$target" "$corpus"

echo "=== $target: fuzzing for $seconds s"
dirs=("$corpus")
if [ -d "$regressions" ]; then
  dirs+=("$regressions")
fi
status=0
"$fuzzer" "${limits[@]}" "$@" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "${dirs[@]}" || status=$?
if [ "$status" -ne 0 ]; then
  mkdir -p "$regressions"
  for found in "$artifacts"/*; do
    [ -e "$found" ] || continue
    cp "$found" "$regressions/"
    echo "$target: kept $(basename "$found") in tests/fuzz/regressions/$target/" >&2
    # A run on a fresh clone (CI) loses the file with the clone: the log
    # keeps it, to be turned back into bytes with base64 -d.
    if [ "$(stat -c %s "$found")" -le 65536 ]; then
      echo "$target: $(basename "$found") as base64:" >&2
      base64 "$found" >&2
    fi
  done
  echo "$target: finding (exit $status); fix it and commit the kept input" >&2
  exit 1
fi
