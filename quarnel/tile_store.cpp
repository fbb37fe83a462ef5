/*
 * Appends compressed tiles to one scratch file and looks them up again by level and tile index.
 * Each writer claims its byte range with one atomic add and writes there without a lock. The range
 * is noted in the spans only after its writes succeed, and open() must succeed before the first
 * keep().
 */
#include "quarnel/tile_store.h"

namespace korvane::quarnel {

TileStore::TileStore(korvane::env::Env& env, const std::vector<LevelSize>& levels)
    : env_(env), levels_(levels) {
  for (const LevelSize& size : levels_)
    spans_.emplace_back(static_cast<std::size_t>(size.tilesDown()));
}

TileStore::~TileStore() {
  if (file_ >= 0) env_.close(file_);
}

int TileStore::open(const std::string& folder, const std::string& name, bool unnamed) {
  const int error = env_.openScratch(folder, name, &file_, unnamed);
  // Leaves nothing for the destructor to close.
  if (error != 0) file_ = -1;
  return error;
}

int TileStore::keep(const Tile& tile, const std::vector<std::uint8_t>& compressed,
                    const std::vector<std::uint8_t>* mask) {
  const std::size_t maskSize = mask != nullptr ? mask->size() : 0;
  // Image and mask are claimed together so they stay adjacent: from 1000, a 300-byte tile and
  // 20-byte mask take 1000 to 1319, and the next starts at 1320. A failed write keeps its claim.
  const std::uint64_t offset = end_.fetch_add(compressed.size() + maskSize);
  int error = env_.writeAt(file_, compressed.data(), compressed.size(), offset);
  if (error == 0 && maskSize > 0) {
    error = env_.writeAt(file_, mask->data(), maskSize, offset + compressed.size());
  }
  if (error != 0) return error;
  Span* row;
  {
    // A row's array is never replaced once made, so its pointer stays valid after the lock is
    // released.
    std::lock_guard<std::mutex> lock(rowsLock_);
    auto& rowSpans = spans_[tile.level][static_cast<std::size_t>(tile.row)];
    if (rowSpans == nullptr) {
      rowSpans.reset(new Span[static_cast<std::size_t>(levels_[tile.level].tilesAcross())]);
    }
    row = rowSpans.get();
  }
  Span& span = row[tile.column];
  span.offset = offset;
  span.size = static_cast<std::uint32_t>(compressed.size());
  span.maskSize = static_cast<std::uint32_t>(maskSize);
  return 0;
}

const TileStore::Span& TileStore::span(std::size_t level, std::int64_t index) const {
  const std::int64_t across = levels_[level].tilesAcross();
  // Indexes run row by row: with 5 tiles across, index 13 is row 2, column 3.
  return spans_[level][static_cast<std::size_t>(index / across)][index % across];
}

bool TileStore::readBack(std::uint64_t at, std::size_t length, std::vector<std::uint8_t>* data,
                         int* error) {
  data->resize(length);
  std::size_t got = 0;
  *error = env_.readAt(file_, data->data(), length, at, &got);
  return *error == 0 && got == length;
}

}  // namespace korvane::quarnel
