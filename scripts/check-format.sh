#!/usr/bin/env bash
# Fails, naming each file, when clang-format would change a C++ file of the
# tree (.clang-format describes the style), and fails, with clang-format's
# own message, when clang-format cannot check them at all (a .clang-format
# it cannot read, a file it cannot open). In a git checkout the files are
# those git tracks; in a tree without .git (one made with git archive) those
# that find sees outside build trees and hidden directories. A list without
# any file fails too. Fix the format with:
#   clang-format -i $(git ls-files '*.cc' '*.h')
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is not installed" >&2
  exit 1
fi
out=$(mktemp)
list=$(mktemp)
trap 'rm -f "$out" "$list"' EXIT
# A list that cannot be made fails the check, and so does an empty one:
# clang-format given no file reads standard input and checks nothing.
if [ -e .git ]; then
  if ! git ls-files -z -- '*.cc' '*.h' >"$list" 2>"$out"; then
    echo "check-format: git ls-files failed, so no file was checked:" >&2
    sed 's/^/  /' "$out" >&2
    exit 1
  fi
  none="git ls-files lists no C++ file (*.cc, *.h)"
else
  # The files git would list (its '*.cc' matches at any depth), without
  # what is not the project's own: build trees (build/, build-asan/,
  # CMakeFiles/, any other directory below that holds a CMakeCache.txt) and
  # hidden directories (tool caches, editor settings).
  if ! find . -type d \( -name '.?*' -o -name build -o -name 'build[-_.]*' \
    -o -name 'cmake-build-*' -o -name CMakeFiles -o -name _deps \
    -o \( ! -path . -exec test -e '{}/CMakeCache.txt' \; \) \) -prune \
    -o \( -type f -o -type l \) \( -name '*.cc' -o -name '*.h' \) -printf '%P\0' \
    >"$list" 2>"$out"; then
    echo "check-format: find failed, so no file was checked:" >&2
    sed 's/^/  /' "$out" >&2
    exit 1
  fi
  none="no C++ file (*.cc, *.h) outside build and hidden directories (no .git: not a checkout)"
fi
mapfile -d '' -t files < <(sort -z "$list")
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: $none, so no file was checked" >&2
  exit 1
fi
# One run for all files; each file it would change is named in its
# "file:line:col: error: code should be clang-formatted" lines, followed by
# the line of code and a caret. Those leave the exit status at 0 (no
# --Werror): any other status is clang-format failing, and then no file has
# been checked.
status=0
clang-format --dry-run "${files[@]}" >"$out" 2>&1 || status=$?
diagnostic='^(.*):[0-9]+:[0-9]+: (error|warning): code should be clang-formatted'
if [ "$status" -ne 0 ]; then
  echo "check-format: clang-format failed (exit $status), so no file was checked:" >&2
  # Its own message, once (it may repeat it for every file), without the
  # diagnostics about the format of files.
  awk -v re="$diagnostic" '
    $0 ~ re { skip = 2; next }
    skip > 0 { skip--; next }
    !seen[$0]++ { print "  " $0 }' "$out" | head -n 20 >&2 || true
  exit 1
fi
mapfile -t bad < <(sed -En "s/$diagnostic.*/\1/p" "$out" | sort -u)
if [ ${#bad[@]} -ne 0 ]; then
  echo "check-format: clang-format would change ${#bad[@]} file(s):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  echo "check-format: run clang-format -i on them" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
