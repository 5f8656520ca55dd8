#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is
# missing. Needs root (or sudo) only when something must be installed.
#   scripts/install-deps.sh            the native build and every test
#   scripts/install-deps.sh mount      only what building orvane-mount and
#                                      mounting need (scripts/mount.sh)
#   scripts/install-deps.sh aarch64    the native build and the aarch64
#                                      cross build with qemu
# A package that the apt sources do not offer fails the run at once, named;
# so does an install that would remove a package: none is ever removed.
set -euo pipefail
here="$(dirname "$0")"

if [ "${1:-}" = aarch64 ]; then
  "$here/install-deps.sh"
  exec "$here/install-deps-aarch64.sh"
fi

# Building the library and the host program.
packages=(
  build-essential cmake ninja-build pkg-config
  libzip-dev libfuse-dev
)
# fusermount mounts and unmounts for libfuse. One that is present serves,
# also fuse3's (a link to fusermount3), which libfuse 2 calls the same way:
# fuse3, on which flatpak, sshfs and the desktop's portals depend, "Breaks"
# fuse, so installing fuse would remove them all. Where none is, fuse3
# brings it.
if ! command -v fusermount >/dev/null; then
  packages+=(fuse3)
fi
case "${1:-}" in
  mount) ;;
  "")
    packages+=(
      libgtest-dev libbenchmark-dev python3
      # What the end-to-end tests run on mounts: Info-ZIP, setfattr and
      # getfattr, rsync, chattr, setpriv.
      zip unzip attr rsync e2fsprogs util-linux
      # The fuzzers and the clang build; the format check.
      clang libclang-rt-dev clang-format
      ziptool # libzip's own tool: the baseline of bench/run
    )
    ;;
  *)
    echo "usage: $0 [mount|aarch64]" >&2
    exit 2
    ;;
esac

who=install-deps
# shellcheck source=scripts/apt-common.sh
. "$here/apt-common.sh"

mapfile -t missing < <(missing_packages "${packages[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0
install_packages "${missing[@]}"
