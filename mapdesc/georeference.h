// Where a map lies on the earth: its coordinate system, read by PROJ and
// written as GeoTIFF keys (an EPSG code where one is equivalent, else the
// system's parameters), and the affine placement of its pixels.
// Shared by the reference library (map options) and the controller (world files, .prj files,
// GeoTIFF input).
#ifndef KORVANE_MAPDESC_GEOREFERENCE_H_
#define KORVANE_MAPDESC_GEOREFERENCE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::mapdesc {

// One GeoTIFF key of a coordinate system, as the key directory holds it:
// a SHORT code, DOUBLE numbers or ASCII text.
struct GeoKeyValue {
  enum class Kind { kShort, kDouble, kAscii };
  std::uint16_t key = 0;
  Kind kind = Kind::kShort;
  std::uint16_t code = 0;
  std::vector<double> numbers;
  std::string text;
};

struct CrsIdentity {
  int epsg = 0;          // the horizontal system's EPSG code; 0: user-defined, or none
  int verticalEpsg = 0;  // a compound system's vertical part's; 0: user-defined, or none
  bool geographic = false;
  bool vertical = false;  // a compound system, with a vertical part
  std::string name;
  std::string wkt;         // as PROJ writes it (WKT2:2019); empty: no system
  std::string definition;  // what names it again: "EPSG:n", "EPSG:n+m", else wkt
  std::string words;       // the summary's: "EPSG:32633 (WGS 84 / UTM zone 33N)"
  // The GeoTIFF keys that say it (all but the raster type), as GDAL
  // writes them: the EPSG codes where there are such, otherwise the
  // user-defined keys with the datum, ellipsoid, units and projection.
  std::vector<GeoKeyValue> keys;

  bool defined() const { return !wkt.empty(); }
};

// Identifies an EPSG code ("EPSG:32633"), an AUTHORITY:CODE of any
// authority PROJ knows, WKT (of any version, ESRI's too), a PROJ string
// naming its datum or ellipsoid, or a compound of these, as a 2D
// geographic or projected system (with a vertical one beside for a
// compound). It is written by EPSG code where exactly one is equivalent,
// otherwise by its parameters. A definition PROJ cannot read, that names
// no earth, or that GeoTIFF's keys cannot hold is refused, never guessed.
// False with `error` set.
bool identifyCrs(const std::string& text, CrsIdentity* crs, std::string* error);

// A GeoTIFF's coordinate system as its keys say it: the key directory (its
// header and entries, as SHORTs), the double parameters and the ASCII
// parameters ('|'-ended strings, without the final NUL). Carried from an
// input to a map as it is, so that a system no EPSG code names, or one with
// its units overridden, stays what it was.
struct GeoKeys {
  std::vector<std::uint16_t> directory;
  std::vector<double> doubles;
  std::string ascii;

  bool empty() const { return directory.empty(); }
};

constexpr std::uint16_t kGeoDoubleParamsTag = 34736;
constexpr std::uint16_t kGeoAsciiParamsTag = 34737;
constexpr std::uint16_t kRasterTypeKey = 1025;
constexpr std::uint16_t kCitationKey = 1026;

// Whether `keys` is a key directory GeoTIFF readers can follow: a version 1
// header, at least as many entries as it says, each value inline or inside
// the double or ASCII parameters, the doubles finite. Numbers past the
// entries it counts, which readers ignore, are dropped. False with `error`
// set.
bool takeGeoKeys(GeoKeys* keys, std::string* error);

// A nodata value as the map's samples hold it: none, or one number (NaN
// and the infinities too, for floating samples).
struct Nodata {
  bool has = false;
  double value = 0;  // NaN: NaN is the nodata value
};

// GDAL's order: x of the upper-left corner, pixel width, row rotation, y of
// the upper-left corner, column rotation, pixel height (negative for north
// up). Pixel (column, row)'s upper-left corner is at
// (t[0] + column t[1] + row t[2], t[3] + column t[4] + row t[5]).
using GeoTransform = std::array<double, 6>;

// `value` as text the parsers below read back as the same number.
std::string numberText(double value);

// `count` numbers separated by commas or white space; false unless the text
// is exactly that.
bool parseNumbers(const std::string& text, std::size_t count, double* values);

// As many numbers as the text holds, separated as parseNumbers() takes them;
// false unless the text is only that.
bool parseNumberList(const std::string& text, std::vector<double>* values);

// The placement from a world file's six lines (A, D, B, E, C, F, where C and
// F are the centre of the upper-left pixel). False with `error` set.
bool parseWorldFile(const std::string& text, GeoTransform* transform, std::string* error);

// Whether `transform` places a `width` x `height` image: pixels of a
// finite, non-zero area and corners of finite coordinates. False with
// `error` set.
bool checkPlacement(const GeoTransform& transform, std::int64_t width, std::int64_t height,
                    std::string* error);

// The placement of a `width` x `height` image whose outer corners are
// (ulx, uly) and (lrx, lry).
GeoTransform transformFromCorners(double ulx, double uly, double lrx, double lry,
                                  std::int64_t width, std::int64_t height);

}  // namespace korvane::mapdesc

#endif  // KORVANE_MAPDESC_GEOREFERENCE_H_
