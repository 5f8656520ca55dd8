#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is
# missing. Needs root (or sudo) only when something must be installed.
#   scripts/install-deps.sh            the native build
#   scripts/install-deps.sh aarch64    and the aarch64 cross build with qemu
set -euo pipefail

if [ "${1:-}" = aarch64 ]; then
  "$(dirname "$0")/install-deps.sh"
  exec "$(dirname "$0")/install-deps-aarch64.sh"
fi

packages=(
  build-essential cmake ninja-build pkg-config
  libzip-dev libfuse-dev fuse zlib1g-dev libgtest-dev
  libbenchmark-dev zip unzip attr python3 rsync
  clang clang-format libclang-rt-14-dev
  ziptool  # libzip's own tool: the baseline of bench/run
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: not root and no sudo; install ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
# Another apt may hold the lock for a while; wait for it instead of failing.
apt_retry() {
  local tries=0
  until $sudo "$@"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 30 ]; then
      return 1
    fi
    echo "install-deps: apt busy, retrying in 10 s" >&2
    sleep 10
  done
}
apt_retry apt-get update -qq
apt_retry env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
