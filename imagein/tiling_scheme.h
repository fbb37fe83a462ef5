// A tile matrix set, the grids of a web map's zoom levels, and the grid a
// warped image takes in it as GDAL's COG driver takes it: the zoom level
// (given, or by a strategy from the image's own resolution), its pixel
// size, an extent of the level's whole tiles over the image's footprint
// (of whole tiles of a lower level where that many levels are aligned).
#ifndef KORVANE_IMAGEIN_TILING_SCHEME_H_
#define KORVANE_IMAGEIN_TILING_SCHEME_H_

#include <cstdint>
#include <string>
#include <vector>

#include "env/env.h"
#include "imagein/warp.h"

namespace korvane::imagein {

// One zoom level: its pixel size and the corner its tiles count from, in
// the set's system as x (east) and y (north), whatever its axis order.
struct TileMatrix {
  double resolution = 0;
  double originX = 0;
  double originY = 0;
  std::int32_t tileWidth = 256;
  std::int32_t tileHeight = 256;
};

struct TileMatrixSet {
  std::string name;
  std::string crs;                 // a definition PROJ and mapdesc::identifyCrs read
  std::vector<TileMatrix> levels;  // from the coarsest
  // The area the set covers, as x and y; a footprint past it is cut to it.
  bool bounded = false;
  double bounds[4] = {};  // xmin, ymin, xmax, ymax
};

// GDAL's ZOOM_LEVEL_STRATEGY: auto takes the level whose pixel size is
// geometrically closest to the image's, lower the coarser of the two
// around it, upper the finer.
enum class ZoomStrategy { kAuto, kLower, kUpper };

bool parseZoomStrategy(const std::string& word, ZoomStrategy* strategy);

// The set `scheme` names: WebMercatorQuad (GoogleMapsCompatible),
// WorldCRS84Quad (InspireCRS84Quad), or the path of an OGC tile matrix set
// in JSON (the form GDAL ships as tms_NZTM2000.json). False with `error`
// set for any other name, and a file that cannot be read or holds no set.
bool tileMatrixSetOf(const std::string& scheme, TileMatrixSet* set, std::string* error,
                     env::Env& env = env::Env::posix());

struct TilingRequest {
  int zoomLevel = -1;  // -1: chosen by `strategy`
  ZoomStrategy strategy = ZoomStrategy::kAuto;
  // GDAL's ALIGNED_LEVELS: the levels, the map's own counted, whose tiles
  // are the set's; 0 and 1 align the map's own alone.
  int alignedLevels = 0;
};

struct TiledGrid {
  WarpGrid grid;
  int zoomLevel = 0;
  std::int32_t tileSize = 256;
};

// The grid of `set` that a `width` x `height` image at `from` takes, as
// GDAL's COG driver with TILING_SCHEME chooses it; `targetCrs` is the
// set's system as the warp is to write it. False with `error` set
// where the image cannot be taken into the set's system, the zoom level
// is none of the set's, or the image is finer than its finest level.
bool chooseTiledGrid(std::int32_t width, std::int32_t height, const GridPlace& from,
                     const TileMatrixSet& set, const std::string& targetCrs,
                     const TilingRequest& request, TiledGrid* tiled, std::string* error);

}  // namespace korvane::imagein

#endif  // KORVANE_IMAGEIN_TILING_SCHEME_H_
