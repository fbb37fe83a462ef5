#include "quarnel/map_plan.h"

#include <tiffio.h>

#include <limits>

#include "mapdesc/map_option_table.h"
#include "quarnel/describe.h"

namespace korvane::quarnel {
namespace {

// A tile's entries in the tile tables: offset and byte count, 8 bytes each
// at most.
constexpr std::int64_t kTileTableBytes = 16;

// The largest whole tile a data raster may have (a tile of 256 x 256
// pixels of 255 float64 samples is 128 MiB).
constexpr std::uint64_t kMostTileBytes = std::uint64_t{256} << 20;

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

// Alpha kept as the map's mask, not as a band: with JPEG, which holds no
// alpha, or where asked (GDAL takes nodata for the mask before alpha).
bool alphaIsMask(const PixelLayout& layout, const MapOptions& options) {
  if (layout.data()) {
    return options.alphaMask && layout.samples >= 2 && options.alphaBand == layout.samples;
  }
  return layout.samples == 4 && (options.compression == Compression::kJpeg || options.alphaMask);
}

// A data raster: the bits per pixel are its bands' samples, and it has no
// palette.
std::string dataRequestRefusal(const MapRequest& request, const MapOptions& options,
                               PixelLayout* layout) {
  *layout = dataLayout(options.samples, options.bands);
  if (request.bitsPerPixel != layout->bitsPerPixel) {
    return describe(
        "%d bits per pixel do not hold %d %s of %s (%d bits); the map options "
        "%sSAMPLES and %sBANDS and the bits per pixel must agree.",
        request.bitsPerPixel, options.bands, options.bands == 1 ? "band" : "bands",
        mapdesc::sampleTypeName(options.samples), layout->bitsPerPixel, mapdesc::kMapOptionPrefix,
        mapdesc::kMapOptionPrefix);
  }
  if (!request.palette.empty())
    return "a data raster has no palette; the value list must be empty.";
  if (options.alphaBand == 1) {
    return describe("the map option %sALPHA is 1; a data raster's first band is no alpha.",
                    mapdesc::kMapOptionPrefix);
  }
  if (options.alphaBand > options.bands) {
    return describe("the map option %sALPHA names band %d of a map of %d.",
                    mapdesc::kMapOptionPrefix, options.alphaBand, options.bands);
  }
  // A whole tile is made and held per worker: keep one within reach.
  const std::uint64_t tileBytes = static_cast<std::uint64_t>(layout->rowBytes(options.tileSize)) *
                                  static_cast<std::uint64_t>(options.tileSize);
  if (tileBytes > kMostTileBytes) {
    return describe(
        "tiles of %d x %d pixels of %d bits are %llu bytes, more than %llu; "
        "use a smaller KORVANE_MAP_BLOCKSIZE.",
        options.tileSize, options.tileSize, layout->bitsPerPixel,
        static_cast<unsigned long long>(tileBytes),
        static_cast<unsigned long long>(kMostTileBytes));
  }
  return "";
}

// The job header's numbers and the palette, and the pixel layout they make.
std::string requestRefusal(const MapRequest& request, const MapOptions& options,
                           PixelLayout* layout) {
  if (request.pixelsPerLine < 1) {
    return describe("pixels per line must be at least 1, got %d.", request.pixelsPerLine);
  }
  if (request.negatedLineCount >= 0) {
    return describe(
        "the line count must arrive negated, below 0 for rows sent top down, "
        "got %d.",
        request.negatedLineCount);
  }
  const std::int32_t bits = request.bitsPerPixel;
  const std::size_t entries = request.palette.size();
  if (options.samples != SampleType::kUnset) return dataRequestRefusal(request, options, layout);
  if (!pixelLayoutFor(bits, false, layout)) {
    return describe(
        "%d bits per pixel are not supported; use 1, 4 or 8 (palette or grey), "
        "16 (grey), 24 (B, G, R), 32 (B, G, R, A), 48 (B, G, R) or 64 (B, G, R, A).",
        bits);
  }
  if (entries > 0 && !pixelLayoutFor(bits, true, layout)) {
    return describe(
        "a value list (palette) is only used with 1, 4 or 8 bits per pixel, "
        "got %zu values at %d bits.",
        entries, bits);
  }
  if (entries > 0 && entries > (std::size_t{1} << bits)) {  // bits is 8 at most here
    return describe("a palette of %zu entries does not fit %d bits per pixel (at most %d).",
                    entries, bits, 1 << bits);
  }
  for (std::size_t k = 0; k < entries; ++k) {
    if (request.palette[k] < 0 || request.palette[k] > 0xffffff) {
      return describe("palette entry %zu is %d, outside 0x00RRGGBB.", k, request.palette[k]);
    }
  }
  return "";
}

// JPEG and WebP take 8-bit samples of the kinds they code; anything else
// is refused, naming what would take it.
std::string lossyCodecRefusal(const MapOptions& options, const PixelLayout& layout) {
  const bool jpeg = options.compression == Compression::kJpeg;
  if (options.compression == Compression::kLerc && !layout.data()) {
    return "LERC tiles take a data raster's bands (KORVANE_MAP_SAMPLES); use deflate, zstd "
           "or lzw.";
  }
  if (!jpeg && options.compression != Compression::kWebp) return "";
  const char* codec = jpeg ? "JPEG" : "WebP";
  // Grey and alpha, two bands of bytes, as GDAL reads them.
  if (!jpeg && layout.data() && layout.type == mapdesc::SampleType::kUint8 && layout.samples == 2 &&
      options.alphaBand == 2) {
    return "WebP tiles take R, G, B (and alpha), not grey and alpha; use jpeg, deflate, zstd or "
           "lzw.";
  }
  if (layout.data()) {
    return describe(
        "%s tiles take grey and colour, not a data raster's bands; use deflate, "
        "zstd or lzw.",
        codec);
  }
  if (layout.palette) {
    return describe("%s tiles cannot hold a palette's indices; use deflate, zstd or lzw.", codec);
  }
  if (layout.bitsPerSample != 8) {
    return describe("%s tiles take 8 bits per sample, not %d; use deflate, zstd or lzw.", codec,
                    layout.bitsPerSample);
  }
  if (!jpeg && layout.samples == 1) {
    return "WebP tiles take R, G, B (and alpha), not grey; use jpeg, deflate, zstd or lzw.";
  }
  return "";
}

// The overviews' own compression, which must take the samples and keep
// the main image's bands, mask and planes: every level's directory says
// the same bands.
std::string overviewCodecRefusal(const MapOptions& options, const PixelLayout& layout) {
  if (!options.overviewCompression) return "";
  const MapOptions overviews = mapdesc::overviewOptions(options);
  const std::string refusal = lossyCodecRefusal(overviews, layout);
  if (!refusal.empty()) {
    return describe("the map option %sOVERVIEW_COMPRESS is '%s': %s", mapdesc::kMapOptionPrefix,
                    mapdesc::wordOf("OVERVIEW_COMPRESS", static_cast<int>(overviews.compression)),
                    refusal.c_str());
  }
  const TileFormat main = tileFormatFor(layout, options);
  const TileFormat overview = tileFormatFor(layout, overviews);
  const char* word = mapdesc::wordOf("OVERVIEW_COMPRESS", static_cast<int>(overviews.compression));
  if (main.samplesPerPixel != overview.samplesPerPixel) {
    return describe(
        "the map option %sOVERVIEW_COMPRESS is '%s'; with alpha, JPEG keeps it as a mask of "
        "every level, so the main image and the overviews take JPEG both or neither.",
        mapdesc::kMapOptionPrefix, word);
  }
  if (main.planar != overview.planar) {
    return describe(
        "the map option %sOVERVIEW_COMPRESS is '%s'; LERC keeps each floating band in tiles of "
        "its own at every level, so the main image and the overviews take LERC both or neither.",
        mapdesc::kMapOptionPrefix, word);
  }
  return "";
}

// The options that speak of the map's bands: as many as it has, of
// samples that take them.
std::string bandOptionsRefusal(const MapOptions& options, const PixelLayout& layout) {
  // With JPEG, alpha is a mask and no band.
  const bool alphaMask = alphaIsMask(layout, options);
  const std::size_t bands = alphaMask ? layout.samples - 1 : layout.samples;
  const char* alphaNote = !alphaMask ? ""
                          : options.compression == Compression::kJpeg
                              ? " (with JPEG, alpha is its mask)"
                              : " (alpha is its mask)";
  if (options.statistics && layout.bitsPerSample < 8) {
    return describe("the map option %sSTATISTICS takes samples of 8 bits or more, not %d.",
                    mapdesc::kMapOptionPrefix, layout.bitsPerSample);
  }
  if (options.bandDescriptions.size() > bands) {
    return describe("the map option %sDESCRIPTIONS describes %zu bands; the map has %zu%s.",
                    mapdesc::kMapOptionPrefix, options.bandDescriptions.size(), bands, alphaNote);
  }
  const std::pair<const char*, std::size_t> kPerBand[] = {
      {"BAND_SCALES", options.bandScales.size()},
      {"BAND_OFFSETS", options.bandOffsets.size()},
      {"UNITS", options.bandUnits.size()}};
  for (const auto& [name, given] : kPerBand) {
    if (given > bands) {
      return describe("the map option %s%s gives %zu bands'; the map has %zu%s.",
                      mapdesc::kMapOptionPrefix, name, given, bands, alphaNote);
    }
  }
  for (const mapdesc::BandItem& item : options.bandMetadata) {
    if (static_cast<std::size_t>(item.band) >= bands) {
      return describe("the map option %sBAND_METADATA gives an item of band %d; the map has %zu%s.",
                      mapdesc::kMapOptionPrefix, item.band + 1, bands, alphaNote);
    }
  }
  if (options.bandColours.size() > bands) {
    return describe("the map option %sCOLOURS gives %zu bands' colours; the map has %zu%s.",
                    mapdesc::kMapOptionPrefix, options.bandColours.size(), bands, alphaNote);
  }
  return "";
}

// The options of how levels are made and tiles coded that the samples
// decide on.
std::string codingOptionsRefusal(const MapOptions& options, const PixelLayout& layout) {
  if (layout.palette && options.resampling != Resampling::kDefault &&
      options.resampling != Resampling::kNearest && options.resampling != Resampling::kMode) {
    return describe(
        "the map option %sRESAMPLING is '%s'; a palette's overviews take nearest "
        "or mode, as its indices are no quantities.",
        mapdesc::kMapOptionPrefix, mapdesc::resamplingName(options.resampling));
  }
  if (options.predictor == Predictor::kHorizontal && mapdesc::isFloat(layout.type)) {
    return describe(
        "the map option %sPREDICTOR is 'horizontal'; %s samples take auto (the "
        "floating-point predictor) or none.",
        mapdesc::kMapOptionPrefix, mapdesc::sampleTypeName(layout.type));
  }
  if (options.predictor == Predictor::kHorizontal && layout.bitsPerSample < 8) {
    return describe(
        "the map option %sPREDICTOR is 'horizontal'; it takes horizontal only "
        "with 8 bits per sample or more, not %d.",
        mapdesc::kMapOptionPrefix, layout.bitsPerSample);
  }
  if (!TIFFIsCODECConfigured(tiffCompression(options.compression))) {
    return describe("the map option %sCOMPRESS asks for a compression this libtiff lacks.",
                    mapdesc::kMapOptionPrefix);
  }
  return "";
}

// The map options that depend on the samples.
std::string optionsRefusal(const MapRequest& request, const MapOptions& options,
                           const PixelLayout& layout) {
  // The converter's bands, of two tile rows, must fit 32 bits.
  const auto stride = static_cast<std::int64_t>(layout.rowBytes(request.pixelsPerLine) + 3) / 4 * 4;
  if (stride * 2 * options.tileSize > std::numeric_limits<std::int32_t>::max()) {
    return describe("a line of %d pixels at %d bits is too wide for bands of %d lines.",
                    request.pixelsPerLine, request.bitsPerPixel, 2 * options.tileSize);
  }
  if (options.alphaMask && !(layout.data() ? alphaIsMask(layout, options)
                                           : layout.samples == 4 && layout.bitsPerSample == 8)) {
    return describe(
        "the map option %sMASK takes the alpha of 8-bit R, G, B and alpha, or a data raster's "
        "last band as its alpha (%sALPHA), only.",
        mapdesc::kMapOptionPrefix, mapdesc::kMapOptionPrefix);
  }
  std::string refusal = lossyCodecRefusal(options, layout);
  if (refusal.empty()) refusal = overviewCodecRefusal(options, layout);
  if (refusal.empty()) refusal = bandOptionsRefusal(options, layout);
  if (refusal.empty()) refusal = codingOptionsRefusal(options, layout);
  if (refusal.empty() && options.crs.epsg > 0xffff) {
    refusal = describe("the coordinate system EPSG:%d has a code GeoTIFF cannot store.",
                       options.crs.epsg);
  }
  return refusal;
}

// The nodata option as the samples of `layout` hold it; false with
// `refusal` said when they cannot.
bool nodataOf(const MapOptions& options, const PixelLayout& layout, MapNodata* nodata,
              std::string* refusal) {
  *nodata = MapNodata();
  if (options.nodata.empty()) return true;
  std::string takes;
  bool held;
  if (layout.data()) {
    held = mapdesc::nodataOfType(options.nodata, layout.type, &nodata->value.value, &takes);
    // Written as the samples hold it, in words GDAL reads back as that value.
    if (held) nodata->text = mapdesc::nodataText(nodata->value.value);
  } else {
    std::uint32_t sample = 0;
    held = mapdesc::nodataSample(options.nodata, layout.bitsPerSample, &sample, &takes);
    nodata->value.value = sample;
    nodata->text = std::to_string(sample);
  }
  nodata->value.has = held;
  if (!held) {
    *refusal = describe("the map option %sNODATA is '%s'; it takes %s.", mapdesc::kMapOptionPrefix,
                        options.nodata.c_str(), takes.c_str());
  }
  return held;
}

// How tiles and their masks are stored, and the levels they make.
void planTiles(const MapOptions& options, MapPlan* plan) {
  plan->tileSize = options.tileSize;
  plan->format = tileFormatFor(plan->layout, options);
  plan->overviewFormat = tileFormatFor(plan->layout, mapdesc::overviewOptions(options));
  // JPEG holds no alpha: the colours go into JPEG, and alpha into a mask
  // beside them.
  plan->mask = alphaIsMask(plan->layout, options);
  plan->maskFormat = TileFormat();
  plan->maskFormat.tileSize = plan->tileSize;
  plan->maskFormat.bitsPerSample = 1;
  plan->maskFormat.samplesPerPixel = 1;
  plan->maskFormat.photometric = PHOTOMETRIC_MASK;
  plan->maskFormat.compression = COMPRESSION_ADOBE_DEFLATE;
  plan->maskFormat.level = 6;
  plan->lineBytes = plan->layout.rowBytes(plan->width);
  plan->stride = (plan->lineBytes + 3) / 4 * 4;
  plan->levels = levelSizes(plan->width, plan->height, plan->tileSize, options.overviews);
  plan->tiles = 0;
  for (const LevelSize& size : plan->levels) plan->tiles += size.tiles();
  plan->resampling = options.resampling != Resampling::kDefault ? options.resampling
                     : plan->layout.palette                     ? Resampling::kNearest
                                                                : Resampling::kAverage;
}

// The map's place and what its tags say of it.
void planDescription(const MapOptions& options, MapPlan* plan) {
  plan->fileLayout = options.layout;
  plan->crs = options.crs;
  plan->geoKeys = options.geoKeys;
  plan->controlPoints = options.controlPoints;
  plan->rpc = options.rpc;
  plan->placed = options.hasTransform || options.hasCorners;
  plan->transform = options.hasCorners
                        ? mapdesc::transformFromCorners(options.corners[0], options.corners[1],
                                                        options.corners[2], options.corners[3],
                                                        plan->width, plan->height)
                        : options.transform;
  plan->metadata = options.metadata;
  plan->bandMetadata = options.bandMetadata;
  plan->bandDescriptions = options.bandDescriptions;
  plan->scale = options.scale;
  plan->offset = options.offset;
  plan->bandScales = options.bandScales;
  plan->bandOffsets = options.bandOffsets;
  plan->bandUnits = options.bandUnits;
  plan->bandColours = options.bandColours;
  plan->alphaBand = options.alphaBand;
  plan->statistics = options.statistics;
}

// JPEG's tables, the same for every tile of the map: made once, by an
// encoder of the map's own.
bool planCodecTables(MapPlan* plan, std::string* refusal) {
  const auto tablesOf = [plan, refusal](const TileFormat& format,
                                        std::vector<std::uint8_t>* tables) {
    tables->clear();
    if (format.compression != COMPRESSION_JPEG) return true;
    TileEncoder encoder(format);
    if (encoder.jpegTables(tables)) return true;
    *refusal =
        "cannot set up JPEG tiles for '" + plan->request.path + "': " + encoder.error() + ".";
    return false;
  };
  return tablesOf(plan->format, &plan->jpegTables) &&
         tablesOf(plan->overviewFormat, &plan->overviewJpegTables);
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
  if (alphaIsMask(layout, options)) format.samplesPerPixel = layout.samples - 1;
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
    format.planar = compression == COMPRESSION_LERC && floating && format.samplesPerPixel > 1;
  }
  return format;
}

bool needsBigTiff(std::uint64_t tileDataBytes, std::int64_t tiles, std::int64_t limit) {
  return static_cast<std::int64_t>(tileDataBytes) + tiles * kTileTableBytes > limit;
}

std::int64_t MapPlan::tableEntries() const {
  return tiles * (mask ? 2 : 1) * (format.planar ? format.samplesPerPixel : 1);
}

bool planMap(const MapRequest& request, const MapOptions& options, const PlanSetting& setting,
             MapPlan* plan, std::string* refusal) {
  *plan = MapPlan();
  *refusal = requestRefusal(request, options, &plan->layout);
  if (refusal->empty()) *refusal = optionsRefusal(request, options, plan->layout);
  if (!refusal->empty() || !nodataOf(options, plan->layout, &plan->nodata, refusal)) return false;
  plan->request = request;
  plan->width = request.pixelsPerLine;
  plan->height = -std::int64_t{request.negatedLineCount};
  plan->threads = mapdesc::effectiveThreads(options);
  planTiles(options, plan);
  planDescription(options, plan);
  plan->creationTime = options.creationTime >= 0 ? options.creationTime : setting.now;
  plan->unnamedFiles = setting.unnamedFiles && !options.namedTemporaries;
  plan->classicTiffLimit = setting.classicTiffLimit;
  return planCodecTables(plan, refusal);
}

}  // namespace korvane::quarnel
