#!/usr/bin/env bash
# Installs the Debian packages Korvane needs to build and test, only those
# missing, and any packages named as arguments (what one script needs
# beyond them). Needs root (or sudo) when anything is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost-thread-dev libboost-date-time-dev
  libtiff-dev libtiff-tools libpng-dev zlib1g-dev libjpeg62-turbo-dev libwebp-dev
  libdeflate-dev libzstd-dev nlohmann-json3-dev libssl-dev libexpat1-dev
  libgeotiff-dev libproj-dev help2man go-md2man python3 file lintian ninja-build
  libgtest-dev libgmock-dev clang-format
  "$@"
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# Another apt at work (unattended upgrades, a second script) holds its
# locks for a while: wait up to ten minutes rather than fail. apt-get waits
# for dpkg's locks itself; the package lists' lock, which another update
# holds, it does not wait for, so the update is tried again while that is
# what stops it.
lock_wait=600
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -o DPkg::Lock::Timeout=$lock_wait "$@"; }
waited=0
until said=$(apt_get update 2>&1); do
  if ! grep -q "^E: Could not get lock .*lists/lock" <<<"$said" || [ $waited -ge $lock_wait ]; then
    printf '%s\n' "$said" >&2
    exit 1
  fi
  [ $waited -eq 0 ] && echo "waiting for another apt to let go of the package lists"
  sleep 2
  waited=$((waited + 2))
done
printf '%s\n' "$said"
apt_get install -y --no-install-recommends "${missing[@]}"
