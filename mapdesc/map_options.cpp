/*
 * Turns map options, looked up by name as text, into a checked MapOptions, and parses, writes and
 * defaults single values for other callers. readMapOptions resets the result and hands it to an
 * OptionReader, whose steps run in a fixed order and stop at the first refusal. Words and most
 * ranges come from the option table, so a change there changes what is accepted here. Later checks
 * lean on fields that earlier ones set: level and quality are judged by the compression, and a
 * placement option by those read before it. The effective functions fill in what was left at 0.
 */
#include "mapdesc/map_options.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "mapdesc/gdal_metadata.h"
#include "mapdesc/map_option_table.h"

namespace korvane::mapdesc {
namespace {

// libdeflate's level 6: on real imagery the fastest level whose maps stay
// within 2 % of the size of other COG makers' deflate at their level 6
// (which is libdeflate's 7, at 1.6 to 1.9 times the CPU for 1 to 2 % less).
constexpr std::int32_t kDeflateDefaultLevel = 6;
// What effectiveLevel gives zstd when the level is 0, which stands for LEVEL not set.
constexpr std::int32_t kZstdDefaultLevel = 9;
// zstd's levels run to the table's most; libdeflate's to 12.
constexpr std::int32_t kDeflateMostLevel = 12;
// What effectiveQuality gives when the quality is 0, which stands for QUALITY not set.
constexpr std::int32_t kDefaultQuality = 75;

// Read both ways: parseBandColour matches a word in any case, while bandColourName hands out the
// spelling as it stands here, so the capitals matter for what is written.
constexpr std::pair<const char*, BandColour> kBandColourWords[] = {
    {"Undefined", BandColour::kUndefined},
    {"Gray", BandColour::kGray},
    {"Palette", BandColour::kPalette},
    {"Red", BandColour::kRed},
    {"Green", BandColour::kGreen},
    {"Blue", BandColour::kBlue},
    {"Alpha", BandColour::kAlpha},
    {"Hue", BandColour::kHue},
    {"Saturation", BandColour::kSaturation},
    {"Lightness", BandColour::kLightness},
    {"Cyan", BandColour::kCyan},
    {"Magenta", BandColour::kMagenta},
    {"Yellow", BandColour::kYellow},
    {"Black", BandColour::kBlack},
    {"YCbCr_Y", BandColour::kYCbCrY},
    {"YCbCr_Cb", BandColour::kYCbCrCb},
    {"YCbCr_Cr", BandColour::kYCbCrCr}};
// A description's or an item's line feeds within the one line it takes of
// an option, and an item's carriage returns.
constexpr char kDescriptionLineBreak = '\x1f';
// A sign of its own, so that a value holding both carriage returns and line feeds comes back with
// each in its place. parseMetadataItem refuses both separators in an item's text, so a value it
// accepted cannot hold one that would be mistaken for a packed line break.
constexpr char kItemReturn = '\x1e';

// An item's line of METADATA or BAND_METADATA with its own line breaks.
std::string itemOfLine(std::string line) {
  // To be done after linesOf has split the option: restored any earlier, a value's own line feeds
  // would cut the item into several.
  std::replace(line.begin(), line.end(), kDescriptionLineBreak, '\n');
  std::replace(line.begin(), line.end(), kItemReturn, '\r');
  return line;
}

// What an option of items one a line takes, as a refusal says it.
std::string itemLines(const std::string& takes) {
  // `takes` is what parseMetadataItem or parseBandItem said of a single item; this adds how items
  // are laid out in the option.
  return takes +
         ", one a line (a value's line feeds as unit separators, 0x1f, its carriage returns as "
         "record separators, 0x1e)";
}

// The lines of a value that holds one item a line.
std::vector<std::string> linesOf(const std::string& text) {
  // Empty lines are kept, since in the options of one value a band a line's position is its band.
  // "a\n\nb" gives "a", "" and "b"; "a\n" gives "a" and ""; an empty text gives one empty line.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further line feed, find gives npos and min makes that the end of the text. `start`
    // then becomes size + 1, which ends the loop; a text ending in a line feed leaves `start` at
    // size, for one last empty line.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string optionName(const char* name) {
  // An option has to be in the table before a step here can read it: choose, inRange and rangeOf
  // use what findMapOption returns without a check for nullptr, and this assert stops a debug
  // build at the first lookup of a misspelt name.
  assert(findMapOption(name) != nullptr);
  return std::string(kMapOptionPrefix) + name;
}

// A whole decimal number in [low, high].
bool parseNumber(const std::string& text, std::int32_t low, std::int32_t high,
                 std::int32_t* value) {
  // Ten digits hold any positive int32 and stay far within long long, so atoll below cannot
  // overflow. A sign, a space or a point is refused by the loop; leading zeros pass, so "007" is
  // 7. `value` is written only on success.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const long long number = std::atoll(text.c_str());
  if (number < low || number > high) return false;
  *value = static_cast<std::int32_t>(number);
  return true;
}

// A switch in GDAL's words for one, in any case.
bool parseYesNo(const std::string& text, bool* value) {
  // The words are in lower case because only the text's side is folded in the comparison. The
  // sizes are compared first, so that std::equal does not run past the end of a word.
  static const std::pair<const char*, bool> kWords[] = {
      {"yes", true}, {"true", true},   {"on", true},   {"1", true},
      {"no", false}, {"false", false}, {"off", false}, {"0", false}};
  for (const auto& [word, meaning] : kWords) {
    if (text.size() == std::strlen(word) &&
        std::equal(text.begin(), text.end(), word, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      *value = meaning;
      return true;
    }
  }
  return false;
}

// The latest time SOURCE_DATE_EPOCH may give: the end of the year 9999,
// the last a TIFF date can hold.
constexpr std::int64_t kLatestTime = 253402300799;

// One reading of the options: each step reads a group of them and returns
// false with the error set at the first it refuses.
class OptionReader {
 public:
  // Keeps references, so the lookup, the options and the error must outlive the reader;
  // readMapOptions uses it as a temporary within one call. `refusal` may be nullptr.
  OptionReader(const OptionLookup& lookup, MapOptions* options, std::string* error,
               OptionRefusal* refusal)
      : lookup_(lookup), options_(*options), error_(*error), refusal_(refusal) {}

  // The && chain ends at the first step that refuses, so one error is reported even if several
  // options are wrong, and the order here decides which. After a refusal the options hold whatever
  // was read until then; they are complete only when this returns true.
  bool read() {
    return codec() && work() && crs() && placement() && metadata() &&
           finite("SCALE", &options_.scale) && finite("OFFSET", &options_.offset) &&
           finiteLines("BAND_SCALES", &options_.bandScales) &&
           finiteLines("BAND_OFFSETS", &options_.bandOffsets) && units() && rest();
  }

  // One band's finite number a line, or nothing for none.
  bool finiteLines(const char* name, std::vector<std::optional<double>>* out) {
    const char* value = get(name);
    if (value == nullptr) return true;
    for (const std::string& line : linesOf(value)) {
      double number = 0;
      if (line.empty()) {
        // An empty line adds an empty optional rather than being skipped, which keeps later bands
        // in place: "2\n\n0.5" gives band 1 the value 2, band 2 none and band 3 the value 0.5.
        out->emplace_back();
      } else if (parseNumbers(line, 1, &number) && std::isfinite(number)) {
        out->emplace_back(number);
      } else {
        return wrong(name, value,
                     "one band's finite number a line, the first band's first (an "
                     "empty line: none)");
      }
    }
    return true;
  }

  bool units() {
    const char* value = get("UNITS");
    if (value == nullptr) return true;
    for (const std::string& line : linesOf(value)) {
      // An empty line passes this check and is stored as an empty unit, so the lines after it
      // still fall to their own bands.
      if (!isMetadataText(line)) {
        return wrong("UNITS", value,
                     "one band's unit a line, the first band's first, text without control "
                     "characters");
      }
      options_.bandUnits.push_back(line);
    }
    return true;
  }

  // A finite number, where the option is set.
  bool finite(const char* name, std::optional<double>* out) {
    const char* value = get(name);
    if (value == nullptr) return true;
    double number = 0;
    // The separate isfinite test refuses an infinity or a NaN, should the parser let one through.
    if (!parseNumbers(value, 1, &number) || !std::isfinite(number)) {
      return wrong(name, value, "a finite number");
    }
    *out = number;
    return true;
  }

 private:
  // An option set to nothing is not set, as other tools that read such
  // variables take it.
  const char* get(const char* name) const {
    // optionName puts the prefix before the name, so the steps name options as the table does. The
    // pointer belongs to whoever supplies the lookup; a step copies or parses the value and does
    // not store the pointer.
    const char* value = lookup_(optionName(name));
    return value != nullptr && value[0] == '\0' ? nullptr : value;
  }

  // Returns false so that a step can end with `return wrong(...)`. Besides the sentence for people
  // it fills the refusal, where the caller asked for one, with the option's name, value and what
  // it takes, so that the caller can word its own message.
  bool wrong(const char* name, const std::string& value, const std::string& takes) {
    error_ = "the map option " + optionName(name) + " is '" + value + "'; it takes " + takes + ".";
    if (refusal_ != nullptr) *refusal_ = {name, value, takes};
    return false;
  }

  // For refusals that do not fit the pattern of one option and its value, such as two options that
  // exclude each other. The caller's OptionRefusal is left as it was, so the error text is the one
  // thing set after every refusal.
  bool refuse(const std::string& text) {
    error_ = text;
    return false;
  }

  // The meaning of the word `value` among the option's words in the
  // table; any other word is refused, the words listed.
  template <typename T>
  bool choose(const char* name, const std::string& value, T* chosen) {
    // The comparison is exact, case included. The table's meanings are cast straight to T, so they
    // must be values of the enum that the field has. `chosen` is written only when a word matches.
    const std::vector<OptionWord>& words = findMapOption(name)->words;
    std::string takes;
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (value == words[k].word) {
        *chosen = static_cast<T>(words[k].meaning);
        return true;
      }
      // Builds the list for a refusal while searching: three words a, b and c become "a, b or c",
      // and a single word stands alone.
      takes += (k == 0 ? "" : k + 1 == words.size() ? " or " : ", ") + std::string(words[k].word);
    }
    return wrong(name, value, takes);
  }

  // The option's range in the table, "1 to 255".
  static std::string rangeOf(const char* name) {
    const MapOptionSpec& spec = *findMapOption(name);
    return std::to_string(spec.least) + " to " + std::to_string(spec.most);
  }

  // A whole number in the option's range in the table (a power of two
  // where the table says so).
  bool inRange(const char* name, const std::string& value, std::int32_t* number) const {
    const MapOptionSpec& spec = *findMapOption(name);
    std::int32_t read = 0;
    if (!parseNumber(value, spec.least, spec.most, &read)) return false;
    // A power of two has one bit set, so clearing its lowest bit leaves 0: 512 & 511 is 0, while
    // 768 & 767 is 512 and is refused. Zero would pass this test, so keeping it out is up to the
    // table's `least`.
    if (spec.kind == OptionKind::kPowerOfTwo && (read & (read - 1)) != 0) return false;
    *number = read;
    return true;
  }

  // COMPRESS, LEVEL, QUALITY, MAX_Z_ERROR and PREDICTOR.
  bool codec() {
    // COMPRESS has to be read before the others: each of the steps that follow judges its option
    // by options_.compression, which is the default when COMPRESS is not set.
    if (const char* value = get("COMPRESS")) {
      if (!choose("COMPRESS", value, &options_.compression)) return false;
    }
    return level() && quality() && maxZError() && predictor() && overviewCoding();
  }

  bool level() {
    const char* value = get("LEVEL");
    if (value == nullptr) return true;
    // LEVEL has one range in the table, zstd's, so deflate's lower limit is applied here instead.
    // The ranges in these refusals are written out and have to follow a change of either limit.
    switch (options_.compression) {
      case Compression::kDeflate:
        if (!parseNumber(value, 1, kDeflateMostLevel, &options_.level)) {
          return wrong("LEVEL", value, "1 to 12 with deflate");
        }
        return true;
      case Compression::kZstd:
        if (!inRange("LEVEL", value, &options_.level)) {
          return wrong("LEVEL", value, "1 to 22 with zstd");
        }
        return true;
      default:
        return wrong("LEVEL", value, "a level only with deflate or zstd");
    }
  }

  bool lossy() const {
    return options_.compression == Compression::kJpeg || options_.compression == Compression::kWebp;
  }

  bool quality() {
    const char* value = get("QUALITY");
    if (value == nullptr) return true;
    // "lossless" is a word for webp alone and is looked for before the number. It sets its own
    // flag and leaves the quality untouched.
    if (options_.compression == Compression::kWebp && std::string(value) == "lossless") {
      options_.lossless = true;
    } else if (!lossy()) {
      return wrong("QUALITY", value, "a quality only with jpeg or webp");
    } else if (!inRange("QUALITY", value, &options_.quality)) {
      return wrong("QUALITY", value,
                   options_.compression == Compression::kWebp ? "1 to 100, or lossless, with webp"
                                                              : "1 to 100 with jpeg");
    }
    return true;
  }

  // OVERVIEW_COMPRESS and OVERVIEW_QUALITY.
  bool overviewCoding() {
    if (const char* value = get("OVERVIEW_COMPRESS")) {
      // Read into a local first because the field is an optional: it stays empty when the option
      // is not set, which overviewOptions takes as the map's own compression.
      Compression chosen;
      if (!choose("OVERVIEW_COMPRESS", value, &chosen)) return false;
      options_.overviewCompression = chosen;
    }
    const char* value = get("OVERVIEW_QUALITY");
    if (value == nullptr) return true;
    // The quality is judged by the codec the overviews will really have: with COMPRESS deflate and
    // OVERVIEW_COMPRESS jpeg it is accepted, with deflate for both it is refused.
    const Compression codec = options_.overviewCompression.value_or(options_.compression);
    if (codec != Compression::kJpeg && codec != Compression::kWebp) {
      return wrong("OVERVIEW_QUALITY", value, "a quality only with jpeg or webp overviews");
    }
    if (!inRange("OVERVIEW_QUALITY", value, &options_.overviewQuality)) {
      return wrong("OVERVIEW_QUALITY", value, rangeOf("OVERVIEW_QUALITY"));
    }
    return true;
  }

  bool maxZError() {
    const char* value = get("MAX_Z_ERROR");
    if (value == nullptr) return true;
    if (options_.compression != Compression::kLerc) {
      return wrong("MAX_Z_ERROR", value, "an error only with lerc");
    }
    // Written as !(x >= 0) and not x < 0 because a NaN fails every comparison: this form refuses
    // it.
    if (!parseNumbers(value, 1, &options_.maxZError) || !(options_.maxZError >= 0) ||
        !std::isfinite(options_.maxZError)) {
      return wrong("MAX_Z_ERROR", value, "a number of 0 or more (0: lossless)");
    }
    return true;
  }

  bool predictor() {
    const char* value = get("PREDICTOR");
    if (value == nullptr) return true;
    if (!choose("PREDICTOR", value, &options_.predictor)) return false;
    // The other predictors in the table pass with any compression; the horizontal one is checked
    // because it is refused with none, jpeg, webp and lerc.
    if (options_.predictor == Predictor::kHorizontal &&
        (options_.compression == Compression::kNone || lossy() ||
         options_.compression == Compression::kLerc)) {
      return wrong("PREDICTOR", value, "horizontal only with deflate, zstd or lzw");
    }
    return true;
  }

  // THREADS, BLOCKSIZE, RESAMPLING and LAYOUT.
  bool work() {
    if (const char* value = get("THREADS")) {
      // "all" leaves the count at its default; effectiveThreads takes a count that is not above 0
      // as the usable cores.
      if (std::string(value) != "all" && !inRange("THREADS", value, &options_.threads)) {
        return wrong("THREADS", value, "all or a count from " + rangeOf("THREADS"));
      }
    }
    if (const char* value = get("BLOCKSIZE")) {
      if (!inRange("BLOCKSIZE", value, &options_.tileSize)) {
        return wrong("BLOCKSIZE", value, "a power of two from " + rangeOf("BLOCKSIZE"));
      }
    }
    if (const char* value = get("RESAMPLING")) {
      if (!choose("RESAMPLING", value, &options_.resampling)) return false;
    }
    if (const char* value = get("SAMPLES")) {
      if (!choose("SAMPLES", value, &options_.samples)) return false;
    }
    if (const char* value = get("BANDS")) {
      if (!inRange("BANDS", value, &options_.bands)) {
        return wrong("BANDS", value, rangeOf("BANDS"));
      }
    }
    if (const char* value = get("ALPHA")) {
      // This checks the number against the table's range alone, not against BANDS, which may be
      // unset when the raster's own band count is not known here.
      if (!inRange("ALPHA", value, &options_.alphaBand)) {
        return wrong("ALPHA", value, "the number of a data raster's band, " + rangeOf("ALPHA"));
      }
    }
    if (const char* value = get("MASK")) {
      if (!parseYesNo(value, &options_.alphaMask)) {
        return wrong("MASK", value, "yes or no (true or false, on or off, 1 or 0)");
      }
    }
    // BANDS and SAMPLES each imply the other: BANDS=3 alone means three uint8 bands, SAMPLES alone
    // means one band of that type. With neither given both stay unset. This must come after both
    // options are read, or a default would stand in for a value still to come.
    if (options_.bands != 0 && options_.samples == SampleType::kUnset) {
      options_.samples = SampleType::kUint8;
    }
    if (options_.samples != SampleType::kUnset && options_.bands == 0) options_.bands = 1;
    if (const char* value = get("LAYOUT")) {
      if (!choose("LAYOUT", value, &options_.layout)) return false;
    }
    if (const char* value = get("OVERVIEWS")) {
      const std::string word = value;
      // "none" is a count of 0, while "auto" leaves the field at its default, so the two stay
      // apart.
      if (word == "none") {
        options_.overviews = 0;
      } else if (word != "auto" && !inRange("OVERVIEWS", value, &options_.overviews)) {
        return wrong("OVERVIEWS", value, "auto, none or a count from " + rangeOf("OVERVIEWS"));
      }
    }
    return true;
  }

  // SRS, or GEOKEYS with GEODOUBLES and GEOASCII.
  bool crs() {
    if (const char* value = get("SRS")) {
      std::string why;
      if (!identifyCrs(value, &options_.crs, &why)) {
        return refuse("the map option " + optionName("SRS") + ": " + why + ".");
      }
    }
    // GEODOUBLES and GEOASCII hold parameters that the key directory refers to, so they are read
    // only when GEOKEYS is set.
    const char* value = get("GEOKEYS");
    if (value == nullptr) return true;
    std::vector<double> numbers;
    bool shorts = parseNumberList(value, &numbers);
    // The directory is made of 16-bit numbers, so each must be whole and within 0 to 65535 before
    // assign narrows it. A NaN fails n >= 0 and is refused as well.
    for (const double n : numbers) shorts = shorts && n >= 0 && n <= 0xffff && n == std::floor(n);
    if (!shorts) {
      return wrong("GEOKEYS", value, "a GeoTIFF key directory: numbers from 0 to 65535");
    }
    GeoKeys& keys = options_.geoKeys;
    keys.directory.assign(numbers.begin(), numbers.end());
    if (const char* doubles = get("GEODOUBLES")) {
      if (!parseNumberList(doubles, &keys.doubles)) {
        return wrong("GEODOUBLES", doubles, "the keys' double parameters: numbers");
      }
    }
    if (const char* ascii = get("GEOASCII")) keys.ascii = ascii;
    std::string why;
    if (!takeGeoKeys(&keys, &why)) {
      return refuse("the map options " + optionName("GEOKEYS") + ", " + optionName("GEODOUBLES") +
                    " and " + optionName("GEOASCII") + " are no GeoTIFF keys: " + why + ".");
    }
    // Checked last, so that keys which cannot be read are reported as such before the clash with
    // SRS is.
    if (options_.crs.defined()) {
      return refuse("the map options " + optionName("SRS") + " and " + optionName("GEOKEYS") +
                    " both give the coordinate system; give one.");
    }
    return true;
  }

  // GEOTRANSFORM or BOUNDS.
  bool placement() {
    if (const char* value = get("GEOTRANSFORM")) {
      // The flag is set from the parse itself, and the BOUNDS and GCPS checks below use it to find
      // a second placement. The map's size is not known at this point, so the placement is checked
      // for a raster of one pixel.
      options_.hasTransform = parseNumbers(value, 6, options_.transform.data());
      std::string why;
      if (!options_.hasTransform || !checkPlacement(options_.transform, 1, 1, &why)) {
        return wrong("GEOTRANSFORM", value,
                     "six numbers, x0, pixel width, rotation, y0, rotation, pixel height, "
                     "for pixels with an area");
      }
    }
    if (const char* value = get("BOUNDS")) {
      options_.hasCorners = parseNumbers(value, 4, options_.corners.data());
      const auto& c = options_.corners;
      // Corners that share an x or a y enclose no area. Their order is not checked here.
      if (!options_.hasCorners || c[0] == c[2] || c[1] == c[3]) {
        return wrong("BOUNDS", value,
                     "four numbers, the upper-left x and y and the lower-right x and y of an "
                     "area");
      }
      if (options_.hasTransform) {
        return refuse("the map options " + optionName("GEOTRANSFORM") + " and " +
                      optionName("BOUNDS") + " both place the map; give one.");
      }
    }
    if (const char* value = get("GCPS")) {
      std::vector<double>& points = options_.controlPoints;
      // Six numbers make a point, so 12 numbers are two points and 13 are refused, as is an empty
      // list.
      if (!parseNumberList(value, &points) || points.empty() || points.size() % 6 != 0) {
        return wrong("GCPS", value,
                     "ground control points, six finite numbers a point: column, row, 0, x, y, z");
      }
      if (options_.hasTransform || options_.hasCorners) {
        // At most one of the two flags is set here, since BOUNDS was refused above if GEOTRANSFORM
        // was given; the message names the one that is.
        return refuse("the map options " + optionName("GCPS") + " and " +
                      optionName(options_.hasTransform ? "GEOTRANSFORM" : "BOUNDS") +
                      " both place the map; give one.");
      }
    }
    // RPC coefficients do not exclude the other placements: they may stand beside any of them.
    if (const char* value = get("RPC")) {
      if (!parseNumberList(value, &options_.rpc) || options_.rpc.empty()) {
        return wrong("RPC", value, "the numbers of an RPC coefficients tag");
      }
    }
    return true;
  }

  // METADATA and BAND_METADATA, one item a line; an item given again
  // keeps its last value.
  bool metadataItems() {
    if (const char* value = get("METADATA")) {
      for (const std::string& line : linesOf(value)) {
        std::pair<std::string, std::string> item;
        std::string takes;
        if (!parseMetadataItem(itemOfLine(line), &item, &takes)) {
          return wrong("METADATA", value, itemLines(takes));
        }
        // GDAL writes these as the TIFF's resolution.
        double resolution = 0;
        // A tag of 0 means an ordinary item. For the resolution items the parsed number is
        // dropped: this only makes sure that the text can be written as the tag's value, and the
        // item is kept as text.
        const ttag_t tag = tiffResolutionTagOf(item.first);
        if (tag != 0 && !tiffResolutionValue(tag, item.second, &resolution)) {
          return wrong("METADATA", value,
                       "TIFFTAG_XRESOLUTION and TIFFTAG_YRESOLUTION as positive numbers, "
                       "TIFFTAG_RESOLUTIONUNIT as 1, 2 or 3");
        }
        // GDAL's keys are of any case; the last one given is written.
        auto& items = options_.metadata;
        // Keys are compared without case, and a match is replaced whole: after "Area=1", "AREA=2"
        // leaves one item, AREA=2, in the first one's place. The order of first appearance is thus
        // kept.
        const auto same = [&item](const auto& e) { return sameItemKey(e.first, item.first); };
        const auto found = std::find_if(items.begin(), items.end(), same);
        if (found != items.end()) {
          *found = item;
        } else {
          items.push_back(item);
        }
      }
    }
    if (const char* value = get("BAND_METADATA")) {
      for (const std::string& line : linesOf(value)) {
        BandItem item;
        std::string takes;
        if (!parseBandItem(itemOfLine(line), &item, &takes)) {
          return wrong("BAND_METADATA", value, itemLines(takes));
        }
        auto& items = options_.bandMetadata;
        // The band is part of the identity, so the same key may be given once for each band.
        const auto same = [&item](const BandItem& e) {
          return e.band == item.band && sameItemKey(e.name, item.name);
        };
        const auto found = std::find_if(items.begin(), items.end(), same);
        if (found != items.end()) {
          *found = item;
        } else {
          items.push_back(item);
        }
      }
    }
    return true;
  }

  // The items, the bands' descriptions and colours, STATISTICS, and the
  // creation time reproducible builds fix in SOURCE_DATE_EPOCH.
  bool metadata() {
    if (!metadataItems()) return false;
    if (const char* value = get("DESCRIPTIONS")) {
      for (std::string line : linesOf(value)) {
        // Only line feeds are restored, unlike in itemOfLine, because isDescriptionText refuses a
        // carriage return. The loop takes each line by value so that it can be changed here.
        std::replace(line.begin(), line.end(), kDescriptionLineBreak, '\n');
        if (!isDescriptionText(line)) {
          return wrong("DESCRIPTIONS", value,
                       "one band's description a line, text without control characters (its "
                       "own line breaks as unit separators)");
        }
        options_.bandDescriptions.push_back(line);
      }
    }
    if (const char* value = get("COLOURS")) {
      for (const std::string& line : linesOf(value)) {
        BandColour colour;
        if (!parseBandColour(line, &colour)) {
          return wrong("COLOURS", value,
                       "one band's colour a line, as GDAL names them: gray, red, green, blue, "
                       "alpha, undefined and the others");
        }
        options_.bandColours.push_back(colour);
      }
    }
    if (const char* value = get("STATISTICS")) {
      if (!parseYesNo(value, &options_.statistics)) {
        return wrong("STATISTICS", value, "yes or no (true or false, on or off, 1 or 0)");
      }
    }
    // Set to nothing is unset, as other tools that honour it take it.
    if (const char* value = lookup_("SOURCE_DATE_EPOCH"); value != nullptr && value[0] != '\0') {
      const std::string text = value;
      // The latest time has 12 digits, so a longer text cannot be in range, and 12 digits cannot
      // overflow atoll. Anything else, a sign included, becomes -1 and falls to the range check
      // below.
      const bool digits = !text.empty() && text.size() <= 12 &&
                          text.find_first_not_of("0123456789") == std::string::npos;
      const long long seconds = digits ? std::atoll(value) : -1;
      if (seconds < 0 || seconds > kLatestTime) {
        // Uses refuse, not wrong: the variable is shared with other tools, is not in the option
        // table and must not get the map options' prefix. For the same reason it was looked up
        // directly and not through get.
        return refuse("the variable SOURCE_DATE_EPOCH is '" + text +
                      "'; it takes a whole number of seconds since 1970, at most " +
                      std::to_string(kLatestTime) + " (the end of the year 9999).");
      }
      options_.creationTime = seconds;
    }
    return true;
  }

  // NODATA and TEMPORARY.
  bool rest() {
    if (const char* value = get("NODATA"); value != nullptr && !isNoNodata(value)) {
      double number;
      // The number serves only as a check. What is kept is the text, since whether it fits depends
      // on the sample type, which nodataOfType and nodataSample judge from the text.
      if (!parseNodata(value, &number)) {
        return wrong("NODATA", value, "none, a number, or inf, -inf or nan for floating samples");
      }
      options_.nodata = value;
    }
    if (const char* value = get("TEMPORARY")) {
      if (!choose("TEMPORARY", value, &options_.namedTemporaries)) return false;
    }
    return true;
  }

  // Where the option values come from, asked anew for each option; SOURCE_DATE_EPOCH goes through
  // it too.
  const OptionLookup& lookup_;
  MapOptions& options_;
  std::string& error_;
  // Not owned; nullptr when the caller wants the error text alone.
  OptionRefusal* refusal_;
};

}  // namespace

OptionLookup environmentOptions() {
  // getenv returns a pointer into the environment, so the environment must not be changed while
  // the options are being read.
  return [](const std::string& name) { return std::getenv(name.c_str()); };
}

bool readMapOptions(const OptionLookup& lookup, MapOptions* options, std::string* error,
                    OptionRefusal* refusal) {
  *options = MapOptions();
  // The options were reset just above, so nothing from an earlier reading survives. `error` is
  // left alone on success.
  return OptionReader(lookup, options, error, refusal).read();
}

// Splits at the first colon, so a value may hold more of them: "3:TIME=10:30" is band index 2, key
// TIME, value 10:30. Bands count from 1 in the text and from 0 in BandItem. `item` is written only
// on success, `takes` in either case.
bool parseBandItem(const std::string& text, BandItem* item, std::string* takes) {
  std::pair<std::string, std::string> named;
  const std::size_t colon = text.find(':');
  // parseMetadataItem is called even without a colon, on an empty text, because it also fills
  // `takes`, which the next statement builds on. That is why the test for the colon comes after
  // the call and not before it.
  const bool parsed =
      parseMetadataItem(colon == std::string::npos ? std::string() : text.substr(colon + 1), &named,
                        takes) &&
      colon != std::string::npos;
  *takes = "N:KEY=VALUE, the band N from 1 to " + std::to_string(kMostBands) + ", then " + *takes;
  const std::string band = colon == std::string::npos ? text : text.substr(0, colon);
  // Five digits at most keep atoi within int. A leading 0 is refused, which rules out band 0 as
  // well as a second spelling such as "01".
  if (!parsed || band.empty() || band.size() > 5 || band[0] == '0' ||
      band.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int number = std::atoi(band.c_str());
  if (number > kMostBands) return false;
  item->band = number - 1;
  item->name = std::move(named.first);
  item->value = std::move(named.second);
  return true;
}

// The inverse of parseBandItem after itemOfLine: band index 2 is written as 3.
std::string bandItemLine(const BandItem& item) {
  return std::to_string(item.band + 1) + ":" + itemLine(item.name, item.value);
}

// The inverse of itemOfLine and parseMetadataItem. Line breaks become separators so that the item
// takes one line of METADATA or BAND_METADATA.
std::string itemLine(const std::string& key, const std::string& value) {
  std::string line = key + "=" + value;
  std::replace(line.begin(), line.end(), '\n', kDescriptionLineBreak);
  std::replace(line.begin(), line.end(), '\r', kItemReturn);
  return line;
}

bool parseMetadataItem(const std::string& text, std::pair<std::string, std::string>* item,
                       std::string* takes) {
  *takes =
      "KEY=VALUE, the key and the value text without control characters but tab, line feed, "
      "carriage return and delete, the key without '='";
  // The first '=' ends the key, so a value may contain others: "A=b=c" is the key A with the value
  // b=c.
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) return false;
  for (const char k : text) {
    // Through unsigned char, since a plain char may be signed: bytes of 0x80 and up, as in UTF-8
    // text, would otherwise be negative and be refused as control characters.
    const auto c = static_cast<unsigned char>(k);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  *item = {text.substr(0, equals), text.substr(equals + 1)};
  return true;
}

bool sameItemKey(const std::string& a, const std::string& b) {
  // tolower is defined only for the values of unsigned char and EOF, hence the casts. The size
  // test keeps std::equal within `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Stricter than parseMetadataItem: tab is the one control character let through, and delete is
// refused.
bool isMetadataText(const std::string& text) {
  for (const char k : text) {
    const auto c = static_cast<unsigned char>(k);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// As isMetadataText, but with line feeds, since a description may have several lines once its
// separators are restored.
bool isDescriptionText(const std::string& text) {
  for (const char k : text) {
    const auto c = static_cast<unsigned char>(k);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
  }
  return true;
}

// Packs a description into its one line of DESCRIPTIONS; the option's reader turns the separators
// back into line feeds.
std::string descriptionLine(const std::string& text) {
  std::string line = text;
  std::replace(line.begin(), line.end(), '\n', kDescriptionLineBreak);
  return line;
}

const char* bandColourName(BandColour colour) {
  for (const auto& [word, each] : kBandColourWords) {
    if (each == colour) return word;
  }
  return "Undefined";
}

bool parseBandColour(const std::string& name, BandColour* colour) {
  for (const auto& [word, each] : kBandColourWords) {
    // Both sides are folded here, unlike in parseYesNo, because the table's words have capitals.
    if (name.size() == std::strlen(word) &&
        std::equal(name.begin(), name.end(), word, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      *colour = each;
      return true;
    }
  }
  return false;
}

std::int32_t sampleBits(SampleType type) {
  switch (type) {
    case SampleType::kUint16:
    case SampleType::kInt16:
      return 16;
    case SampleType::kUint32:
    case SampleType::kInt32:
    case SampleType::kFloat32:
      return 32;
    case SampleType::kFloat64:
      return 64;
    // The 8-bit types land here, and so does kUnset, which therefore counts as 8 bits.
    default:
      return 8;
  }
}

// False for the floating types too, so a caller that derives a range from this has to ask isFloat
// first, as nodataOfType does.
bool isSigned(SampleType type) {
  return type == SampleType::kInt8 || type == SampleType::kInt16 || type == SampleType::kInt32;
}

bool isFloat(SampleType type) {
  return type == SampleType::kFloat32 || type == SampleType::kFloat64;
}

const char* sampleTypeName(SampleType type) {
  // The name comes from the words of SAMPLES in the table, so messages use the spelling that the
  // option takes.
  const char* word = wordOf("SAMPLES", static_cast<int>(type));
  return word != nullptr ? word : "unset";
}

bool isNoNodata(const std::string& text) {
  std::string word = text;
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word == "none";
}

bool parseNodata(const std::string& text, double* value) {
  const std::size_t start = text.find_first_not_of(" \t\n");
  if (start == std::string::npos) return false;
  const std::size_t end = text.find_last_not_of(" \t\n") + 1;
  const std::string word = text.substr(start, end - start);
  // What old Windows runtimes printed for NaN and the infinities, which
  // GDAL reads as such.
  static const std::pair<const char*, double> kWindowsWords[] = {
      {"1.#QNAN", NAN}, {"-1.#QNAN", NAN}, {"1.#SNAN", NAN},     {"-1.#SNAN", NAN},
      {"1.#IND", NAN},  {"-1.#IND", NAN},  {"1.#INF", HUGE_VAL}, {"-1.#INF", -HUGE_VAL}};
  // These have to be matched before strtod, which would read "1.#INF" as 1 and stop at the '#', so
  // that the text would be refused.
  for (const auto& [windows, meaning] : kWindowsWords) {
    if (word == windows) {
      *value = meaning;
      return true;
    }
  }
  char* after = nullptr;
  // strtod sets errno on overflow but does not clear it. Without this an ERANGE left by an earlier
  // call would make a plain "inf" look like an overflow; with it "inf" is taken and "1e400"
  // refused.
  errno = 0;
  const double number = std::strtod(word.c_str(), &after);
  // The first test catches a text with no number in it, the second one with something after the
  // number, such as "5m".
  if (after == word.c_str() || *after != '\0') return false;
  // A number too large for a double is no infinity GDAL would name.
  if (std::isinf(number) && errno == ERANGE) return false;
  *value = number;
  return true;
}

// Judges a nodata text by the sample type and gives the value as samples of that type would hold
// it. `takes` is filled before the parse, so it is ready whichever check refuses; `value` is
// written only on success.
bool nodataOfType(const std::string& text, SampleType type, double* value, std::string* takes) {
  if (isFloat(type)) {
    *takes =
        std::string(type == SampleType::kFloat32 ? "a number within float32's range" : "a number") +
        ", inf, -inf or nan for " + sampleTypeName(type) + " samples";
    double number;
    if (!parseNodata(text, &number)) return false;
    if (type == SampleType::kFloat32 && std::isfinite(number)) {
      // Rounded to the nearest float32 as GDAL reads it; beyond the largest
      // by less than half a step rounds to it, from there on to infinity,
      // which the number did not say.
      constexpr float kLargest = std::numeric_limits<float>::max();
      // The largest float32 is 2^128 - 2^104 and the step there is 2^104, so half a step beyond it
      // is 2^128 - 2^103. A number exactly there would already round to infinity, hence >= in the
      // test.
      const double roundsAway = 0x1p128 - 0x1p103;
      if (std::fabs(number) >= roundsAway) return false;
      // Numbers between the largest float32 and that limit are set to the largest, with their
      // sign, instead of being cast: casting a double beyond float's range is undefined.
      number = std::fabs(number) > kLargest ? std::copysign(double{kLargest}, number)
                                            : double{static_cast<float>(number)};
    }
    *value = number;
    return true;
  }
  const int bits = sampleBits(type);
  // For 8 bits this gives -128 to 127 signed and 0 to 255 unsigned. Up to 32 bits these limits are
  // exact in a double.
  const double least = isSigned(type) ? -std::ldexp(1.0, bits - 1) : 0;
  const double most = isSigned(type) ? std::ldexp(1.0, bits - 1) - 1 : std::ldexp(1.0, bits) - 1;
  *takes = "a whole number from " + std::to_string(static_cast<long long>(least)) + " to " +
           std::to_string(static_cast<long long>(most)) + " for " + sampleTypeName(type) +
           " samples";
  double number;
  // A NaN differs from its own floor and is refused by that test; an infinity equals its floor and
  // is refused by the range.
  if (!parseNodata(text, &number) || number != std::floor(number) || number < least ||
      number > most) {
    return false;
  }
  *value = number;
  return true;
}

bool nodataSample(const std::string& text, std::int32_t bits, std::uint32_t* value,
                  std::string* takes) {
  // Shifting a 32-bit value by 32 is undefined, so that width gets its maximum written out. For 8
  // bits the result is 256 - 1 = 255.
  const std::uint32_t most = bits >= 32 ? 0xffffffffu : (std::uint32_t{1} << bits) - 1;
  *takes = "a whole number from 0 to " + std::to_string(most) + " for " + std::to_string(bits) +
           "-bit samples";
  double number;
  if (!parseNodata(text, &number) || number != std::floor(number) || number < 0 || number > most) {
    return false;
  }
  *value = static_cast<std::uint32_t>(number);
  return true;
}

// The shortest text that reads back as the same double, so that writing a value does not change
// it.
std::string nodataText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[40];
  // Tries one digit more each time: -9999 gives "-1e+04" with one to three digits, which reads
  // back as -10000, and "-9999" with four. Seventeen digits are enough for any double, so the loop
  // ends with an exact text.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

// The options to write overviews with: a copy of the map's, with the overview options put over it.
MapOptions overviewOptions(const MapOptions& options) {
  MapOptions overviews = options;
  // Level, quality and losslessness were given for the map's codec, so another codec starts from
  // its own defaults: deflate at level 9 with jpeg overviews gives them quality 0, which
  // effectiveQuality makes 75. With the same codec the map's settings carry over.
  if (options.overviewCompression && *options.overviewCompression != options.compression) {
    overviews.compression = *options.overviewCompression;
    overviews.level = 0;
    overviews.quality = 0;
    overviews.lossless = false;
  }
  // To come after the reset above, which would wipe it. An overview quality also ends
  // losslessness, so a lossless webp map with OVERVIEW_QUALITY=50 gets lossy overviews.
  if (options.overviewQuality != 0) {
    overviews.quality = options.overviewQuality;
    overviews.lossless = false;
  }
  return overviews;
}

std::int32_t effectiveLevel(const MapOptions& options) {
  if (options.level != 0) return options.level;
  switch (options.compression) {
    case Compression::kDeflate:
      return kDeflateDefaultLevel;
    case Compression::kZstd:
      return kZstdDefaultLevel;
    // The other codecs have no level, and LEVEL is refused for them.
    default:
      return 0;
  }
}

const char* resamplingName(Resampling method) {
  const char* word = wordOf("RESAMPLING", static_cast<int>(method));
  return word != nullptr ? word : "average";  // kDefault: the mean, but for palettes
}

std::int32_t effectiveQuality(const MapOptions& options) {
  return options.quality != 0 ? options.quality : kDefaultQuality;
}

std::int32_t effectiveThreads(const MapOptions& options) {
  return options.threads > 0 ? options.threads : usableCores();
}

std::int32_t usableCores() {
  cpu_set_t allowed;
  // Counts the processors the calling thread may run on, which under taskset or a cpuset can be
  // fewer than the machine has, so work is not split over cores it cannot use.
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return count < kMostThreads ? count : kMostThreads;
  }
  // Reached when the affinity cannot be read, for instance when the kernel's mask is larger than
  // cpu_set_t. hardware_concurrency may return 0 for unknown, which becomes one thread.
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : static_cast<std::int32_t>(hardware);
}

}  // namespace korvane::mapdesc
