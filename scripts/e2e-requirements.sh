#!/usr/bin/env bash
# Checks that this machine can run the end-to-end tests (tests/e2e) and
# names everything that stands in their way:
#   scripts/e2e-requirements.sh           root, a usable /dev/fuse and the
#                                         programs the tests run
#   scripts/e2e-requirements.sh machine   root and /dev/fuse only: what no
#                                         package installs
# scripts/test.sh runs it, before installing and again before building,
# when ORVANE_E2E_STRICT is set (.ci/run sets it): then such a machine fails
# the run in seconds and says why, rather than after the build or with
# every mount test skipped. The tests check the same for themselves.
set -euo pipefail

case "${1:-}" in
  "" | machine) ;;
  *)
    echo "usage: $0 [machine]" >&2
    exit 2
    ;;
esac

problems=()
if [ "$EUID" -ne 0 ]; then
  problems+=("not root: the tests mount small tmpfs file systems, make files of other owners and device nodes, and set chattr +i")
fi
if [ ! -e /dev/fuse ]; then
  problems+=("/dev/fuse does not exist (no FUSE in this kernel or container)")
elif [ ! -c /dev/fuse ]; then
  problems+=("/dev/fuse is not a character device")
# Opened as a mount would open it; the -c test above keeps <> (which
# creates a missing file) from making a plain file there.
elif ! error=$( { : <>/dev/fuse; } 2>&1); then
  problems+=("/dev/fuse cannot be opened for reading and writing: ${error##*: }")
fi
if [ "${1:-}" != machine ]; then
  for program in fusermount zip unzip setfattr getfattr rsync chattr setpriv; do
    if ! command -v "$program" >/dev/null; then
      problems+=("$program is not installed (scripts/install-deps.sh installs it)")
    fi
  done
fi

if [ ${#problems[@]} -ne 0 ]; then
  echo "e2e-requirements: the end-to-end tests cannot run here:" >&2
  printf '  %s\n' "${problems[@]}" >&2
  echo "e2e-requirements: (a Docker container, for one, needs" \
    "--device /dev/fuse --cap-add SYS_ADMIN)" >&2
  exit 1
fi
echo "e2e-requirements: root, /dev/fuse and the programs are here"
