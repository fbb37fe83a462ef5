#include "imagein/tiling_scheme.h"

#include <proj.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "imagein/input_file.h"
#include "mapdesc/georeference.h"
#include "mapdesc/map_options.h"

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
  set.bounded = true;
  set.bounds[0] = set.bounds[1] = -kHalfCircumference;
  set.bounds[2] = set.bounds[3] = kHalfCircumference;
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
  set.bounded = true;
  set.bounds[0] = -180;
  set.bounds[1] = -90;
  set.bounds[2] = 180;
  set.bounds[3] = 90;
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

// A tile matrix set's file is small: a few dozen levels.
constexpr std::uint64_t kMostSetBytes = 1 << 20;

bool readSetFile(env::Env& env, const std::string& path, std::string* text, std::string* error) {
  env::Env::FileStatus status;
  if (const int failure = env.pathStatus(path, true, &status); failure != 0) {
    *error = std::strerror(failure);
    return false;
  }
  return readSmallFile(env, path, status, kMostSetBytes, "a tile matrix set needs", text, error);
}

// An OGC name of a system, as a URL or a URN, as AUTHORITY:CODE.
std::string crsOfOgcName(const std::string& name) {
  for (const char* prefix :
       {"http://www.opengis.net/def/crs/", "https://www.opengis.net/def/crs/"}) {
    const std::string p = prefix;
    if (name.rfind(p, 0) != 0) continue;
    const std::string rest = name.substr(p.size());  // EPSG/0/2193
    const std::size_t first = rest.find('/'), last = rest.rfind('/');
    if (first == std::string::npos || last == first) return "";
    return rest.substr(0, first) + ":" + rest.substr(last + 1);
  }
  const std::string urn = "urn:ogc:def:crs:";
  if (name.rfind(urn, 0) == 0) {
    const std::string rest = name.substr(urn.size());  // EPSG::2193
    const std::size_t first = rest.find(':'), last = rest.rfind(':');
    if (first == std::string::npos) return "";
    return rest.substr(0, first) + ":" + rest.substr(last + 1);
  }
  return name;
}

struct PjFree {
  void operator()(PJ* object) const { proj_destroy(object); }
};
using Pj = std::unique_ptr<PJ, PjFree>;
struct ContextFree {
  void operator()(PJ_CONTEXT* context) const { proj_context_destroy(context); }
};

// What the set's scale denominators need of its system: the metres of one
// of its units (for degrees, of the major axis's arc, as GDAL takes it),
// and whether its first axis is north, where the set's corners give y
// first.
bool systemMeasures(const std::string& crs, double* metresPerUnit, bool* northFirst,
                    std::string* error) {
  std::unique_ptr<PJ_CONTEXT, ContextFree> context(proj_context_create());
  proj_log_level(context.get(), PJ_LOG_NONE);
  Pj system(proj_create(context.get(), crs.c_str()));
  Pj axes(system ? proj_crs_get_coordinate_system(context.get(), system.get()) : nullptr);
  const char* direction = nullptr;
  double toUnit = 0;
  if (!axes || proj_cs_get_axis_count(context.get(), axes.get()) < 2 ||
      !proj_cs_get_axis_info(context.get(), axes.get(), 0, nullptr, nullptr, &direction, &toUnit,
                             nullptr, nullptr, nullptr)) {
    *error = "its system " + crs + " is none PROJ knows";
    return false;
  }
  *northFirst = direction != nullptr && std::strcmp(direction, "north") == 0;
  const PJ_TYPE type = proj_get_type(system.get());
  if (type == PJ_TYPE_GEOGRAPHIC_2D_CRS || type == PJ_TYPE_GEOGRAPHIC_3D_CRS) {
    Pj ellipsoid(proj_get_ellipsoid(context.get(), system.get()));
    double major = 0;
    if (!ellipsoid || !proj_ellipsoid_get_parameters(context.get(), ellipsoid.get(), &major,
                                                     nullptr, nullptr, nullptr)) {
      *error = "its system " + crs + " has no ellipsoid PROJ gives";
      return false;
    }
    *metresPerUnit = major * M_PI / 180;
  } else {
    *metresPerUnit = toUnit;
  }
  return *metresPerUnit > 0;
}

// The set's bounding box, where it is given in the set's own system.
void readBoundingBox(const nlohmann::json& document, bool northFirst, TileMatrixSet* set) {
  const auto box = document.find("boundingBox");
  set->bounded = false;
  if (box == document.end() || !box->is_object()) return;
  const auto boxCrs = box->find("crs");
  const auto lower = box->find("lowerCorner"), upper = box->find("upperCorner");
  const auto corner = [](const nlohmann::json& point) {
    return point.is_array() && point.size() == 2 && point[0].is_number() && point[1].is_number();
  };
  if ((boxCrs == box->end() ||
       (boxCrs->is_string() && crsOfOgcName(boxCrs->get<std::string>()) == set->crs)) &&
      lower != box->end() && upper != box->end() && corner(*lower) && corner(*upper)) {
    const int x = northFirst ? 1 : 0, y = 1 - x;
    set->bounded = true;
    set->bounds[0] = (*lower)[x].get<double>();
    set->bounds[1] = (*lower)[y].get<double>();
    set->bounds[2] = (*upper)[x].get<double>();
    set->bounds[3] = (*upper)[y].get<double>();
  }
}

// One level, `which` in what is said of it: its pixel size from its scale
// denominator (of pixels 0.28 mm wide), its corner and its tiles.
bool parseLevel(const nlohmann::json& level, const std::string& which, double metresPerUnit,
                bool northFirst, TileMatrix* matrix, std::string* error) {
  if (!level.is_object()) {
    *error = which + " is not an object";
    return false;
  }
  const auto number = [&](const char* key, double* value) {
    const auto found = level.find(key);
    if (found == level.end() || !found->is_number()) return false;
    *value = found->get<double>();
    return std::isfinite(*value);
  };
  const auto corner = level.find("topLeftCorner");
  double scale = 0, tileWidth = 0, tileHeight = 0;
  if (!number("scaleDenominator", &scale) || !(scale > 0) || !number("tileWidth", &tileWidth) ||
      !number("tileHeight", &tileHeight) || corner == level.end() || !corner->is_array() ||
      corner->size() != 2 || !(*corner)[0].is_number() || !(*corner)[1].is_number()) {
    *error = which + " lacks a scaleDenominator, a tileWidth, a tileHeight or a topLeftCorner";
    return false;
  }
  if (tileWidth != tileHeight || tileWidth < mapdesc::kLeastTileSize ||
      tileWidth > mapdesc::kMostTileSize ||
      (static_cast<std::int32_t>(tileWidth) & (static_cast<std::int32_t>(tileWidth) - 1)) != 0) {
    *error = which + "'s tiles are not square of a power of two from " +
             std::to_string(mapdesc::kLeastTileSize) + " to " +
             std::to_string(mapdesc::kMostTileSize) + " pixels, as a map's";
    return false;
  }
  constexpr double kPixelMetres = 0.28e-3;
  matrix->resolution = scale * kPixelMetres / metresPerUnit;
  const double first = (*corner)[0].get<double>(), second = (*corner)[1].get<double>();
  matrix->originX = northFirst ? second : first;
  matrix->originY = northFirst ? first : second;
  matrix->tileWidth = static_cast<std::int32_t>(tileWidth);
  matrix->tileHeight = static_cast<std::int32_t>(tileHeight);
  return true;
}

// GDAL's JSON form of a tile matrix set: its system, and each level's
// scale denominator (of pixels 0.28 mm wide), corner and tile size.
bool parseSetFile(const std::string& text, TileMatrixSet* set, std::string* error) {
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    *error = "it is not JSON";
    return false;
  }
  const auto crs = document.find("supportedCRS");
  const auto matrices = document.find("tileMatrix");
  if (crs == document.end() || !crs->is_string() || matrices == document.end() ||
      !matrices->is_array() || matrices->empty()) {
    *error = "it holds no supportedCRS and tileMatrix";
    return false;
  }
  set->crs = crsOfOgcName(crs->get<std::string>());
  const auto identifier = document.find("identifier");
  set->name = identifier != document.end() && identifier->is_string()
                  ? identifier->get<std::string>()
                  : std::string("the tile matrix set");
  double metresPerUnit = 0;
  bool northFirst = false;
  if (!systemMeasures(set->crs, &metresPerUnit, &northFirst, error)) return false;
  readBoundingBox(document, northFirst, set);
  set->levels.clear();
  for (const nlohmann::json& level : *matrices) {
    const std::string which = "tileMatrix " + std::to_string(set->levels.size());
    TileMatrix matrix;
    if (!parseLevel(level, which, metresPerUnit, northFirst, &matrix, error)) return false;
    if (!set->levels.empty() && matrix.tileWidth != set->levels.front().tileWidth) {
      *error = which + "'s tiles are not the size of the first's, as a map's levels are";
      return false;
    }
    if (!set->levels.empty() && !(matrix.resolution < set->levels.back().resolution)) {
      *error = which + " is not finer than the one before";
      return false;
    }
    set->levels.push_back(matrix);
  }
  return true;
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

bool tileMatrixSetOf(const std::string& scheme, TileMatrixSet* set, std::string* error,
                     env::Env& env) {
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
  // Any other word names a file of its own, as a path.
  env::Env::FileStatus status;
  if (env.pathStatus(scheme, true, &status) != 0 && scheme.find('/') == std::string::npos &&
      scheme.find('.') == std::string::npos) {
    *error =
        "takes WebMercatorQuad (GoogleMapsCompatible), WorldCRS84Quad (InspireCRS84Quad) or "
        "the path of a tile matrix set's JSON file, not '" +
        scheme + "'";
    return false;
  }
  std::string text, why;
  if (!readSetFile(env, scheme, &text, &why) || !parseSetFile(text, set, &why)) {
    *error = "'" + scheme + "': " + why;
    return false;
  }
  return true;
}

namespace {

// The level of the map: the one asked for, else the first as fine as the
// image's pixels of `computed` size, within rounding, and then the
// strategy between it and the coarser one before it.
bool chooseLevel(const TileMatrixSet& set, double computed, const TilingRequest& request,
                 int* chosen, std::string* error) {
  const int count = static_cast<int>(set.levels.size());
  int level = request.zoomLevel;
  if (level >= count) {
    *error = "--zoom-level takes 0 to " + std::to_string(count - 1) + " in " + set.name + ", not " +
             std::to_string(level);
    return false;
  }
  if (level < 0) {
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
  *chosen = level;
  return true;
}

// The image's footprint, xmin, ymin, xmax, ymax. A footprint past the
// set's bounds (beyond Web Mercator's 85.05 degrees) is cut to them, as
// GDAL cuts it.
bool footprintIn(const WarpGrid& suggested, const TileMatrixSet& set, double box[4],
                 std::string* error) {
  const auto& t = suggested.place.transform;
  box[0] = t[0];
  box[3] = t[3];
  box[2] = box[0] + t[1] * suggested.width;
  box[1] = box[3] + t[5] * suggested.height;
  if (!set.bounded) return true;
  box[0] = std::max(box[0], set.bounds[0]);
  box[1] = std::max(box[1], set.bounds[1]);
  box[2] = std::min(box[2], set.bounds[2]);
  box[3] = std::min(box[3], set.bounds[3]);
  if (!(box[0] < box[2] && box[1] < box[3])) {
    *error = "the image lies outside " + set.name + "'s bounds";
    return false;
  }
  return true;
}

// Tiles of a level, [left, right) across and [top, bottom) down, counted
// from the set's corner.
struct TileSpan {
  std::int64_t left, top, right, bottom;
};

// The footprint in whole tiles of the level (of `step` tiles where levels
// are aligned).
TileSpan tilesOver(const TileMatrix& matrix, const double box[4], std::int64_t step) {
  const double tileX = matrix.resolution * matrix.tileWidth;
  const double tileY = matrix.resolution * matrix.tileHeight;
  constexpr double kEdge = 1e-8;  // of a tile: a footprint on a tile's edge takes no more
  const auto left =
      static_cast<std::int64_t>(std::floor((box[0] - matrix.originX) / tileX + kEdge));
  const auto top = static_cast<std::int64_t>(std::floor((matrix.originY - box[3]) / tileY + kEdge));
  const auto right =
      static_cast<std::int64_t>(std::ceil((box[2] - matrix.originX) / tileX - kEdge));
  const auto bottom =
      static_cast<std::int64_t>(std::ceil((matrix.originY - box[1]) / tileY - kEdge));
  const auto down = [step](std::int64_t n) {
    return (n >= 0 ? n / step : -((-n + step - 1) / step)) * step;
  };
  const auto up = [step](std::int64_t n) {
    return (n >= 0 ? (n + step - 1) / step : -(-n / step)) * step;
  };
  TileSpan span;
  span.left = down(left);
  span.top = down(top);
  span.right = std::max(up(right), span.left + step);
  span.bottom = std::max(up(bottom), span.top + step);
  return span;
}

}  // namespace

bool chooseTiledGrid(std::int32_t width, std::int32_t height, const GridPlace& from,
                     const TileMatrixSet& set, const std::string& targetCrs,
                     const TilingRequest& request, TiledGrid* tiled, std::string* error) {
  WarpGrid suggested;
  if (!chooseGrid(width, height, from, targetCrs, GridRequest{}, &suggested, error)) return false;
  int level = 0;
  if (!chooseLevel(set, suggested.place.transform[1], request, &level, error)) return false;
  const TileMatrix& matrix = set.levels[level];
  const int aligned = std::min(std::min(10, request.alignedLevels), level);
  const std::int64_t step = alignedTiles(set, level, aligned);
  if (step == 0) {
    *error = "--aligned-levels: the levels of " + set.name +
             " above the map's do not each hold a whole number of its tiles";
    return false;
  }
  double box[4];
  if (!footprintIn(suggested, set, box, error)) return false;
  const TileSpan span = tilesOver(matrix, box, step);
  const std::int64_t pixels = (span.right - span.left) * matrix.tileWidth;
  const std::int64_t lines = (span.bottom - span.top) * matrix.tileHeight;
  if (pixels > INT_MAX - 1 || lines > INT_MAX - 1) {
    *error = "the map at zoom level " + std::to_string(level) + " would be " +
             std::to_string(pixels) + " x " + std::to_string(lines) + " pixels, too many";
    return false;
  }
  const double tileX = matrix.resolution * matrix.tileWidth;
  const double tileY = matrix.resolution * matrix.tileHeight;
  tiled->grid.place.crs = targetCrs;
  tiled->grid.place.transform = {matrix.originX + static_cast<double>(span.left) * tileX,
                                 matrix.resolution,
                                 0,
                                 matrix.originY - static_cast<double>(span.top) * tileY,
                                 0,
                                 -matrix.resolution};
  tiled->grid.width = static_cast<std::int32_t>(pixels);
  tiled->grid.height = static_cast<std::int32_t>(lines);
  tiled->zoomLevel = level;
  tiled->tileSize = matrix.tileWidth;
  return true;
}

}  // namespace korvane::imagein
