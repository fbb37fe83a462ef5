#!/usr/bin/env bash
# The main job on the bundled defaults: installs what is missing, builds
# korvane, the reference raster library and korvane-run, and converts the
# bundled sample image into a map.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cmake -S . -B build/main -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
cmake --build build/main -j "$(nproc)"

mkdir -p out
build/main/korvane-run --title "Relief (Korvane sample)" --attribution "Rendered by the Korvane project" \
  samples/relief.png out/relief.tif

echo
echo "The map is out/relief.tif: a tiled, deflate-compressed, cloud-optimised GeoTIFF with overview"
echo "levels, placed in WGS 84 / UTM zone 33N by samples/relief.pgw and samples/relief.prj."
echo "Its directories:"
tiffinfo out/relief.tif 2>/dev/null | grep -E "Subfile Type|Image Width" | sed 's/^/  /'
echo "Look at it with any TIFF viewer, or: gdalinfo out/relief.tif, qgis out/relief.tif"
