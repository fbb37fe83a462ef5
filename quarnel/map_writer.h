// The reference raster library's map writer: turns the bands the converter
// hands over into a tiled TIFF with overview levels, cloud-optimised by
// default (every directory first, the smallest overview's tiles next, the
// main image's last).
//
// create() plans the map (map_plan.h) and opens its files. Tiles are
// reduced and compressed on a pool of worker threads of the library's own
// as soon as each is complete, the overviews made as their tiles can be
// (pyramid_schedule.h); process() only copies the band's lines into tiles
// and returns (waiting when too many tiles are on their way, so memory
// stays flat). Compressed tiles wait beside the map (tile_store.h) until
// close() lays them out (map_layout.h). The map is written to an unnamed
// file in the target's folder and appears at its path only when it is
// complete, so a failed or abandoned run leaves nothing behind and an
// existing file untouched.
//
// One map per writer. create(), process() and close() are called one at a
// time (close() possibly on another thread than the rest); progress() may
// be called from any thread at any time. A worker's failure is reported by
// the next of the three.
#ifndef KORVANE_QUARNEL_MAP_WRITER_H_
#define KORVANE_QUARNEL_MAP_WRITER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "env/env.h"
#include "mapdesc/map_options.h"
#include "mapdesc/map_target.h"
#include "quarnel/band_statistics.h"
#include "quarnel/map_plan.h"
#include "quarnel/pyramid.h"
#include "quarnel/pyramid_schedule.h"
#include "quarnel/tile_encoder.h"
#include "quarnel/tile_store.h"

namespace korvane::quarnel {

using mapdesc::MapTarget;

class MapWriter {
 public:
  // `unnamedFiles` false writes through named temporary files, as on file
  // systems that have no unnamed ones. `classicTiffLimit` is where maps
  // become BigTIFFs (lower only in tests, which cannot write 4 GiB).
  explicit MapWriter(bool unnamedFiles = true, std::int64_t classicTiffLimit = kClassicTiffLimit);
  // Every file, thread and clock call through `env`, which outlives the writer.
  explicit MapWriter(korvane::env::Env& env, bool unnamedFiles = true,
                     std::int64_t classicTiffLimit = kClassicTiffLimit);
  ~MapWriter();
  MapWriter(const MapWriter&) = delete;
  MapWriter& operator=(const MapWriter&) = delete;

  // Each returns false with error() set when the call fails.
  bool create(const MapRequest& request, const MapOptions& options = {});
  bool process(const std::uint8_t* band, std::int32_t byteCount, std::int32_t negatedBandLines);
  bool close();

  const std::string& error() const { return error_; }

  // The tiles' width and height, which the converter's bands follow: two
  // tile rows each. Set by create().
  std::int32_t tileSize() const { return tileSize_; }

  // Percent of the work done: compressing tiles up to 89, laying them out
  // in the file up to 99, and 100 only once the map is complete and in place.
  std::int32_t progress() const { return progress_.load(std::memory_order_relaxed); }

  // The most tiles that were queued for the workers or being handled at
  // once, overviews' included: what bounds the writer's memory, whatever the
  // image's height.
  std::int64_t mostTilesInFlight() const { return mostInFlight_.load(); }

 private:
  bool fail(const std::string& text);
  // The refusal for a call with no map open.
  bool notOpen();
  void abandon();

  // create()'s steps.
  bool openFiles();
  bool openMapFile();
  std::string temporaryPath(mapdesc::TemporaryKind kind);
  void startMap();
  bool startWorkers(std::int32_t threads);
  void stopWorkers();
  // The worker failure to report, when there was one.
  bool workerFailed();

  // Main thread: the tiles of the next row of the main image.
  bool startMainRow();
  void submit(Tile tile);
  void work();
  // A worker's encoders and buffers, kept from tile to tile.
  struct WorkerTools {
    explicit WorkerTools(const MapPlan& plan);
    TileEncoder encoder;
    TileEncoder overviewEncoder;  // the overviews' own codec, where they have one
    TileEncoder maskEncoder;
    std::vector<std::uint8_t> stored;
    std::vector<std::uint8_t> compressed;
    std::vector<std::uint8_t> colours;  // with a mask: the colours alone
    std::vector<std::uint8_t> maskBits;
    std::vector<std::uint8_t> shown;  // each pixel's alpha, where a lossy codec fills under 0
    std::vector<std::uint8_t> maskCompressed;
  };
  void workOn(WorkerTools& tools);
  void handle(Tile& tile, WorkerTools& tools);
  void encodeAndKeep(const Tile& tile, WorkerTools& tools);
  void keepCompressed(const Tile& tile, const std::vector<std::uint8_t>& compressed,
                      const std::vector<std::uint8_t>* mask);
  // Compresses `data` for `tile`; false, the worker's failure said, when
  // the encoder fails.
  void padLossyTile(const Tile& tile, std::int32_t samples, std::uint8_t* pixels) const;
  bool compress(const Tile& tile, TileEncoder& encoder, const std::uint8_t* data,
                std::vector<std::uint8_t>* compressed);
  void splitAlpha(const Tile& tile, WorkerTools& tools);
  void predictColours(WorkerTools& tools) const;
  void failWorker(const std::string& text);
  void noteEncoded();

  bool layOut();
  bool publish();
  bool replaceTarget();

  korvane::env::Env& env_;
  std::mt19937 random_;  // for temporary names; main thread only
  MapTarget target_;
  // The open map's plan: read by every thread, changed by none.
  std::unique_ptr<const MapPlan> plan_;
  std::int32_t tileSize_ = 256;
  BandStatistics bandStatistics_;
  std::int32_t bandArgument_ = 0;  // the third argument of the first band
  std::int64_t linesReceived_ = 0;
  std::vector<Tile> mainRow_;  // main thread only: the row of tiles being filled

  int mapFile_ = -1;                  // the map, ours to link
  std::string namedTemporary_;        // where unnamed files are not to be had
  std::unique_ptr<TileStore> tiles_;  // compressed tiles until close()
  std::unique_ptr<OverviewSchedule> overviews_;

  // The pool. `lock_` guards the queue, the counts and the worker error.
  std::vector<std::thread> workers_;
  std::mutex lock_;
  std::condition_variable workReady_;
  std::condition_variable workDone_;
  std::deque<Tile> queue_;
  bool stopping_ = false;
  std::int64_t inFlight_ = 0;                  // tiles queued or being handled
  std::atomic<std::int64_t> mostInFlight_{0};  // the most inFlight_ was
  std::int64_t mainTilesLive_ = 0;             // tiles of the main image not yet handled
  std::int64_t mainTilesLimit_ = 0;            // how many may be, the row being filled included
  std::string workerError_;
  std::atomic<bool> failed_{false};

  std::atomic<std::int64_t> tilesEncoded_{0};
  std::atomic<std::int32_t> progress_{0};
  std::string error_;
  std::string refusal_;  // why an open map was abandoned; empty: it was not
  bool open_ = false;
  bool unnamedFilesWanted_ = true;
  std::int64_t classicTiffLimit_ = kClassicTiffLimit;
};

}  // namespace korvane::quarnel

#endif  // KORVANE_QUARNEL_MAP_WRITER_H_
