#!/usr/bin/env bash
# Installs what mounting needs when it is missing, builds orvane-mount and
# mounts an archive:
#   scripts/mount.sh [-r] [-t] [-f] [-o FUSE_OPTIONS] ARCHIVE MOUNTPOINT
# The options are those of orvane-mount (scripts/mount.sh -h lists them).
# Unmount with: fusermount -u MOUNTPOINT
# The first run configures and builds in build/mount; later runs only ask
# dpkg once and let ninja see that nothing changed, so they mount at once
# (no new configure, no check per package). Compiler errors go to standard
# error.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/install-deps.sh" mount >&2

dir="$root/build/mount"
if [ ! -f "$dir/build.ninja" ]; then
  echo "mount.sh: configuring and building orvane-mount in $dir" >&2
  if ! out=$(cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF 2>&1); then
    printf '%s\n' "$out" >&2
    echo "mount.sh: configuring the build failed" >&2
    exit 1
  fi
fi
# ninja runs CMake again by itself when a CMakeLists.txt changed. --quiet
# leaves only what the compiler says; the line for a build with nothing to
# do goes too.
status=0
ninja -C "$dir" --quiet orvane-mount 2>&1 | sed '/^ninja: no work to do\.$/d' >&2 ||
  status=$?
if [ "$status" -ne 0 ]; then
  echo "mount.sh: building orvane-mount failed" >&2
  exit 1
fi

exec "$dir/host/orvane-mount" "$@"
