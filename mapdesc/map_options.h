// Map options: the reference library's settings beyond the job header,
// read from its process environment when a map is created (the wire format
// stays as it is; a closed library ignores them). Every option is a
// variable KORVANE_MAP_<NAME>; doc/reference-library.md has the table.
#ifndef KORVANE_MAPDESC_MAP_OPTIONS_H_
#define KORVANE_MAPDESC_MAP_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mapdesc/georeference.h"

namespace korvane::mapdesc {

constexpr char kMapOptionPrefix[] = "KORVANE_MAP_";

enum class Compression { kDeflate, kZstd, kLzw, kNone, kJpeg, kWebp, kLerc };
enum class Predictor { kAuto, kHorizontal, kNone };
enum class Layout { kCloudOptimised, kPlain };
// The samples of a data raster, as KORVANE_MAP_SAMPLES names them;
// kUnset: today's meaning of the bits per pixel (grey, colour, palette).
enum class SampleType {
  kUnset,
  kUint8,
  kInt8,
  kUint16,
  kInt16,
  kUint32,
  kInt32,
  kFloat32,
  kFloat64
};
constexpr std::int32_t kMostBands = 255;

// A band's colour interpretation, as GDAL names them (KORVANE_MAP_COLOURS
// takes the names in any case).
enum class BandColour {
  kUndefined,
  kGray,
  kPalette,
  kRed,
  kGreen,
  kBlue,
  kAlpha,
  kHue,
  kSaturation,
  kLightness,
  kCyan,
  kMagenta,
  kYellow,
  kBlack,
  kYCbCrY,
  kYCbCrCb,
  kYCbCrCr
};
const char* bandColourName(BandColour colour);
// The colour `name` names, in any case; false for a name GDAL does not know.
bool parseBandColour(const std::string& name, BandColour* colour);

// The bits of one sample of `type`, and whether it is signed or floating.
std::int32_t sampleBits(SampleType type);
bool isSigned(SampleType type);
bool isFloat(SampleType type);
const char* sampleTypeName(SampleType type);

// How each overview pixel is made from its 2 x 2 in the level above.
// kDefault: kAverage, or kNearest for a palette.
enum class Resampling {
  kDefault,
  kNearest,
  kAverage,
  kRms,
  kMode,
  kMin,
  kMax,
  kMedian,
  // Kernels wider than 2 x 2, scaled to the levels' ratio.
  kBilinear,
  kCubic,
  kCubicSpline,
  kLanczos,
  kGauss,
};

constexpr std::int32_t kLeastTileSize = 128;
constexpr std::int32_t kMostTileSize = 4096;
constexpr std::int32_t kMostThreads = 1024;

// A metadata item of one band, the band counted from 0.
struct BandItem {
  int band = 0;
  std::string name;
  std::string value;
};

struct MapOptions {
  Compression compression = Compression::kDeflate;
  std::int32_t level = 0;  // 0: the compression's default
  Predictor predictor = Predictor::kAuto;
  std::int32_t quality = 0;  // JPEG's and WebP's, 1 to 100; 0: the default, 75
  bool lossless = false;     // WebP's lossless mode
  double maxZError = 0;      // LERC's largest error a sample may take; 0: lossless
  // The overviews' own compression and quality, where given (GDAL's COG
  // OVERVIEW_COMPRESS and OVERVIEW_QUALITY); otherwise the main image's.
  std::optional<Compression> overviewCompression;
  std::int32_t overviewQuality = 0;  // 0: the main image's, or 75 with another codec
  std::int32_t threads = 0;          // 0: every core the process may use
  Layout layout = Layout::kCloudOptimised;
  Resampling resampling = Resampling::kDefault;
  // A data raster: `bands` plain bands of `samples` each, pixel-interleaved,
  // little-endian as sent. Either set makes the map one (the other then
  // uint8 or 1).
  SampleType samples = SampleType::kUnset;
  std::int32_t bands = 0;
  std::int32_t alphaBand = 0;  // a data raster's band that is alpha, from 1; 0: none
  // R, G, B, A's alpha kept as the map's mask, as with JPEG, whatever the
  // compression.
  bool alphaMask = false;
  std::int32_t tileSize = 256;  // a power of two, kLeastTileSize to kMostTileSize
  // Overview levels: -1, halved until one fits in a tile; 0, none.
  std::int32_t overviews = -1;
  // Named temporary files even where the file system has unnamed ones.
  bool namedTemporaries = false;

  // Georeferencing: the coordinate system, and the placement as six
  // coefficients or as the image's outer corners (ulx, uly, lrx, lry).
  CrsIdentity crs;
  GeoKeys geoKeys;  // carried as they are; empty: none (then crs, if any)
  bool hasTransform = false;
  GeoTransform transform{};
  bool hasCorners = false;
  std::array<double, 4> corners{};
  // Ground control points in their stead: six numbers a point, GeoTIFF's
  // tie points (column, row, 0, x, y, z); empty: none.
  std::vector<double> controlPoints;
  std::vector<double> rpc;  // GDAL's RPC coefficients, written as they are; empty: none
  std::string nodata;       // empty: none

  // Written into the map: KEY=VALUE pairs in the order given (a key given
  // twice keeps its last value), and the creation time in seconds since
  // 1970 (-1: now).
  std::vector<std::pair<std::string, std::string>> metadata;
  // Each band's own items (STATISTICS_*, WAVELENGTH and the like) in the
  // order given; a band's key given twice keeps its last value.
  std::vector<BandItem> bandMetadata;
  std::vector<std::string> bandDescriptions;  // the first bands' in order
  // A data raster's first bands' colours, in order; bands past them take
  // what the map's photometric gives them (grey, then no stated meaning).
  std::vector<BandColour> bandColours;
  bool statistics = false;  // each band's minimum, maximum, mean and deviation
  // Each band's scale and offset, where given: a value is the band's sample
  // times the scale plus the offset.
  std::optional<double> scale;
  std::optional<double> offset;
  // The first bands' own scales and offsets, in order, where `scale` and
  // `offset` give none for every band; and their unit types ("metre").
  std::vector<std::optional<double>> bandScales;
  std::vector<std::optional<double>> bandOffsets;
  std::vector<std::string> bandUnits;
  std::int64_t creationTime = -1;
};

// One band's metadata item, as BAND_METADATA gives it: N:KEY=VALUE, the
// band counted from 1 there.
bool parseBandItem(const std::string& text, BandItem* item, std::string* takes);
// `item` as one line of BAND_METADATA, as itemLine() writes its value.
std::string bandItemLine(const BandItem& item);

// One metadata item, KEY=VALUE: the key and the value any text without
// control characters but tab, line feed, carriage return and delete (those
// GDAL keeps in an item's key and value), the key up to the first '=' (as
// GDAL splits an item given so), empty too, as GDAL writes and reads it.
// False with `takes` saying so.
bool parseMetadataItem(const std::string& text, std::pair<std::string, std::string>* item,
                       std::string* takes);
// The item `key`=`value` as one line of METADATA: the value's line feeds
// written as unit separators (0x1f), its carriage returns as record
// separators (0x1e), which no item holds.
std::string itemLine(const std::string& key, const std::string& value);
// Whether `a` and `b` name the same item, as GDAL takes keys: in any case.
bool sameItemKey(const std::string& a, const std::string& b);
// Whether `text` can be a metadata value: no control characters but tab.
bool isMetadataText(const std::string& text);
// Whether `text` can be a band's description: no control characters but
// tab and line feed.
bool isDescriptionText(const std::string& text);
// A description as one line of KORVANE_MAP_DESCRIPTIONS, its own line
// feeds written as unit separators (0x1f).
std::string descriptionLine(const std::string& text);

// Looks an option up by its full name; nullptr when it is not set.
using OptionLookup = std::function<const char*(const std::string& name)>;

// The options set in the process environment.
OptionLookup environmentOptions();

// An option refused for its value alone: its name without the prefix, the
// value, and what it takes.
struct OptionRefusal {
  std::string name;
  std::string value;
  std::string takes;
};

// Reads every option. False with `error` set, naming the option and what it
// takes, when one holds a value it cannot take (and `refusal`, where given,
// set for a value refused on its own; left as it is for options refused
// together).
bool readMapOptions(const OptionLookup& lookup, MapOptions* options, std::string* error,
                    OptionRefusal* refusal = nullptr);

// A nodata value as GDAL reads one: a number, or NaN or an infinity in
// the words strtod takes (nan, -inf, Infinity, ...) and those of old
// Windows programs (1.#QNAN, -1.#IND, 1.#INF), white space around it
// allowed. False for anything else, a number beyond a double's range too.
bool parseNodata(const std::string& text, double* value);
// Whether `text` is `none` (in any case), GDAL's word for no nodata: an
// input's own value is then left out of the map.
bool isNoNodata(const std::string& text);

// The nodata value `text` as a sample of `bits` bits (unsigned integers):
// false when it is not a whole number from 0 to 2^bits - 1, with `takes`
// saying what it may be.
bool nodataSample(const std::string& text, std::int32_t bits, std::uint32_t* value,
                  std::string* takes);
// The nodata value `text` as a sample of `type` holds it: false when that
// type cannot (a fraction, NaN or an infinity for integers, a number out of
// range), with `takes` saying what it may be. Floating samples take NaN
// and the infinities, and float32 a number as it rounds to one (0.1 as
// 0.1f, -3.4028235e+38 as the lowest float32), as GDAL reads them.
bool nodataOfType(const std::string& text, SampleType type, double* value, std::string* takes);

// The text of the GDAL_NODATA tag that GDAL reads as `value`: nan, inf,
// -inf, or the shortest number that is the value exactly.
std::string nodataText(double value);

// The options the overviews are coded with: the main image's, their own
// compression and quality over them (a compression of their own takes its
// default level, and a quality only its own or 75).
MapOptions overviewOptions(const MapOptions& options);

// The level used: the option's, or the compression's default (deflate 6,
// zstd 9); 0 for those without levels.
std::int32_t effectiveLevel(const MapOptions& options);

// The option's word for `method`, as KORVANE_MAP_RESAMPLING takes it.
const char* resamplingName(Resampling method);

// The quality used with JPEG and WebP: the option's, or 75.
std::int32_t effectiveQuality(const MapOptions& options);

// The worker threads used: the option's, or every core the process may use.
std::int32_t effectiveThreads(const MapOptions& options);

// The cores this process may run on (at least 1, at most the threads an
// option takes), which a task set or a container's limit can make fewer
// than the machine's.
std::int32_t usableCores();

}  // namespace korvane::mapdesc

#endif  // KORVANE_MAPDESC_MAP_OPTIONS_H_
