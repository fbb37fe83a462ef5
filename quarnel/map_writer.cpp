#include "quarnel/map_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <geotiff.h>
#include <geovalues.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <system_error>

#include "mapdesc/gdal_metadata.h"
#include "mapdesc/tiff_glue.h"

namespace korvane::quarnel {
namespace {

// A tile's entries in the tile tables: offset and byte count, 8 bytes each
// at most.
constexpr std::int64_t kTileTableBytes = 16;

// Main-image tiles that may wait for a worker beyond the row being filled,
// per worker: enough to keep every worker busy while the next row arrives.
constexpr std::int64_t kQueuedTilesPerWorker = 2;

// Progress while tiles are compressed, and once they are laid out.
constexpr std::int32_t kEncodedPercent = 89;
// The largest whole tile a data raster may have (a tile of 256 x 256
// pixels of 255 float64 samples is 128 MiB).
constexpr std::uint64_t kMostTileBytes = std::uint64_t{256} << 20;
constexpr std::int32_t kLaidOutPercent = 99;

std::string describe(const char* format, ...) {
  char text[480];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// TIFF's date and time, "YYYY:MM:DD HH:MM:SS", in UTC: the same instant
// gives the same bytes wherever the map is made.
std::string tiffDate(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32] = "1970:01:01 00:00:00";
  if (gmtime_r(&time, &parts) != nullptr)
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &parts);
  return text;
}

// The items, band descriptions, colours and statistics as GDAL's metadata
// items. Colours are GDAL's names, empty for the bands whose tags say theirs.
std::string metadataXml(const std::vector<std::pair<std::string, std::string>>& items,
                        const std::vector<std::string>& descriptions,
                        const std::vector<std::string>& colours,
                        const std::vector<BandFigures>& figures) {
  std::vector<mapdesc::GdalItem> out;
  for (const auto& [key, value] : items) out.push_back({key, value, -1, ""});
  for (std::size_t band = 0; band < descriptions.size(); ++band) {
    out.push_back({"DESCRIPTION", descriptions[band], static_cast<int>(band), "description"});
  }
  for (std::size_t band = 0; band < colours.size(); ++band) {
    if (colours[band].empty()) continue;
    out.push_back({"COLORINTERP", colours[band], static_cast<int>(band), "colorinterp"});
  }
  for (std::size_t band = 0; band < figures.size(); ++band) {
    const BandFigures& f = figures[band];
    if (f.valid == 0) continue;
    const std::pair<const char*, double> kItems[] = {{"STATISTICS_MAXIMUM", f.maximum},
                                                     {"STATISTICS_MEAN", f.mean},
                                                     {"STATISTICS_MINIMUM", f.minimum},
                                                     {"STATISTICS_STDDEV", f.deviation}};
    for (const auto& [name, value] : kItems) {
      char number[40];
      std::snprintf(number, sizeof number, "%.17g", value);
      out.push_back({name, number, static_cast<int>(band), ""});
    }
  }
  return mapdesc::gdalMetadataXml(out);
}

std::uint16_t tiffCompression(Compression compression) {
  switch (compression) {
    case Compression::kDeflate:
      return COMPRESSION_ADOBE_DEFLATE;
    case Compression::kZstd:
      return COMPRESSION_ZSTD;
    case Compression::kLzw:
      return COMPRESSION_LZW;
    case Compression::kJpeg:
      return COMPRESSION_JPEG;
    case Compression::kWebp:
      return COMPRESSION_WEBP;
    case Compression::kLerc:
      return COMPRESSION_LERC;
    case Compression::kNone:
      break;
  }
  return COMPRESSION_NONE;
}

// A data raster whose bands 1 to 3 are red, green and blue, none of them
// alpha, is stored as RGB, so that every reader shows it in colour.
bool rgbData(const PixelLayout& layout, const MapOptions& options) {
  using mapdesc::BandColour;
  const std::vector<BandColour>& colours = options.bandColours;
  return layout.data() && colours.size() >= 3 && colours[0] == BandColour::kRed &&
         colours[1] == BandColour::kGreen && colours[2] == BandColour::kBlue &&
         (options.alphaBand == 0 || options.alphaBand > 3);
}

}  // namespace

TileFormat tileFormatFor(const PixelLayout& layout, const MapOptions& options) {
  const std::uint16_t compression = tiffCompression(options.compression);
  TileFormat format;
  format.tileSize = options.tileSize;
  format.bitsPerSample = layout.bitsPerSample;
  format.samplesPerPixel = layout.samples;
  format.photometric = layout.samples > 1 ? PHOTOMETRIC_RGB
                       : layout.palette   ? PHOTOMETRIC_PALETTE
                                          : PHOTOMETRIC_MINISBLACK;
  // With JPEG, alpha goes into a mask: the tiles hold the colours alone,
  // as YCbCr.
  if (compression == COMPRESSION_JPEG && layout.samples == 4) format.samplesPerPixel = 3;
  if (compression == COMPRESSION_JPEG && format.samplesPerPixel == 3) {
    format.photometric = PHOTOMETRIC_YCBCR;
  }
  format.compression = compression;
  format.level = mapdesc::effectiveLevel(options);
  format.quality = mapdesc::effectiveQuality(options);
  format.lossless = options.lossless;
  format.maxZError = options.maxZError;
  // Differences from the left help continuous tones; on palette indices
  // and packed samples they make files larger. JPEG, WebP and LERC code
  // the samples themselves.
  const bool ownCoding = compression == COMPRESSION_JPEG || compression == COMPRESSION_WEBP ||
                         compression == COMPRESSION_LERC;
  format.horizontalPredictor =
      compression != COMPRESSION_NONE && !ownCoding &&
      (options.predictor == Predictor::kHorizontal ||
       (options.predictor == Predictor::kAuto && layout.bitsPerSample >= 8 && !layout.palette));
  if (layout.data()) {
    // Integers take the horizontal predictor, floating samples TIFF's
    // floating-point one, both applied by libtiff.
    const bool floating = mapdesc::isFloat(layout.type);
    format.throughLibtiff = true;
    format.sampleFormat = floating                         ? SAMPLEFORMAT_IEEEFP
                          : mapdesc::isSigned(layout.type) ? SAMPLEFORMAT_INT
                                                           : SAMPLEFORMAT_UINT;
    format.photometric = rgbData(layout, options) ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    format.floatingPredictor = format.horizontalPredictor && floating;
    format.horizontalPredictor = format.horizontalPredictor && !floating;
    format.planar = compression == COMPRESSION_LERC && floating && layout.samples > 1;
  }
  return format;
}

bool needsBigTiff(std::uint64_t tileDataBytes, std::int64_t tiles, std::int64_t limit) {
  return static_cast<std::int64_t>(tileDataBytes) + tiles * kTileTableBytes > limit;
}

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
  if (tileFile_ >= 0) env_.close(tileFile_);
  tileFile_ = -1;
  if (!namedTemporary_.empty()) env_.remove(namedTemporary_);
  namedTemporary_.clear();
  mainRow_.clear();
  parents_.clear();
  kept_.clear();
  readersReady_.clear();
  spans_.clear();
  queue_.clear();
  open_ = false;
}

bool MapWriter::create(const MapRequest& request, const MapOptions& options) {
  if (open_) return fail("a map is already open; CreateMap was called twice.");
  refusal_.clear();
  std::string refusal;
  if (!mapdesc::resolveMapTarget(request.path, &target_, &refusal)) return fail(refusal);
  if (!checkRequest(request, options) || !checkOptions(request, options)) return false;
  request_ = request;
  takeOptions(options);
  planLevels();
  if (!takeCodecTables() || !openFiles()) return false;
  const std::int32_t threads = mapdesc::effectiveThreads(options);
  mainTilesLimit_ = sizes_[0].tilesAcross() + kQueuedTilesPerWorker * threads;
  if (!startWorkers(threads)) return false;
  open_ = true;
  return true;
}

// The job header's numbers and the palette, and the pixel layout they make.
bool MapWriter::checkRequest(const MapRequest& request, const MapOptions& options) {
  if (request.pixelsPerLine < 1) {
    return fail(describe("pixels per line must be at least 1, got %d.", request.pixelsPerLine));
  }
  if (request.negatedLineCount >= 0) {
    return fail(
        describe("the line count must arrive negated, below 0 for rows sent top down, "
                 "got %d.",
                 request.negatedLineCount));
  }
  const std::int32_t bits = request.bitsPerPixel;
  const std::size_t entries = request.palette.size();
  if (options.samples != SampleType::kUnset) return checkDataRequest(request, options);
  if (!pixelLayoutFor(bits, false, &layout_)) {
    return fail(
        describe("%d bits per pixel are not supported; use 1, 4 or 8 (palette or grey), "
                 "16 (grey), 24 (B, G, R), 32 (B, G, R, A), 48 (B, G, R) or 64 (B, G, R, A).",
                 bits));
  }
  if (entries > 0 && !pixelLayoutFor(bits, true, &layout_)) {
    return fail(
        describe("a value list (palette) is only used with 1, 4 or 8 bits per pixel, "
                 "got %zu values at %d bits.",
                 entries, bits));
  }
  if (entries > 0 && entries > (std::size_t{1} << bits)) {  // bits is 8 at most here
    return fail(describe("a palette of %zu entries does not fit %d bits per pixel (at most %d).",
                         entries, bits, 1 << bits));
  }
  for (std::size_t k = 0; k < entries; ++k) {
    if (request.palette[k] < 0 || request.palette[k] > 0xffffff) {
      return fail(describe("palette entry %zu is %d, outside 0x00RRGGBB.", k, request.palette[k]));
    }
  }
  return true;
}

// A data raster: the bits per pixel are its bands' samples, and it has no
// palette.
bool MapWriter::checkDataRequest(const MapRequest& request, const MapOptions& options) {
  layout_ = dataLayout(options.samples, options.bands);
  if (request.bitsPerPixel != layout_.bitsPerPixel) {
    return fail(
        describe("%d bits per pixel do not hold %d %s of %s (%d bits); the map options "
                 "%sSAMPLES and %sBANDS and the bits per pixel must agree.",
                 request.bitsPerPixel, options.bands, options.bands == 1 ? "band" : "bands",
                 mapdesc::sampleTypeName(options.samples), layout_.bitsPerPixel,
                 mapdesc::kMapOptionPrefix, mapdesc::kMapOptionPrefix));
  }
  if (!request.palette.empty()) {
    return fail("a data raster has no palette; the value list must be empty.");
  }
  if (options.alphaBand == 1) {
    return fail(describe("the map option %sALPHA is 1; a data raster's first band is no alpha.",
                         mapdesc::kMapOptionPrefix));
  }
  if (options.alphaBand > options.bands) {
    return fail(describe("the map option %sALPHA names band %d of a map of %d.",
                         mapdesc::kMapOptionPrefix, options.alphaBand, options.bands));
  }
  // A whole tile is made and held per worker: keep one within reach.
  const std::uint64_t tileBytes = static_cast<std::uint64_t>(layout_.rowBytes(options.tileSize)) *
                                  static_cast<std::uint64_t>(options.tileSize);
  if (tileBytes > kMostTileBytes) {
    return fail(
        describe("tiles of %d x %d pixels of %d bits are %llu bytes, more than %llu; "
                 "use a smaller KORVANE_MAP_BLOCKSIZE.",
                 options.tileSize, options.tileSize, layout_.bitsPerPixel,
                 static_cast<unsigned long long>(tileBytes),
                 static_cast<unsigned long long>(kMostTileBytes)));
  }
  return true;
}

// JPEG and WebP take 8-bit samples of the kinds they code; anything else
// is refused, naming what would take it.
bool MapWriter::checkLossyCodec(const MapOptions& options) {
  const bool jpeg = options.compression == Compression::kJpeg;
  if (options.compression == Compression::kLerc && !layout_.data()) {
    return fail(
        "LERC tiles take a data raster's bands (KORVANE_MAP_SAMPLES); use deflate, zstd "
        "or lzw.");
  }
  if (!jpeg && options.compression != Compression::kWebp) return true;
  const char* codec = jpeg ? "JPEG" : "WebP";
  if (layout_.data()) {
    return fail(
        describe("%s tiles take grey and colour, not a data raster's bands; use deflate, "
                 "zstd or lzw.",
                 codec));
  }
  if (layout_.palette) {
    return fail(
        describe("%s tiles cannot hold a palette's indices; use deflate, zstd or lzw.", codec));
  }
  if (layout_.bitsPerSample != 8) {
    return fail(describe("%s tiles take 8 bits per sample, not %d; use deflate, zstd or lzw.",
                         codec, layout_.bitsPerSample));
  }
  if (!jpeg && layout_.samples == 1) {
    return fail("WebP tiles take R, G, B (and alpha), not grey; use jpeg, deflate, zstd or lzw.");
  }
  return true;
}

// The map options that depend on the samples.
bool MapWriter::checkOptions(const MapRequest& request, const MapOptions& options) {
  // The converter's bands, of two tile rows, must fit 32 bits.
  const auto stride =
      static_cast<std::int64_t>(layout_.rowBytes(request.pixelsPerLine) + 3) / 4 * 4;
  if (stride * 2 * options.tileSize > std::numeric_limits<std::int32_t>::max()) {
    return fail(describe("a line of %d pixels at %d bits is too wide for bands of %d lines.",
                         request.pixelsPerLine, request.bitsPerPixel, 2 * options.tileSize));
  }
  if (!checkLossyCodec(options)) return false;
  // With JPEG, alpha is a mask and no band.
  const std::size_t bands =
      options.compression == Compression::kJpeg && layout_.samples == 4 ? 3 : layout_.samples;
  if (options.statistics && layout_.bitsPerSample < 8) {
    return fail(describe("the map option %sSTATISTICS takes samples of 8 bits or more, not %d.",
                         mapdesc::kMapOptionPrefix, layout_.bitsPerSample));
  }
  if (options.bandDescriptions.size() > bands) {
    return fail(
        describe("the map option %sDESCRIPTIONS describes %zu bands; the map has %zu%s.",
                 mapdesc::kMapOptionPrefix, options.bandDescriptions.size(), bands,
                 bands == 3 && layout_.samples == 4 ? " (with JPEG, alpha is its mask)" : ""));
  }
  if (options.bandColours.size() > bands) {
    return fail(
        describe("the map option %sCOLOURS gives %zu bands' colours; the map has %zu%s.",
                 mapdesc::kMapOptionPrefix, options.bandColours.size(), bands,
                 bands == 3 && layout_.samples == 4 ? " (with JPEG, alpha is its mask)" : ""));
  }
  if (layout_.palette && options.resampling != Resampling::kDefault &&
      options.resampling != Resampling::kNearest && options.resampling != Resampling::kMode) {
    return fail(
        describe("the map option %sRESAMPLING is '%s'; a palette's overviews take nearest "
                 "or mode, as its indices are no quantities.",
                 mapdesc::kMapOptionPrefix, mapdesc::resamplingName(options.resampling)));
  }
  if (options.predictor == Predictor::kHorizontal && mapdesc::isFloat(layout_.type)) {
    return fail(
        describe("the map option %sPREDICTOR is 'horizontal'; %s samples take auto (the "
                 "floating-point predictor) or none.",
                 mapdesc::kMapOptionPrefix, mapdesc::sampleTypeName(layout_.type)));
  }
  if (options.predictor == Predictor::kHorizontal && layout_.bitsPerSample < 8) {
    return fail(
        describe("the map option %sPREDICTOR is 'horizontal'; it takes horizontal only "
                 "with 8 bits per sample or more, not %d.",
                 mapdesc::kMapOptionPrefix, layout_.bitsPerSample));
  }
  if (!TIFFIsCODECConfigured(tiffCompression(options.compression))) {
    return fail(describe("the map option %sCOMPRESS asks for a compression this libtiff lacks.",
                         mapdesc::kMapOptionPrefix));
  }
  if (options.crs.epsg > 0xffff) {
    return fail(describe("the coordinate system EPSG:%d has a code GeoTIFF cannot store.",
                         options.crs.epsg));
  }
  std::uint32_t nodataValue = 0;
  std::string takes;
  dataNodata_ = DataNodata();
  if (layout_.data()) {
    dataNodata_.has = !options.nodata.empty();
    if (dataNodata_.has &&
        !mapdesc::nodataOfType(options.nodata, layout_.type, &dataNodata_.value, &takes)) {
      return fail(describe("the map option %sNODATA is '%s'; it takes %s.",
                           mapdesc::kMapOptionPrefix, options.nodata.c_str(), takes.c_str()));
    }
  } else if (!options.nodata.empty() &&
             !mapdesc::nodataSample(options.nodata, layout_.bitsPerSample, &nodataValue, &takes)) {
    return fail(describe("the map option %sNODATA is '%s'; it takes %s.", mapdesc::kMapOptionPrefix,
                         options.nodata.c_str(), takes.c_str()));
  }
  nodataValue_ = options.nodata.empty() ? -1 : std::int64_t{nodataValue};
  return true;
}

// The map's place and how its tiles are stored.
void MapWriter::takeOptions(const MapOptions& options) {
  fileLayout_ = options.layout;
  crs_ = options.crs;
  geoKeys_ = options.geoKeys;
  // Written as the samples hold it, in words GDAL reads back as that value.
  nodata_ = options.nodata.empty() ? ""
            : layout_.data()       ? mapdesc::nodataText(dataNodata_.value)
                                   : std::to_string(nodataValue_);
  resampling_ = options.resampling != Resampling::kDefault ? options.resampling
                : layout_.palette                          ? Resampling::kNearest
                                                           : Resampling::kAverage;
  metadata_ = options.metadata;
  bandDescriptions_ = options.bandDescriptions;
  bandColours_ = options.bandColours;
  alphaBand_ = options.alphaBand;
  statistics_ = options.statistics;
  if (statistics_) bandStatistics_.start(layout_, nodataValue_, dataNodata_);
  creationTime_ = options.creationTime >= 0 ? options.creationTime : env_.nowSeconds();
  width_ = request_.pixelsPerLine;
  height_ = -std::int64_t{request_.negatedLineCount};
  placed_ = options.hasTransform || options.hasCorners;
  transform_ = options.hasCorners ? mapdesc::transformFromCorners(
                                        options.corners[0], options.corners[1], options.corners[2],
                                        options.corners[3], width_, height_)
                                  : options.transform;
  unnamedFiles_ = unnamedFilesWanted_ && !options.namedTemporaries;
  tileSize_ = options.tileSize;
  format_ = tileFormatFor(layout_, options);
  // JPEG holds no alpha: the colours go into JPEG, and alpha into a mask
  // beside them.
  mask_ = format_.compression == COMPRESSION_JPEG && layout_.samples == 4;
  maskFormat_ = TileFormat();
  maskFormat_.tileSize = tileSize_;
  maskFormat_.bitsPerSample = 1;
  maskFormat_.samplesPerPixel = 1;
  maskFormat_.photometric = PHOTOMETRIC_MASK;
  maskFormat_.compression = COMPRESSION_ADOBE_DEFLATE;
  maskFormat_.level = 6;
}

// The levels, and the bookkeeping of a new map.
void MapWriter::planLevels() {
  lineBytes_ = layout_.rowBytes(width_);
  stride_ = (lineBytes_ + 3) / 4 * 4;
  bandArgument_ = 0;
  linesReceived_ = 0;
  sizes_ = levelSizes(width_, height_, tileSize_);
  tilesTotal_ = 0;
  spans_.clear();
  for (const LevelSize& size : sizes_) {
    tilesTotal_ += size.tiles();
    // A row of spans is made when its first tile is kept: memory follows
    // the pixels that came, not the size the header declared.
    spans_.emplace_back(static_cast<std::size_t>(size.tilesDown()));
  }
  parents_.clear();
  parents_.resize(sizes_.size());
  kept_.clear();
  kept_.resize(sizes_.size());
  readersReady_.clear();
  readersReady_.resize(sizes_.size());
  tilesEncoded_.store(0);
  tileFileEnd_.store(0);
  progress_.store(0);
  failed_.store(false);
  workerError_.clear();
  inFlight_ = 0;
  mostInFlight_.store(0);
  mainTilesLive_ = 0;
}

std::string MapWriter::temporaryPath(mapdesc::TemporaryKind kind) {
  return target_.folder + "/" + mapdesc::temporaryName(kind, random_());
}

// JPEG's tables, the same for every tile of the map: made once, by an
// encoder of the map's own.
bool MapWriter::takeCodecTables() {
  jpegTables_.clear();
  if (format_.compression != COMPRESSION_JPEG) return true;
  TileEncoder encoder(format_);
  if (!encoder.jpegTables(&jpegTables_)) {
    return fail("cannot set up JPEG tiles for '" + request_.path + "': " + encoder.error() + ".");
  }
  return true;
}

bool MapWriter::openFiles() {
  mapdesc::removeLeftovers(target_.folder, 0, env_);
  if (!openMapFile()) {
    return fail(describe("cannot create the map file in '%s': %s.", target_.folder.c_str(),
                         std::strerror(errno)));
  }
  // The compressed tiles need no name at all.
  if (const int error = env_.openScratch(
          target_.folder, temporaryPath(mapdesc::TemporaryKind::kTiles), &tileFile_, unnamedFiles_);
      error != 0) {
    tileFile_ = -1;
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
  int error = unnamedFiles_ ? env_.openUnnamed(target_.folder, mode, &mapFile_) : EOPNOTSUPP;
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

MapWriter::WorkerTools::WorkerTools(const MapWriter& writer)
    : encoder(writer.format_),
      maskEncoder(writer.maskFormat_),
      stored(writer.layout_.rowBytes(writer.tileSize_) *
             static_cast<std::size_t>(writer.tileSize_)) {}

void MapWriter::work() {
  try {
    WorkerTools tools(*this);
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
  const bool hasParent = tile.level + 1 < sizes_.size();
  const bool kernel = isKernel(resampling_);
  if (hasParent && !kernel) reduceToParent(tile);
  encode(tile, tools);
  // A kernel's tiles wait, encoded, for the tiles of the next level that
  // read them.
  if (hasParent && kernel) offerToReaders(std::move(tile));
}

void MapWriter::encode(const Tile& tile, WorkerTools& tools) {
  if (mask_) {
    splitAlpha(tile, tools);
    if (encodes(tile, tools.encoder, tools.colours.data(), &tools.compressed) &&
        encodes(tile, tools.maskEncoder, tools.maskBits.data(), &tools.maskCompressed)) {
      keepCompressed(tile, tools.compressed, &tools.maskCompressed);
    }
    return;
  }
  // Copied, swapped to R, G, B and predicted in one pass where the
  // encoder's codec takes predicted tiles.
  if (tools.encoder.takesPredicted()) {
    storedPredictedTile(layout_, tile, tools.stored.data());
  } else {
    storedTile(layout_, tile, tools.stored.data());
  }
  if (encodes(tile, tools.encoder, tools.stored.data(), &tools.compressed)) {
    keepCompressed(tile, tools.compressed, nullptr);
  }
}

void MapWriter::offerToReaders(Tile tile) {
  const std::size_t level = tile.level + 1;
  const LevelSize& next = sizes_[level];
  // Its readers are among the tiles next to the one it reduces into.
  struct Reader {
    std::int64_t column, row;
    TileRange sources;
  };
  std::vector<Reader> readers;
  for (std::int64_t row = tile.row / 2 - 1; row <= tile.row / 2 + 1; ++row) {
    for (std::int64_t column = tile.column / 2 - 1; column <= tile.column / 2 + 1; ++column) {
      if (row < 0 || column < 0 || row >= next.tilesDown() || column >= next.tilesAcross())
        continue;
      const TileRange range = kernelSources(sizes_, level, column, row, resampling_);
      if (range.holds(tile.column, tile.row)) readers.push_back({column, row, range});
    }
  }
  std::vector<Reader> ready;
  {
    std::lock_guard<std::mutex> lock(parentsLock_);
    const std::int64_t index = tile.index(sizes_[tile.level]);
    kept_[tile.level].emplace(index, KeptTile{std::move(tile), static_cast<int>(readers.size())});
    for (const Reader& reader : readers) {
      auto& count = readersReady_[level][reader.row * next.tilesAcross() + reader.column];
      if (++count < reader.sources.count()) continue;
      readersReady_[level].erase(reader.row * next.tilesAcross() + reader.column);
      ready.push_back(reader);
    }
  }
  for (const Reader& reader : ready)
    convolveReader(level, reader.column, reader.row, reader.sources);
}

void MapWriter::convolveReader(std::size_t level, std::int64_t column, std::int64_t row,
                               const TileRange& range) {
  const std::int64_t across = sizes_[level - 1].tilesAcross();
  std::vector<KeptTile*> kept;
  std::vector<const Tile*> sources;
  {
    // The tiles stay put while others come and go.
    std::lock_guard<std::mutex> lock(parentsLock_);
    for (std::int64_t r = range.firstRow; r <= range.lastRow; ++r) {
      for (std::int64_t c = range.firstColumn; c <= range.lastColumn; ++c) {
        kept.push_back(&kept_[level - 1].at(r * across + c));
        sources.push_back(&kept.back()->tile);
      }
    }
  }
  Tile made = makeTile(layout_, sizes_, level, column, row);
  convolveInto(layout_, sizes_, resampling_, range, sources.data(), nodataValue_, dataNodata_,
               &made);
  {
    std::lock_guard<std::mutex> lock(parentsLock_);
    for (KeptTile* tile : kept) {
      if (--tile->readers == 0) kept_[level - 1].erase(tile->tile.index(sizes_[level - 1]));
    }
  }
  submit(std::move(made));
}

bool MapWriter::encodes(const Tile& tile, TileEncoder& encoder, const std::uint8_t* data,
                        std::vector<std::uint8_t>* compressed) {
  if (encoder.encode(data, compressed)) return true;
  failWorker(describe("cannot compress tile %lld of level %zu of '%s': %s.",
                      static_cast<long long>(tile.index(sizes_[tile.level])), tile.level,
                      request_.path.c_str(), encoder.error().c_str()));
  return false;
}

// R, G, B, A as the colours and a mask: a pixel is shown where its alpha is
// above 0 (1 bits, most significant first), as a mask of transparency is
// read.
void MapWriter::splitAlpha(const Tile& tile, WorkerTools& tools) {
  storedTile(layout_, tile, tools.stored.data());
  const auto size = static_cast<std::size_t>(tileSize_);
  const std::size_t maskRow = (size + 7) / 8;
  tools.colours.resize(size * size * 3);
  tools.maskBits.assign(maskRow * size, 0);
  const std::uint8_t* from = tools.stored.data();
  std::uint8_t* colours = tools.colours.data();
  for (std::size_t y = 0; y < size; ++y) {
    std::uint8_t* bits = tools.maskBits.data() + y * maskRow;
    for (std::size_t x = 0; x < size; ++x, from += 4, colours += 3) {
      colours[0] = from[0], colours[1] = from[1], colours[2] = from[2];
      if (from[3] != 0) bits[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
}

void MapWriter::reduceToParent(const Tile& tile) {
  const std::size_t level = tile.level + 1;
  const std::int64_t column = tile.column / 2;
  const std::int64_t row = tile.row / 2;
  const std::int64_t index = row * sizes_[level].tilesAcross() + column;
  Tile* parent;
  {
    std::lock_guard<std::mutex> lock(parentsLock_);
    auto& waiting = parents_[level];
    auto found = waiting.find(index);
    if (found == waiting.end()) {
      found = waiting.emplace(index, makeTile(layout_, sizes_, level, column, row)).first;
    }
    parent = &found->second;  // stays put while other tiles come and go
  }
  // Children fill quarters of their own, so they reduce side by side.
  if (layout_.data()) {
    reduceDataInto(layout_, tile, dataNodata_, resampling_, parent);
  } else {
    reduceInto(layout_, tile, nodataValue_, resampling_, parent);
    if (mask_) showWhereAnyIsShown(layout_, tile, resampling_, parent);
  }
  std::lock_guard<std::mutex> lock(parentsLock_);
  if (--parent->childrenPending > 0) return;
  Tile complete = std::move(*parent);
  parents_[level].erase(index);
  submit(std::move(complete));
}

void MapWriter::keepCompressed(const Tile& tile, const std::vector<std::uint8_t>& compressed,
                               const std::vector<std::uint8_t>* mask) {
  const std::size_t maskSize = mask != nullptr ? mask->size() : 0;
  const std::uint64_t offset = tileFileEnd_.fetch_add(compressed.size() + maskSize);
  int error = env_.writeAt(tileFile_, compressed.data(), compressed.size(), offset);
  if (error == 0 && maskSize > 0) {
    error = env_.writeAt(tileFile_, mask->data(), maskSize, offset + compressed.size());
  }
  if (error != 0) {
    failWorker(describe("cannot keep the compressed tiles beside '%s': %s.", request_.path.c_str(),
                        std::strerror(error)));
    return;
  }
  TileSpan* row;
  {
    std::lock_guard<std::mutex> lock(spansLock_);
    auto& rowSpans = spans_[tile.level][static_cast<std::size_t>(tile.row)];
    if (rowSpans == nullptr) {
      rowSpans.reset(new TileSpan[static_cast<std::size_t>(sizes_[tile.level].tilesAcross())]);
    }
    row = rowSpans.get();
  }
  TileSpan& span = row[tile.column];
  span.offset = offset;
  span.size = static_cast<std::uint32_t>(compressed.size());
  span.maskSize = static_cast<std::uint32_t>(maskSize);
  noteEncoded();
}

void MapWriter::noteEncoded() {
  const std::int64_t encoded = tilesEncoded_.fetch_add(1) + 1;
  progress_.store(static_cast<std::int32_t>(encoded * kEncodedPercent / tilesTotal_),
                  std::memory_order_relaxed);
}

bool MapWriter::startMainRow() {
  const std::int64_t across = sizes_[0].tilesAcross();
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
    mainRow_.push_back(makeTile(layout_, sizes_, 0, column, row));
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
  if (band == nullptr || byteCount <= 0 || static_cast<std::size_t>(byteCount) % stride_ != 0) {
    return fail(describe("a band of %d bytes is not a whole number of %zu-byte lines.", byteCount,
                         stride_));
  }
  const std::int64_t lines = byteCount / static_cast<std::int64_t>(stride_);
  if (lines > -std::int64_t{negatedBandLines}) {
    return fail(describe("a band of %lld lines is more than the %d announced.",
                         static_cast<long long>(lines), -negatedBandLines));
  }
  if (linesReceived_ + lines > height_) {
    return fail(describe("the band brings lines %lld to %lld of a map of %lld lines.",
                         static_cast<long long>(linesReceived_ + 1),
                         static_cast<long long>(linesReceived_ + lines),
                         static_cast<long long>(height_)));
  }
  // The band is the converter's again once this returns: its lines are
  // copied into tiles here, and everything else happens on the workers.
  const std::size_t tileRowBytes = layout_.rowBytes(tileSize_);
  for (std::int64_t k = 0; k < lines; ++k) {
    const std::int64_t inRow = linesReceived_ % tileSize_;
    if (inRow == 0 && !startMainRow()) return false;
    const std::uint8_t* line = band + k * static_cast<std::int64_t>(stride_);
    if (statistics_) bandStatistics_.add(line, width_);
    for (Tile& tile : mainRow_) {
      const std::size_t rowBytes = layout_.rowBytes(tile.width);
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
  if (linesReceived_ < height_) {
    return fail(describe("the map '%s' is incomplete: received %lld of %lld lines.",
                         request_.path.c_str(), static_cast<long long>(linesReceived_),
                         static_cast<long long>(height_)));
  }
  {
    std::unique_lock<std::mutex> lock(lock_);
    // A failed worker may have left tiles no one takes.
    workDone_.wait(lock, [this] { return inFlight_ == 0 || failed_.load(); });
  }
  if (workerFailed()) return false;
  stopWorkers();
  if (tilesEncoded_.load() != tilesTotal_) {
    return fail(describe("the map '%s' lacks %lld tiles.", request_.path.c_str(),
                         static_cast<long long>(tilesTotal_ - tilesEncoded_.load())));
  }
  return layOut() && publish();
}

// Sets the tags of the directory for `level` (the main image at 0).
bool MapWriter::describeLevel(TIFF* t, std::size_t level) {
  const LevelSize& size = sizes_[level];
  bool ok = TIFFSetField(t, TIFFTAG_SUBFILETYPE, level == 0 ? 0 : FILETYPE_REDUCEDIMAGE) &&
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(size.width)) &&
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(size.height)) &&
            TIFFSetField(t, TIFFTAG_TILEWIDTH, tileSize_) &&
            TIFFSetField(t, TIFFTAG_TILELENGTH, tileSize_) &&
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, format_.bitsPerSample) &&
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, format_.samplesPerPixel) &&
            TIFFSetField(t, TIFFTAG_PLANARCONFIG,
                         format_.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG) &&
            TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format_.sampleFormat) &&
            TIFFSetField(t, TIFFTAG_COMPRESSION, format_.compression) &&
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, format_.photometric) &&
            // Baseline TIFF asks for a resolution; a map's pixels have no
            // size on paper, only their shape: square.
            TIFFSetField(t, TIFFTAG_XRESOLUTION, 1.0f) &&
            TIFFSetField(t, TIFFTAG_YRESOLUTION, 1.0f) &&
            TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
  if (format_.horizontalPredictor || format_.floatingPredictor) {
    ok = ok &&
         TIFFSetField(t, TIFFTAG_PREDICTOR,
                      format_.floatingPredictor ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL);
  }
  if (layout_.palette) {
    const std::size_t entries = std::size_t{1} << format_.bitsPerSample;
    std::vector<std::uint16_t> red(entries), green(entries), blue(entries);
    for (std::size_t k = 0; k < request_.palette.size(); ++k) {
      const std::int32_t rgb = request_.palette[k];
      red[k] = static_cast<std::uint16_t>(((rgb >> 16) & 0xff) * 257);
      green[k] = static_cast<std::uint16_t>(((rgb >> 8) & 0xff) * 257);
      blue[k] = static_cast<std::uint16_t>((rgb & 0xff) * 257);
    }
    ok = ok && TIFFSetField(t, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  }
  if (format_.photometric == PHOTOMETRIC_YCBCR) {
    // What libtiff's JPEG codec writes for YCbCr of 8 bits.
    float blackWhite[6] = {0, 255, 128, 255, 128, 255};
    ok = ok && TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2) &&
         TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, blackWhite);
  }
  if (format_.compression == COMPRESSION_JPEG) {
    ok = ok && TIFFSetField(t, TIFFTAG_JPEGTABLES, static_cast<std::uint32_t>(jpegTables_.size()),
                            jpegTables_.data());
  }
  const int colourSamples = format_.photometric == PHOTOMETRIC_RGB ? 3 : 1;
  if (layout_.data() && format_.samplesPerPixel > colourSamples) {
    // Plain bands: grey or R, G, B, the others extra samples of no meaning
    // but alpha.
    std::vector<std::uint16_t> extra(
        static_cast<std::size_t>(format_.samplesPerPixel - colourSamples), EXTRASAMPLE_UNSPECIFIED);
    if (alphaBand_ > colourSamples) {
      extra[static_cast<std::size_t>(alphaBand_ - colourSamples - 1)] = EXTRASAMPLE_UNASSALPHA;
    }
    ok = ok && TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()),
                            extra.data());
  } else if (format_.samplesPerPixel == 4) {
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    ok = ok && TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (level == 0 && !describePlace(t)) ok = false;
  // Readers take an overview's nodata from its own directory, and draw from
  // overviews when zoomed out: without it there, nodata shows as data.
  if (level > 0 && !nodata_.empty()) {
    ok = ok && mapdesc::learnMapTags(t) && TIFFSetField(t, mapdesc::kNodataTag, nodata_.c_str());
  }
  if (level == 0) {
    if (!request_.title.empty()) {
      ok = ok && TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, request_.title.c_str());
    }
    if (!request_.attribution.empty()) {
      ok = ok && TIFFSetField(t, TIFFTAG_COPYRIGHT, request_.attribution.c_str());
    }
    ok = ok &&
         TIFFSetField(t, TIFFTAG_SOFTWARE, "Korvane reference raster library " KORVANE_VERSION) &&
         TIFFSetField(t, TIFFTAG_DATETIME, tiffDate(creationTime_).c_str());
    std::vector<BandFigures> figures =
        statistics_ ? bandStatistics_.figures() : std::vector<BandFigures>();
    // Alpha kept as a mask is no band of the map.
    if (figures.size() > static_cast<std::size_t>(format_.samplesPerPixel))
      figures.resize(static_cast<std::size_t>(format_.samplesPerPixel));
    const std::vector<std::string> colours = statedColours();
    if (!metadata_.empty() || !bandDescriptions_.empty() || !colours.empty() || !figures.empty()) {
      ok = ok && TIFFSetField(t, mapdesc::kMetadataTag,
                              metadataXml(metadata_, bandDescriptions_, colours, figures).c_str());
    }
  }
  if (!ok) {
    return fail("cannot describe level " + std::to_string(level) + " of '" + request_.path +
                "': " + tiffErrors_.error + ".");
  }
  return true;
}

// The bands' colours GDAL does not take from the tags: the photometric's
// (a palette, 1-bit grey, which GDAL shows through a palette of black and
// white, grey, or red, green and blue, as GDAL reads JPEG's YCbCr), then
// alpha for the alpha band and no stated meaning for the others. Empty
// where every band's is the tags'.
std::vector<std::string> MapWriter::statedColours() const {
  using mapdesc::BandColour;
  static const BandColour kRgb[] = {BandColour::kRed, BandColour::kGreen, BandColour::kBlue};
  const bool rgb =
      format_.photometric == PHOTOMETRIC_RGB || format_.photometric == PHOTOMETRIC_YCBCR;
  const bool palette = layout_.palette || (!layout_.data() && format_.bitsPerSample == 1);
  const int alpha = layout_.data() ? alphaBand_ : format_.samplesPerPixel == 4 ? 4 : 0;
  std::vector<std::string> out;
  for (std::size_t band = 0; band < bandColours_.size(); ++band) {
    const BandColour tagged = rgb && band < 3                       ? kRgb[band]
                              : band == 0 && palette                ? BandColour::kPalette
                              : band == 0                           ? BandColour::kGray
                              : static_cast<int>(band) + 1 == alpha ? BandColour::kAlpha
                                                                    : BandColour::kUndefined;
    if (bandColours_[band] == tagged) continue;
    out.resize(band + 1);
    out[band] = mapdesc::bandColourName(bandColours_[band]);
  }
  return out;
}

// A level's mask: 1 bit a pixel, shown where set, marked as a mask (of a
// reduced image for an overview) so readers take it as the image's.
bool MapWriter::describeMask(TIFF* t, std::size_t level) {
  const LevelSize& size = sizes_[level];
  const std::uint32_t type = FILETYPE_MASK | (level == 0 ? 0 : FILETYPE_REDUCEDIMAGE);
  const bool ok =
      TIFFSetField(t, TIFFTAG_SUBFILETYPE, type) &&
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(size.width)) &&
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(size.height)) &&
      TIFFSetField(t, TIFFTAG_TILEWIDTH, tileSize_) &&
      TIFFSetField(t, TIFFTAG_TILELENGTH, tileSize_) && TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1) &&
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) &&
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
      TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
      TIFFSetField(t, TIFFTAG_COMPRESSION, maskFormat_.compression) &&
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MASK) &&
      TIFFSetField(t, TIFFTAG_XRESOLUTION, 1.0f) && TIFFSetField(t, TIFFTAG_YRESOLUTION, 1.0f) &&
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
  if (!ok) {
    return fail("cannot describe the mask of level " + std::to_string(level) + " of '" +
                request_.path + "': " + tiffErrors_.error + ".");
  }
  return true;
}

// The main image's place on the earth: GeoTIFF keys for the coordinate
// system where there is one (pixels are areas), the tie point and pixel
// size, or the whole
// matrix where the map is rotated or not north up, and the nodata value.
// Overviews are placed by readers from the main image.
bool MapWriter::describePlace(TIFF* t) {
  bool ok = mapdesc::learnMapTags(t);
  if (placed_) {
    const GeoTransform& g = transform_;
    if (g[2] == 0 && g[4] == 0 && g[1] > 0 && g[5] < 0) {
      double scale[3] = {g[1], -g[5], 0};
      double tie[6] = {0, 0, 0, g[0], g[3], 0};
      ok = TIFFSetField(t, mapdesc::kModelPixelScaleTag, 3, scale) &&
           TIFFSetField(t, mapdesc::kModelTiepointTag, 6, tie);
    } else {
      double matrix[16] = {g[1], g[2], 0, g[0], g[4], g[5], 0, g[3], 0, 0, 0, 0, 0, 0, 0, 1};
      ok = TIFFSetField(t, mapdesc::kModelTransformationTag, 16, matrix);
    }
  }
  // Keys only with a coordinate system: a directory holding just the raster
  // type names a system no one gave (readers make it an unnamed one). Keys
  // given whole are written as they are.
  if (ok && !geoKeys_.empty()) {
    ok = TIFFSetField(t, mapdesc::kGeoKeyDirectoryTag,
                      static_cast<std::uint32_t>(geoKeys_.directory.size()),
                      geoKeys_.directory.data());
    if (ok && !geoKeys_.doubles.empty()) {
      ok = TIFFSetField(t, mapdesc::kGeoDoubleParamsTag,
                        static_cast<std::uint32_t>(geoKeys_.doubles.size()),
                        geoKeys_.doubles.data());
    }
    if (ok && !geoKeys_.ascii.empty()) {
      ok = TIFFSetField(t, mapdesc::kGeoAsciiParamsTag, geoKeys_.ascii.c_str());
    }
  } else if (ok && crs_.epsg != 0) {
    GTIF* keys = GTIFNew(t);
    ok = keys != nullptr;
    if (ok) {
      GTIFKeySet(keys, GTRasterTypeGeoKey, TYPE_SHORT, 1, RasterPixelIsArea);
      GTIFKeySet(keys, GTModelTypeGeoKey, TYPE_SHORT, 1,
                 crs_.geographic ? ModelTypeGeographic : ModelTypeProjected);
      GTIFKeySet(keys, crs_.geographic ? GeographicTypeGeoKey : ProjectedCSTypeGeoKey, TYPE_SHORT,
                 1, crs_.epsg);
      GTIFKeySet(keys, GTCitationGeoKey, TYPE_ASCII, 0, crs_.name.c_str());
      ok = GTIFWriteKeys(keys) != 0;
      GTIFFree(keys);
    }
  }
  if (ok && !nodata_.empty()) ok = TIFFSetField(t, mapdesc::kNodataTag, nodata_.c_str());
  return ok;
}

// Appends the level's compressed tiles (or its mask's) to the map, in tile
// order; planar, each band's tiles in turn.
bool MapWriter::copyLevelTiles(TIFF* tiff, std::size_t level, bool mask, std::uint64_t totalBytes,
                               std::uint64_t* copiedBytes) {
  std::vector<std::uint8_t> data;
  const std::size_t across = static_cast<std::size_t>(sizes_[level].tilesAcross());
  const std::size_t tiles = static_cast<std::size_t>(sizes_[level].tiles());
  const std::int32_t planes = format_.planar ? format_.samplesPerPixel : 1;
  // `length` bytes of the tile file from `at`; false where they cannot be.
  int error = 0;
  const auto readBack = [&](std::uint64_t at, std::size_t length) {
    data.resize(length);
    std::size_t got = 0;
    error = env_.readAt(tileFile_, data.data(), length, at, &got);
    return error == 0 && got == length;
  };
  for (std::int32_t plane = 0; plane < planes; ++plane) {
    for (std::size_t index = 0; index < tiles; ++index) {
      const TileSpan& span = spans_[level][index / across][index % across];
      const std::uint32_t size = mask ? span.maskSize : span.size;
      const std::uint64_t at = mask ? span.offset + span.size : span.offset;
      // Of a planar tile, its bands' sizes, then the one band's bytes alone:
      // each band's tiles go to the map in turn, and each tile is read once.
      std::size_t from = 0, bytes = size;
      const bool read = format_.planar
                            ? readBack(at, 4 * static_cast<std::size_t>(planes)) &&
                                  planeOfTile(data.data(), size, planes, plane, &from, &bytes) &&
                                  readBack(at + from, bytes)
                            : readBack(at, size);
      if (!read) {
        return fail(describe("cannot read back the compressed tiles of '%s': %s.",
                             request_.path.c_str(),
                             error != 0 ? std::strerror(error) : "their file ended early"));
      }
      const auto tile = static_cast<std::uint32_t>(static_cast<std::size_t>(plane) * tiles + index);
      if (TIFFWriteRawTile(tiff, tile, data.data(), static_cast<tmsize_t>(bytes)) < 0) {
        return fail(describe("cannot write the map '%s': %s (tile %zu of level %zu: %s).",
                             request_.path.c_str(), std::strerror(tiffErrors_.systemError), index,
                             level, tiffErrors_.error.c_str()));
      }
      *copiedBytes += bytes;
      progress_.store(static_cast<std::int32_t>(kEncodedPercent +
                                                (kLaidOutPercent - kEncodedPercent) * *copiedBytes /
                                                    std::max<std::uint64_t>(1, totalBytes)),
                      std::memory_order_relaxed);
    }
  }
  return true;
}

// libtiff's file: the map's descriptor through the environment, at the
// place libtiff last sought; a write that fails keeps the system's reason.
struct MapFileIo {
  static MapWriter* of(thandle_t handle) { return static_cast<MapWriter*>(handle); }
  static tmsize_t read(thandle_t handle, void* data, tmsize_t size) {
    MapWriter* writer = of(handle);
    std::size_t got = 0;
    if (writer->env_.readAt(writer->mapFile_, data, static_cast<std::size_t>(size),
                            writer->mapPlace_, &got) != 0) {
      return -1;
    }
    writer->mapPlace_ += got;
    return static_cast<tmsize_t>(got);
  }
  static tmsize_t write(thandle_t handle, void* data, tmsize_t size) {
    MapWriter* writer = of(handle);
    const int error = writer->env_.writeAt(writer->mapFile_, data, static_cast<std::size_t>(size),
                                           writer->mapPlace_);
    if (error != 0) {
      writer->tiffErrors_.systemError = error;
      return -1;
    }
    writer->mapPlace_ += static_cast<std::uint64_t>(size);
    return size;
  }
  static toff_t seek(thandle_t handle, toff_t offset, int whence) {
    MapWriter* writer = of(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = writer->mapPlace_;
    if (whence == SEEK_END && writer->env_.fileSize(writer->mapFile_, &base) != 0) {
      return static_cast<toff_t>(-1);
    }
    writer->mapPlace_ = base + offset;
    return writer->mapPlace_;
  }
  static int close(thandle_t) { return 0; }  // the descriptor stays ours, for publishing
  static toff_t size(thandle_t handle) {
    std::uint64_t bytes = 0;
    return of(handle)->env_.fileSize(of(handle)->mapFile_, &bytes) == 0 ? bytes : 0;
  }
  static int map(thandle_t, void**, toff_t*) { return 0; }
  static void unmap(thandle_t, void*, toff_t) {}
};

bool MapWriter::layOut() {
  const std::uint64_t dataBytes = tileFileEnd_.load();
  // Each level's image, and its mask after it where there is one.
  const std::size_t planes = mask_ ? 2 : 1;
  const auto describePlane = [&](TIFF* tiff, std::size_t level, std::size_t plane) {
    return plane == 0 ? describeLevel(tiff, level) : describeMask(tiff, level);
  };
  tiffErrors_.clear();
  mapPlace_ = 0;
  TIFFOpenOptions* options = keepingMessages(&tiffErrors_);
  TIFF* tiff =
      TIFFClientOpenExt(request_.path.c_str(),
                        needsBigTiff(dataBytes,
                                     tilesTotal_ * static_cast<std::int64_t>(planes) *
                                         (format_.planar ? format_.samplesPerPixel : 1),
                                     classicTiffLimit_)
                            ? "w8"
                            : "w",
                        this, MapFileIo::read, MapFileIo::write, MapFileIo::seek, MapFileIo::close,
                        MapFileIo::size, MapFileIo::map, MapFileIo::unmap, options);
  TIFFOpenOptionsFree(options);
  if (tiff == nullptr) {
    return fail("cannot start the TIFF for '" + request_.path + "': " + tiffErrors_.error + ".");
  }
  std::uint64_t copied = 0;
  bool ok = true;
  if (fileLayout_ == Layout::kCloudOptimised) {
    // Every directory first, its tile tables left for later; then the tiles,
    // the smallest overview's first and the main image's last, each level
    // followed by its tables.
    for (std::size_t level = 0; ok && level < sizes_.size(); ++level) {
      for (std::size_t plane = 0; ok && plane < planes; ++plane) {
        ok = describePlane(tiff, level, plane) && TIFFDeferStrileArrayWriting(tiff) &&
             TIFFWriteCheck(tiff, 1, "layOut") && TIFFWriteDirectory(tiff);
      }
    }
    for (std::size_t level = sizes_.size(); ok && level-- > 0;) {
      for (std::size_t plane = 0; ok && plane < planes; ++plane) {
        ok = TIFFSetDirectory(tiff, static_cast<tdir_t>(level * planes + plane)) &&
             copyLevelTiles(tiff, level, plane == 1, dataBytes, &copied) &&
             TIFFForceStrileArrayWriting(tiff);
      }
    }
  } else {
    // Each level's tiles, then its directory, the main image first.
    for (std::size_t level = 0; ok && level < sizes_.size(); ++level) {
      for (std::size_t plane = 0; ok && plane < planes; ++plane) {
        ok = describePlane(tiff, level, plane) &&
             copyLevelTiles(tiff, level, plane == 1, dataBytes, &copied) &&
             TIFFWriteDirectory(tiff);
      }
    }
  }
  if (ok) {
    TIFFClose(tiff);
    return true;
  }
  TIFFClose(tiff);
  // A step above that failed in libtiff itself has no text yet.
  if (open_) {
    const std::string reason =
        tiffErrors_.systemError != 0
            ? std::string(std::strerror(tiffErrors_.systemError)) + " (" + tiffErrors_.error + ")"
            : tiffErrors_.error;
    return fail("cannot write the map '" + request_.path + "': " + reason + ".");
  }
  return false;
}

bool MapWriter::publish() {
  if (const int error = env_.syncFile(mapFile_); error != 0) {
    return fail(
        describe("cannot store the map '%s': %s.", request_.path.c_str(), std::strerror(error)));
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
      return fail(describe("cannot name the map beside '%s': %s.", request_.path.c_str(),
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
    return fail(
        describe("cannot put the map at '%s': %s.", request_.path.c_str(), std::strerror(error)));
  }
  namedTemporary_.clear();
  if (const int error = env_.syncFolder(target_.folder); error != 0) {
    const bool restored = kept.empty() ? !target_.exists && env_.remove(target_.path) == 0
                                       : env_.rename(kept, target_.path) == 0;
    return fail(describe("cannot store the map '%s': %s (its folder could not be synced)%s.",
                         request_.path.c_str(), std::strerror(error),
                         restored ? "" : "; the new map is in place but may not last"));
  }
  if (!kept.empty()) env_.remove(kept);
  abandon();
  progress_.store(100, std::memory_order_relaxed);
  return true;
}

}  // namespace korvane::quarnel
