#!/usr/bin/env bash
# The map benchmark: korvane-run against GDAL (tiled + gdaladdo, and its COG
# driver) and libvips, on generated images, all pinned to the same cores.
#   bash scripts/map-bench.sh [CORES [REPEATS [SIZES]]]
# CORES defaults to 8 (or all there are, when fewer), REPEATS to 5, SIZES
# to "8000 16000". GDAL and libvips are installed here when missing; the
# tests never need them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
missing=()
for package in gdal-bin python3-gdal libvips-tools; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

cores=${1:-8}
[ "$cores" -gt "$(nproc)" ] && cores=$(nproc)
repeats=${2:-5}
sizes=${3:-8000 16000}
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target korvane-run korvane quarnel null_quarnel make_image read_image

images=$build/images
mkdir -p "$images"
list=()
for size in $sizes; do
  for kind in rgb.ppm rgb.png palette.png; do
    # The larger sizes show the cost per pixel; the PPM is enough there.
    [ "$size" != 8000 ] && [ "$kind" != rgb.ppm ] && continue
    image=$images/${kind%%.*}-$size.${kind##*.}
    [ -f "$image" ] || "$build/bench/make_image" "${kind%%.*}" "$size" "$size" "$image"
    list+=("$image")
  done
done
/usr/bin/python3 bench/map_bench.py --bin "$build" --cores "$cores" --repeats "$repeats" "${list[@]}"
