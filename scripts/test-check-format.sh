#!/usr/bin/env bash
# Checks scripts/check-format.sh itself on small trees of its own (a git
# repository in a temporary directory with a copy of the script and of
# .clang-format, or the same tree without .git, as git archive makes it):
# a formatted tree passes, a misformatted file fails the check by name, and
# a clang-format that cannot check (an unknown key in .clang-format, a
# listed file that is gone) fails it with clang-format's message, also when
# a file is misformatted too. Without .git, files in build trees and hidden
# directories are not checked; a tree without any C++ file to check, or
# whose files git cannot list, fails. scripts/test.sh runs it beside the
# check.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

formatted=$'int f();\n'
misformatted=$'int  f( );\n'

failures=0
# check NAME EXPECTED_STATUS EXPECTED_TEXT SETUP [plain]: makes a tree (a
# git repository, or with "plain" a tree without .git), lets SETUP (a shell
# command run in it) change it, runs the check there and compares its exit
# status and output. Standard input is empty: a check that hands
# clang-format no file would otherwise wait for input.
check() {
  local name=$1 expected_status=$2 expected_text=$3 setup=$4 kind=${5:-git}
  local tree="$work/$name"
  mkdir -p "$tree/scripts"
  cp "$root/scripts/check-format.sh" "$tree/scripts/"
  cp "$root/.clang-format" "$tree/"
  printf '%s' "$formatted" >"$tree/good.h"
  if [ "$kind" = plain ]; then
    (cd "$tree" && eval "$setup")
  else
    git -C "$tree" init -q
    (cd "$tree" && eval "$setup" && git add --ignore-removal .)
  fi
  local output status=0
  output=$("$tree/scripts/check-format.sh" 2>&1 </dev/null) || status=$?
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
check no-file 1 "git ls-files lists no C++ file" "rm good.h; echo text >notes.txt"

# Without .git: find lists the files at any depth, but none of a build tree
# (by name, or any directory holding a CMakeCache.txt) or a hidden directory.
foreign="mkdir -p build/gen build-asan CMakeFiles out/x .cache"
foreign+="; for f in build/gen/a.h build-asan/b.cc CMakeFiles/c.cc out/x/d.h .cache/e.h; do"
foreign+=" printf '%s' '$misformatted' >\$f; done; touch out/CMakeCache.txt"
check plain-formatted 0 "3 files formatted" \
  "mkdir -p sub/deeper; printf '%s' '$formatted' >sub/more.cc; printf '%s' '$formatted' >sub/deeper/last.h; $foreign" plain
check plain-misformatted 1 "  sub/bad.h" "mkdir sub; printf '%s' '$misformatted' >sub/bad.h" plain
check plain-no-file 1 "no C++ file (*.cc, *.h) outside build and hidden directories" \
  "rm good.h; $foreign" plain
check plain-unknown-key 1 "unknown key 'NoSuchKey'" "echo 'NoSuchKey: true' >>.clang-format" plain
# A .git that git cannot read: a tree in doubt is not checked as a plain one.
check broken-git 1 "git ls-files failed" "echo 'gitdir: /nonexistent' >.git" plain

if [ "$failures" -ne 0 ]; then
  echo "test-check-format: $failures case(s) failed" >&2
  exit 1
fi
echo "test-check-format: scripts/check-format.sh passes, fails and names as it should"
