#!/usr/bin/env bash
# Installs the Debian packages Korvane needs to build and test, only those
# missing, and any packages named as arguments (what one script needs
# beyond them). Needs root (or sudo) when anything is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost-thread-dev libboost-date-time-dev
  libtiff-dev libtiff-tools libpng-dev zlib1g-dev libjpeg62-turbo-dev libwebp-dev
  libdeflate-dev libzstd-dev
  libgeotiff-dev libproj-dev help2man go-md2man python3 file lintian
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
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
