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

who=install-deps-aarch64
# shellcheck source=scripts/apt-common.sh
. "$(dirname "$0")/apt-common.sh"

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  need_root "run: dpkg --add-architecture arm64"
  echo "$who: adding the arm64 architecture to dpkg" >&2
  $sudo dpkg --add-architecture arm64
fi

mapfile -t missing < <(missing_packages "${packages[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0
# Without recommends: qemu-user would bring qemu-user-binfmt, which
# registers the emulator with the kernel for every foreign binary; the
# tests call qemu-aarch64 by name and need no such registration.
install_packages --no-install-recommends "${missing[@]}"
