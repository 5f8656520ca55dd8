#!/usr/bin/env bash
# Installs what is missing, builds orvane-mount and mounts an archive:
#   scripts/mount.sh [-r] [-t] [-f] [-o FUSE_OPTIONS] ARCHIVE MOUNTPOINT
# The options are those of orvane-mount (scripts/mount.sh -h lists them).
# Unmount with: fusermount -u MOUNTPOINT
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/install-deps.sh" >&2

dir="$root/build/mount"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --target orvane-mount >/dev/null

exec "$dir/host/orvane-mount" "$@"
