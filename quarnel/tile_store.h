// Where compressed tiles wait until the map is laid out: a scratch file
// beside the map (unnamed where the system has such files), each tile's
// bytes, and its mask's right after, noted by level, row and column.
//
// keep() may be called from any worker thread at once; span() and
// readBack() only once every tile is kept, from one thread.
#ifndef KORVANE_QUARNEL_TILE_STORE_H_
#define KORVANE_QUARNEL_TILE_STORE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "env/env.h"
#include "quarnel/pyramid.h"

namespace korvane::quarnel {

class TileStore {
 public:
  // Where a compressed tile waits.
  struct Span {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t maskSize = 0;  // the mask's tile, right after the image's
  };

  // For the tiles of `levels`, every file call through `env`, which
  // outlives the store.
  TileStore(korvane::env::Env& env, const std::vector<LevelSize>& levels);
  ~TileStore();
  TileStore(const TileStore&) = delete;
  TileStore& operator=(const TileStore&) = delete;

  // Makes the scratch file in `folder`, named `name` where it is not
  // `unnamed`; 0, or the system's error.
  int open(const std::string& folder, const std::string& name, bool unnamed);

  // Keeps `tile`'s compressed bytes and `mask`'s (none where null); 0, or
  // the system's error.
  int keep(const Tile& tile, const std::vector<std::uint8_t>& compressed,
           const std::vector<std::uint8_t>* mask);

  // The bytes kept so far.
  std::uint64_t bytes() const { return end_.load(); }

  // Where tile `index` of `level` waits.
  // REQUIRES: the tile was kept.
  const Span& span(std::size_t level, std::int64_t index) const;

  // `length` bytes from `at` into `data`; false with `error` the system's
  // (0 where the file ended early) when they cannot be read.
  bool readBack(std::uint64_t at, std::size_t length, std::vector<std::uint8_t>* data, int* error);

 private:
  korvane::env::Env& env_;
  std::vector<LevelSize> levels_;
  int file_ = -1;
  std::atomic<std::uint64_t> end_{0};
  // Per level and row of tiles, one per tile; a row exists once a tile of
  // it was kept, so memory follows the pixels that came, not the size the
  // header declared. `rowsLock_` guards making a row.
  std::vector<std::vector<std::unique_ptr<Span[]>>> spans_;
  std::mutex rowsLock_;
};

}  // namespace korvane::quarnel

#endif  // KORVANE_QUARNEL_TILE_STORE_H_
