#!/usr/bin/env bash
# Runs a libFuzzer target for a while:  bash scripts/fuzz.sh job|quarnel|image SECONDS [JOBS]
# Builds with clang (installed when missing) into build/fuzz. New inputs
# gather in build/fuzz/work-TARGET; a crash is written there as crash-*.
# Copy a fixed crash into fuzz/corpus/TARGET so the replay tests keep it.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: fuzz.sh job|quarnel|image SECONDS [JOBS]}
seconds=${2:-600}
jobs=${3:-1}
case "$target" in job | quarnel | image) ;; *) echo "unknown target '$target'" >&2; exit 2 ;; esac

bash scripts/install-deps.sh
missing=()
for package in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${target}_fuzzer"
work=build/fuzz/work-$target
mkdir -p "$work"
cd build/fuzz
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
exec "./fuzz/${target}_fuzzer" -max_total_time="$seconds" "${parallel[@]}" \
  -rss_limit_mb=4096 -malloc_limit_mb=4096 -print_final_stats=1 -artifact_prefix="work-$target/" \
  "work-$target" "../../fuzz/corpus/$target"
