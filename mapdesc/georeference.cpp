/*
 * Checks and converts the numbers and keys that place a map, keeping no state between calls.
 * Number text goes through parseNumberList(); parseNumbers() adds an exact count, and
 * parseWorldFile() builds on that to fill a transform. Neither parseWorldFile() nor
 * transformFromCorners() looks at whether the far corners are finite; checkPlacement() is the test
 * for that.
 */
#include "mapdesc/georeference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <memory>
#include <sstream>
#include <string>

namespace korvane::mapdesc {

bool takeGeoKeys(GeoKeys* keys, std::string* error) {
  std::vector<std::uint16_t>& d = keys->directory;
  if (d.size() < 4 || d[0] != 1) {
    *error = "its key directory does not start with a version 1 header";
    return false;
  }
  // The header and each entry take four numbers, and the header's fourth counts the entries: 2
  // entries end at 12.
  const std::size_t entriesEnd = 4 + 4 * std::size_t{d[3]};
  if (d.size() < entriesEnd) {
    *error = "its key directory holds " + std::to_string(d.size()) + " numbers where its " +
             std::to_string(d[3]) + " entries take " + std::to_string(entriesEnd);
    return false;
  }
  // Numbers past the entries belong to no key (libgeotiff ignores them).
  d.resize(entriesEnd);
  // A parameter of NaN or an infinity places nothing, and no option or
  // tag of the map could carry it as a number.
  for (std::size_t k = 0; k < keys->doubles.size(); ++k) {
    if (!std::isfinite(keys->doubles[k])) {
      char number[40];
      std::snprintf(number, sizeof number, "%g", keys->doubles[k]);
      *error = "its double parameter " + std::to_string(k + 1) + " is " + number + ", no number";
      return false;
    }
  }
  for (std::size_t k = 4; k < d.size(); k += 4) {
    const std::uint16_t key = d[k], location = d[k + 1], count = d[k + 2], offset = d[k + 3];
    const std::size_t end = std::size_t{offset} + count;
    // Location 0 means the offset field is itself the value, so there is just one. Text may end
    // one past `ascii`, which is held without the final NUL that a count can include. With 3
    // doubles, offset 1 and count 2 fit; offset 2 and count 2 do not.
    const bool fits = location == 0                     ? count == 1
                      : location == kGeoDoubleParamsTag ? end <= keys->doubles.size()
                      : location == kGeoAsciiParamsTag  ? end <= keys->ascii.size() + 1
                                                        : false;
    if (!fits) {
      *error = "its key " + std::to_string(key) + " points outside its parameters";
      return false;
    }
  }
  return true;
}

std::string numberText(double value) {
  char number[40];
  // 17 significant digits bring back the same double: 0.1 is written 0.10000000000000001.
  std::snprintf(number, sizeof number, "%.17g", value);
  return number;
}

// Commas become spaces first, so "1,,2" is two numbers, and empty text gives an empty list and
// true. After false, `values` may hold the numbers read before the bad word.
bool parseNumberList(const std::string& text, std::vector<double>* values) {
  std::string spaced = text;
  for (char& c : spaced) {
    if (c == ',') c = ' ';
  }
  std::istringstream in(spaced);
  in.imbue(std::locale::classic());
  values->clear();
  for (std::string word; in >> word;) {
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    // The whole word must be used up, which refuses "12m"; 1e999 overflows to infinity and is
    // refused too.
    if (end == word.c_str() || *end != '\0' || !std::isfinite(value)) return false;
    values->push_back(value);
  }
  return true;
}

bool parseNumbers(const std::string& text, std::size_t count, double* values) {
  std::vector<double> list;
  if (!parseNumberList(text, &list) || list.size() != count) return false;
  std::copy(list.begin(), list.end(), values);
  return true;
}

bool parseWorldFile(const std::string& text, GeoTransform* transform, std::string* error) {
  double lines[6];
  if (!parseNumbers(text, 6, lines)) {
    *error = "it does not hold six numbers";
    return false;
  }
  const double a = lines[0], d = lines[1], b = lines[2], e = lines[3], c = lines[4], f = lines[5];
  if (a * e - b * d == 0) {
    *error = "its pixels have no area";
    return false;
  }
  // The world file names the upper-left pixel's centre; the corner is half
  // a pixel up and to the left.
  *transform = {c - a / 2 - b / 2, a, b, f - d / 2 - e / 2, d, e};
  return true;
}

bool checkPlacement(const GeoTransform& t, std::int64_t width, std::int64_t height,
                    std::string* error) {
  // An area that overflows is none: inf - inf is NaN, which is not 0.
  const double area = t[1] * t[5] - t[2] * t[4];
  if (!std::isfinite(area) || area == 0) {
    *error = "its pixels have no area, or one beyond measure";
    return false;
  }
  // The placement is affine, so its extremes lie at the four outer corners; finite ones bound all
  // the points between.
  for (const std::int64_t column : {std::int64_t{0}, width}) {
    for (const std::int64_t row : {std::int64_t{0}, height}) {
      const auto c = static_cast<double>(column), r = static_cast<double>(row);
      if (!std::isfinite(t[0] + c * t[1] + r * t[2]) ||
          !std::isfinite(t[3] + c * t[4] + r * t[5])) {
        *error = "its corners lie beyond any coordinate";
        return false;
      }
    }
  }
  return true;
}

GeoTransform transformFromCorners(double ulx, double uly, double lrx, double lry,
                                  std::int64_t width, std::int64_t height) {
  // Corners (0, 40) and (100, 0) of a 50 x 20 image give pixels of 2 by -2. Both sizes must be
  // non-zero, as they divide.
  return {ulx, (lrx - ulx) / static_cast<double>(width), 0, uly,
          0,   (lry - uly) / static_cast<double>(height)};
}

}  // namespace korvane::mapdesc
