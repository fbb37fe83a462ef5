#!/usr/bin/env bash
# Makes the maps of every real-world file (and the bundled sample) under a
# fixed set of option sets into DIR, with a fixed SOURCE_DATE_EPOCH, so two
# builds' maps can be compared byte for byte: `diff -r DIR1 DIR2` (or cmp).
# A refused input leaves its message instead of a map, so refusals are
# compared too. Usage: scripts/same-maps.sh KORVANE-RUN DIR [DATA-FOLDER]
set -euo pipefail
run=$(realpath "$1")
out=$2
here=$(cd "$(dirname "$0")/.." && pwd)
data=${3:-$here/../shared/realworld/data}
mkdir -p "$out"
export SOURCE_DATE_EPOCH=1700000000
cases=(
  "plain:"
  "zstd-cubic:--compress zstd --resampling cubic --stats"
  "lzw-nearest-plain:--compress lzw --resampling nearest --layout plain --blocksize 128"
  "jpeg:--compress jpeg --quality 80"
  "webp:--compress webp --quality lossless --resampling lanczos"
  "lerc:--compress lerc --max-z-error 0.5 --resampling rms"
  "meta:--mo A=1 --description first --title T --attribution X --nodata 0 --srs EPSG:32633 --ullr 500000 4600000 501000 4599000"
)
inputs=$( (find "$data" -type f ! -name '*.txt' ! -name '*.md' ! -name '*.json' 2>/dev/null; printf "%s\n" "$here/samples/"*) | sort)
one() {
  local spec=$1 input=$2
  local name=${spec%%:*} opts=${spec#*:} key
  key=$(echo "$input" | sed "s|.*/data/||; s|.*/samples/|samples/|; s|/|__|g")
  mkdir -p "$out/$name"
  # shellcheck disable=SC2086
  if ! "$run" --threads 2 $opts "$input" "$out/$name/$key.tif" >/dev/null 2>"$out/$name/$key.err"; then
    rm -f "$out/$name/$key.tif"
  fi
  sed -i "s|$out|OUT|g; s|$data|DATA|g; s|$here|CHECKOUT|g" "$out/$name/$key.err"
}
export -f one
export run out data here
for spec in "${cases[@]}"; do
  echo "$inputs" | xargs -P "$(nproc)" -I{} bash -c 'one "$1" "$2"' _ "$spec" {}
done
echo "maps in $out: $(find "$out" -name '*.tif' | wc -l)"
