// What a map is to be, decided once from the converter's request and the
// map options before any pixel arrives: its pixel layout and levels, how
// its tiles are stored, its nodata, its place and its descriptions, and
// whether it becomes a BigTIFF. Made (and refused) by planMap(); never
// changed after, so the writer's workers read it without a lock.
#ifndef KORVANE_QUARNEL_MAP_PLAN_H_
#define KORVANE_QUARNEL_MAP_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mapdesc/map_options.h"
#include "quarnel/pyramid.h"
#include "quarnel/tile_encoder.h"

namespace korvane::quarnel {

// The map's description, as the options and the target checks give it.
using mapdesc::Compression;
using mapdesc::CrsIdentity;
using mapdesc::GeoKeys;
using mapdesc::GeoTransform;
using mapdesc::Layout;
using mapdesc::MapOptions;
using mapdesc::Predictor;
using mapdesc::Resampling;

struct MapRequest {
  std::string path;
  std::string title;
  std::string attribution;  // empty: none
  std::int32_t pixelsPerLine = 0;
  std::int32_t negatedLineCount = 0;
  std::int32_t bitsPerPixel = 0;
  std::vector<std::int32_t> palette;  // 0x00RRGGBB entries; empty: grey
};

// How tiles of `layout` are stored under `options`: what the map's
// directories say of them and what its encoders take. With JPEG and alpha,
// the colours alone (alpha goes into a mask beside them).
TileFormat tileFormatFor(const PixelLayout& layout, const MapOptions& options);

// What a classic TIFF's 32-bit offsets reach, less a margin for the
// directories.
constexpr std::int64_t kClassicTiffLimit = (std::int64_t{1} << 32) - (std::int64_t{64} << 20);

// Whether the map must be a BigTIFF: when its tile data and tile tables
// could pass `limit`.
bool needsBigTiff(std::uint64_t tileDataBytes, std::int64_t tiles,
                  std::int64_t limit = kClassicTiffLimit);

// A map's nodata: the value as its samples hold it, and the text of its tag.
struct MapNodata {
  std::string text;  // as the map's tag holds it; empty: none
  Nodata value;
};

struct MapPlan {
  MapRequest request;
  PixelLayout layout;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t lineBytes = 0;  // a line as delivered, without padding
  std::size_t stride = 0;     // a line in a band
  std::int32_t tileSize = 256;
  std::vector<LevelSize> levels;  // the main image first
  std::int64_t tiles = 0;         // of every level
  std::int32_t threads = 1;

  TileFormat format;
  std::vector<std::uint8_t> jpegTables;  // with JPEG tiles: every directory's tables
  // The overviews' tiles, as the main image's unless their own compression
  // or quality is asked for (same samples, mask and planes).
  TileFormat overviewFormat;
  std::vector<std::uint8_t> overviewJpegTables;
  // Alpha kept as a mask of its own (1 bit, deflate) beside each level,
  // for codecs that cannot hold it (JPEG).
  bool mask = false;
  TileFormat maskFormat;
  Layout fileLayout = Layout::kCloudOptimised;
  Resampling resampling = Resampling::kAverage;  // never kDefault
  MapNodata nodata;

  bool placed = false;
  GeoTransform transform{};
  CrsIdentity crs;
  GeoKeys geoKeys;                    // written as they are, over crs
  std::vector<double> controlPoints;  // tie points, six numbers a point, where not placed
  std::vector<double> rpc;            // GDAL's RPC coefficients, as given

  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<mapdesc::BandItem> bandMetadata;
  std::vector<std::string> bandDescriptions;
  std::optional<double> scale;  // each band's, where given
  std::optional<double> offset;
  std::vector<std::optional<double>> bandScales;  // each band's, under `scale`
  std::vector<std::optional<double>> bandOffsets;
  std::vector<std::string> bandUnits;
  std::vector<mapdesc::BandColour> bandColours;  // a data raster's, from the first band
  std::int32_t alphaBand = 0;                    // a data raster's, from 1; 0: none
  bool statistics = false;
  std::int64_t creationTime = 0;

  bool unnamedFiles = true;
  std::int64_t classicTiffLimit = kClassicTiffLimit;

  const TileFormat& formatOf(std::size_t level) const {
    return level == 0 ? format : overviewFormat;
  }
  const std::vector<std::uint8_t>& jpegTablesOf(std::size_t level) const {
    return level == 0 ? jpegTables : overviewJpegTables;
  }

  // The tiles the map's tile tables list: every level's, its mask's, and
  // each band's of a planar map.
  std::int64_t tableEntries() const;
  bool bigTiff(std::uint64_t tileDataBytes) const {
    return needsBigTiff(tileDataBytes, tableEntries(), classicTiffLimit);
  }
};

// What the writer brings to a plan besides the request and the options.
struct PlanSetting {
  std::int64_t now = 0;  // the creation time where the options give none
  bool unnamedFiles = true;
  std::int64_t classicTiffLimit = kClassicTiffLimit;
};

// The map `request` and `options` make; false with `refusal` said when
// they make none.
bool planMap(const MapRequest& request, const MapOptions& options, const PlanSetting& setting,
             MapPlan* plan, std::string* refusal);

}  // namespace korvane::quarnel

#endif  // KORVANE_QUARNEL_MAP_PLAN_H_
