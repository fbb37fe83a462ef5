#include "mapdesc/map_options.h"

#include <sched.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>

#include "mapdesc/map_option_table.h"

namespace mapdesc {
namespace {

constexpr std::int32_t kDeflateDefaultLevel = 6;
constexpr std::int32_t kZstdDefaultLevel = 9;
constexpr std::int32_t kMostThreads = 1024;

std::string optionName(const char* name) {
  assert(findMapOption(name) != nullptr);
  return std::string(kMapOptionPrefix) + name;
}

bool wrongValue(const char* name, const std::string& value, const char* takes, std::string* error,
                OptionRefusal* refusal) {
  *error = "the map option " + optionName(name) + " is '" + value + "'; it takes " + takes + ".";
  if (refusal != nullptr) *refusal = {name, value, takes};
  return false;
}

// The value of the word `value` among `choices`; any other word is
// refused, the choices listed.
template <typename T, std::size_t N>
bool chooseWord(const char* name, const std::string& value,
                const std::pair<const char*, T> (&choices)[N], T* chosen, std::string* error,
                OptionRefusal* refusal) {
  std::string takes;
  for (std::size_t k = 0; k < N; ++k) {
    if (value == choices[k].first) {
      *chosen = choices[k].second;
      return true;
    }
    takes += (k == 0 ? "" : k + 1 == N ? " or " : ", ") + std::string(choices[k].first);
  }
  return wrongValue(name, value, takes.c_str(), error, refusal);
}

// A whole decimal number in [low, high].
bool parseNumber(const std::string& text, std::int32_t low, std::int32_t high,
                 std::int32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const long long number = std::atoll(text.c_str());
  if (number < low || number > high) return false;
  *value = static_cast<std::int32_t>(number);
  return true;
}

}  // namespace

OptionLookup environmentOptions() {
  return [](const std::string& name) { return std::getenv(name.c_str()); };
}

bool readMapOptions(const OptionLookup& lookupSet, MapOptions* options, std::string* error,
                    OptionRefusal* refusal) {
  *options = MapOptions();
  // An option set to nothing is not set: a controller can take back one it
  // inherited (korvane-run does, for the placement it does not choose).
  const auto lookup = [&lookupSet](const std::string& name) -> const char* {
    const char* value = lookupSet(name);
    return value != nullptr && value[0] == '\0' ? nullptr : value;
  };
  if (const char* value = lookup(optionName("COMPRESS"))) {
    static const std::pair<const char*, Compression> kChoices[] = {
        {"deflate", Compression::kDeflate},
        {"zstd", Compression::kZstd},
        {"lzw", Compression::kLzw},
        {"none", Compression::kNone}};
    if (!chooseWord("COMPRESS", value, kChoices, &options->compression, error, refusal))
      return false;
  }
  if (const char* value = lookup(optionName("LEVEL"))) {
    const std::string v = value;
    switch (options->compression) {
      case Compression::kDeflate:
        if (!parseNumber(v, 1, 12, &options->level)) {
          return wrongValue("LEVEL", v, "1 to 12 with deflate", error, refusal);
        }
        break;
      case Compression::kZstd:
        if (!parseNumber(v, 1, 22, &options->level)) {
          return wrongValue("LEVEL", v, "1 to 22 with zstd", error, refusal);
        }
        break;
      default:
        return wrongValue("LEVEL", v, "a level only with deflate or zstd", error, refusal);
    }
  }
  if (const char* value = lookup(optionName("PREDICTOR"))) {
    static const std::pair<const char*, Predictor> kChoices[] = {
        {"auto", Predictor::kAuto},
        {"horizontal", Predictor::kHorizontal},
        {"none", Predictor::kNone}};
    if (!chooseWord("PREDICTOR", value, kChoices, &options->predictor, error, refusal))
      return false;
    if (options->predictor == Predictor::kHorizontal &&
        options->compression == Compression::kNone) {
      return wrongValue("PREDICTOR", value, "horizontal only with a compression", error, refusal);
    }
  }
  if (const char* value = lookup(optionName("THREADS"))) {
    const std::string v = value;
    if (v != "all" && !parseNumber(v, 1, kMostThreads, &options->threads)) {
      return wrongValue("THREADS", v, "all or a count from 1 to 1024", error, refusal);
    }
  }
  if (const char* value = lookup(optionName("LAYOUT"))) {
    static const std::pair<const char*, Layout> kChoices[] = {{"cog", Layout::kCloudOptimised},
                                                              {"plain", Layout::kPlain}};
    if (!chooseWord("LAYOUT", value, kChoices, &options->layout, error, refusal)) return false;
  }
  if (const char* value = lookup(optionName("SRS"))) {
    std::string why;
    if (!identifyCrs(value, &options->crs, &why)) {
      *error = "the map option " + optionName("SRS") + ": " + why + ".";
      return false;
    }
  }
  if (const char* value = lookup(optionName("GEOKEYS"))) {
    std::vector<double> numbers;
    bool shorts = parseNumberList(value, &numbers);
    for (const double n : numbers) shorts = shorts && n >= 0 && n <= 0xffff && n == std::floor(n);
    if (!shorts) {
      return wrongValue("GEOKEYS", value, "a GeoTIFF key directory: numbers from 0 to 65535", error,
                        refusal);
    }
    options->geoKeys.directory.assign(numbers.begin(), numbers.end());
    if (const char* doubles = lookup(optionName("GEODOUBLES"))) {
      if (!parseNumberList(doubles, &options->geoKeys.doubles)) {
        return wrongValue("GEODOUBLES", doubles, "the keys' double parameters: numbers", error,
                          refusal);
      }
    }
    if (const char* ascii = lookup(optionName("GEOASCII"))) options->geoKeys.ascii = ascii;
    std::string why;
    if (!checkGeoKeys(options->geoKeys, &why)) {
      *error = "the map options " + optionName("GEOKEYS") + ", " + optionName("GEODOUBLES") +
               " and " + optionName("GEOASCII") + " are no GeoTIFF keys: " + why + ".";
      return false;
    }
    if (options->crs.epsg != 0) {
      *error = "the map options " + optionName("SRS") + " and " + optionName("GEOKEYS") +
               " both give the coordinate system; give one.";
      return false;
    }
  }
  if (const char* value = lookup(optionName("GEOTRANSFORM"))) {
    options->hasTransform = parseNumbers(value, 6, options->transform.data());
    std::string why;
    if (!options->hasTransform || !checkPlacement(options->transform, 1, 1, &why)) {
      return wrongValue("GEOTRANSFORM", value,
                        "six numbers, x0, pixel width, rotation, y0, rotation, pixel height, "
                        "for pixels with an area",
                        error, refusal);
    }
  }
  if (const char* value = lookup(optionName("BOUNDS"))) {
    options->hasCorners = parseNumbers(value, 4, options->corners.data());
    const auto& c = options->corners;
    if (!options->hasCorners || c[0] == c[2] || c[1] == c[3]) {
      return wrongValue("BOUNDS", value,
                        "four numbers, the upper-left x and y and the lower-right x and y of an "
                        "area",
                        error, refusal);
    }
    if (options->hasTransform) {
      *error = "the map options " + optionName("GEOTRANSFORM") + " and " + optionName("BOUNDS") +
               " both place the map; give one.";
      return false;
    }
  }
  if (const char* value = lookup(optionName("NODATA"))) {
    double number;
    if (!parseNumbers(value, 1, &number))
      return wrongValue("NODATA", value, "a number", error, refusal);
    options->nodata = value;
  }
  if (const char* value = lookup(optionName("TEMPORARY"))) {
    static const std::pair<const char*, bool> kChoices[] = {{"unnamed", false}, {"named", true}};
    if (!chooseWord("TEMPORARY", value, kChoices, &options->namedTemporaries, error, refusal))
      return false;
  }
  return true;
}

bool nodataSample(const std::string& text, std::int32_t bits, std::uint32_t* value,
                  std::string* takes) {
  const std::uint32_t most = bits >= 32 ? 0xffffffffu : (std::uint32_t{1} << bits) - 1;
  *takes = "a whole number from 0 to " + std::to_string(most) + " for " + std::to_string(bits) +
           "-bit samples";
  double number;
  if (!parseNumbers(text, 1, &number) || number != std::floor(number) || number < 0 ||
      number > most) {
    return false;
  }
  *value = static_cast<std::uint32_t>(number);
  return true;
}

std::int32_t effectiveLevel(const MapOptions& options) {
  if (options.level != 0) return options.level;
  switch (options.compression) {
    case Compression::kDeflate:
      return kDeflateDefaultLevel;
    case Compression::kZstd:
      return kZstdDefaultLevel;
    default:
      return 0;
  }
}

std::int32_t effectiveThreads(const MapOptions& options) {
  if (options.threads > 0) return options.threads;
  // The cores this process may run on, which a task set or a container's
  // limit can make fewer than the machine's.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return count < kMostThreads ? count : kMostThreads;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : static_cast<std::int32_t>(hardware);
}

}  // namespace mapdesc
