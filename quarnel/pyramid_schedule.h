// When each overview tile can be made, and making it, as the tiles of the
// level above it are handled on any worker thread in any order. A 2 x 2
// method reduces each tile into its quarter of its parent as it comes, and
// the parent is complete once its last child is in; a kernel reads beyond
// the 2 x 2, so a tile waits until every tile of the next level that reads
// it is made, and each of those is made once every tile it reads has come.
// A made overview tile is handed to `ready`, on the worker thread that
// made it and outside the schedule's lock. reduce() and keep() may be
// called from any worker thread at once.
#ifndef KORVANE_QUARNEL_PYRAMID_SCHEDULE_H_
#define KORVANE_QUARNEL_PYRAMID_SCHEDULE_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "quarnel/pyramid.h"

namespace korvane::quarnel {

class OverviewSchedule {
 public:
  using Ready = std::function<void(Tile)>;

  // For the levels `sizes` of `layout`, made by `method`; `nodata` as the
  // pyramid takes it, and `mask` where alpha is kept as a mask of
  // coverage.
  // REQUIRES: method is not kDefault.
  OverviewSchedule(const PixelLayout& layout, const std::vector<LevelSize>& sizes,
                   Resampling method, const Nodata& nodata, bool mask, Ready ready);

  // Before `tile` is encoded: with a 2 x 2 method, reduces it into its
  // parent, handing the parent on when it is complete.
  void reduce(const Tile& tile);
  // Once `tile` is encoded: with a kernel, keeps it for the tiles of the
  // next level that read it, and makes those it was the last one for.
  void keep(Tile tile);

 private:
  bool hasParent(const Tile& tile) const { return tile.level + 1 < sizes_.size(); }
  void convolveReader(std::size_t level, std::int64_t column, std::int64_t row,
                      const TileRange& range);

  const PixelLayout layout_;
  const std::vector<LevelSize> sizes_;
  const Resampling method_;
  const bool kernel_;
  const Nodata nodata_;
  const bool mask_;
  const Ready ready_;

  // `lock_` guards the tiles waiting, not their pixels: a tile stays put
  // while others come and go, and children fill quarters of their own.
  std::mutex lock_;
  // Overview tiles whose children are still being reduced into them, per
  // level and tile index.
  std::vector<std::unordered_map<std::int64_t, Tile>> parents_;
  // With a kernel: per level and tile index, the tiles the next level
  // still reads, with how many of its tiles will, and per overview tile
  // how many of the tiles it reads have come.
  struct KeptTile {
    Tile tile;
    int readers = 0;
  };
  std::vector<std::unordered_map<std::int64_t, KeptTile>> kept_;
  std::vector<std::unordered_map<std::int64_t, std::int64_t>> readersReady_;
};

}  // namespace korvane::quarnel

#endif  // KORVANE_QUARNEL_PYRAMID_SCHEDULE_H_
