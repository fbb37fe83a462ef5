#!/usr/bin/env bash
# The map benchmark: korvane-run against GDAL (its COG driver, and tiled +
# gdaladdo) and libvips, on real imagery (the Marble maps, upscaled with a
# lanczos filter and centre-cropped, as PPM, PNG and RGBA PNG) and on
# generated images, all pinned to the same cores.
#   bash scripts/map-bench.sh [CORES [REPEATS [SIZES [IMAGES]]]]
# CORES defaults to 8 (or all there are, when fewer), REPEATS to 5, SIZES
# to "8000 16000", IMAGES to "real generated". GDAL, libvips and the Marble
# maps are installed here when missing; the tests never need them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
missing=()
for package in gdal-bin python3-gdal libvips-tools marble-data; do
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
kinds=${4:-real generated}
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target korvane-run korvane quarnel null_quarnel make_image read_image codec_cpu

images=$build/images
mkdir -p "$images"
list=()
marble=/usr/share/marble/data/maps/earth
# A real map of 2700 x 1350 upscaled to SIZE lines, the middle SIZE x SIZE
# kept.
real_image() {  # NAME SIZE OUTPUT
  local scaled=$images/$1-$2.v
  vips resize "$marble/$1/$1.jpg" "$scaled" "$(/usr/bin/python3 -c "print($2 / 1350)")" --kernel lanczos3
  vips crop "$scaled" "$3" "$(( ($(vipsheader -f width "$scaled") - $2) / 2 ))" 0 "$2" "$2"
  rm -f "$scaled"
}
for size in $sizes; do
  case " $kinds " in *" real "*) ;; *) continue ;; esac
  for name in bluemarble schagen1689 citylights; do
    # The larger size shows the cost per pixel; one map is enough there.
    [ "$size" != 8000 ] && [ "$name" != bluemarble ] && continue
    image=$images/$name-$size.ppm
    [ -f "$image" ] || real_image "$name" "$size" "$image"
    list+=("$image")
  done
  [ "$size" != 8000 ] && continue
  png=$images/bluemarble-$size.png
  [ -f "$png" ] || vips copy "$images/bluemarble-$size.ppm" "$png"
  list+=("$png")
  # RGBA: the night lights' dark land and sea transparent over the day.
  rgba=$images/bluemarble-alpha-$size.png
  if [ ! -f "$rgba" ]; then
    vips colourspace "$images/citylights-$size.ppm" "$images/grey.v" b-w
    vips relational_const "$images/grey.v" "$images/alpha.v" more 24
    vips bandjoin "$images/bluemarble-$size.ppm $images/alpha.v" "$rgba"
    rm -f "$images/grey.v" "$images/alpha.v"
  fi
  list+=("$rgba")
done
for size in $sizes; do
  case " $kinds " in *" generated "*) ;; *) continue ;; esac
  for kind in rgb.ppm rgb.png palette.png; do
    # The larger sizes show the cost per pixel; the PPM is enough there.
    [ "$size" != 8000 ] && [ "$kind" != rgb.ppm ] && continue
    image=$images/${kind%%.*}-$size.${kind##*.}
    [ -f "$image" ] || "$build/bench/make_image" "${kind%%.*}" "$size" "$size" "$image"
    list+=("$image")
  done
done
/usr/bin/python3 bench/map_bench.py --bin "$build" --cores "$cores" --repeats "$repeats" "${list[@]}"
# Data rasters: Marble's SRTM tiles (level 3, 16 x 8 of 675 x 675) made a
# float32 elevation model, upscaled to 16000 lines and centre-cropped, the
# sea nodata; and bluemarble with the night lights as a 4-band 16-bit image.
data_images=()
case " $kinds " in
  *" real "*)
    dem=$images/srtm-dem-16000.tif
    if [ ! -f "$dem" ]; then
      tiles=()
      for row in $(seq 0 7); do
        for column in $(seq 0 15); do
          tiles+=("$(printf '%s/srtm/3/%06d/%06d_%06d.jpg' "$marble" "$row" "$row" "$column")")
        done
      done
      vips arrayjoin "${tiles[*]}" "$images/srtm.v" --across 16
      vips resize "$images/srtm.v" "$images/srtm-big.v" "$(/usr/bin/python3 -c "print(16000 / 5400)")" --kernel lanczos3
      vips crop "$images/srtm-big.v" "$images/srtm-crop.v" \
        "$(( ($(vipsheader -f width "$images/srtm-big.v") - 16000) / 2 ))" 0 16000 16000
      # Grey to metres; the sea (grey of 10 and less) is nodata.
      vips linear -- "$images/srtm-crop.v" "$images/metres.v" 35 -200
      vips relational_const "$images/srtm-crop.v" "$images/land.v" more 10
      vips linear -- "$images/land.v" "$images/one.v" 0.003921568627451 0   # 0 or 1
      vips multiply "$images/metres.v" "$images/one.v" "$images/kept.v"
      vips linear -- "$images/one.v" "$images/sea.v" 9999 -9999            # 0 or -9999
      vips add "$images/kept.v" "$images/sea.v" "$images/dem.v"
      # SRTM's sea is not dark enough to tell everywhere: a region of nodata
      # of its own, a quarter of the map.
      vips draw_rect --fill -- "$images/dem.v" -9999 0 8000 8000 8000
      vips cast "$images/dem.v" "$dem[compression=deflate,predictor=float,tile]" float
      rm -f "$images"/srtm*.v "$images"/{metres,land,one,kept,sea,dem}.v
    fi
    data_images+=("$dem")
    four=$images/four-band16-8000.tif
    if [ ! -f "$four" ] && [ -f "$images/bluemarble-8000.ppm" ]; then
      vips colourspace "$images/citylights-8000.ppm" "$images/lights.v" b-w
      vips bandjoin "$images/bluemarble-8000.ppm $images/lights.v" "$images/four.v"
      vips linear "$images/four.v" "$images/four16.v" 257 0
      vips cast "$images/four16.v" "$four[compression=none,tile]" ushort
      rm -f "$images/lights.v" "$images/four.v" "$images/four16.v"
    fi
    [ -f "$four" ] && data_images+=("$four")
    ;;
esac
if [ ${#data_images[@]} -gt 0 ]; then
  /usr/bin/python3 bench/map_bench.py --bin "$build" --cores "$cores" --repeats "$repeats" --data \
    "${data_images[@]}"
fi
# JPEG and WebP on the real images (the generated ones are no photographs).
lossy=()
for image in "${list[@]}"; do
  case $image in */bluemarble-*|*/schagen1689-*|*/citylights-*) lossy+=("$image") ;; esac
done
if [ ${#lossy[@]} -gt 0 ]; then
  /usr/bin/python3 bench/map_bench.py --bin "$build" --cores "$cores" --repeats "$repeats" --lossy \
    "${lossy[@]}"
fi
