/*
 * Makes overview tiles out of the finished tiles of the level above and passes each on through
 * `ready_`. Of reduce() and keep(), only the one that fits the method acts; the other returns at
 * once, as both do for a tile of the last level. Maps and counts are touched under `lock_`, while
 * reducing and convolving run outside it, so threads hold each other up only for bookkeeping. An
 * overview tile passed on has to come back through these calls before the next level can be made
 * from it.
 */
#include "quarnel/pyramid_schedule.h"

#include <utility>

namespace korvane::quarnel {

OverviewSchedule::OverviewSchedule(const PixelLayout& layout, const std::vector<LevelSize>& sizes,
                                   Resampling method, const Nodata& nodata, bool mask, Ready ready)
    : layout_(layout),
      sizes_(sizes),
      method_(method),
      kernel_(isKernel(method)),
      nodata_(nodata),
      mask_(mask),
      ready_(std::move(ready)),
      parents_(sizes.size()),
      kept_(sizes.size()),
      readersReady_(sizes.size()) {}

void OverviewSchedule::reduce(const Tile& tile) {
  if (kernel_ || !hasParent(tile)) return;
  const std::size_t level = tile.level + 1;
  const std::int64_t column = tile.column / 2;
  const std::int64_t row = tile.row / 2;
  const std::int64_t index = row * sizes_[level].tilesAcross() + column;
  Tile* parent;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto& waiting = parents_[level];
    auto found = waiting.find(index);
    if (found == waiting.end()) {
      found = waiting.emplace(index, makeTile(layout_, sizes_, level, column, row)).first;
    }
    // Rehashing the map or erasing other entries leaves this element at its address, so the
    // pointer holds after the lock is released.
    parent = &found->second;
  }
  if (layout_.data()) {
    reduceDataInto(layout_, tile, nodata_, method_, parent, mask_);
  } else {
    reduceInto(layout_, tile, nodata_, method_, parent, mask_);
    if (mask_) showWhereAnyIsShown(layout_, tile, method_, parent);
  }
  Tile complete;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Counted down only once the child's pixels are in. Taking the lock also makes the siblings'
    // writes visible to the thread that brings the count to 0: of four children, three return here
    // and the last takes the parent.
    if (--parent->childrenPending > 0) return;
    complete = std::move(*parent);
    parents_[level].erase(index);
  }
  ready_(std::move(complete));
}

void OverviewSchedule::keep(Tile tile) {
  if (!kernel_ || !hasParent(tile)) return;
  const std::size_t level = tile.level + 1;
  const LevelSize& next = sizes_[level];
  // Its readers are among the tiles next to the one it reduces into.
  struct Reader {
    std::int64_t column, row;
    TileRange sources;
  };
  std::vector<Reader> readers;
  // A tile in column 5 reduces into column 2, so columns 1 to 3 are tried.
  for (std::int64_t row = tile.row / 2 - 1; row <= tile.row / 2 + 1; ++row) {
    for (std::int64_t column = tile.column / 2 - 1; column <= tile.column / 2 + 1; ++column) {
      if (row < 0 || column < 0 || row >= next.tilesDown() || column >= next.tilesAcross())
        continue;
      const TileRange range = kernelSources(sizes_, level, column, row, method_);
      if (range.holds(tile.column, tile.row)) readers.push_back({column, row, range});
    }
  }
  std::vector<Reader> ready;
  {
    std::lock_guard<std::mutex> lock(lock_);
    const std::int64_t index = tile.index(sizes_[tile.level]);
    kept_[tile.level].emplace(index, KeptTile{std::move(tile), static_cast<int>(readers.size())});
    for (const Reader& reader : readers) {
      auto& count = readersReady_[level][reader.row * next.tilesAcross() + reader.column];
      if (++count < reader.sources.count()) continue;
      readersReady_[level].erase(reader.row * next.tilesAcross() + reader.column);
      ready.push_back(reader);
    }
  }
  // Left until the lock is released, as convolveReader() takes the same mutex, which is not
  // recursive.
  for (const Reader& reader : ready)
    convolveReader(level, reader.column, reader.row, reader.sources);
}

void OverviewSchedule::convolveReader(std::size_t level, std::int64_t column, std::int64_t row,
                                      const TileRange& range) {
  const std::int64_t across = sizes_[level - 1].tilesAcross();
  std::vector<KeptTile*> kept;
  std::vector<const Tile*> sources;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (std::int64_t r = range.firstRow; r <= range.lastRow; ++r) {
      for (std::int64_t c = range.firstColumn; c <= range.lastColumn; ++c) {
        // at() finds every source: this reader has not yet been counted off their `readers`, so
        // none can have been erased.
        kept.push_back(&kept_[level - 1].at(r * across + c));
        sources.push_back(&kept.back()->tile);
      }
    }
  }
  Tile made = makeTile(layout_, sizes_, level, column, row);
  convolveInto(layout_, sizes_, method_, range, sources.data(), nodata_, &made, mask_);
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (KeptTile* source : kept) {
      if (--source->readers == 0) kept_[level - 1].erase(source->tile.index(sizes_[level - 1]));
    }
  }
  ready_(std::move(made));
}

}  // namespace korvane::quarnel
