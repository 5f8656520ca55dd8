#!/usr/bin/env bash
# Checks scripts/check-format.sh itself on small trees of its own (a git
# repository in a temporary directory with a copy of the script and of
# .clang-format): a formatted tree passes, a misformatted file fails the
# check by name, and a clang-format that cannot check (an unknown key in
# .clang-format, a listed file that is gone) fails it with clang-format's
# message, also when a file is misformatted too. scripts/test.sh runs it
# beside the check.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

formatted=$'int f();\n'
misformatted=$'int  f( );\n'

failures=0
# check NAME EXPECTED_STATUS EXPECTED_TEXT SETUP: makes a tree, lets SETUP
# (a shell command run in it) change it, runs the check there and compares
# its exit status and output.
check() {
  local name=$1 expected_status=$2 expected_text=$3 setup=$4
  local tree="$work/$name"
  mkdir -p "$tree/scripts"
  cp "$root/scripts/check-format.sh" "$tree/scripts/"
  cp "$root/.clang-format" "$tree/"
  printf '%s' "$formatted" >"$tree/good.h"
  git -C "$tree" init -q
  (cd "$tree" && eval "$setup" && git add --ignore-removal .)
  local output status=0
  output=$("$tree/scripts/check-format.sh" 2>&1) || status=$?
  if [ "$status" -ne "$expected_status" ] || ! grep -qF -- "$expected_text" <<<"$output"; then
    echo "test-check-format: $name: expected exit $expected_status and \"$expected_text\"," \
      "got exit $status:" >&2
    printf '%s\n' "$output" | sed 's/^/  /' >&2
    failures=$((failures + 1))
  fi
}

check formatted 0 "2 files formatted" "printf '%s' '$formatted' >more.cc"
check misformatted 1 "  bad.h" "printf '%s' '$misformatted' >bad.h"
check unknown-key 1 "clang-format failed" \
  "echo 'NoSuchKey: true' >>.clang-format; printf '%s' '$misformatted' >bad.h"
check unknown-key-named 1 "unknown key 'NoSuchKey'" "echo 'NoSuchKey: true' >>.clang-format"
check file-gone 1 "clang-format failed" "printf '%s' '$formatted' >gone.h; git add gone.h; rm gone.h"

if [ "$failures" -ne 0 ]; then
  echo "test-check-format: $failures case(s) failed" >&2
  exit 1
fi
echo "test-check-format: scripts/check-format.sh passes, fails and names as it should"
