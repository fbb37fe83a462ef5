#include "controller/command_line.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <vector>

#include "mapdesc/georeference.h"

namespace korvane::controller {
namespace {

enum class Takes { kNothing, kValue, kTwoNumbers, kFourNumbers };
enum class Act {
  kTitle,
  kAttribution,
  kBlockLines,
  kBand,
  kConverter,
  kMapOption,
  kMetadata,
  kDescription,
  kSwitch,
  kSrs,
  kUllr,
  kSrcwin,
  kProjwin,
  kTargetSrs,
  kTargetResolution,
  kTargetExtent,
  kWarpResampling,
  kTilingScheme,
  kZoomLevel,
  kZoomLevelStrategy,
  kAlignedLevels,
  kOutputType,
  kScale,
  kNodata,
  kQuiet,
  kVerbose,
  kBatch,
  kOutputFolder,
  kJobs,
  kReport,
  kPart,
  kForce,
  kHelp,
  kVersion
};

// Flags of the batch itself, which its jobs do not take.
bool isBatchAct(Act act) {
  return act == Act::kBatch || act == Act::kOutputFolder || act == Act::kJobs ||
         act == Act::kReport || act == Act::kPart || act == Act::kForce;
}

struct Flag {
  const char* name;
  char letter;  // 0: none
  Takes takes;
  Act act;
  const char* valueName;
  const char* help;
  // A map option's row in mapdesc's table, which gives the flag's name,
  // value name and help; nullptr for korvane-run's own flags.
  const mapdesc::MapOptionSpec* mapOption = nullptr;
};

// korvane-run's own flags, in the order of --help: those before the map
// options', which come from their table, and those after them.
const Flag kFlagsBefore[] = {
    {"title", 0, Takes::kValue, Act::kTitle, "TEXT",
     "the map's title (default: a TIFF's description, else the\ninput's file name)"},
    {"attribution", 0, Takes::kValue, Act::kAttribution, "TEXT",
     "an attribution stored with the map (default: a TIFF's\ncopyright, else none)"},
    {"band", 'b', Takes::kValue, Act::kBand, "N",
     "map band N of a data raster (given again: the next band\nof the map; default: every band)"},
    {"srcwin", 0, Takes::kFourNumbers, Act::kSrcwin, "XOFF YOFF XSIZE YSIZE",
     "map only the window of INPUT's pixels from column XOFF,\nrow YOFF, XSIZE wide and YSIZE "
     "high, placed where they\nlie (as gdal_translate -srcwin)"},
    {"projwin", 0, Takes::kFourNumbers, Act::kProjwin, "ULX ULY LRX LRY",
     "map only the window of INPUT between these corners in its\nown coordinates, to whole "
     "pixels (as gdal_translate\n-projwin)"},
    {"t-srs", 0, Takes::kValue, Act::kTargetSrs, "CRS",
     "warp the map into the coordinate system CRS (as gdalwarp\n-t_srs), onto gdalwarp's grid "
     "unless --tr or --te say\notherwise"},
    {"tr", 0, Takes::kTwoNumbers, Act::kTargetResolution, "XRES YRES",
     "the warped map's pixel size, in CRS's units (as gdalwarp\n-tr)"},
    {"te", 0, Takes::kFourNumbers, Act::kTargetExtent, "XMIN YMIN XMAX YMAX",
     "the warped map's extent in CRS's\ncoordinates (as gdalwarp -te)"},
    {"warp-resampling", 0, Takes::kValue, Act::kWarpResampling, "METHOD",
     "how the warp takes a pixel: near\n(the default), bilinear, cubic, cubicspline, lanczos, or\n"
     "average or mode of the pixels it covers (as gdalwarp -r;\nkernels widen where it reduces)"},
    {"tiling-scheme", 0, Takes::kValue, Act::kTilingScheme, "SCHEME",
     "warp the map onto the tiles of a zoom level of\nWebMercatorQuad (GoogleMapsCompatible), "
     "WorldCRS84Quad\n(InspireCRS84Quad) or the tile matrix set of a JSON file,\nits "
     "overviews halvings (as gdal_translate -of COG -co\nTILING_SCHEME)"},
    {"zoom-level", 0, Takes::kValue, Act::kZoomLevel, "N",
     "the scheme's zoom level the map takes (default: by\n--zoom-level-strategy)"},
    {"zoom-level-strategy", 0, Takes::kValue, Act::kZoomLevelStrategy, "STRATEGY",
     "the zoom level from the image's\nresolution: auto (default: the closest), lower or upper"},
    {"aligned-levels", 0, Takes::kValue, Act::kAlignedLevels, "N",
     "that many levels, the map's own counted, on the\nscheme's tiles, padded with empty tiles "
     "(default: 1;\nat most 10)"},
    {"ot", 0, Takes::kValue, Act::kOutputType, "TYPE",
     "map INPUT's samples as TYPE: Byte, UInt16, Int16, UInt32,\nInt32, Float32 or Float64, "
     "each the nearest value of TYPE\nwithin its range (as gdal_translate -ot)"},
    {"scale", 0, Takes::kNothing, Act::kScale, "[SRC_MIN SRC_MAX [DST_MIN DST_MAX]]",
     "scale each band's samples\nlinearly from SRC_MIN..SRC_MAX (default: the band's least\nand "
     "greatest) to DST_MIN..DST_MAX (default: 0..255),\nthen as --ot; given again, the next band's "
     "(as\n"
     "gdal_translate -scale)"},
    {"block-lines", 0, Takes::kValue, Act::kBlockLines, "N",
     "image lines per block sent (default: 128, fewer when 128\n"
     "lines would pass 4 MiB)"},
    {"converter", 0, Takes::kValue, Act::kConverter, "PATH",
     "the converter to run (default: korvane beside this program,\n"
     "then in ../libexec/korvane from it, then in PATH)"},
};
const Flag kFlagsAfter[] = {
    {"quiet", 'q', Takes::kNothing, Act::kQuiet, nullptr, "no progress and no summary"},
    {"verbose", 'v', Takes::kNothing, Act::kVerbose, nullptr,
     "the summary also says how lines go to the converter"},
    {"batch", 0, Takes::kValue, Act::kBatch, "LIST",
     "make the maps LIST names (- for standard input): a line\n"
     "each, INPUT OUTPUT and options for it alone; # comments"},
    {"output-folder", 0, Takes::kValue, Act::kOutputFolder, "DIR",
     "make a map of each INPUT in DIR, named as it with .tif added"},
    {"jobs", 'j', Takes::kValue, Act::kJobs, "N",
     "maps made at once (default: from the cores this may use),\n"
     "each library given its share of the cores"},
    {"report", 0, Takes::kValue, Act::kReport, "FILE",
     "write a JSON object a line for each map to FILE"},
    {"part", 0, Takes::kValue, Act::kPart, "K/N",
     "make only part K of N of the maps (every Nth from the Kth),\n"
     "for one task of an array job"},
    {"force", 0, Takes::kNothing, Act::kForce, nullptr,
     "remake maps that are up to date (whole, and made from the\nsame files with the same "
     "options)"},
    {"help", 0, Takes::kNothing, Act::kHelp, nullptr, "this text"},
    {"version", 0, Takes::kNothing, Act::kVersion, nullptr, "the version"},
};

// A map option's flag, acting as its kind of value asks.
Flag mapOptionFlag(const mapdesc::MapOptionSpec& spec) {
  using mapdesc::OptionKind;
  Flag flag = {spec.flag, 0, Takes::kValue, Act::kMapOption, spec.valueName, spec.help, &spec};
  const std::string name = spec.name;
  if (spec.kind == OptionKind::kSwitch) {
    flag.takes = Takes::kNothing;
    flag.act = Act::kSwitch;
  } else if (name == "METADATA") {
    flag.act = Act::kMetadata;
  } else if (name == "DESCRIPTIONS") {
    flag.act = Act::kDescription;
  } else if (name == "SRS") {
    flag.act = Act::kSrs;
  } else if (name == "BOUNDS") {
    flag.takes = Takes::kFourNumbers;
    flag.act = Act::kUllr;
  } else if (name == "NODATA") {
    flag.act = Act::kNodata;
  }
  return flag;
}

// Every flag, in the order of --help.
const std::vector<Flag>& allFlags() {
  static const std::vector<Flag> kFlags = [] {
    std::vector<Flag> flags(std::begin(kFlagsBefore), std::end(kFlagsBefore));
    for (const auto group : {mapdesc::FlagGroup::kMap, mapdesc::FlagGroup::kPlace}) {
      for (const mapdesc::MapOptionSpec& spec : mapdesc::mapOptionTable()) {
        if (spec.flag == nullptr || spec.group != group) continue;
        flags.push_back(mapOptionFlag(spec));
        if (spec.gdalFlag != nullptr) {
          // gdal_translate's spelling, listed under ours.
          static std::deque<std::string> helps;
          helps.push_back(std::string("the same as --") + spec.flag);
          Flag gdal = mapOptionFlag(spec);
          gdal.name = spec.gdalFlag;
          gdal.help = helps.back().c_str();
          flags.push_back(gdal);
        }
      }
    }
    flags.insert(flags.end(), std::begin(kFlagsAfter), std::end(kFlagsAfter));
    return flags;
  }();
  return kFlags;
}

// Where --help puts a heading: before the flag of that name.
struct Heading {
  // Must equal a flag's full name: helpText() compares whole strings, so text tied to a name that
  // is not in kFlags would not be printed.
  const char* before;
  const char* text;
};
const Heading kHeadings[] = {
    {"title",
     "Converts the image INPUT (- for standard input) into the map OUTPUT through the\n"
     "korvane converter and its raster library.\n"
     "\n"
     "Images read (told by their first bytes, not their names):\n"
     "  PNG    every colour type and depth, interlaced too; 16-bit samples stay 16 bits,\n"
     "         transparency (tRNS) becomes alpha\n"
     "  JPEG   baseline and progressive, grey and colour (not CMYK)\n"
     "  TIFF   strips or tiles, chunky or planar, 1 to 16 bits unsigned: grey, palette,\n"
     "         RGB, with alpha, JPEG and old-style JPEG YCbCr; the main image of a map;\n"
     "         data rasters of 8 to 32-bit integers or 32 and 64-bit floats and up to\n"
     "         255 bands, every band carried (-b chooses)\n"
     "  WebP   lossy and lossless, with alpha (not animated)\n"
     "  PNM    binary P4, P5 and P6, 8 or 16 bits\n"
     "A map gets a palette for palette images without transparency, grey for grey\n"
     "ones, and R, G, B (and A) otherwise, 8 or 16 bits a sample as in INPUT.\n"
     "Memory: a few lines; a progressive JPEG 2 bytes a coefficient (at most 1 GiB), a\n"
     "WebP with alpha 1 byte a pixel, a lossless WebP 4. Disk (TMPDIR): an interlaced\n"
     "PNG's pixels and a TIFF from standard input. Damaged files fail, never guessed.\n"
     "\n"},
    {"compress", "\nMap options, for the reference raster library (doc/reference-library.md):\n"},
    {"srs",
     "\nGeoreferencing (each part from the first of: these options, a world file and a\n"
     ".prj file beside INPUT, INPUT's own GeoTIFF keys and tags):\n"},
    {"batch",
     "\nMany maps (each as by a command line of its own; a failing one does not stop\n"
     "the others):\n"},
    {"quiet",
     "World files are looked for as NAME.pgw, NAME.pngw, NAME.jgw, NAME.tfw, ... (the\n"
     "first and last letters of INPUT's extension and w, or the extension and w), then\n"
     "NAME.wld, in any case.\n"
     "\n"},
};

// "  -q, --quiet          text", continued lines under the text.
std::string helpText() {
  constexpr std::size_t kTextColumn = 23;
  std::string text = std::string(kUsageLine) +
                     "       korvane-run [options] INPUT... --output-folder DIR\n"
                     "       korvane-run [options] --batch LIST\n\n";
  for (const Flag& flag : allFlags()) {
    for (const Heading& heading : kHeadings) {
      if (std::strcmp(heading.before, flag.name) == 0) text += heading.text;
    }
    std::string left = "  ";
    if (flag.letter != 0) left += std::string("-") + flag.letter + ", ";
    left += std::string("--") + flag.name;
    if (flag.valueName != nullptr) left += std::string(" ") + flag.valueName;
    left += left.size() + 2 <= kTextColumn ? std::string(kTextColumn - left.size(), ' ') : "  ";
    std::string help = flag.help;
    for (std::size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += kTextColumn) {
      help.insert(++at, kTextColumn, ' ');
    }
    text += left + help + "\n";
  }
  return text;
}

// The flag `name` abbreviates (getopt takes unique beginnings); the names
// it could be, where more than one.
std::string candidatesFor(const std::string& name) {
  std::string found;
  int count = 0;
  for (const Flag& flag : allFlags()) {
    if (std::strncmp(flag.name, name.c_str(), name.size()) != 0) continue;
    found += (count++ == 0 ? "--" : " or --") + std::string(flag.name);
  }
  return count > 1 ? found : "";
}

// What getopt could not take, named as the user wrote it: `element` is the
// word it was reading.
bool refuseFlag(int code, const std::string& element) {
  const std::string word = element.substr(0, element.find('='));
  if (code == ':') {
    // A flag that takes a value was the last word.
    return usageError(word + " needs a value");
  }
  // getopt names a long flag given a value it does not take by the flag's
  // code, which is no letter.
  if (element.rfind("--", 0) == 0 && word.size() < element.size()) {
    for (const Flag& flag : allFlags()) {
      if (flag.takes == Takes::kNothing && word == "--" + std::string(flag.name)) {
        return usageError(word + " takes no value");
      }
    }
  }
  if (optopt != 0) {
    const std::string letter = std::string("-") + static_cast<char>(optopt);
    return usageError("unknown option '" + letter + "'" +
                      (word == letter ? "" : " (in '" + element + "')"));
  }
  if (word.size() > 2) {
    const std::string candidates = candidatesFor(word.substr(2));
    if (!candidates.empty()) {
      return usageError("'" + word + "' could be " + candidates + "; say which");
    }
  }
  return usageError("unknown option '" + word + "'");
}

// The environment's KORVANE_MAP_ variables that no row of the table names.
std::vector<std::pair<std::string, std::string>> foreignMapOptions() {
  const std::string prefix = mapdesc::kMapOptionPrefix;
  std::vector<std::pair<std::string, std::string>> foreign;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || text.rfind(prefix, 0) != 0) continue;
    std::string name = text.substr(prefix.size(), equals - prefix.size());
    if (mapdesc::findMapOption(name) == nullptr)
      foreign.emplace_back(name, text.substr(equals + 1));
  }
  std::sort(foreign.begin(), foreign.end());
  return foreign;
}

// The map options as the library will read them: the command line's over
// the environment's, resolved once. A value it would refuse is a usage
// error, named by the flag where the user gave it as one.
bool resolveMapOptions(Options* options) {
  options->mapOptions =
      mapdesc::overEnvironment(options->mapOptions, mapdesc::environmentOptions());
  options->foreignMapOptions = foreignMapOptions();
  std::string error;
  mapdesc::OptionRefusal refused;
  // SOURCE_DATE_EPOCH, beside the map options, is the environment's.
  const mapdesc::OptionLookup lookup = options->mapOptions.lookup(mapdesc::environmentOptions());
  if (mapdesc::readMapOptions(lookup, &options->mapRead, &error, &refused)) return true;
  const std::string from = options->mapOptions.from(refused.name);
  if (!refused.name.empty() && from.rfind("--", 0) == 0) {
    return usageError(from + " takes " + refused.takes + ", not '" + refused.value + "'");
  }
  return usageError(error);
}

// The parts of the placement the command line left open and the map
// options in the environment give: they come before files beside the input.
void takeEnvironmentPlace(const Options& options, GivenPlace* place) {
  const mapdesc::MapOptions& read = options.mapRead;
  if (!place->crs.defined() && read.crs.defined()) {
    place->crs = read.crs;
    place->crsFrom = options.mapOptions.from("SRS");
  }
  if (!place->hasCorners && read.hasCorners) {
    place->hasCorners = true;
    place->corners = read.corners;
    place->placementFrom = options.mapOptions.from("BOUNDS");
  } else if (!place->hasCorners && read.hasTransform) {
    place->hasTransform = true;
    place->transform = read.transform;
    place->placementFrom = options.mapOptions.from("GEOTRANSFORM");
  }
  const std::string* nodata = options.mapOptions.find("NODATA");
  if (place->nodata.empty() && nodata != nullptr &&
      (!read.nodata.empty() || mapdesc::isNoNodata(*nodata))) {
    place->nodata = read.nodata.empty() ? *nodata : read.nodata;
    place->nodataFrom = options.mapOptions.from("NODATA");
  }
}

// Four numbers: `value` and the three words after it (negative ones too).
bool takeCorners(int argc, char** argv, const char* value, const std::string& given,
                 GivenPlace* place) {
  if (optind + 3 > argc) return usageError(given + " takes four numbers: ULX ULY LRX LRY");
  std::string text = value;
  for (int k = 0; k < 3; ++k) text += std::string(" ") + argv[optind++];
  auto& corners = place->corners;
  if (!mapdesc::parseNumbers(text, 4, corners.data()) || corners[0] == corners[2] ||
      corners[1] == corners[3]) {
    return usageError(given + " takes four numbers, ULX ULY LRX LRY, of an area, not '" + text +
                      "'");
  }
  place->hasCorners = true;
  place->placementFrom = given;
  return true;
}

// Four whole numbers: `value` and the three words after it, a window's
// column and row (0 or more) and its width and height (1 or more).
bool takeWindow(int argc, char** argv, const char* value, Options* options) {
  const char* takes = "--srcwin takes four whole numbers, XOFF YOFF XSIZE YSIZE";
  if (optind + 3 > argc) return usageError(takes);
  std::string text = value;
  for (int k = 0; k < 3; ++k) text += std::string(" ") + argv[optind++];
  long long numbers[4];
  char tail = 0;
  if (std::sscanf(text.c_str(), "%lld %lld %lld %lld %c", &numbers[0], &numbers[1], &numbers[2],
                  &numbers[3], &tail) != 4 ||
      numbers[0] < 0 || numbers[1] < 0 || numbers[2] < 1 || numbers[3] < 1 ||
      numbers[2] > INT_MAX || numbers[3] > INT_MAX) {
    return usageError(std::string(takes) +
                      ", the first two 0 or more (a window within the image) and the last two 1 "
                      "or more, not '" +
                      text + "'");
  }
  options->window = {numbers[0], numbers[1], numbers[2], numbers[3]};
  options->hasWindow = true;
  return true;
}

// --scale's values: the numbers among the words after it, none, two or
// four, as gdal_translate -scale takes them; given again, the next band's.
bool takeScale(int argc, char** argv, Options* options) {
  imagein::ScaleRange range;
  double numbers[4];
  int count = 0;
  for (; count < 4 && optind < argc; ++count, ++optind) {
    char* end = nullptr;
    numbers[count] = std::strtod(argv[optind], &end);
    if (end == argv[optind] || *end != '\0') break;
    // A number past the double's range, or NaN, is no end of a range.
    if (!std::isfinite(numbers[count])) {
      return usageError(std::string("--scale's values are finite numbers, not '") + argv[optind] +
                        "'");
    }
  }
  if (count == 1 || count == 3) {
    return usageError(
        "--scale takes no values, SRC_MIN SRC_MAX, or SRC_MIN SRC_MAX DST_MIN DST_MAX; " +
        std::to_string(count) + (count == 1 ? " number was" : " numbers were") + " given");
  }
  if (count >= 2) {
    range.hasSource = true;
    range.sourceMin = numbers[0];
    range.sourceMax = numbers[1];
    imagein::LinearScale scale;
    if (!imagein::linearScaleOf(range, 0, 0, &scale)) {
      return usageError(
          "--scale's SRC_MIN and SRC_MAX are the same value, too large to be "
          "widened to a range");
    }
  }
  if (count == 4) {
    range.destinationMin = numbers[2];
    range.destinationMax = numbers[3];
  }
  options->conversion.scales.push_back(range);
  return true;
}

// Whether `value` is a whole number from 1 to `most`, into `*count`.
bool countOf(const char* value, long most, long* count) {
  char* end = nullptr;
  errno = 0;
  *count = std::strtol(value, &end, 10);
  return errno == 0 && *end == '\0' && end != value && *count >= 1 && *count <= most;
}

// `value` into `*text`; a usage error, `takes` saying what it takes, when
// it is empty.
bool takeText(const char* value, const char* takes, std::string* text) {
  if (*value == '\0') return usageError(std::string(takes) + ", not ''");
  *text = value;
  return true;
}

// Applies a map option's flag; false when it is wrong (said).
bool applyMapOption(const Flag& flag, int argc, char** argv, const char* value, Options* options) {
  const char* name = flag.mapOption->name;
  const std::string given = "--" + std::string(flag.name);
  switch (flag.act) {
    case Act::kMetadata: {
      // Each --mo one more item, one a line.
      std::pair<std::string, std::string> item;
      std::string takes;
      if (!mapdesc::parseMetadataItem(value, &item, &takes)) {
        return usageError(given + " takes " + takes + ", not '" + value + "'");
      }
      // GDAL would take any other value for Area without a word.
      if (mapdesc::sameItemKey(item.first, "AREA_OR_POINT") &&
          !mapdesc::sameItemKey(item.second, "Area") &&
          !mapdesc::sameItemKey(item.second, "Point")) {
        return usageError(given + " AREA_OR_POINT takes Area or Point (any case), not '" +
                          item.second + "'");
      }
      options->mapOptions.addLine(name, mapdesc::itemLine(item.first, item.second), given);
      return true;
    }
    case Act::kDescription:
      // Each --description the next band's, one a line.
      if (!mapdesc::isMetadataText(value)) {
        return usageError(given + " takes text without control characters, not '" + value + "'");
      }
      options->mapOptions.addLine(name, value, given);
      return true;
    case Act::kSwitch:
      options->mapOptions.set(name, "yes", given);
      return true;
    case Act::kSrs: {
      std::string why;
      if (!mapdesc::identifyCrs(value, &options->place.crs, &why)) {
        return usageError(given + ": " + why);
      }
      options->place.crsFrom = given;
      return true;
    }
    case Act::kUllr:
      return takeCorners(argc, argv, value, given, &options->place);
    case Act::kNodata: {
      // NaN and the infinities too, which floating samples take (the
      // image's type decides); none, no nodata.
      double number;
      if (!mapdesc::isNoNodata(value) && !mapdesc::parseNodata(value, &number)) {
        return usageError(given + " takes none, a number, inf, -inf or nan, not '" + value + "'");
      }
      options->place.nodata = value;
      options->place.nodataFrom = given;
      return true;
    }
    default:
      options->mapOptions.set(name, value, given);
      return true;
  }
}

// --tr's two numbers, the first in `value` and the second the next word.
bool takeResolution(int argc, char** argv, const char* value, Options* options) {
  const char* takes = "--tr takes two numbers above 0, XRES YRES";
  if (optind + 1 > argc) return usageError(takes);
  const std::string text = std::string(value) + " " + argv[optind++];
  double numbers[2];
  if (!mapdesc::parseNumbers(text, 2, numbers) || !(numbers[0] > 0) || !(numbers[1] > 0)) {
    return usageError(std::string(takes) + ", not '" + text + "'");
  }
  options->warpGrid.hasResolution = true;
  options->warpGrid.xResolution = numbers[0];
  options->warpGrid.yResolution = numbers[1];
  return true;
}

// --te's four numbers, the first in `value` and the others the next words.
bool takeExtent(int argc, char** argv, const char* value, Options* options) {
  const char* takes = "--te takes four numbers, XMIN YMIN XMAX YMAX, of an area";
  if (optind + 3 > argc) return usageError(takes);
  std::string text = value;
  for (int k = 0; k < 3; ++k) text += std::string(" ") + argv[optind++];
  auto& extent = options->warpGrid.extent;
  if (!mapdesc::parseNumbers(text, 4, extent.data()) || !(extent[0] < extent[2]) ||
      !(extent[1] < extent[3])) {
    return usageError(std::string(takes) + ", not '" + text + "'");
  }
  options->warpGrid.hasExtent = true;
  return true;
}

bool takeZoomLevel(const char* value, Options* options) {
  long level = 0;
  char* end = nullptr;
  errno = 0;
  level = std::strtol(value, &end, 10);
  if (end == value || *end != 0 || errno != 0 || level < 0 || level > 1000) {
    return usageError(std::string("--zoom-level takes a level from 0, not '") + value + "'");
  }
  options->tilingRequest.zoomLevel = static_cast<int>(level);
  return true;
}

// Applies a flag of the warp; false when it is wrong (said).
bool applyWarpFlag(const Flag& flag, int argc, char** argv, const char* value, Options* options) {
  std::string why;
  switch (flag.act) {
    case Act::kTargetSrs:
      if (!mapdesc::identifyCrs(value, &options->warpCrs, &why)) {
        return usageError("--t-srs: " + why);
      }
      options->warp = true;
      return true;
    case Act::kTargetResolution:
      return takeResolution(argc, argv, value, options);
    case Act::kTargetExtent:
      return takeExtent(argc, argv, value, options);
    case Act::kTilingScheme:
      if (!imagein::tileMatrixSetOf(value, &options->tileMatrixSet, &why)) {
        return usageError("--tiling-scheme " + why);
      }
      options->tiling = true;
      return true;
    case Act::kZoomLevel:
      return takeZoomLevel(value, options);
    case Act::kZoomLevelStrategy:
      if (!imagein::parseZoomStrategy(value, &options->tilingRequest.strategy)) {
        return usageError(std::string("--zoom-level-strategy takes auto, lower or upper, not '") +
                          value + "'");
      }
      options->zoomStrategyGiven = true;
      return true;
    case Act::kAlignedLevels: {
      long levels = 0;
      if (!countOf(value, 10, &levels)) {
        return usageError(std::string("--aligned-levels takes a count from 1 to 10, not '") +
                          value + "'");
      }
      options->tilingRequest.alignedLevels = static_cast<int>(levels);
      return true;
    }
    default:  // Act::kWarpResampling
      if (!imagein::parseWarpResampling(value, &options->warpResampling, &why)) {
        return usageError("--warp-resampling " + why);
      }
      options->warpResamplingGiven = true;
      return true;
  }
}

// Applies a flag of many maps; false when it is wrong (said).
bool applyBatchFlag(const Flag& flag, const char* value, Options* options) {
  switch (flag.act) {
    case Act::kBatch:
      return takeText(value, "--batch takes a list's path or -", &options->batchList);
    case Act::kOutputFolder:
      return takeText(value, "--output-folder takes a folder", &options->outputFolder);
    case Act::kJobs: {
      long jobs = 0;
      if (!countOf(value, 1024, &jobs)) {
        return usageError(std::string("--jobs takes a count from 1 to 1024, not '") + value + "'");
      }
      options->jobs = static_cast<int>(jobs);
      return true;
    }
    case Act::kReport:
      return takeText(value, "--report takes a file", &options->report);
    case Act::kPart: {
      unsigned long part = 0, parts = 0;
      char tail = 0;
      if (std::sscanf(value, "%lu/%lu%c", &part, &parts, &tail) != 2 || !std::isdigit(*value) ||
          part < 1 || parts > 1000000 || part > parts) {
        return usageError(std::string("--part takes K/N, 1 <= K <= N <= 1000000, not '") + value +
                          "'");
      }
      options->part = static_cast<int>(part);
      options->parts = static_cast<int>(parts);
      return true;
    }
    default:  // Act::kForce
      options->force = true;
      return true;
  }
}

// Four numbers: `value` and the three words after it, the corners of an
// area in the image's own system.
bool takeProjectedWindow(int argc, char** argv, const char* value, Options* options) {
  if (optind + 3 > argc) return usageError("--projwin takes four numbers: ULX ULY LRX LRY");
  std::string text = value;
  for (int k = 0; k < 3; ++k) text += std::string(" ") + argv[optind++];
  auto& corners = options->projectedWindow;
  if (!mapdesc::parseNumbers(text, 4, corners.data()) || corners[0] == corners[2] ||
      corners[1] == corners[3]) {
    return usageError("--projwin takes four numbers, ULX ULY LRX LRY, of an area, not '" + text +
                      "'");
  }
  options->hasProjectedWindow = true;
  return true;
}

// The sample type the map is converted to, by GDAL's name for it.
bool takeOutputType(const char* value, Options* options) {
  if (!imagein::sampleTypeOfGdalName(value, &options->conversion.type)) {
    return usageError(std::string("--ot takes Byte, UInt16, Int16, UInt32, Int32, Float32 or "
                                  "Float64, not '") +
                      value + "'");
  }
  return true;
}

// One more band, by its number from 1, in the order given.
bool takeBand(const char* value, Options* options) {
  long number = 0;
  if (!countOf(value, 65535, &number)) {
    return usageError(std::string("-b takes a band number from 1, not '") + value + "'");
  }
  options->bands.push_back(static_cast<int>(number));
  return true;
}

// Applies one flag; false when it is wrong (said) or answered (`*status`).
bool apply(const Flag& flag, int argc, char** argv, const char* value, Options* options,
           bool* titled, int* status) {
  if (flag.mapOption != nullptr) return applyMapOption(flag, argc, argv, value, options);
  if (isBatchAct(flag.act)) return applyBatchFlag(flag, value, options);
  switch (flag.act) {
    case Act::kTitle:
      options->title = value;
      *titled = true;
      return true;
    case Act::kAttribution:
      options->attribution = value;
      return true;
    case Act::kSrcwin:
      return takeWindow(argc, argv, value, options);
    case Act::kProjwin:
      return takeProjectedWindow(argc, argv, value, options);
    case Act::kTargetSrs:
    case Act::kTargetResolution:
    case Act::kTargetExtent:
    case Act::kWarpResampling:
    case Act::kTilingScheme:
    case Act::kZoomLevel:
    case Act::kZoomLevelStrategy:
    case Act::kAlignedLevels:
      return applyWarpFlag(flag, argc, argv, value, options);
    case Act::kOutputType:
      return takeOutputType(value, options);
    case Act::kScale:
      return takeScale(argc, argv, options);
    case Act::kBlockLines:
      if (!countOf(value, INT_MAX, &options->blockLines)) {
        return usageError(std::string("--block-lines takes a positive number, not '") + value +
                          "'");
      }
      return true;
    case Act::kBand:
      return takeBand(value, options);
    case Act::kConverter:
      options->converter = value;
      return true;
    case Act::kQuiet:
      options->quiet = true;
      return true;
    case Act::kVerbose:
      options->verbose = true;
      return true;
    case Act::kHelp:
      std::fputs(helpText().c_str(), stdout);
      *status = kDone;
      return false;
    default:  // Act::kVersion
      std::printf("korvane-run 0.2\n");
      *status = kDone;
      return false;
  }
}

// The title and texts made from INPUT and OUTPUT.
bool takeTexts(bool titled, Options* options) {
  options->titled = titled;
  if (!titled) {
    const std::size_t slash = options->input.rfind('/');
    options->title = options->input == "-" ? "standard input" : options->input.substr(slash + 1);
    // The title is one line of the job header, whatever the file's name.
    for (char& c : options->title) {
      if (c == '\n' || c == '\r') c = ' ';
    }
  }
  // Each text is one line of the job header.
  for (const std::string* text : {&options->output, &options->title, &options->attribution}) {
    if (text->find_first_of("\r\n") != std::string::npos) {
      return usageError("OUTPUT, --title and --attribution must not hold line breaks");
    }
  }
  if (options->output.empty()) return usageError("OUTPUT must not be empty");
  // A map's directories point back into it as it is laid out: it cannot
  // stream, and a file named '-' is never what was meant.
  if (options->output == "-") {
    return usageError(
        "OUTPUT cannot be - (standard output): a map is written by seeking in it; name a file "
        "(./- for one named -)");
  }
  return true;
}

// INPUT and OUTPUT; or a batch's inputs.
bool takeOperands(const std::vector<std::string>& operands, bool titled, Options* options) {
  if (!options->batchList.empty() && !options->outputFolder.empty()) {
    return usageError("--batch and --output-folder are two ways to give the maps; take one");
  }
  if (!options->batchList.empty()) {
    if (!operands.empty()) {
      return usageError("--batch takes the maps from its list, not from operands ('" + operands[0] +
                        "')");
    }
    return true;
  }
  if (!options->outputFolder.empty()) {
    if (operands.empty()) return usageError("--output-folder needs one INPUT or more");
    options->inputs = operands;
    return true;
  }
  if (options->jobs != 0 || !options->report.empty() || options->parts != 1 || options->force) {
    return usageError(
        "--jobs, --report, --part and --force are for many maps (--batch or "
        "--output-folder)");
  }
  if (operands.size() < 2) return usageError("INPUT and OUTPUT are needed");
  if (operands.size() > 2) {
    return usageError("one INPUT and one OUTPUT are taken, not " + std::to_string(operands.size()) +
                      " operands (from '" + operands[2] + "' on)");
  }
  options->input = operands[0];
  options->output = operands[1];
  return takeTexts(titled, options);
}

// Where a line of a batch's list says why it is wrong, in place of
// standard error; null: standard error.
std::string* usageSink = nullptr;

// getopt's tables made from ours: a letter's code is its letter, and each
// long flag's its place in allFlags() past every letter's.
constexpr int kFirstLongCode = 256;

struct GetoptTables {
  std::vector<option> longOptions;
  std::string letters = "+:";  // stop at each operand; say which value is missing
};

const GetoptTables& getoptTables() {
  static const GetoptTables kTables = [] {
    GetoptTables tables;
    const std::vector<Flag>& flags = allFlags();
    for (std::size_t k = 0; k < flags.size(); ++k) {
      const int takes = flags[k].takes == Takes::kNothing ? no_argument : required_argument;
      tables.longOptions.push_back(
          {flags[k].name, takes, nullptr, kFirstLongCode + static_cast<int>(k)});
      if (flags[k].letter != 0) {
        tables.letters += std::string(1, flags[k].letter) + (takes == no_argument ? "" : ":");
      }
    }
    tables.longOptions.push_back({nullptr, 0, nullptr, 0});
    return tables;
  }();
  return kTables;
}

// The flag getopt's `code` stands for; nullptr for none.
const Flag* flagOfCode(int code) {
  const std::vector<Flag>& flags = allFlags();
  const auto place = static_cast<std::size_t>(code - kFirstLongCode);
  if (code >= kFirstLongCode && place < flags.size()) return &flags[place];
  for (const Flag& each : flags) {
    if (each.letter != 0 && code == each.letter) return &each;
  }
  return nullptr;
}

// Keeps the words argv[from] to argv[to - 1] that `flag` took (a bundle of
// letters once, with its last) as the job's; what is shown is the batch's
// own.
void keepJobWords(const Flag& flag, char** argv, int from, int to, Options* options) {
  const bool shows = flag.act == Act::kQuiet || flag.act == Act::kVerbose;
  if (isBatchAct(flag.act) || shows) return;
  // The program and the thread count choose how a map is made, not what it
  // holds (the same bytes on any count).
  const bool holds =
      flag.act != Act::kConverter &&
      !(flag.mapOption != nullptr && std::strcmp(flag.mapOption->name, "THREADS") == 0);
  for (int k = from; k < to; ++k) {
    options->jobWords.emplace_back(argv[k]);
    if (holds) options->mapWords.emplace_back(argv[k]);
  }
}

// The warp's flags that need others, or that others leave no room for;
// false when wrong (said).
bool checkWarpFlags(const Options& options) {
  const imagein::TilingRequest& tiling = options.tilingRequest;
  if (options.tiling && options.warp) {
    return usageError("--tiling-scheme chooses the map's system and grid: leave out --t-srs");
  }
  if (options.tiling && (options.warpGrid.hasResolution || options.warpGrid.hasExtent)) {
    return usageError("--tr and --te are for --t-srs: a tiling scheme's grid is its own");
  }
  if (!options.tiling &&
      (tiling.zoomLevel >= 0 || options.zoomStrategyGiven || tiling.alignedLevels > 0)) {
    return usageError(
        "--zoom-level, --zoom-level-strategy and --aligned-levels are for --tiling-scheme");
  }
  if (!options.warp && !options.tiling &&
      (options.warpGrid.hasResolution || options.warpGrid.hasExtent ||
       options.warpResamplingGiven)) {
    return usageError("--tr, --te and --warp-resampling are for a warp: give --t-srs");
  }
  return true;
}

// The flags and operands of argv: operands may come between flags, and
// all words after "--" are operands. False when wrong (said) or answered.
bool parseWords(int argc, char** argv, bool jobOnly, Options* options, int* status) {
  *status = kUsage;
  const GetoptTables& tables = getoptTables();
  opterr = 0;
  optind = 0;  // a fresh scan, as each job's words are read with the same table
  bool titled = false;
  std::vector<std::string> operands;
  for (;;) {
    const int element = optind == 0 ? 1 : optind;
    const int code =
        getopt_long(argc, argv, tables.letters.c_str(), tables.longOptions.data(), nullptr);
    if (code == -1) {
      if (optind >= argc) break;
      if (std::strcmp(argv[optind - 1], "--") == 0 && optind - 1 >= element) {
        for (int k = optind; k < argc; ++k) operands.emplace_back(argv[k]);
        break;
      }
      operands.emplace_back(argv[optind++]);
      continue;
    }
    const Flag* flag = flagOfCode(code);
    if (flag == nullptr) return refuseFlag(code, element < argc ? argv[element] : "");
    if (jobOnly &&
        (isBatchAct(flag->act) || flag->act == Act::kHelp || flag->act == Act::kVersion)) {
      return usageError("--" + std::string(flag->name) + " is for the command line, not a job");
    }
    if (!apply(*flag, argc, argv, optarg, options, &titled, status)) return false;
    if (optind > element) keepJobWords(*flag, argv, element, optind, options);
  }
  if (!checkWarpFlags(*options)) return false;
  // A set's tiles other than the map's own size are the map's unless given.
  const std::vector<imagein::TileMatrix>& levels = options->tileMatrixSet.levels;
  if (options->tiling && !levels.empty() && levels.front().tileWidth != 256 &&
      options->mapOptions.find("BLOCKSIZE") == nullptr) {
    options->mapOptions.set("BLOCKSIZE", std::to_string(levels.front().tileWidth),
                            "--tiling-scheme");
  }
  if (!takeOperands(operands, titled, options) || !resolveMapOptions(options)) return false;
  if (options->tiling && !options->tileMatrixSet.levels.empty() &&
      options->mapRead.tileSize != options->tileMatrixSet.levels.front().tileWidth) {
    return usageError(
        options->mapOptions.from("BLOCKSIZE") + " " + std::to_string(options->mapRead.tileSize) +
        ": the tiles of " + options->tileMatrixSet.name + " are " +
        std::to_string(options->tileMatrixSet.levels.front().tileWidth) + " pixels wide");
  }
  takeEnvironmentPlace(*options, &options->place);
  return true;
}

// The values the shell completion offers after a map option's flag: each
// power of two of its range, its words, and a number's default beside its
// words ("75" beside "lossless").
std::vector<std::string> completedValues(const mapdesc::MapOptionSpec& spec) {
  std::vector<std::string> values;
  if (spec.kind == mapdesc::OptionKind::kPowerOfTwo) {
    for (std::int64_t value = spec.least; value <= spec.most; value *= 2) {
      values.push_back(std::to_string(value));
    }
  }
  for (const mapdesc::OptionWord& word : spec.words) values.emplace_back(word.word);
  const char* byDefault = spec.byDefaultValue;
  if (spec.kind == mapdesc::OptionKind::kInteger && byDefault != nullptr &&
      std::find(values.begin(), values.end(), byDefault) == values.end()) {
    values.insert(values.begin(), byDefault);
  }
  return values;
}

// One case of the completion's `case $previous in`: `names`, and how
// compgen completes their value (empty: nothing does).
std::string completionCase(const std::string& names, const std::string& compgen) {
  const std::string reply =
      compgen.empty() ? "" : " COMPREPLY=($(compgen " + compgen + " -- \"$current\"));";
  return "    " + names + ")" + reply + " return ;;\n";
}

// The case of a flag that takes a value.
std::string completionCaseOf(const Flag& flag) {
  const std::string names =
      (flag.letter != 0 ? std::string("-") + flag.letter + " | " : "") + "--" + flag.name;
  std::string words;
  if (flag.mapOption != nullptr) {
    for (const std::string& value : completedValues(*flag.mapOption)) {
      words += (words.empty() ? "" : " ") + value;
    }
  }
  if (!words.empty()) return completionCase(names, "-W \"" + words + "\"");
  if (flag.act == Act::kWarpResampling) {
    return completionCase(names, "-W \"near bilinear cubic cubicspline lanczos average mode\"");
  }
  if (flag.act == Act::kTilingScheme) {
    return completionCase(names,
                          "-f -W \"WebMercatorQuad GoogleMapsCompatible WorldCRS84Quad "
                          "InspireCRS84Quad\"");
  }
  if (flag.act == Act::kZoomLevelStrategy) {
    return completionCase(names, "-W \"auto lower upper\"");
  }
  if (flag.act == Act::kConverter) return completionCase(names, "-c");
  if (flag.act == Act::kOutputType) {
    return completionCase(names, "-W \"Byte UInt16 Int16 UInt32 Int32 Float32 Float64\"");
  }
  if (flag.act == Act::kBatch || flag.act == Act::kReport) return completionCase(names, "-f");
  if (flag.act == Act::kOutputFolder) return completionCase(names, "-d");
  return completionCase(names, "");
}

}  // namespace

std::string shellCompletion() {
  std::string cases;
  std::string flags;  // what completes a word that begins with '-'
  for (const Flag& flag : allFlags()) {
    flags += (flags.empty() ? "--" : " --") + std::string(flag.name);
    if (flag.letter != 0) flags += std::string(" -") + flag.letter;
    if (flag.takes != Takes::kNothing) cases += completionCaseOf(flag);
  }
  return "# bash completion for korvane-run, made by korvane-run-completion from its\n"
         "# flags and the map options' table (mapdesc/map_option_table.cpp): a map\n"
         "# option's flag completes the words, the powers of two or the default its\n"
         "# row gives.\n"
         "\n"
         "_korvane_run() {\n"
         "  local current previous\n"
         "  current=${COMP_WORDS[COMP_CWORD]}\n"
         "  previous=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  case $previous in\n" +
         cases +
         "  esac\n"
         "  if [[ $current == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"" +
         flags +
         "\" -- \"$current\"))\n"
         "    return\n"
         "  fi\n"
         "  COMPREPLY=($(compgen -f -- \"$current\"))\n"
         "}\n"
         "complete -o filenames -F _korvane_run korvane-run\n";
}

std::string asGiven(std::string text, const mapdesc::MapOptionSet& given) {
  for (const auto& entry : given.entries()) {
    const std::string from = given.from(entry.first);
    if (from.rfind("--", 0) != 0) continue;
    const std::string variable = mapdesc::variableOf(entry.first);
    const std::string lead = "the map option ";
    for (std::size_t at = 0; (at = text.find(variable, at)) != std::string::npos;) {
      const std::size_t end = at + variable.size();
      // Another option's name that begins with this one's.
      if (end < text.size() &&
          (std::isupper(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
        at = end;
        continue;
      }
      const bool led = at >= lead.size() && text.compare(at - lead.size(), lead.size(), lead) == 0;
      const std::size_t start = led ? at - lead.size() : at;
      text.replace(start, end - start, from);
      at = start + from.size();
    }
  }
  return text;
}

bool usageError(const std::string& message) {
  if (usageSink != nullptr) {
    *usageSink = message;
    return false;
  }
  std::fprintf(stderr, "korvane-run: %s\n%s", message.c_str(), kUsageLine);
  return false;
}

bool parseCommandLine(int argc, char** argv, Options* options, int* status) {
  return parseWords(argc, argv, false, options, status);
}

bool parseJobWords(const std::vector<std::string>& words, Options* options, std::string* error) {
  std::vector<std::string> copies = words;
  std::vector<char*> argv = {const_cast<char*>("korvane-run")};
  for (std::string& word : copies) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string said;
  usageSink = &said;
  int status = kUsage;
  const bool ok =
      parseWords(static_cast<int>(argv.size() - 1), argv.data(), true, options, &status);
  usageSink = nullptr;
  if (!ok) *error = said.empty() ? "the line cannot be read" : said;
  return ok;
}

}  // namespace korvane::controller
