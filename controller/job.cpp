#include "controller/job.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/converter_process.h"
#include "controller/batch_list.h"
#include "controller/cancel_signals.h"
#include "controller/progress_display.h"
#include "imagein/band_selection.h"
#include "imagein/geotiff_place.h"
#include "imagein/image_source.h"
#include "imagein/image_window.h"
#include "imagein/input_file.h"
#include "imagein/mask_alpha.h"
#include "imagein/pam_sidecar.h"
#include "imagein/sample_conversion.h"
#include "imagein/warp.h"
#include "mapdesc/georeference.h"
#include "mapdesc/map_options.h"
#include "mapdesc/map_target.h"

namespace korvane::controller {
namespace {

using client::ConverterProcess;
using client::StatusEvent;
using imagein::ImageFormat;
using imagein::ImageSource;

// How many blocks may be on their way before their acknowledgements.
constexpr int kBlocksAhead = 4;
// With one block decoded while the one before is sent, small blocks keep
// both sides as busy as large ones did, and memory low: two blocks of 128
// lines of an 8000-pixel RGB image are 6 MiB, where two of 512 were 24.
constexpr std::size_t kBlockLines = 128;
// Fewer lines where that many of a wide image would be more than this.
constexpr std::size_t kDefaultBlockMostBytes = std::size_t{4} << 20;

// Blocks are read into memory whole: a --block-lines that makes more than
// this in one is a usage error (the protocol itself carries up to 2 GiB).
constexpr std::size_t kGivenBlockMostBytes = std::size_t{256} << 20;

// `format` with its values, as printf writes it.
[[gnu::format(printf, 1, 2)]] std::string textOf(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

// The job ends with `status` for `reason`, said at once on standard error
// as korvane-run says an error, a usage error (with the usage line) or a
// cancel.
void settle(JobOutcome* outcome, int status, const std::string& reason) {
  outcome->status = status;
  outcome->reason = reason;
  outcome->message = "korvane-run: " + std::string(status == kFailed ? "error: " : "") + reason +
                     "\n" + (status == kUsage ? kUsageLine : "");
  std::fputs(outcome->message.c_str(), stderr);
}

bool fail(JobOutcome* outcome, const std::string& reason) {
  settle(outcome, kFailed, reason);
  return false;
}

// The converter: beside this program (a build tree), where an installed
// korvane-run keeps it (libexec/korvane, from its own folder), else
// "korvane", looked up in PATH's absolute entries.
std::string defaultConverter() {
  const std::string self = selfPath();
  if (!self.empty()) {
    std::string folder(self);
    folder.erase(folder.rfind('/') + 1);
    for (const std::string& candidate :
         {folder + "korvane", folder + KORVANE_HELPER_FROM_BIN + "/korvane"}) {
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "korvane";
}

// What a cancelled job left: the converter has ended; on file systems
// without unnamed files its temporary files may be left, which go now. The
// map may have been put in place just before the signal came: the file at
// the path is then another than the one `target` saw before the job.
void reportCancel(ConverterProcess& process, const mapdesc::MapTarget& target, int signal,
                  JobOutcome* outcome) {
  mapdesc::removeLeftovers(target.folder, process.pid());
  struct stat after;
  if (stat(target.path.c_str(), &after) == 0 &&
      (!target.exists || after.st_dev != target.device || after.st_ino != target.inode)) {
    // As a shell reports a command ended by the signal.
    settle(outcome, 128 + (signal != 0 ? signal : SIGINT),
           "cancelled, but the new map was already in place at '" + target.path + "'");
  } else {
    settle(outcome, 128 + (signal != 0 ? signal : SIGINT), "cancelled; no map was written");
  }
}

// Says why the job failed.
void reportFailure(ConverterProcess& process, ProgressDisplay& display,
                   const std::string& converter, int signal, const mapdesc::MapTarget& target,
                   const Options& options, JobOutcome* outcome) {
  display.abandon();
  const client::ProcessEnd end = process.end();
  if (process.cancelled()) return reportCancel(process, target, signal, outcome);
  const StatusEvent& error = process.errorEvent();
  if (error.kind == StatusEvent::Kind::kError) {
    std::string hint;
    if (error.code == 0)
      hint = " (the converter looks for libQuarnel.so beside itself and in LD_LIBRARY_PATH)";
    fail(outcome,
         client::errorPhase(error.code) + (": " + asGiven(error.text, options.mapOptions)) + hint);
    return;
  }
  // Without an error line: how the converter ended, and what the client saw.
  const std::string seen = process.failure().empty() ? "after its final line" : process.failure();
  if (end.exited) {
    fail(outcome, "the converter '" + converter + "' ended with status " +
                      std::to_string(end.status) + ": " + seen);
  } else {
    fail(outcome, "the converter '" + converter + "' was ended by signal " +
                      std::to_string(end.status) + " (" + strsignal(end.status) + ")");
  }
}

void installInterruptHandlers(imagein::ReadCancel& cancel) {
  // Ctrl-C ends the job through the converter process, which ends the
  // converter; the library's unfinished map goes with it. A read waiting
  // for more of the image sees the signal, or the pipe it leaves readable.
  if (catchCancellingSignals()) cancel.whenReadable(cancelDescriptor());
}

// What the image says of itself beside its pixels, over `mapOptions`:
// its items, band items, scales, offsets, units, descriptions and colours.
// Its TIFF description and copyright give way to --title and --attribution.
void carryImageItems(const ImageFormat& format, bool alphaMask, const Options& options,
                     mapdesc::MapOptionSet* mapOptions) {
  // The image's band descriptions (unless the command line gives some) and
  // colours, which make a data raster RGB where they are; with JPEG, or
  // beside nodata, alpha is the map's mask, not a band.
  const bool picture = format.sampleType == mapdesc::SampleType::kUnset;
  const std::size_t bands = !alphaMask                             ? mapdesc::kMostBands
                            : picture && format.bitsPerPixel == 32 ? 3
                            : !picture && format.maskAlpha         ? format.bands - 1
                                                                   : mapdesc::kMostBands;
  const auto imageLines = [mapOptions, bands](const char* name, const auto& items,
                                              const auto& line) {
    if (items.empty()) return;
    mapdesc::MapOptionSet lines;
    for (std::size_t band = 0; band < items.size() && band < bands; ++band)
      lines.addLine(name, line(items[band]));
    mapOptions->set(name, *lines.find(name));
  };
  // The image's own items, then those given, which replace an item of the
  // same key; a batch's record of the job that made an input map is not
  // this job's.
  mapdesc::MapOptionSet items;
  for (const auto& [key, value] : format.metadata) {
    if (key == kJobRecordItem || (options.titled && key == "TIFFTAG_IMAGEDESCRIPTION") ||
        (!options.attribution.empty() && key == "TIFFTAG_COPYRIGHT")) {
      continue;
    }
    items.addLine("METADATA", mapdesc::itemLine(key, value));
  }
  if (const std::string* carried = items.find("METADATA")) {
    const std::string* given = mapOptions->find("METADATA");
    mapOptions->set("METADATA", given != nullptr ? *carried + "\n" + *given : *carried,
                    mapOptions->from("METADATA"));
  }
  mapdesc::MapOptionSet bandItems;
  for (const mapdesc::BandItem& item : format.bandMetadata) {
    if (static_cast<std::size_t>(item.band) < bands) {
      bandItems.addLine("BAND_METADATA", mapdesc::bandItemLine(item));
    }
  }
  if (const std::string* carried = bandItems.find("BAND_METADATA")) {
    mapOptions->set("BAND_METADATA", *carried);
  }
  const auto numberLine = [](const std::optional<double>& number) {
    return number ? mapdesc::numberText(*number) : std::string();
  };
  const auto asIs = [](const std::string& text) { return text; };
  // --a-scale or --a-offset sets both, and no unit, as gdal_translate's.
  if (mapOptions->find("SCALE") == nullptr && mapOptions->find("OFFSET") == nullptr) {
    imageLines("BAND_SCALES", format.bandScales, numberLine);
    imageLines("BAND_OFFSETS", format.bandOffsets, numberLine);
    imageLines("UNITS", format.bandUnits, asIs);
  }
  if (mapOptions->from("DESCRIPTIONS").rfind("--", 0) != 0) {
    imageLines("DESCRIPTIONS", format.bandDescriptions, mapdesc::descriptionLine);
  }
  imageLines("COLOURS", format.bandColours, mapdesc::bandColourName);
}

// Whether a mask of the input's is kept apart from the bands, as the map's
// own, not as alpha.
bool maskKeptApart(const Options& options, const ChosenPlace& place) {
  const auto jpeg = mapdesc::Compression::kJpeg;
  return place.nodata.has || options.mapRead.compression == jpeg ||
         options.mapRead.overviewCompression == jpeg;
}

client::JobDescription describeJob(const Options& options, const ImageFormat& format,
                                   const ChosenPlace& place) {
  client::JobDescription job;
  job.mapPath = options.output;
  job.title = options.title;
  job.attribution = options.attribution;
  job.pixelsPerLine = format.width;
  job.lineCount = format.height;
  job.bitsPerPixel = format.bitsPerPixel;
  job.values = format.palette;
  job.channelOrder = format.channelOrder;
  // Exactly the options resolved, the placement's as chosen: nothing else
  // of this process's environment reaches the library.
  job.inheritMapOptions = false;
  mapdesc::MapOptionSet mapOptions = options.mapOptions;
  const PlaceOptions placed = placeOptions(place);
  for (const auto& [name, value] : placed.set) mapOptions.set(name, value);
  // A data raster's lines are its bands' samples: the library must know them.
  if (format.sampleType != mapdesc::SampleType::kUnset) {
    mapOptions.set("SAMPLES", mapdesc::sampleTypeName(format.sampleType));
    mapOptions.set("BANDS", std::to_string(format.bands));
    if (format.alphaBand > 1) mapOptions.set("ALPHA", std::to_string(format.alphaBand));
  }
  // Beside nodata, which GDAL takes for the mask before alpha, and beside
  // JPEG overviews, which keep no alpha, the mask is the map's own
  // (checkMask holds it to pictures the library keeps so); JPEG's main
  // image keeps it so anyway. A data raster's (grey with its mask among
  // them) is its own too, as GDAL keeps it: its overviews leave what the
  // mask hides out of their values, which an alpha band's plain mean
  // would not.
  const bool ownMask = format.maskAlpha && (maskKeptApart(options, place) ||
                                            format.sampleType != mapdesc::SampleType::kUnset);
  if (ownMask && options.mapRead.compression != mapdesc::Compression::kJpeg) {
    mapOptions.set("MASK", "yes");
  }
  carryImageItems(format, ownMask || options.mapRead.compression == mapdesc::Compression::kJpeg,
                  options, &mapOptions);
  for (const auto& entry : mapOptions.entries()) {
    const auto& cleared = placed.cleared;
    if (std::find(cleared.begin(), cleared.end(), entry.first) == cleared.end()) {
      job.mapOptions.push_back(entry);
    }
  }
  for (const auto& entry : options.foreignMapOptions) job.mapOptions.push_back(entry);
  return job;
}

// Blocks on their way from the decoding thread to the sending one: one
// being filled while the other is sent.
class BlockHandoff {
 public:
  // A block to fill; false once the sending has failed.
  bool takeEmpty(std::vector<std::uint8_t>* block) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !empty_.empty() || sendFailed_; });
    if (sendFailed_) return false;
    *block = std::move(empty_.back());
    empty_.pop_back();
    return true;
  }
  void putFull(std::vector<std::uint8_t> block, std::size_t lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    full_.push_back({std::move(block), lines});
    changed_.notify_all();
  }
  // No more blocks will come.
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  // The next block to send; false when there is none and none will come.
  bool takeFull(std::vector<std::uint8_t>* block, std::size_t* lines) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !full_.empty() || finished_; });
    if (full_.empty()) return false;
    *block = std::move(full_.front().first);
    *lines = full_.front().second;
    full_.pop_front();
    return true;
  }
  void putEmpty(std::vector<std::uint8_t> block) {
    std::lock_guard<std::mutex> lock(mutex_);
    empty_.push_back(std::move(block));
    changed_.notify_all();
  }
  void sendFailed() {
    std::lock_guard<std::mutex> lock(mutex_);
    sendFailed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> empty_ = std::vector<std::vector<std::uint8_t>>(2);
  std::deque<std::pair<std::vector<std::uint8_t>, std::size_t>> full_;
  bool finished_ = false;
  bool sendFailed_ = false;
};

// The sending thread: sends the blocks `handoff` fills, of an image of
// `lineCount` lines, until there are no more; false when the converter
// takes no more.
bool sendBlocks(BlockHandoff& handoff, ConverterProcess& process, ProgressDisplay& display,
                std::int64_t lineCount) {
  std::vector<std::uint8_t> block;
  std::size_t lines = 0;
  std::int64_t linesSent = 0;
  std::int64_t bytesSent = 0;
  while (handoff.takeFull(&block, &lines)) {
    if (!process.sendBlock(block.data(), block.size())) {
      handoff.sendFailed();
      return false;
    }
    linesSent += static_cast<std::int64_t>(lines);
    bytesSent += static_cast<std::int64_t>(block.size());
    display.sending(linesSent, lineCount, bytesSent);
    handoff.putEmpty(std::move(block));
  }
  return true;
}

// Reads the image's lines in blocks and sends them. False when the job
// cannot go on: the converter failed (left for reportFailure), or the
// image could not be read (`*unreadable` set: the reader's reason, which a
// signal that interrupted the read also gives).
//
// This thread decodes while another sends, so the copy into the pipe and
// the converter's pace overlap the decoding. The sender runs with the
// cancelling signals blocked: they stay with this thread, whose reads of
// the image they interrupt, and the sender sees a cancel through the
// converter process.
bool sendImage(const Options& options, ImageSource& image, ConverterProcess& process,
               ProgressDisplay& display, std::string* unreadable) {
  const ImageFormat& format = image.format();
  const std::size_t lineBytes = format.lineBytes();
  const std::size_t blockLines =
      options.blockLines > 0
          ? static_cast<std::size_t>(options.blockLines)
          : std::max<std::size_t>(1, std::min(kBlockLines, kDefaultBlockMostBytes / lineBytes));
  BlockHandoff handoff;
  display.sending(0, format.height, 0);
  const sigset_t cancelling = cancellingSignalSet();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &cancelling, &previous);
  bool sendOk = true;
  std::thread sender([&] { sendOk = sendBlocks(handoff, process, display, format.height); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The sender is joined on every way out, an allocation that fails too.
  struct Join {
    BlockHandoff& handoff;
    std::thread& sender;
    ~Join() {
      handoff.finish();
      if (sender.joinable()) sender.join();
    }
  } join{handoff, sender};

  std::int64_t linesRead = 0;
  std::vector<std::uint8_t> block;
  while (linesRead < format.height && handoff.takeEmpty(&block)) {
    const std::size_t lines =
        std::min<std::size_t>(blockLines, static_cast<std::size_t>(format.height - linesRead));
    block.resize(lines * lineBytes);
    for (std::size_t k = 0; k < lines; ++k) {
      if (!image.readLine(block.data() + k * lineBytes)) {
        *unreadable = image.error().empty() ? "a line could not be read" : image.error();
        return false;
      }
    }
    handoff.putFull(std::move(block), lines);
    linesRead += static_cast<std::int64_t>(lines);
  }
  handoff.finish();
  sender.join();
  return sendOk;
}

// A picture takes no option that only a data raster takes. False with the
// reason given.
bool checkPicture(const Options& options, const ImageSource& image, JobOutcome* outcome) {
  // A picture's lines are laid out by korvane-run itself (B, G, R and the
  // like, told by their bits): described as a data raster's, the library
  // would take them for bands of no colour, or for samples of another type.
  if (options.mapRead.samples != mapdesc::SampleType::kUnset &&
      image.format().sampleType == mapdesc::SampleType::kUnset) {
    std::string given;  // "--samples and --bands", as the user gave them
    for (const char* name : {"SAMPLES", "BANDS"}) {
      const std::string from = options.mapOptions.from(name);
      if (!from.empty()) given += (given.empty() ? "" : " and ") + from;
    }
    const bool multiple = given.find(" and ") != std::string::npos;
    return fail(outcome, textOf("%s %s for data rasters; '%s' is a picture (%s): leave %s out "
                                "and its colours are mapped as they are",
                                given.c_str(), multiple ? "are" : "is", options.input.c_str(),
                                image.format().description.c_str(), multiple ? "them" : "it"));
  }
  // LERC codes a data raster's samples, which korvane-run tells the library
  // of: said here in the words the user chose it with.
  if (image.format().sampleType == mapdesc::SampleType::kUnset &&
      options.mapRead.compression == mapdesc::Compression::kLerc) {
    const std::string from = options.mapOptions.from("COMPRESS");
    const std::string chosen = from + (from.rfind("--", 0) == 0 ? " lerc" : "=lerc");
    return fail(outcome, chosen + " takes a data raster; '" + options.input + "' is a picture (" +
                             image.format().description + "): use deflate, zstd or lzw");
  }
  return true;
}

// The image's lines fit the blocks. False with the reason given.
bool checkLines(const Options& options, const ImageSource& image, JobOutcome* outcome) {
  const std::size_t lineBytes = image.format().lineBytes();
  if (lineBytes > client::mostBlockBytes()) {
    return fail(outcome, "a line of '" + options.input + "' is " + std::to_string(lineBytes) +
                             " bytes, more than a block carries");
  }
  if (options.blockLines > 0 &&
      static_cast<std::size_t>(options.blockLines) > kGivenBlockMostBytes / lineBytes) {
    settle(outcome, kUsage,
           textOf("--block-lines %ld makes blocks of %zu bytes of this image; at most %zu (256 "
                  "MiB) go in one",
                  options.blockLines, static_cast<std::size_t>(options.blockLines) * lineBytes,
                  kGivenBlockMostBytes));
    return false;
  }
  return true;
}

// The image and the map must be different files, and the image's lines must
// fit the blocks. False with the reason given.
bool checkJob(const Options& options, const ImageSource& image, const mapdesc::MapTarget& target,
              JobOutcome* outcome) {
  struct stat input;
  const bool inputKnown = options.input == "-" ? fstat(STDIN_FILENO, &input) == 0
                                               : stat(options.input.c_str(), &input) == 0;
  if (inputKnown && target.exists && input.st_dev == target.device &&
      input.st_ino == target.inode) {
    return fail(outcome, "INPUT and OUTPUT are the same file, '" + target.path + "'");
  }
  return checkPicture(options, image, outcome) && checkLines(options, image, outcome);
}

// An internal mask beside nodata: GDAL takes nodata for a band's mask
// before alpha, so the mask must be the map's own, which the library makes
// of 8-bit R, G, B and alpha. False with the reason given.
bool checkMask(const Options& options, const ImageFormat& format, const ChosenPlace& place,
               JobOutcome* outcome) {
  // LERC keeps floating bands in planes of their own, beside which the
  // library keeps no mask.
  if (format.maskAlpha && format.bands > 2 && mapdesc::isFloat(format.sampleType) &&
      options.mapRead.compression == mapdesc::Compression::kLerc) {
    return fail(outcome, "'" + options.input + "' (" + format.description +
                             ") has floating bands beside its mask, which a map of LERC does "
                             "not keep together (use deflate, zstd or lzw)");
  }
  if (!format.maskAlpha || !place.nodata.has) return true;
  // A data raster's mask is its last band's alpha, which the library keeps.
  if (format.sampleType != mapdesc::SampleType::kUnset || format.bitsPerPixel == 32) return true;
  return fail(outcome, "'" + options.input + "' (" + format.description +
                           ") has nodata beside its mask, which a map holds together for 8-bit "
                           "pictures only (leave nodata out with --nodata none, and the mask "
                           "is the map's alpha)");
}

// The pixels of --projwin's corners, by the input's own placement (its
// world file or GeoTIFF tags, not --ullr's, which places the map), rounded
// as gdal_translate rounds them: the corner down (after a thousandth of a
// pixel), the size to the nearest.
bool projectedWindow(const Options& options, const ImageFormat& format, imagein::Window* window,
                     std::string* error) {
  GivenPlace own;
  ChosenPlace chosen;
  if (!choosePlace(options.input, format, own, &chosen, error)) return false;
  mapdesc::GeoTransform t = chosen.transform;
  if (chosen.hasCorners) {
    const auto& k = chosen.corners;
    t = mapdesc::transformFromCorners(k[0], k[1], k[2], k[3], format.width, format.height);
  } else if (!chosen.hasTransform) {
    *error = "the image has no placement of its own to find the corners in";
    return false;
  }
  if (t[2] != 0 || t[4] != 0) {
    *error = "the image's placement is rotated, and a window by corners takes one that is not";
    return false;
  }
  const auto& k = options.projectedWindow;
  const double column = (k[0] - t[0]) / t[1];
  const double row = (k[1] - t[3]) / t[5];
  window->column = static_cast<std::int64_t>(std::floor(column + 0.001));
  window->row = static_cast<std::int64_t>(std::floor(row + 0.001));
  window->width = static_cast<std::int64_t>(std::floor((k[2] - k[0]) / t[1] + 0.5));
  window->height = static_cast<std::int64_t>(std::floor((k[3] - k[1]) / t[5] + 0.5));
  return true;
}

// The image warped into --t-srs's system, onto the grid gdalwarp would
// make of it, or onto --tiling-scheme's tiles as GDAL's COG driver lays
// them; `*place` becomes the warped map's. False with `*error` set.
bool warpImage(const Options& options, std::unique_ptr<ImageSource>* image, ChosenPlace* place,
               std::string* error) {
  const ImageFormat& format = (*image)->format();
  imagein::GridPlace from;
  from.crs = place->crs.wkt;
  if (from.crs.empty()) from.crs = imagein::crsDefinitionOf(place->keys);
  if (from.crs.empty()) {
    *error =
        place->keys.empty()
            ? "the image has no coordinate system to warp from (--srs gives one)"
            : "the image's GeoTIFF keys name no coordinate system PROJ takes (--srs gives one)";
    return false;
  }
  if (place->hasCorners) {
    const auto& k = place->corners;
    from.transform =
        mapdesc::transformFromCorners(k[0], k[1], k[2], k[3], format.width, format.height);
  } else if (place->hasTransform) {
    from.transform = place->transform;
  } else {
    *error = place->controlPoints.empty()
                 ? "the image has no placement to warp from (--ullr gives one)"
                 : "an image placed by ground control points alone is not warped";
    return false;
  }
  imagein::WarpGrid grid;
  mapdesc::CrsIdentity target = options.warpCrs;
  std::string words = " from --t-srs";
  if (options.tiling) {
    const imagein::TileMatrixSet& set = options.tileMatrixSet;
    if (!mapdesc::identifyCrs(set.crs, &target, error)) return false;
    imagein::TiledGrid tiled;
    if (!imagein::chooseTiledGrid(format.width, format.height, from, set, target.wkt,
                                  options.tilingRequest, &tiled, error)) {
      return false;
    }
    grid = tiled.grid;
    words = ", " + set.name + " zoom level " + std::to_string(tiled.zoomLevel);
  } else if (!imagein::chooseGrid(format.width, format.height, from, target.wkt, options.warpGrid,
                                  &grid, error)) {
    return false;
  }
  imagein::WarpSettings settings;
  settings.method = options.warpResampling;
  settings.nodata = place->nodata;
  ChosenPlace warped;
  *image = imagein::warpOf(std::move(*image), from, grid, settings, &warped.nodata, error);
  if (*image == nullptr) return false;
  // The map's system and placement are the grid's; RPC coefficients,
  // which speak of the source's lines and samples, stay behind.
  warped.crs = target;
  warped.hasTransform = true;
  warped.transform = grid.place.transform;
  warped.summary = target.words + words + ", warped from " +
                   (place->summary.empty() ? std::string("the image") : place->summary);
  *place = std::move(warped);
  return true;
}

// INPUT opened for its lines, with what its sidecars say of it.
bool openInput(const Options& options, const imagein::ReadCancel& cancel,
               std::unique_ptr<ImageSource>* image, std::string* error, JobOutcome* outcome) {
  try {
    *image = imagein::openImage(options.input, error, env::Env::posix(),
                                imagein::Opening::kForLines, &cancel);
  } catch (const std::bad_alloc&) {
    *error = "there is not enough memory to read it";
  }
  if (*image != nullptr) *image = imagein::withSidecar(std::move(*image), options.input, error);
  if (*image != nullptr) {
    *image = imagein::withSidecarMask(std::move(*image), options.input, env::Env::posix(), error);
  }
  if (*image == nullptr) {
    return fail(outcome, "cannot read '" + options.input + "': " + *error);
  }
  return true;
}

// The bands asked for (-b), then their samples converted (--ot, --scale).
bool selectAndConvert(const Options& options, std::unique_ptr<ImageSource>* image,
                      std::string* error, JobOutcome* outcome) {
  if (!options.bands.empty()) {
    *image = imagein::selectBands(std::move(*image), options.bands, error);
    if (*image == nullptr) {
      return fail(outcome, "-b: " + *error);
    }
  }
  // Before a window: gdal_translate scales by the least and greatest of
  // the whole band.
  if (options.conversion.converts()) {
    imagein::SampleConversion conversion = options.conversion;
    conversion.givenNodata = options.place.nodata;
    *image = imagein::convertSamples(std::move(*image), conversion, env::Env::posix(), error);
    if (*image == nullptr) {
      return fail(outcome, (options.conversion.scales.empty() ? "--ot: " : "--scale: ") + *error);
    }
  }
  return true;
}

// The window asked for (--srcwin, --projwin), where one is.
bool cutWindow(const Options& options, std::unique_ptr<ImageSource>* image, GivenPlace* given,
               std::string* error, JobOutcome* outcome) {
  if (!options.hasWindow && !options.hasProjectedWindow) return true;
  imagein::Window window = options.window;
  if (options.hasProjectedWindow && !projectedWindow(options, (*image)->format(), &window, error)) {
    return fail(outcome, "--projwin: " + *error);
  }
  *image = imagein::windowOf(std::move(*image), window, error);
  if (*image == nullptr) {
    return fail(outcome, (options.hasProjectedWindow ? "--projwin: " : "--srcwin: ") + *error);
  }
  // A world file beside INPUT speaks of its own pixels.
  given->windowColumn = window.column;
  given->windowRow = window.row;
  return true;
}

// What is known before any work: OUTPUT can take a map, INPUT is an image
// that fits the blocks, and its georeferencing. False with the reason said.
bool prepare(const Options& options, const imagein::ReadCancel& cancel, mapdesc::MapTarget* target,
             std::unique_ptr<ImageSource>* image, JobOutcome* outcome) {
  std::string error;
  if (!mapdesc::resolveMapTarget(options.output, target, &error)) {
    return fail(outcome, error);
  }
  if (!openInput(options, cancel, image, &error, outcome)) return false;
  if (!selectAndConvert(options, image, &error, outcome)) return false;
  GivenPlace given = options.place;
  if (!cutWindow(options, image, &given, &error, outcome)) return false;
  if (!checkJob(options, **image, *target, outcome)) return false;
  if (!choosePlace(options.input, (*image)->format(), given, &outcome->place, &error)) {
    return fail(outcome, error);
  }
  // The maps that keep alpha as their own mask take R, G, B and alpha.
  if (imagein::isMaskedGrey((*image)->format()) && maskKeptApart(options, outcome->place)) {
    *image = imagein::maskedGreyAsColour(std::move(*image));
  }
  if (!checkMask(options, (*image)->format(), outcome->place, outcome)) return false;
  if (options.warp || options.tiling) {
    if (!warpImage(options, image, &outcome->place, &error)) {
      return fail(outcome, (options.tiling ? "--tiling-scheme: " : "--t-srs: ") + error);
    }
    if (!checkLines(options, **image, outcome)) return false;
  }
  return true;
}

// Runs the converter on the image; false with the reason said.
bool convert(const Options& options, ImageSource& image, imagein::ReadCancel& cancel,
             const mapdesc::MapTarget& target, JobOutcome* outcome) {
  installInterruptHandlers(cancel);
  ProgressDisplay display(ProgressDisplay::styleFor(options.quiet, stderr), stderr);
  // The ticker keeps the line moving while the library works between its
  // reports; the cancelling signals stay with this thread.
  const sigset_t cancelling = cancellingSignalSet();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &cancelling, &previous);
  ProgressTicker ticker(display);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ConverterProcess process(
      [&display](const StatusEvent& event) {
        if (event.kind == StatusEvent::Kind::kProgress) display.finishing(event.code);
      },
      kBlocksAhead);
  process.cancelWhenReadable(cancelDescriptor());
  const std::string converter = options.converter.empty() ? defaultConverter() : options.converter;
  // The handler's flag is looked at in this function only: for the status
  // of a cancelled job, and to tell a read a signal interrupted from an
  // image that cannot be read.
  const auto failed = [&] {
    reportFailure(process, display, converter, cancelSignal(), target, options, outcome);
    return false;
  };

  std::string error;
  if (!process.start(converter, describeJob(options, image.format(), outcome->place), &error)) {
    return fail(outcome, "cannot start the converter '" + converter + "': " + error);
  }
  if (!process.sendHeader()) return failed();
  std::string unreadable;
  bool sent = false;
  try {
    sent = sendImage(options, image, process, display, &unreadable);
  } catch (const std::bad_alloc&) {
    unreadable = "there is not enough memory to read it";
  }
  if (!sent && !unreadable.empty()) {
    // A signal interrupts a read that waits for more of the image: the
    // job was cancelled, not the image unreadable.
    if (cancelSignal() != 0) {
      process.cancel();
      return failed();
    }
    display.abandon();
    process.end();
    return fail(outcome, "cannot read '" + options.input + "': " + unreadable);
  }
  if (!sent || !process.finish()) return failed();
  const client::ProcessEnd end = process.end();
  if (!end.exited || end.status != 0) return failed();
  display.done();
  return true;
}

nlohmann::json::binary_t bytesOf(const std::string& text) {
  return nlohmann::json::binary_t(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The text `bytes` holds; false when they are not bytes.
bool readText(const nlohmann::json& bytes, std::string* text) {
  if (!bytes.is_binary()) return false;
  const auto& held = bytes.get_binary();
  text->assign(held.begin(), held.end());
  return true;
}

// The whole number `number` holds; false when it is none.
template <typename Integer>
bool readNumber(const nlohmann::json& number, Integer* value) {
  if (!number.is_number_integer()) return false;
  *value = number.get<Integer>();
  return true;
}

}  // namespace

std::string outcomeRecord(const JobOutcome& outcome) {
  const nlohmann::json record = {{"status", outcome.status},
                                 {"reason", bytesOf(outcome.reason)},
                                 {"message", bytesOf(outcome.message)},
                                 {"bytes_in", outcome.bytesIn},
                                 {"bytes_out", outcome.bytesOut},
                                 {"placement", bytesOf(outcome.place.summary)}};
  const std::vector<std::uint8_t> bytes = nlohmann::json::to_cbor(record);
  return std::string(bytes.begin(), bytes.end());
}

bool readOutcomeRecord(const std::string& record, JobOutcome* outcome) {
  const nlohmann::json read = nlohmann::json::from_cbor(record, true, false);
  if (!read.is_object()) return false;
  const auto field = [&read](const char* name) {
    const auto found = read.find(name);
    return found == read.end() ? nlohmann::json() : *found;
  };
  JobOutcome told;
  if (!readNumber(field("status"), &told.status) || !readText(field("reason"), &told.reason) ||
      !readText(field("message"), &told.message) || !readNumber(field("bytes_in"), &told.bytesIn) ||
      !readNumber(field("bytes_out"), &told.bytesOut) ||
      !readText(field("placement"), &told.place.summary)) {
    return false;
  }
  *outcome = std::move(told);
  return true;
}

std::int64_t fileBytes(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode) ? static_cast<std::int64_t>(s.st_size)
                                                           : 0;
}

std::string selfPath() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  return length > 0 ? std::string(self, static_cast<std::size_t>(length)) : std::string();
}

JobOutcome runJob(const Options& options) {
  JobOutcome outcome;
  const auto started = std::chrono::steady_clock::now();
  mapdesc::MapTarget target;
  imagein::ReadCancel cancel;  // outlives the image
  std::unique_ptr<ImageSource> image;
  if (!prepare(options, cancel, &target, &image, &outcome) ||
      !convert(options, *image, cancel, target, &outcome)) {
    return outcome;
  }
  outcome.status = kDone;
  const ImageFormat& format = image->format();
  outcome.width = format.width;
  outcome.height = format.height;
  outcome.summary = format.summary(options.verbose);
  outcome.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  outcome.bytesIn = fileBytes(options.input);
  outcome.bytesOut = fileBytes(options.output);
  return outcome;
}

}  // namespace korvane::controller
