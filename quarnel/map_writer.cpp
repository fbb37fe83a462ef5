#include "quarnel/map_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <random>

namespace quarnel {
namespace {

// 32-bit offsets reach 4 GiB; deflate may grow incompressible tiles a little,
// and the directories and tile tables need room too.
constexpr std::int64_t kClassicTiffLimit = (std::int64_t{1} << 32) - (std::int64_t{64} << 20);

// libtiff's messages for one map go to that map's writer, never to the
// process-wide handlers of the program hosting the library. Returning 1
// tells libtiff the message was handled.
int keepTiffError(TIFF*, void* message, const char* module, const char* format, va_list args) {
  char text[300];
  std::vsnprintf(text, sizeof text, format, args);
  *static_cast<std::string*>(message) =
      module != nullptr ? std::string(module) + ": " + text : text;
  return 1;
}

int ignoreTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

std::string describe(const char* format, ...) {
  char text[480];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An unnamed file in `folder` that vanishes with the process unless linked;
// -1 with errno set where the file system has no such files.
int openUnnamed(const std::string& folder) {
  return open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
}

bool noUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

std::string randomSuffix() {
  static std::mt19937_64 random(std::random_device{}());
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random()));
  return text;
}

// Samples of a stored row, one byte each, and back.
void unpackRow(const std::uint8_t* packed, std::int64_t samples, std::int32_t bits,
               std::uint8_t* out) {
  if (bits == 8) {
    std::memcpy(out, packed, static_cast<std::size_t>(samples));
    return;
  }
  const int perByte = 8 / bits;
  const int mask = (1 << bits) - 1;
  for (std::int64_t k = 0; k < samples; ++k) {
    const int shift = 8 - bits * static_cast<int>(k % perByte + 1);
    out[k] = static_cast<std::uint8_t>((packed[k / perByte] >> shift) & mask);
  }
}

void packRow(const std::uint8_t* samples, std::int64_t count, std::int32_t bits,
             std::size_t rowBytes, std::uint8_t* packed) {
  if (bits == 8) {
    std::memcpy(packed, samples, static_cast<std::size_t>(count));
    return;
  }
  std::memset(packed, 0, rowBytes);
  const int perByte = 8 / bits;
  for (std::int64_t k = 0; k < count; ++k) {
    const int shift = 8 - bits * static_cast<int>(k % perByte + 1);
    packed[k / perByte] = static_cast<std::uint8_t>(packed[k / perByte] | samples[k] << shift);
  }
}

}  // namespace

struct Level {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t rowBytes = 0;
  std::int64_t rowsAdded = 0;
  std::vector<std::uint8_t> tileRows;  // the main image's current row of tiles
  std::FILE* spill = nullptr;          // an overview's rows, until CloseMap
  // The next level is built from pairs of this level's rows.
  std::vector<std::uint8_t> pending;  // samples of the row waiting for its pair
  std::vector<std::uint8_t> current;  // samples of the row just added
  // A row reduced from the level above, as samples and stored.
  std::vector<std::uint8_t> reducedSamples;
  std::vector<std::uint8_t> reducedRow;
  bool hasPending = false;

  ~Level() {
    if (spill != nullptr) std::fclose(spill);
  }
};

std::vector<LevelSize> levelSizes(std::int64_t width, std::int64_t height) {
  std::vector<LevelSize> sizes = {{width, height}};
  while (width > kTileSize || height > kTileSize) {
    width = (width + 1) / 2;
    height = (height + 1) / 2;
    sizes.push_back({width, height});
  }
  return sizes;
}

bool needsBigTiff(std::int64_t width, std::int64_t height, std::int32_t bitsPerPixel) {
  const std::int64_t rowBytes = (width * bitsPerPixel + 7) / 8;
  const std::int64_t image = rowBytes * height;
  return image + image / 3 > kClassicTiffLimit;
}

MapWriter::MapWriter(bool unnamedFiles) : unnamedFiles_(unnamedFiles) {}

MapWriter::~MapWriter() { abandon(); }

bool MapWriter::fail(const std::string& text) {
  error_ = text.substr(0, 499);
  abandon();
  return false;
}

void MapWriter::abandon() {
  if (tiff_ != nullptr) TIFFClose(tiff_);
  tiff_ = nullptr;
  if (fileDescriptor_ >= 0) ::close(fileDescriptor_);
  fileDescriptor_ = -1;
  if (!namedTemporary_.empty()) unlink(namedTemporary_.c_str());
  namedTemporary_.clear();
  levels_.clear();
  open_ = false;
}

bool MapWriter::create(const MapRequest& request) {
  if (open_) return fail("a map is already open; CreateMap was called twice.");
  if (request.path.empty()) return fail("the map path (the first text) is empty.");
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
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
    return fail(
        describe("%d bits per pixel are not supported; use 1, 4 or 8 (palette or grey), "
                 "24 (B, G, R) or 32 (B, G, R, A).",
                 bits));
  }
  const std::size_t entries = request.palette.size();
  if (bits > 8 && entries > 0) {
    return fail(
        describe("a value list (palette) is only used with 1, 4 or 8 bits per pixel, "
                 "got %zu values at %d bits.",
                 entries, bits));
  }
  if (bits <= 8 && entries > (std::size_t{1} << bits)) {
    return fail(describe("a palette of %zu entries does not fit %d bits per pixel (at most %d).",
                         entries, bits, 1 << bits));
  }
  for (std::size_t k = 0; k < entries; ++k) {
    if (request.palette[k] < 0 || request.palette[k] > 0xffffff) {
      return fail(describe("palette entry %zu is %d, outside 0x00RRGGBB.", k, request.palette[k]));
    }
  }

  // The converter's bands of 512 lines must fit 32 bits; the library's row
  // of tiles, half a band, is bounded with them.
  const std::int64_t stride = ((std::int64_t{request.pixelsPerLine} * bits + 7) / 8 + 3) / 4 * 4;
  if (stride * 2 * kTileSize > std::numeric_limits<std::int32_t>::max()) {
    return fail(describe("a line of %d pixels at %d bits is too wide for bands of %d lines.",
                         request.pixelsPerLine, bits, 2 * kTileSize));
  }

  request_ = request;
  width_ = request.pixelsPerLine;
  height_ = -std::int64_t{request.negatedLineCount};
  samples_ = bits == 24 ? 3 : bits == 32 ? 4 : 1;
  bitsPerSample_ = bits > 8 ? 8 : bits;
  lineBytes_ = static_cast<std::size_t>((width_ * bits + 7) / 8);
  stride_ = (lineBytes_ + 3) / 4 * 4;
  bandArgument_ = 0;
  linesReceived_ = 0;
  tilesDone_ = 0;
  progress_.store(0);

  const std::string folder = folderOf(request.path);
  int descriptor = unnamedFiles_ ? openUnnamed(folder) : -1;
  if (!unnamedFiles_ || (descriptor < 0 && noUnnamedFiles(errno))) {
    std::string name = request.path + ".partial-" + randomSuffix();
    descriptor = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor >= 0) namedTemporary_ = name;
  }
  if (descriptor < 0) {
    return fail(
        describe("cannot create the map file in '%s': %s.", folder.c_str(), std::strerror(errno)));
  }
  fileDescriptor_ = descriptor;
  // libtiff closes the descriptor it is given; ours stays for publishing.
  const int tiffDescriptor = dup(descriptor);
  const char* mode = needsBigTiff(width_, height_, bits) ? "w8" : "w";
  tiffMessage_.clear();
  if (tiffDescriptor >= 0) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepTiffError, &tiffMessage_);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreTiffWarning, nullptr);
    tiff_ = TIFFFdOpenExt(tiffDescriptor, request.path.c_str(), mode, options);
    TIFFOpenOptionsFree(options);
  }
  if (tiff_ == nullptr) {
    if (tiffDescriptor >= 0) ::close(tiffDescriptor);
    return fail("cannot start the TIFF for '" + request.path + "': " + tiffMessage_ + ".");
  }

  tilesTotal_ = 0;
  for (const LevelSize& size : levelSizes(width_, height_)) {
    auto level = std::make_unique<Level>();
    level->width = size.width;
    level->height = size.height;
    level->rowBytes = static_cast<std::size_t>((size.width * samples_ * bitsPerSample_ + 7) / 8);
    level->pending.resize(static_cast<std::size_t>(size.width * samples_));
    level->current.resize(level->pending.size());
    level->reducedSamples.resize(level->pending.size());
    level->reducedRow.resize(level->rowBytes);
    if (levels_.empty()) {
      level->tileRows.resize(level->rowBytes * kTileSize);
    } else {
      int spill = unnamedFiles_ ? openUnnamed(folder) : -1;
      if (spill < 0) {
        if (std::FILE* file = std::tmpfile()) spill = dup(fileno(file)), std::fclose(file);
      }
      level->spill = spill < 0 ? nullptr : fdopen(spill, "w+b");
      if (level->spill == nullptr) {
        if (spill >= 0) ::close(spill);
        return fail(describe("cannot create room for the overviews in '%s': %s.", folder.c_str(),
                             std::strerror(errno)));
      }
    }
    tilesTotal_ +=
        ((size.width + kTileSize - 1) / kTileSize) * ((size.height + kTileSize - 1) / kTileSize);
    levels_.push_back(std::move(level));
  }
  open_ = true;
  return describeLevel(0);
}

// Sets the tags of the directory for `level` (the main image at 0).
bool MapWriter::describeLevel(std::size_t level) {
  const Level& l = *levels_[level];
  TIFF* t = tiff_;
  bool ok = TIFFSetField(t, TIFFTAG_SUBFILETYPE, level == 0 ? 0 : FILETYPE_REDUCEDIMAGE) &&
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(l.width)) &&
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(l.height)) &&
            TIFFSetField(t, TIFFTAG_TILEWIDTH, kTileSize) &&
            TIFFSetField(t, TIFFTAG_TILELENGTH, kTileSize) &&
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bitsPerSample_) &&
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples_) &&
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  if (samples_ > 1) {
    ok = ok && TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  } else if (!request_.palette.empty()) {
    const std::size_t entries = std::size_t{1} << bitsPerSample_;
    std::vector<std::uint16_t> red(entries), green(entries), blue(entries);
    for (std::size_t k = 0; k < request_.palette.size(); ++k) {
      const std::int32_t rgb = request_.palette[k];
      red[k] = static_cast<std::uint16_t>(((rgb >> 16) & 0xff) * 257);
      green[k] = static_cast<std::uint16_t>(((rgb >> 8) & 0xff) * 257);
      blue[k] = static_cast<std::uint16_t>((rgb & 0xff) * 257);
    }
    ok = ok && TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE) &&
         TIFFSetField(t, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  } else {
    ok = ok && TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  }
  if (samples_ == 4) {
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    ok = ok && TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (level == 0) {
    if (!request_.title.empty()) {
      ok = ok && TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, request_.title.c_str());
    }
    if (!request_.attribution.empty()) {
      ok = ok && TIFFSetField(t, TIFFTAG_COPYRIGHT, request_.attribution.c_str());
    }
    ok = ok && TIFFSetField(t, TIFFTAG_SOFTWARE, "Korvane reference raster library");
  }
  if (!ok) {
    return fail("cannot describe level " + std::to_string(level) + " of '" + request_.path +
                "': " + tiffMessage_ + ".");
  }
  return true;
}

void MapWriter::tileWritten() {
  ++tilesDone_;
  // The last percent waits for the file to be complete and in place.
  progress_.store(
      static_cast<std::int32_t>(std::min<std::int64_t>(99, tilesDone_ * 100 / tilesTotal_)),
      std::memory_order_relaxed);
}

bool MapWriter::writeTileRow(std::size_t level, const std::uint8_t* rows, std::int64_t firstRow,
                             std::int64_t rowCount) {
  const Level& l = *levels_[level];
  const std::size_t tileRowBytes =
      static_cast<std::size_t>(kTileSize) * samples_ * bitsPerSample_ / 8;
  std::vector<std::uint8_t> tile(tileRowBytes * kTileSize);
  for (std::int64_t x = 0; x < l.width; x += kTileSize) {
    const std::size_t from = static_cast<std::size_t>(x) * samples_ * bitsPerSample_ / 8;
    const std::size_t count = std::min(tileRowBytes, l.rowBytes - from);
    std::fill(tile.begin(), tile.end(), 0);
    for (std::int64_t r = 0; r < rowCount; ++r) {
      std::memcpy(tile.data() + r * tileRowBytes, rows + r * l.rowBytes + from, count);
    }
    const ttile_t index = TIFFComputeTile(tiff_, static_cast<std::uint32_t>(x),
                                          static_cast<std::uint32_t>(firstRow), 0, 0);
    if (TIFFWriteEncodedTile(tiff_, index, tile.data(), static_cast<tmsize_t>(tile.size())) < 0) {
      return fail(describe("cannot write tile %lld of level %zu of '%s': %s.",
                           static_cast<long long>(index), level, request_.path.c_str(),
                           tiffMessage_.c_str()));
    }
    tileWritten();
  }
  return true;
}

bool MapWriter::addRow(std::size_t level, const std::uint8_t* row) {
  Level& l = *levels_[level];
  if (level == 0) {
    const std::int64_t inTileRow = l.rowsAdded % kTileSize;
    std::memcpy(l.tileRows.data() + inTileRow * l.rowBytes, row, l.rowBytes);
    if (inTileRow == kTileSize - 1 &&
        !writeTileRow(0, l.tileRows.data(), l.rowsAdded - inTileRow, kTileSize)) {
      return false;
    }
  } else if (std::fwrite(row, 1, l.rowBytes, l.spill) != l.rowBytes) {
    return fail(describe("cannot keep overview rows beside '%s': %s.", request_.path.c_str(),
                         std::strerror(errno)));
  }
  ++l.rowsAdded;
  if (level + 1 == levels_.size()) return true;

  const std::int64_t samples = l.width * samples_;
  unpackRow(row, samples, bitsPerSample_, l.current.data());
  if (!l.hasPending) {
    l.pending.swap(l.current);
    l.hasPending = true;
    return true;
  }
  l.hasPending = false;
  return addReducedRow(level, l.pending.data(), l.current.data());
}

// A row of the next level from two rows of samples of this one (the second
// missing for a last, unpaired row): the mean of each 2 x 2, or of what the
// edge leaves of it, rounded half up; for a palette the top-left index.
bool MapWriter::addReducedRow(std::size_t level, const std::uint8_t* top,
                              const std::uint8_t* bottom) {
  const Level& l = *levels_[level];
  Level& next = *levels_[level + 1];
  std::vector<std::uint8_t>& reduced = next.reducedSamples;
  const bool palette = !request_.palette.empty();
  for (std::int64_t x = 0; x < next.width; ++x) {
    const std::int64_t left = 2 * x;
    const bool hasRight = left + 1 < l.width;
    for (std::int32_t s = 0; s < samples_; ++s) {
      const std::size_t a = static_cast<std::size_t>(left * samples_ + s);
      const std::size_t b = a + static_cast<std::size_t>(samples_);
      int sum = top[a];
      int n = 1;
      if (!palette) {
        if (hasRight) sum += top[b], ++n;
        if (bottom != nullptr) {
          sum += bottom[a], ++n;
          if (hasRight) sum += bottom[b], ++n;
        }
      }
      reduced[static_cast<std::size_t>(x * samples_ + s)] =
          static_cast<std::uint8_t>((sum + n / 2) / n);
    }
  }
  packRow(reduced.data(), next.width * samples_, bitsPerSample_, next.rowBytes,
          next.reducedRow.data());
  return addRow(level + 1, next.reducedRow.data());
}

bool MapWriter::process(const std::uint8_t* band, std::int32_t byteCount,
                        std::int32_t negatedBandLines) {
  if (!open_) return fail("no map is open: CreateMap was not called or failed.");
  if (negatedBandLines != -2 * kTileSize) {
    return fail(describe("a band must be announced as %d lines, twice the tile height, got %d.",
                         -2 * kTileSize, negatedBandLines));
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
  std::vector<std::uint8_t> row(lineBytes_);
  for (std::int64_t k = 0; k < lines; ++k) {
    const std::uint8_t* line = band + k * stride_;
    if (samples_ == 1) {
      std::memcpy(row.data(), line, lineBytes_);
    } else {
      // B, G, R (, A) as the converter delivers them; the map stores R, G, B (, A).
      for (std::size_t p = 0; p < lineBytes_; p += samples_) {
        row[p] = line[p + 2];
        row[p + 1] = line[p + 1];
        row[p + 2] = line[p];
        if (samples_ == 4) row[p + 3] = line[p + 3];
      }
    }
    if (!addRow(0, row.data())) return false;
    ++linesReceived_;
  }
  return true;
}

bool MapWriter::close() {
  if (!open_) return fail("no map is open: CreateMap was not called or failed.");
  if (linesReceived_ < height_) {
    return fail(describe("the map '%s' is incomplete: received %lld of %lld lines.",
                         request_.path.c_str(), static_cast<long long>(linesReceived_),
                         static_cast<long long>(height_)));
  }
  Level& main = *levels_[0];
  const std::int64_t rest = main.rowsAdded % kTileSize;
  if (rest != 0 && !writeTileRow(0, main.tileRows.data(), main.rowsAdded - rest, rest)) {
    return false;
  }
  main.tileRows = std::vector<std::uint8_t>();
  // An unpaired last row makes the last row of the next level alone; level
  // by level from the top, as each such row may complete a pair below.
  for (std::size_t level = 0; level + 1 < levels_.size(); ++level) {
    Level& l = *levels_[level];
    if (!l.hasPending) continue;
    l.hasPending = false;
    if (!addReducedRow(level, l.pending.data(), nullptr)) return false;
  }
  if (!TIFFWriteDirectory(tiff_)) {
    return fail("cannot write the main image of '" + request_.path + "': " + tiffMessage_ + ".");
  }
  for (std::size_t level = 1; level < levels_.size(); ++level) {
    Level& l = *levels_[level];
    if (!describeLevel(level)) return false;
    std::fflush(l.spill);
    std::rewind(l.spill);
    std::vector<std::uint8_t> rows(l.rowBytes * kTileSize);
    for (std::int64_t first = 0; first < l.height; first += kTileSize) {
      const std::int64_t count = std::min<std::int64_t>(kTileSize, l.height - first);
      if (std::fread(rows.data(), l.rowBytes, static_cast<std::size_t>(count), l.spill) !=
          static_cast<std::size_t>(count)) {
        return fail(
            describe("cannot read back overview level %zu of '%s'.", level, request_.path.c_str()));
      }
      if (!writeTileRow(level, rows.data(), first, count)) return false;
    }
    if (!TIFFWriteDirectory(tiff_)) {
      return fail(describe("cannot write overview level %zu of '%s': %s.", level,
                           request_.path.c_str(), tiffMessage_.c_str()));
    }
  }
  return publish();
}

bool MapWriter::publish() {
  TIFF* tiff = tiff_;
  tiff_ = nullptr;
  TIFFClose(tiff);
  if (fsync(fileDescriptor_) != 0) {
    return fail(
        describe("cannot store the map '%s': %s.", request_.path.c_str(), std::strerror(errno)));
  }
  std::string linked = namedTemporary_;
  if (linked.empty()) {
    // Give the unnamed file a name beside the target, then move it there in
    // one step, replacing what was at the path.
    const std::string self = "/proc/self/fd/" + std::to_string(fileDescriptor_);
    int linkError;
    do {
      linked = request_.path + ".partial-" + randomSuffix();
      linkError = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, linked.c_str(), AT_SYMLINK_FOLLOW) == 0
                      ? 0
                      : errno;
    } while (linkError == EEXIST);
    if (linkError != 0) {
      return fail(describe("cannot name the map beside '%s': %s.", request_.path.c_str(),
                           std::strerror(linkError)));
    }
    namedTemporary_ = linked;
  }
  if (std::rename(linked.c_str(), request_.path.c_str()) != 0) {
    return fail(
        describe("cannot put the map at '%s': %s.", request_.path.c_str(), std::strerror(errno)));
  }
  namedTemporary_.clear();
  abandon();
  progress_.store(100, std::memory_order_relaxed);
  return true;
}

}  // namespace quarnel
