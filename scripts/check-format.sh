#!/usr/bin/env bash
# Fails, naming each file, when clang-format would change a C++ file of the
# tree (.clang-format describes the style). Fix with:
#   clang-format -i $(git ls-files '*.cc' '*.h')
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is not installed" >&2
  exit 1
fi
mapfile -t files < <(git ls-files '*.cc' '*.h')
# One run for all files; each file it would change is named in its
# "file:line:col: error: code should be clang-formatted" lines.
mapfile -t bad < <(clang-format --dry-run "${files[@]}" 2>&1 |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: \(error\|warning\): code should be clang-formatted.*/\1/p' |
  sort -u)
if [ ${#bad[@]} -ne 0 ]; then
  echo "check-format: clang-format would change ${#bad[@]} file(s):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  echo "check-format: run clang-format -i on them" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
