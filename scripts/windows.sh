#!/usr/bin/env bash
# The 32-bit Windows build of the converter, tested under Wine:
#   bash scripts/windows.sh
# Installs what is missing (mingw-w64 for i686, Wine with its 32-bit part,
# Debian's b2), builds Boost.Thread, Boost.Chrono and Boost.Date_Time for
# the target from Debian's own Boost source package (once, into
# build/windows/boost), cross-builds korvane.exe and the fake Quarnel.dll,
# and runs the end-to-end tests against them under Wine, stopping the Wine
# server at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build/windows
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

bash scripts/install-deps.sh
missing=()
for package in g++-mingw-w64-i686 libboost1.74-tools-dev wine wine32:i386 dpkg-dev file; do
  installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Boost for the target, built once from Debian's source package.
boost=$out/boost
if [ ! -f "$boost/lib/libboost_thread.a" ] && [ ! -f "$boost/lib/libboost_thread_win32.a" ]; then
  mkdir -p "$out/src"
  list=/etc/apt/sources.list.d/korvane-boost-source.sources
  trap '$sudo rm -f "$list"' EXIT
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
    $sudo tee "$list" >/dev/null
  $sudo apt-get update
  (cd "$out/src" && apt-get source --download-only boost1.74 && dpkg-source -x --skip-patches boost1.74_*.dsc boost)
  $sudo rm -f "$list"
  trap - EXIT
  $sudo apt-get update >/dev/null
  echo "using gcc : mingw : i686-w64-mingw32-g++-posix ;" > "$out/src/user-config.jam"
  (cd "$out/src/boost" &&
    b2 --user-config="$out/src/user-config.jam" toolset=gcc-mingw target-os=windows \
      address-model=32 architecture=x86 threadapi=win32 threading=multi link=static \
      runtime-link=static variant=release --layout=system --prefix="$boost" \
      --with-thread --with-chrono --with-date_time --with-system -j "$(nproc)" install >"$out/boost-build.log" 2>&1) ||
    { tail -n 30 "$out/boost-build.log"; exit 1; }
fi

# korvane.exe and the fake Quarnel.dll variants, each beside a copy of it.
cmake -S . -B "$out/cross" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DKORVANE_TARGET_PREFIX="$boost" -DCMAKE_BUILD_TYPE=Release -DKORVANE_WERROR=ON >/dev/null
cmake --build "$out/cross" -j "$(nproc)"
file "$out/cross/korvane.exe"

# The end-to-end tests, built for this machine, run the Windows program
# under Wine in a prefix of their own.
cmake -S . -B "$out/host" -DKORVANE_WINDOWS_BUILD="$out/cross" -DKORVANE_WERROR=ON >/dev/null
cmake --build "$out/host" -j "$(nproc)" --target korvane_wine_tests
export WINEPREFIX=$out/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k 2>/dev/null || true' EXIT
wineboot --init >/dev/null 2>&1 || true
wineserver -p 2>/dev/null || true  # kept running between the tests; ended by the trap
ctest --test-dir "$out/host" -R '^Wine\.' --output-on-failure -j "$(nproc)"
