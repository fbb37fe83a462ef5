#include "imagein/tiling_scheme.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "mapdesc/georeference.h"

namespace korvane::imagein {
namespace {

// Web Mercator's half circumference: the sphere's, of WGS 84's major axis.
constexpr double kHalfCircumference = 6378137.0 * M_PI;

// Zoom levels 0 to 24, as GDAL's sets have them.
constexpr int kLevels = 25;

TileMatrixSet webMercatorQuad() {
  TileMatrixSet set;
  set.name = "WebMercatorQuad";
  set.crs = "EPSG:3857";
  for (int level = 0; level < kLevels; ++level) {
    TileMatrix matrix;
    matrix.resolution = 2 * kHalfCircumference / 256 / std::ldexp(1.0, level);
    matrix.originX = -kHalfCircumference;
    matrix.originY = kHalfCircumference;
    set.levels.push_back(matrix);
  }
  return set;
}

// Two tiles across at level 0, the world in longitude and latitude.
TileMatrixSet worldCrs84Quad() {
  TileMatrixSet set;
  set.name = "WorldCRS84Quad";
  set.crs = "EPSG:4326";
  for (int level = 0; level < kLevels; ++level) {
    TileMatrix matrix;
    matrix.resolution = 180.0 / 256 / std::ldexp(1.0, level);
    matrix.originX = -180;
    matrix.originY = 90;
    set.levels.push_back(matrix);
  }
  return set;
}

bool sameWord(const std::string& a, const char* b) {
  const std::string other = b;
  return a.size() == other.size() &&
         std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// How many tiles of the map's level make one of a level `aligned` - 1
// above it, the levels between taken in turn: GDAL's ratios of pixel
// sizes in sixtieths, each made a whole number of tiles (2.5 x steps
// take 5 tiles to 2). 0 where a ratio cannot be.
std::int64_t alignedTiles(const TileMatrixSet& set, int level, int aligned) {
  constexpr int kSixty = 60;
  std::int64_t tiles = 1;
  for (int step = 0; step < aligned - 1; ++step) {
    const int finer = level - step;
    const double ratio = set.levels[finer - 1].resolution / set.levels[finer].resolution;
    const double inverse = kSixty / ratio;
    if (inverse < 1 || inverse > kSixty || std::fabs(std::round(inverse) - inverse) > 1e-10) {
      return 0;
    }
    const int scaled = static_cast<int>(std::round(inverse));
    int numerator = 0;
    for (int divisor = scaled; divisor >= 2; --divisor) {
      if (kSixty % divisor == 0 && scaled % divisor == 0) {
        numerator = kSixty / divisor;
        break;
      }
    }
    if (numerator == 0) return 0;
    tiles *= numerator;
  }
  return tiles;
}

}  // namespace

bool parseZoomStrategy(const std::string& word, ZoomStrategy* strategy) {
  if (sameWord(word, "auto")) {
    *strategy = ZoomStrategy::kAuto;
  } else if (sameWord(word, "lower")) {
    *strategy = ZoomStrategy::kLower;
  } else if (sameWord(word, "upper")) {
    *strategy = ZoomStrategy::kUpper;
  } else {
    return false;
  }
  return true;
}

bool tileMatrixSetOf(const std::string& scheme, TileMatrixSet* set, std::string* error) {
  if (sameWord(scheme, "WebMercatorQuad") || sameWord(scheme, "GoogleMapsCompatible")) {
    *set = webMercatorQuad();
    return true;
  }
  // GDAL 3.6's InspireCRS84Quad is the grid the OGC now calls
  // WorldCRS84Quad; GoogleCRS84Quad is another (one tile of 360 degrees).
  if (sameWord(scheme, "WorldCRS84Quad") || sameWord(scheme, "InspireCRS84Quad")) {
    *set = worldCrs84Quad();
    return true;
  }
  *error =
      "takes WebMercatorQuad (GoogleMapsCompatible) or WorldCRS84Quad (InspireCRS84Quad), "
      "not '" +
      scheme + "'";
  return false;
}

bool chooseTiledGrid(std::int32_t width, std::int32_t height, const GridPlace& from,
                     const TileMatrixSet& set, const std::string& targetCrs,
                     const TilingRequest& request, TiledGrid* tiled, std::string* error) {
  WarpGrid suggested;
  if (!chooseGrid(width, height, from, targetCrs, GridRequest{}, &suggested, error)) return false;
  const int count = static_cast<int>(set.levels.size());
  const double computed = suggested.place.transform[1];
  int level = request.zoomLevel;
  if (level >= count) {
    *error = "--zoom-level takes 0 to " + std::to_string(count - 1) + " in " + set.name + ", not " +
             std::to_string(level);
    return false;
  }
  if (level < 0) {
    // The first level as fine as the image, within rounding; then the
    // strategy between it and the coarser one before it.
    constexpr double kSame = 1e-8;
    double before = 0, resolution = 0;
    for (level = 0; level < count; ++level) {
      resolution = set.levels[level].resolution;
      if (computed > resolution || std::fabs(computed - resolution) / resolution <= kSame) break;
      before = resolution;
    }
    if (level == count) {
      *error = "the image's pixels, " + mapdesc::numberText(computed) + " in " + set.name +
               "'s system, are finer than its finest level's";
      return false;
    }
    if (level > 0 && std::fabs(computed - resolution) / resolution > kSame) {
      if (request.strategy == ZoomStrategy::kLower ||
          (request.strategy == ZoomStrategy::kAuto && before / computed < computed / resolution)) {
        --level;
      }
    }
  }
  const TileMatrix& matrix = set.levels[level];
  const int aligned = std::min(std::min(10, request.alignedLevels), level);
  const std::int64_t step = alignedTiles(set, level, aligned);
  if (step == 0) {
    *error = "--aligned-levels: the levels of " + set.name +
             " above the map's do not each hold a whole number of its tiles";
    return false;
  }
  // The image's footprint in whole tiles of the level (of `step` tiles
  // where levels are aligned), counted from the set's corner.
  const auto& t = suggested.place.transform;
  const double minX = t[0], maxY = t[3];
  const double maxX = minX + t[1] * suggested.width, minY = maxY + t[5] * suggested.height;
  const double tileX = matrix.resolution * matrix.tileWidth;
  const double tileY = matrix.resolution * matrix.tileHeight;
  constexpr double kEdge = 1e-8;  // of a tile: a footprint on a tile's edge takes no more
  auto left = static_cast<std::int64_t>(std::floor((minX - matrix.originX) / tileX + kEdge));
  auto top = static_cast<std::int64_t>(std::floor((matrix.originY - maxY) / tileY + kEdge));
  auto right = static_cast<std::int64_t>(std::ceil((maxX - matrix.originX) / tileX - kEdge));
  auto bottom = static_cast<std::int64_t>(std::ceil((matrix.originY - minY) / tileY - kEdge));
  const auto down = [step](std::int64_t n) {
    return (n >= 0 ? n / step : -((-n + step - 1) / step)) * step;
  };
  const auto up = [step](std::int64_t n) {
    return (n >= 0 ? (n + step - 1) / step : -(-n / step)) * step;
  };
  left = down(left);
  top = down(top);
  right = std::max(up(right), left + step);
  bottom = std::max(up(bottom), top + step);
  const std::int64_t pixels = (right - left) * matrix.tileWidth;
  const std::int64_t lines = (bottom - top) * matrix.tileHeight;
  if (pixels > INT_MAX - 1 || lines > INT_MAX - 1) {
    *error = "the map at zoom level " + std::to_string(level) + " would be " +
             std::to_string(pixels) + " x " + std::to_string(lines) + " pixels, too many";
    return false;
  }
  tiled->grid.place.crs = targetCrs;
  tiled->grid.place.transform = {matrix.originX + static_cast<double>(left) * tileX,
                                 matrix.resolution,
                                 0,
                                 matrix.originY - static_cast<double>(top) * tileY,
                                 0,
                                 -matrix.resolution};
  tiled->grid.width = static_cast<std::int32_t>(pixels);
  tiled->grid.height = static_cast<std::int32_t>(lines);
  tiled->zoomLevel = level;
  tiled->tileSize = matrix.tileWidth;
  return true;
}

}  // namespace korvane::imagein
