// Lays a planned map out in its file once every tile is compressed: each
// level's directory (and its mask's), its place on the earth and its
// descriptions, and the tiles read back from the tile store, cloud-
// optimised (every directory first, the smallest overview's tiles next,
// the main image's last) or plainly (each level's tiles, then its
// directory). Written through libtiff, every byte through the Env to the
// map's descriptor.
//
// One thread, after the workers are done; `progress` may be read from any.
#ifndef KORVANE_QUARNEL_MAP_LAYOUT_H_
#define KORVANE_QUARNEL_MAP_LAYOUT_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "env/env.h"
#include "mapdesc/tiff_glue.h"
#include "quarnel/band_statistics.h"
#include "quarnel/map_plan.h"
#include "quarnel/tile_store.h"

namespace korvane::quarnel {

// Progress while tiles are compressed, and once they are laid out.
constexpr std::int32_t kEncodedPercent = 89;
constexpr std::int32_t kLaidOutPercent = 99;

class MapLayout {
 public:
  // Writes to `mapFile` from its start; `plan`, `tiles` and `env` outlive
  // the layout. `figures` are the bands' statistics, empty without.
  MapLayout(korvane::env::Env& env, const MapPlan& plan, TileStore& tiles, int mapFile,
            std::vector<BandFigures> figures, std::atomic<std::int32_t>* progress);

  // False with error() set when the map cannot be written whole.
  bool write();
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& text);
  bool writeDirectories(TIFF* tiff, std::size_t planes);
  bool describeLevel(TIFF* tiff, std::size_t level);
  bool describeCoding(TIFF* tiff, std::size_t level);
  std::vector<std::uint16_t> extraSamples() const;
  bool describeMainImage(TIFF* tiff);
  bool describeMask(TIFF* tiff, std::size_t level);
  bool describePlace(TIFF* tiff);
  bool describeKeys(TIFF* tiff);
  std::vector<std::string> statedColours() const;
  bool copyLevelTiles(TIFF* tiff, std::size_t level, bool mask);
  bool readTile(const TileStore::Span& span, bool mask, std::int32_t plane, std::size_t* bytes);

  friend struct MapFileIo;

  korvane::env::Env& env_;
  const MapPlan& plan_;
  TileStore& tiles_;
  const int mapFile_;
  const std::vector<BandFigures> figures_;
  std::atomic<std::int32_t>* const progress_;
  std::uint64_t place_ = 0;  // where libtiff reads and writes next
  std::uint64_t totalBytes_ = 0;
  std::uint64_t copiedBytes_ = 0;
  std::vector<std::uint8_t> data_;  // the tile being copied
  mapdesc::TiffMessages tiffErrors_;
  std::string error_;
};

}  // namespace korvane::quarnel

#endif  // KORVANE_QUARNEL_MAP_LAYOUT_H_
