// The reference raster library's map writer: turns the bands the converter
// hands over into a tiled TIFF with overview levels, cloud-optimised by
// default (every directory first, the smallest overview's tiles next, the
// main image's last).
//
// Tiles are reduced and compressed on a pool of worker threads of the
// library's own as soon as each is complete; process() only copies the
// band's lines into tiles and returns (waiting when too many tiles are on
// their way, so memory stays flat). Compressed tiles wait in an unnamed
// file beside the map until close() lays them out. The map is written to an
// unnamed file in the target's folder and appears at its path only when it
// is complete, so a failed or abandoned run leaves nothing behind and an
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
#include <unordered_map>
#include <vector>

#include "env/env.h"
#include "mapdesc/map_options.h"
#include "mapdesc/map_target.h"
#include "mapdesc/tiff_glue.h"
#include "quarnel/band_statistics.h"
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
using mapdesc::MapTarget;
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
  // Where a compressed tile waits.
  struct TileSpan {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t maskSize = 0;  // the mask's tile, right after the image's
  };

  bool fail(const std::string& text);
  // The refusal for a call with no map open.
  bool notOpen();
  void abandon();

  // create()'s steps.
  bool checkRequest(const MapRequest& request, const MapOptions& options);
  bool checkDataRequest(const MapRequest& request, const MapOptions& options);
  bool checkOptions(const MapRequest& request, const MapOptions& options);
  bool checkLossyCodec(const MapOptions& options);
  void takeOptions(const MapOptions& options);
  void planLevels();
  bool takeCodecTables();
  bool openFiles();
  bool openMapFile();
  std::string temporaryPath(mapdesc::TemporaryKind kind);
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
    explicit WorkerTools(const MapWriter& writer);
    TileEncoder encoder;
    TileEncoder maskEncoder;
    std::vector<std::uint8_t> stored;
    std::vector<std::uint8_t> compressed;
    std::vector<std::uint8_t> colours;  // with a mask: the colours alone
    std::vector<std::uint8_t> maskBits;
    std::vector<std::uint8_t> maskCompressed;
  };
  void workOn(WorkerTools& tools);
  void handle(Tile& tile, WorkerTools& tools);
  void encode(const Tile& tile, WorkerTools& tools);
  void reduceToParent(const Tile& tile);
  // With a kernel: keeps `tile` for the tiles of the next level that read
  // it, and makes those it was the last one for, from the tiles of `range`.
  void offerToReaders(Tile tile);
  void convolveReader(std::size_t level, std::int64_t column, std::int64_t row,
                      const TileRange& range);
  void keepCompressed(const Tile& tile, const std::vector<std::uint8_t>& compressed,
                      const std::vector<std::uint8_t>* mask);
  // Compresses `data` for `tile`; false, the worker's failure said, when
  // the encoder fails.
  bool encodes(const Tile& tile, TileEncoder& encoder, const std::uint8_t* data,
               std::vector<std::uint8_t>* compressed);
  void splitAlpha(const Tile& tile, WorkerTools& tools);
  void failWorker(const std::string& text);
  void noteEncoded();

  bool describeLevel(TIFF* tiff, std::size_t level);
  bool describeMask(TIFF* tiff, std::size_t level);
  bool describePlace(TIFF* tiff);
  std::vector<std::string> statedColours() const;
  bool copyLevelTiles(TIFF* tiff, std::size_t level, bool mask, std::uint64_t totalBytes,
                      std::uint64_t* copiedBytes);
  bool layOut();
  bool publish();
  bool replaceTarget();

  friend struct MapFileIo;

  korvane::env::Env& env_;
  std::mt19937 random_;  // for temporary names; main thread only
  MapRequest request_;
  MapTarget target_;
  PixelLayout layout_;
  std::int32_t tileSize_ = 256;
  TileFormat format_;
  std::vector<std::uint8_t> jpegTables_;  // with JPEG tiles: every directory's tables
  // Alpha kept as a mask of its own (1 bit, deflate) beside each level,
  // for codecs that cannot hold it (JPEG).
  bool mask_ = false;
  TileFormat maskFormat_;
  Layout fileLayout_ = Layout::kCloudOptimised;
  CrsIdentity crs_;
  bool placed_ = false;
  GeoTransform transform_{};
  GeoKeys geoKeys_;  // written as they are, over crs_
  std::string nodata_;
  Resampling resampling_ = Resampling::kAverage;
  std::vector<std::pair<std::string, std::string>> metadata_;
  std::vector<std::string> bandDescriptions_;
  std::vector<mapdesc::BandColour> bandColours_;  // a data raster's, from the first band
  std::int32_t alphaBand_ = 0;                    // a data raster's, from 1; 0: none
  bool statistics_ = false;
  BandStatistics bandStatistics_;
  std::int64_t creationTime_ = 0;
  std::int64_t nodataValue_ = -1;  // the nodata sample; -1: none
  DataNodata dataNodata_;          // a data raster's
  std::vector<LevelSize> sizes_;
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
  std::size_t lineBytes_ = 0;      // a line as delivered, without padding
  std::size_t stride_ = 0;         // a line in a band
  std::int32_t bandArgument_ = 0;  // the third argument of the first band
  std::int64_t linesReceived_ = 0;
  std::vector<Tile> mainRow_;  // main thread only: the row of tiles being filled

  int mapFile_ = -1;            // the map, ours to link
  std::uint64_t mapPlace_ = 0;  // where libtiff reads and writes next
  std::string namedTemporary_;  // where unnamed files are not to be had
  int tileFile_ = -1;           // compressed tiles until close()
  std::atomic<std::uint64_t> tileFileEnd_{0};
  // Per level and row of tiles, one per tile; a row exists once a tile of
  // it was kept. `spansLock_` guards making a row.
  std::vector<std::vector<std::unique_ptr<TileSpan[]>>> spans_;
  std::mutex spansLock_;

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

  // Overview tiles whose children are still being reduced into them, per
  // level and tile index.
  std::mutex parentsLock_;
  std::vector<std::unordered_map<std::int64_t, Tile>> parents_;
  // With a kernel, under the same lock: per level and tile index, the
  // tiles the next level still reads, with how many of its tiles will,
  // and per overview tile how many of the tiles it reads have come.
  struct KeptTile {
    Tile tile;
    int readers = 0;
  };
  std::vector<std::unordered_map<std::int64_t, KeptTile>> kept_;
  std::vector<std::unordered_map<std::int64_t, std::int64_t>> readersReady_;

  std::int64_t tilesTotal_ = 0;
  std::atomic<std::int64_t> tilesEncoded_{0};
  std::atomic<std::int32_t> progress_{0};
  std::string error_;
  std::string refusal_;               // why an open map was abandoned; empty: it was not
  mapdesc::TiffMessages tiffErrors_;  // libtiff's on the map
  bool open_ = false;
  bool unnamedFilesWanted_ = true;
  std::int64_t classicTiffLimit_ = kClassicTiffLimit;
  bool unnamedFiles_ = true;
};

}  // namespace korvane::quarnel

#endif  // KORVANE_QUARNEL_MAP_WRITER_H_
