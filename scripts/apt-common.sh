# shellcheck shell=bash
# Sourced by the scripts that install Debian packages (install-deps.sh,
# install-deps-aarch64.sh); not run on its own. They set `who` to their name
# for messages first. It gives them:
#   missing_packages NAME...  prints, one a line, each NAME that dpkg has not
#                             installed ("pkg" or "pkg:arch")
#   apt_get ARGS...           apt-get as root, without questions; waits while
#                             another apt or dpkg holds its lock, and fails at
#                             once on any other error
#   install_packages [APT_OPTION...] NAME...
#                             updates the package lists, checks that every
#                             NAME exists there, and installs them; options
#                             (words that begin with "-") go to apt-get install.
#                             It never removes a package: an install that
#                             would (one that a package there "Breaks") fails
#                             and names what it would remove
#   need_root WHAT            fails, saying WHAT to run, when neither root
#                             nor sudo is at hand

: "${who:?set who before sourcing apt-common.sh}"

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
fi

need_root() {
  if [ -n "$sudo" ] && ! command -v sudo >/dev/null; then
    echo "$who: not root and no sudo; $1" >&2
    exit 1
  fi
}

missing_packages() {
  # One query for all: dpkg-query per package costs some 40 ms each, which
  # every run of scripts/mount.sh would pay. Packages of several
  # architectures are listed as "pkg:arch", others as "pkg".
  local native installed
  native=$(dpkg --print-architecture)
  installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' |
    awk 'substr($1, 2, 1) == "i" { print $2 }')
  local p
  for p in "$@"; do
    if ! grep -qxF -e "$p" -e "$p:$native" <<<"$installed"; then
      echo "$p"
    fi
  done
}

# A lock held by another apt or dpkg (a fresh machine often runs its own
# upgrade at first) is waited for: dpkg's lock by apt itself, the lock of
# the package lists by trying again. Every other failure is final.
APT_LOCK_TRIES=40
APT_LOCK_PAUSE=15

apt_get() {
  local err status tries=0
  err=$(mktemp)
  while :; do
    status=0
    # sudo resets the environment: the variable goes through env.
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 "$@" \
      2>"$err" || status=$?
    if [ "$status" -eq 0 ] ||
      ! grep -qE 'Could not get lock|Unable to acquire|Unable to lock' "$err" ||
      [ "$tries" -ge "$APT_LOCK_TRIES" ]; then
      cat "$err" >&2
      rm -f "$err"
      if [ "$status" -ne 0 ]; then
        echo "$who: apt-get $* failed" >&2
      fi
      return "$status"
    fi
    tries=$((tries + 1))
    echo "$who: another apt or dpkg holds its lock; trying again in $APT_LOCK_PAUSE s" >&2
    sleep "$APT_LOCK_PAUSE"
  done
}

install_packages() {
  local options=()
  while [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do
    options+=("$1")
    shift
  done
  need_root "install $*"
  echo "$who: installing: $*" >&2
  apt_get update -qq
  # apt-get would name an unknown package too, but among other lines; this
  # names every one that the configured sources do not offer.
  local p candidate unknown=()
  for p in "$@"; do
    candidate=$(apt-cache policy "$p" 2>/dev/null | awk '$1 == "Candidate:" { print $2; exit }')
    if [ -z "$candidate" ] || [ "$candidate" = "(none)" ]; then
      unknown+=("$p")
    fi
  done
  if [ ${#unknown[@]} -ne 0 ]; then
    echo "$who: no such package in the apt sources: ${unknown[*]}" >&2
    return 1
  fi
  # Whatever the machine holds stays: apt fails rather than remove a
  # package, and the simulation (which needs no root) names them.
  local status=0 removed
  apt_get install -y -qq --no-remove "${options[@]}" "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    removed=$(LC_ALL=C apt-get -s install -y "${options[@]}" "$@" 2>/dev/null |
      awk '$1 == "Remv" { printf "%s%s", sep, $2; sep = " " }')
    if [ -n "$removed" ]; then
      echo "$who: installing $* would remove $removed; nothing was removed" >&2
    fi
  fi
  return "$status"
}
