#!/usr/bin/env bash
# Installs what the aarch64 cross build and its test run need, when any of
# it is missing: Debian's cross compiler, the arm64 builds of libzip, libfuse
# and GoogleTest (multi-arch, beside the native ones) and qemu's user-mode
# emulator. Adds the arm64 architecture to dpkg first. Needs root (or sudo)
# only when something must be installed.
set -euo pipefail

packages=(
  g++-aarch64-linux-gnu qemu-user
  libzip-dev:arm64 libfuse-dev:arm64 libgtest-dev:arm64
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
fi
need_root() {
  [ -z "$sudo" ] || command -v sudo >/dev/null || {
    echo "install-deps-aarch64: not root and no sudo; $1" >&2
    exit 1
  }
}

# Another apt or dpkg run may hold the lock for a while: wait for it
# instead of failing.
apt_retry() {
  local tries=0
  until DEBIAN_FRONTEND=noninteractive $sudo apt-get \
      -o DPkg::Lock::Timeout=60 "$@"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 10 ]; then
      echo "install-deps-aarch64: apt-get $* failed" >&2
      return 1
    fi
    sleep 15
  done
}

updated=no
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  need_root "run: dpkg --add-architecture arm64"
  echo "adding the arm64 architecture to dpkg"
  $sudo dpkg --add-architecture arm64
  apt_retry update -qq
  updated=yes
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

need_root "install ${missing[*]}"
echo "installing: ${missing[*]}"
[ "$updated" = yes ] || apt_retry update -qq
# Without recommends: qemu-user would bring qemu-user-binfmt, which
# registers the emulator with the kernel for every foreign binary; the
# tests call qemu-aarch64 by name and need no such registration.
apt_retry install -y -qq --no-install-recommends "${missing[@]}"
