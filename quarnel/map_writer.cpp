#include "quarnel/map_writer.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <utility>

#include "quarnel/describe.h"
#include "quarnel/map_layout.h"

namespace korvane::quarnel {
namespace {

// Main-image tiles that may wait for a worker beyond the row being filled,
// per worker: enough to keep every worker busy while the next row arrives.
constexpr std::int64_t kQueuedTilesPerWorker = 2;

}  // namespace

MapWriter::MapWriter(bool unnamedFiles, std::int64_t classicTiffLimit)
    : MapWriter(korvane::env::Env::posix(), unnamedFiles, classicTiffLimit) {}

MapWriter::MapWriter(korvane::env::Env& env, bool unnamedFiles, std::int64_t classicTiffLimit)
    : env_(env),
      random_(std::random_device{}()),
      unnamedFilesWanted_(unnamedFiles),
      classicTiffLimit_(classicTiffLimit) {}

MapWriter::~MapWriter() { abandon(); }

bool MapWriter::fail(const std::string& text) {
  error_ = text.substr(0, 499);
  // What an open map was abandoned for, said again by every later call.
  if (open_ && refusal_.empty()) refusal_ = error_;
  abandon();
  return false;
}

bool MapWriter::notOpen() {
  if (refusal_.empty()) return fail("no map is open: CreateMap was not called or failed.");
  return fail("the map was abandoned after a refusal: " + refusal_);
}

void MapWriter::abandon() {
  // Queued tiles are dropped, not compressed.
  failed_.store(true);
  stopWorkers();
  if (mapFile_ >= 0) env_.close(mapFile_);
  mapFile_ = -1;
  tiles_.reset();
  if (!namedTemporary_.empty()) env_.remove(namedTemporary_);
  namedTemporary_.clear();
  mainRow_.clear();
  overviews_.reset();
  queue_.clear();
  open_ = false;
}

bool MapWriter::create(const MapRequest& request, const MapOptions& options) {
  if (open_) return fail("a map is already open; CreateMap was called twice.");
  refusal_.clear();
  std::string refusal;
  if (!mapdesc::resolveMapTarget(request.path, &target_, &refusal, env_)) return fail(refusal);
  auto plan = std::make_unique<MapPlan>();
  const PlanSetting setting{env_.nowSeconds(), unnamedFilesWanted_, classicTiffLimit_};
  if (!planMap(request, options, setting, plan.get(), &refusal)) return fail(refusal);
  plan_ = std::move(plan);
  tileSize_ = plan_->tileSize;
  startMap();
  if (!openFiles()) return false;
  mainTilesLimit_ = plan_->levels[0].tilesAcross() + kQueuedTilesPerWorker * plan_->threads;
  if (!startWorkers(plan_->threads)) return false;
  open_ = true;
  return true;
}

// The bookkeeping of a new map.
void MapWriter::startMap() {
  const MapPlan& plan = *plan_;
  if (plan.statistics) bandStatistics_.start(plan.layout, plan.nodata.value);
  bandArgument_ = 0;
  linesReceived_ = 0;
  tiles_ = std::make_unique<TileStore>(env_, plan.levels);
  overviews_ = std::make_unique<OverviewSchedule>(plan.layout, plan.levels, plan.resampling,
                                                  plan.nodata.value, plan.mask,
                                                  [this](Tile tile) { submit(std::move(tile)); });
  tilesEncoded_.store(0);
  progress_.store(0);
  failed_.store(false);
  workerError_.clear();
  inFlight_ = 0;
  mostInFlight_.store(0);
  mainTilesLive_ = 0;
}

std::string MapWriter::temporaryPath(mapdesc::TemporaryKind kind) {
  return target_.folder + "/" + mapdesc::temporaryName(kind, random_(), env_);
}

bool MapWriter::openFiles() {
  mapdesc::removeLeftovers(target_.folder, 0, env_);
  if (!openMapFile()) {
    return fail(describe("cannot create the map file in '%s': %s.", target_.folder.c_str(),
                         std::strerror(errno)));
  }
  // The compressed tiles need no name at all.
  if (const int error = tiles_->open(target_.folder, temporaryPath(mapdesc::TemporaryKind::kTiles),
                                     plan_->unnamedFiles);
      error != 0) {
    return fail(describe("cannot create room for the compressed tiles in '%s': %s.",
                         target_.folder.c_str(), std::strerror(error)));
  }
  return true;
}

// The map's file, unnamed where it can be, locked; false with errno set.
bool MapWriter::openMapFile() {
  // A new map is made as any new file is (the process's umask applies); one
  // that replaces a file keeps its permissions, and its owner and group
  // where this process may give them.
  const mode_t mode = target_.exists ? (target_.mode & 0777) : 0666;
  int error = plan_->unnamedFiles ? env_.openUnnamed(target_.folder, mode, &mapFile_) : EOPNOTSUPP;
  if (korvane::env::Env::lacksUnnamedFiles(error)) {
    const std::string name = temporaryPath(mapdesc::TemporaryKind::kMap);
    error = env_.createNew(name, 0600, &mapFile_);
    if (error == 0) namedTemporary_ = name;
  }
  if (error == 0) error = env_.lock(mapFile_);
  if (error != 0) {
    errno = error;
    return false;
  }
  if (target_.exists) {
    if (fchown(mapFile_, target_.owner, target_.group) != 0) {
      [[maybe_unused]] const int ignored = fchown(mapFile_, static_cast<uid_t>(-1), target_.group);
    }
    fchmod(mapFile_, mode);
  } else if (!namedTemporary_.empty()) {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(mapFile_, mode & ~mask);
  }
  return true;
}

bool MapWriter::startWorkers(std::int32_t threads) {
  stopping_ = false;
  for (std::int32_t k = 0; k < threads; ++k) {
    std::thread worker;
    if (const int error = env_.startThread([this] { work(); }, &worker); error != 0) {
      return fail(describe("cannot start %d threads to compress the map: %s.", threads,
                           std::strerror(error)));
    }
    workers_.push_back(std::move(worker));
  }
  return true;
}

void MapWriter::stopWorkers() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
  }
  workReady_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

bool MapWriter::workerFailed() {
  if (!failed_.load()) return false;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(lock_);
    text = workerError_;
  }
  return !fail(text);
}

void MapWriter::failWorker(const std::string& text) {
  std::lock_guard<std::mutex> lock(lock_);
  if (workerError_.empty()) workerError_ = text;
  failed_.store(true);
}

void MapWriter::submit(Tile tile) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    ++inFlight_;
    if (inFlight_ > mostInFlight_.load()) mostInFlight_.store(inFlight_);
    if (tile.level == 0) ++mainTilesLive_;
    queue_.push_back(std::move(tile));
  }
  workReady_.notify_one();
}

MapWriter::WorkerTools::WorkerTools(const MapPlan& plan)
    : encoder(plan.format),
      overviewEncoder(plan.overviewFormat),
      maskEncoder(plan.maskFormat),
      stored(plan.layout.rowBytes(plan.tileSize) * static_cast<std::size_t>(plan.tileSize)) {}

void MapWriter::work() {
  try {
    WorkerTools tools(*plan_);
    workOn(tools);
  } catch (const std::bad_alloc&) {
    // Before its first tile: the pool is one short, and the map fails.
    failWorker("out of memory while compressing the map.");
    workDone_.notify_all();
  }
}

void MapWriter::workOn(WorkerTools& tools) {
  for (;;) {
    Tile tile;
    {
      std::unique_lock<std::mutex> lock(lock_);
      workReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      tile = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!failed_.load()) {
      try {
        handle(tile, tools);
      } catch (const std::bad_alloc&) {
        failWorker("out of memory while compressing the map.");
      }
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      --inFlight_;
      if (tile.level == 0) --mainTilesLive_;
    }
    workDone_.notify_all();
  }
}

void MapWriter::handle(Tile& tile, WorkerTools& tools) {
  // A 2 x 2 method reduces the tile into its parent before it is encoded;
  // a kernel's tile waits, encoded, for the tiles of the next level that
  // read it.
  overviews_->reduce(tile);
  encodeAndKeep(tile, tools);
  overviews_->keep(std::move(tile));
}

void MapWriter::encodeAndKeep(const Tile& tile, WorkerTools& tools) {
  const PixelLayout& layout = plan_->layout;
  TileEncoder& encoder = tile.level == 0 ? tools.encoder : tools.overviewEncoder;
  const TileFormat& format = plan_->formatOf(tile.level);
  const auto size = static_cast<std::int32_t>(plan_->tileSize);
  if (plan_->mask) {
    splitAlpha(tile, tools);
    if (format.lossy() && format.bitsPerSample == 8) {
      fillHidden(tools.colours.data(), size, format.samplesPerPixel, format.samplesPerPixel,
                 tools.shown.data());
      padLossyTile(tile, format.samplesPerPixel, tools.colours.data());
    }
    if (encoder.takesPredicted()) predictColours(tools);
    if (compress(tile, encoder, tools.colours.data(), &tools.compressed) &&
        compress(tile, tools.maskEncoder, tools.maskBits.data(), &tools.maskCompressed)) {
      keepCompressed(tile, tools.compressed, &tools.maskCompressed);
    }
    return;
  }
  // Copied, swapped to R, G, B and predicted in one pass where the
  // encoder's codec takes predicted tiles.
  if (encoder.takesPredicted()) {
    storedPredictedTile(layout, tile, tools.stored.data());
  } else {
    storedTile(layout, tile, tools.stored.data());
  }
  if (format.lossy() && !layout.data() && layout.samples == 4 && layout.bitsPerSample == 8) {
    // R, G, B, A: the colours under alpha 0 filled, alpha kept.
    const std::size_t pixels = static_cast<std::size_t>(size) * size;
    tools.shown.resize(pixels);
    for (std::size_t p = 0; p < pixels; ++p) tools.shown[p] = tools.stored[4 * p + 3];
    fillHidden(tools.stored.data(), size, 4, 3, tools.shown.data());
  }
  if (format.lossy() && !layout.data() && layout.bitsPerSample == 8) {
    padLossyTile(tile, layout.samples, tools.stored.data());
  }
  if (compress(tile, encoder, tools.stored.data(), &tools.compressed)) {
    keepCompressed(tile, tools.compressed, nullptr);
  }
}

// Beyond the image's edge, a lossy tile holds the edge's pixels repeated to
// the end of the codec's block of 16 x 16 that the edge crosses, so that
// block codes no step, and zeros past it, blocks of one value that cost
// next to nothing (GDAL's tiles hold zeros there).
void MapWriter::padLossyTile(const Tile& tile, std::int32_t samples, std::uint8_t* pixels) const {
  const std::int32_t kBlock = plan_->formatOf(tile.level).compression == COMPRESSION_JPEG ? 16 : 1;
  const std::int32_t size = plan_->tileSize;
  if (tile.width == size && tile.height == size) return;
  const auto pixel = static_cast<std::size_t>(samples);
  const std::size_t row = pixel * static_cast<std::size_t>(size);
  const std::int32_t width = std::min(size, (tile.width + kBlock - 1) / kBlock * kBlock);
  const std::int32_t height = std::min(size, (tile.height + kBlock - 1) / kBlock * kBlock);
  for (std::int32_t y = 0; y < size; ++y) {
    std::uint8_t* to = pixels + static_cast<std::size_t>(y) * row;
    if (y >= height) {
      std::memset(to, 0, row);
      continue;
    }
    if (y >= tile.height) {
      std::memcpy(to, pixels + static_cast<std::size_t>(tile.height - 1) * row, row);
    }
    const std::uint8_t* edge = to + pixel * static_cast<std::size_t>(tile.width - 1);
    for (std::int32_t x = tile.width; x < width; ++x) {
      std::memcpy(to + pixel * static_cast<std::size_t>(x), edge, pixel);
    }
    std::memset(to + pixel * static_cast<std::size_t>(width), 0,
                pixel * static_cast<std::size_t>(size - width));
  }
}

bool MapWriter::compress(const Tile& tile, TileEncoder& encoder, const std::uint8_t* data,
                         std::vector<std::uint8_t>* compressed) {
  if (encoder.encode(data, compressed)) return true;
  failWorker(describe("cannot compress tile %lld of level %zu of '%s': %s.",
                      static_cast<long long>(tile.index(plan_->levels[tile.level])), tile.level,
                      plan_->request.path.c_str(), encoder.error().c_str()));
  return false;
}

// The colours (or a data raster's bands) and a mask from the last sample,
// alpha: a pixel is shown where its alpha is above 0 (1 bits, most
// significant first), as a mask of transparency is read.
void MapWriter::splitAlpha(const Tile& tile, WorkerTools& tools) {
  const PixelLayout& layout = plan_->layout;
  storedTile(layout, tile, tools.stored.data());
  const auto size = static_cast<std::size_t>(plan_->tileSize);
  const std::size_t maskRow = (size + 7) / 8;
  const std::size_t pixel = layout.rowBytes(1);
  const std::size_t alpha = pixel / static_cast<std::size_t>(layout.samples);
  const std::size_t kept = pixel - alpha;
  tools.colours.resize(size * size * kept);
  tools.maskBits.assign(maskRow * size, 0);
  tools.shown.resize(size * size);
  std::uint8_t* shown = tools.shown.data();
  const std::uint8_t* from = tools.stored.data();
  std::uint8_t* colours = tools.colours.data();
  for (std::size_t y = 0; y < size; ++y) {
    std::uint8_t* bits = tools.maskBits.data() + y * maskRow;
    for (std::size_t x = 0; x < size; ++x, from += pixel, colours += kept) {
      std::memcpy(colours, from, kept);
      const bool visible =
          std::any_of(from + kept, from + pixel, [](std::uint8_t b) { return b != 0; });
      *shown++ = visible ? 1 : 0;
      if (visible) bits[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
}

// The colours split from alpha, each sample less its left neighbour's.
void MapWriter::predictColours(WorkerTools& tools) const {
  const auto size = static_cast<std::size_t>(plan_->tileSize);
  for (std::size_t y = 0; y < size; ++y) {
    std::uint8_t* row = tools.colours.data() + y * size * 3;
    for (std::size_t k = size * 3 - 1; k >= 3; --k)
      row[k] = static_cast<std::uint8_t>(row[k] - row[k - 3]);
  }
}

void MapWriter::keepCompressed(const Tile& tile, const std::vector<std::uint8_t>& compressed,
                               const std::vector<std::uint8_t>* mask) {
  if (const int error = tiles_->keep(tile, compressed, mask); error != 0) {
    failWorker(describe("cannot keep the compressed tiles beside '%s': %s.",
                        plan_->request.path.c_str(), std::strerror(error)));
    return;
  }
  noteEncoded();
}

void MapWriter::noteEncoded() {
  const std::int64_t encoded = tilesEncoded_.fetch_add(1) + 1;
  progress_.store(static_cast<std::int32_t>(encoded * kEncodedPercent / plan_->tiles),
                  std::memory_order_relaxed);
}

bool MapWriter::startMainRow() {
  const std::int64_t across = plan_->levels[0].tilesAcross();
  {
    // The bound that keeps memory flat: wait for the workers to take
    // enough of the earlier rows.
    std::unique_lock<std::mutex> lock(lock_);
    workDone_.wait(lock,
                   [&] { return failed_.load() || mainTilesLive_ + across <= mainTilesLimit_; });
  }
  if (workerFailed()) return false;
  const std::int64_t row = linesReceived_ / tileSize_;
  mainRow_.clear();
  mainRow_.reserve(static_cast<std::size_t>(across));
  for (std::int64_t column = 0; column < across; ++column) {
    mainRow_.push_back(makeTile(plan_->layout, plan_->levels, 0, column, row));
  }
  return true;
}

bool MapWriter::process(const std::uint8_t* band, std::int32_t byteCount,
                        std::int32_t negatedBandLines) {
  if (!open_) return notOpen();
  if (workerFailed()) return false;
  if (negatedBandLines != -2 * tileSize_) {
    return fail(describe("a band must be announced as %d lines, twice the tile height, got %d.",
                         -2 * tileSize_, negatedBandLines));
  }
  if (bandArgument_ != 0 && negatedBandLines != bandArgument_) {
    return fail(
        describe("the band size changed from %d to %d lines.", bandArgument_, negatedBandLines));
  }
  bandArgument_ = negatedBandLines;
  if (band == nullptr || byteCount <= 0 ||
      static_cast<std::size_t>(byteCount) % plan_->stride != 0) {
    return fail(describe("a band of %d bytes is not a whole number of %zu-byte lines.", byteCount,
                         plan_->stride));
  }
  const std::int64_t lines = byteCount / static_cast<std::int64_t>(plan_->stride);
  if (lines > -std::int64_t{negatedBandLines}) {
    return fail(describe("a band of %lld lines is more than the %d announced.",
                         static_cast<long long>(lines), -negatedBandLines));
  }
  if (linesReceived_ + lines > plan_->height) {
    return fail(describe("the band brings lines %lld to %lld of a map of %lld lines.",
                         static_cast<long long>(linesReceived_ + 1),
                         static_cast<long long>(linesReceived_ + lines),
                         static_cast<long long>(plan_->height)));
  }
  // The band is the converter's again once this returns: its lines are
  // copied into tiles here, and everything else happens on the workers.
  const std::size_t tileRowBytes = plan_->layout.rowBytes(tileSize_);
  for (std::int64_t k = 0; k < lines; ++k) {
    const std::int64_t inRow = linesReceived_ % tileSize_;
    if (inRow == 0 && !startMainRow()) return false;
    const std::uint8_t* line = band + k * static_cast<std::int64_t>(plan_->stride);
    if (plan_->statistics) bandStatistics_.add(line, plan_->width);
    for (Tile& tile : mainRow_) {
      const std::size_t rowBytes = plan_->layout.rowBytes(tile.width);
      std::memcpy(tile.pixels.get() + inRow * static_cast<std::int64_t>(rowBytes),
                  line + static_cast<std::size_t>(tile.column) * tileRowBytes, rowBytes);
    }
    ++linesReceived_;
    if (inRow + 1 == mainRow_.front().height) {
      for (Tile& tile : mainRow_) submit(std::move(tile));
      mainRow_.clear();
    }
  }
  return true;
}

bool MapWriter::close() {
  if (!open_) return notOpen();
  if (linesReceived_ < plan_->height) {
    return fail(describe("the map '%s' is incomplete: received %lld of %lld lines.",
                         plan_->request.path.c_str(), static_cast<long long>(linesReceived_),
                         static_cast<long long>(plan_->height)));
  }
  {
    std::unique_lock<std::mutex> lock(lock_);
    // A failed worker may have left tiles no one takes.
    workDone_.wait(lock, [this] { return inFlight_ == 0 || failed_.load(); });
  }
  if (workerFailed()) return false;
  stopWorkers();
  if (tilesEncoded_.load() != plan_->tiles) {
    return fail(describe("the map '%s' lacks %lld tiles.", plan_->request.path.c_str(),
                         static_cast<long long>(plan_->tiles - tilesEncoded_.load())));
  }
  return layOut() && publish();
}

bool MapWriter::layOut() {
  std::vector<BandFigures> figures;
  if (plan_->statistics) figures = bandStatistics_.figures();
  MapLayout layout(env_, *plan_, *tiles_, mapFile_, std::move(figures), &progress_);
  return layout.write() || fail(layout.error());
}

bool MapWriter::publish() {
  if (const int error = env_.syncFile(mapFile_); error != 0) {
    return fail(describe("cannot store the map '%s': %s.", plan_->request.path.c_str(),
                         std::strerror(error)));
  }
  if (namedTemporary_.empty()) {
    // Give the unnamed file a name beside the target, then move it there in
    // one step, replacing what was at the path. A kill between the two
    // leaves a locked temporary file that the next map here removes.
    int error;
    std::string linked;
    do {
      linked = temporaryPath(mapdesc::TemporaryKind::kMap);
      error = env_.linkUnnamed(mapFile_, linked);
    } while (error == EEXIST);
    if (error != 0) {
      return fail(describe("cannot name the map beside '%s': %s.", plan_->request.path.c_str(),
                           std::strerror(error)));
    }
    namedTemporary_ = linked;
  }
  return replaceTarget();
}

// Moves the named map onto the target and makes the move last. Until the
// folder is synced the old map is kept under a second name, so a failure
// puts it back (or removes a map that replaced nothing).
bool MapWriter::replaceTarget() {
  std::string kept;
  if (target_.exists) {
    kept = temporaryPath(mapdesc::TemporaryKind::kMap);
    if (env_.link(target_.path, kept) != 0) kept.clear();  // no second names here: no way back
  }
  if (const int error = env_.rename(namedTemporary_, target_.path); error != 0) {
    if (!kept.empty()) env_.remove(kept);
    return fail(describe("cannot put the map at '%s': %s.", plan_->request.path.c_str(),
                         std::strerror(error)));
  }
  namedTemporary_.clear();
  if (const int error = env_.syncFolder(target_.folder); error != 0) {
    const bool restored = kept.empty() ? !target_.exists && env_.remove(target_.path) == 0
                                       : env_.rename(kept, target_.path) == 0;
    return fail(describe("cannot store the map '%s': %s (its folder could not be synced)%s.",
                         plan_->request.path.c_str(), std::strerror(error),
                         restored ? "" : "; the new map is in place but may not last"));
  }
  if (!kept.empty()) env_.remove(kept);
  abandon();
  progress_.store(100, std::memory_order_relaxed);
  return true;
}

}  // namespace korvane::quarnel
