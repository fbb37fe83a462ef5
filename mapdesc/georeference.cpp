#include "mapdesc/georeference.h"

#include <proj.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <memory>
#include <sstream>
#include <string>

namespace korvane::mapdesc {
namespace {

struct ContextDeleter {
  void operator()(PJ_CONTEXT* context) const { proj_context_destroy(context); }
};
struct PjDeleter {
  void operator()(PJ* object) const { proj_destroy(object); }
};
using PjObject = std::unique_ptr<PJ, PjDeleter>;

// Whether a PROJ string says on which earth it lies: a datum, an ellipsoid
// or its axes. Without one PROJ assumes WGS 84, which is a guess.
bool namesItsEarth(const std::string& definition) {
  for (const char* key : {"+datum=", "+ellps=", "+a=", "+R=", "+init="}) {
    if (definition.find(key) != std::string::npos) return true;
  }
  return false;
}

// Both systems in east-north (longitude-latitude) order, compared for what
// coordinates mean, ignoring names.
bool equivalent(PJ_CONTEXT* context, const PJ* a, const PJ* b) {
  PjObject first(proj_normalize_for_visualization(context, a));
  PjObject second(proj_normalize_for_visualization(context, b));
  return first != nullptr && second != nullptr &&
         proj_is_equivalent_to_with_ctx(context, first.get(), second.get(), PJ_COMP_EQUIVALENT) !=
             0;
}

// The EPSG system `code` when `object` is equivalent to it.
PjObject epsgEquivalent(PJ_CONTEXT* context, const PJ* object, const char* code) {
  PjObject candidate(proj_create_from_database(context, "EPSG", code, PJ_CATEGORY_CRS, 0, nullptr));
  if (candidate == nullptr || !equivalent(context, object, candidate.get())) return nullptr;
  return candidate;
}

// The one EPSG system equivalent to `object` among those PROJ offers;
// null when none is, and `*several` set when more than one is.
PjObject identifyAmongCandidates(PJ_CONTEXT* context, const PJ* object, bool* several) {
  *several = false;
  PjObject found;
  int* confidence = nullptr;
  PJ_OBJ_LIST* candidates = proj_identify(context, object, "EPSG", nullptr, &confidence);
  const int count = candidates == nullptr ? 0 : proj_list_get_count(candidates);
  for (int k = 0; k < count; ++k) {
    PjObject candidate(proj_list_get(context, candidates, k));
    const char* code = candidate != nullptr ? proj_get_id_code(candidate.get(), 0) : nullptr;
    if (code == nullptr) continue;
    PjObject match = epsgEquivalent(context, object, code);
    if (match == nullptr) continue;
    *several =
        *several || (found != nullptr && std::string(proj_get_id_code(found.get(), 0)) != code);
    found = std::move(match);
  }
  if (candidates != nullptr) proj_list_destroy(candidates);
  proj_int_list_destroy(confidence);
  return found;
}

// What PROJ is to read: a PROJ string made a CRS; empty with `*why` set
// for one that is an operation or names no earth.
std::string definitionOf(const std::string& text, std::string* why) {
  std::string definition = text;
  const std::size_t start = definition.find_first_not_of(" \t");
  if (start == std::string::npos || definition[start] != '+') return definition;
  if (definition.find("+proj=pipeline") != std::string::npos ||
      definition.find("+step") != std::string::npos) {
    *why = "is a coordinate operation (a pipeline), not a coordinate system";
    return "";
  }
  if (!namesItsEarth(definition)) {
    *why = "names no datum or ellipsoid (+datum=, +ellps=, +a= or +R=), so it is ambiguous";
    return "";
  }
  // A PROJ string is an operation unless it says it is a CRS.
  if (definition.find("type=crs") == std::string::npos) definition += " +type=crs";
  return definition;
}

}  // namespace

bool identifyCrs(const std::string& text, CrsIdentity* crs, std::string* error) {
  // One context per call, owning every object made with it (they go first):
  // identification is rare and PROJ contexts are not to be shared between
  // threads.
  std::unique_ptr<PJ_CONTEXT, ContextDeleter> owner(proj_context_create());
  PJ_CONTEXT* context = owner.get();
  proj_log_level(context, PJ_LOG_NONE);
  const auto refuse = [&](const std::string& why) {
    *error = "the coordinate system '" + text.substr(0, 80) + (text.size() > 80 ? "..." : "") +
             "' " + why;
    return false;
  };
  std::string why;
  const std::string definition = definitionOf(text, &why);
  if (!why.empty()) return refuse(why);
  PjObject object(proj_create(context, definition.c_str()));
  if (object == nullptr) return refuse("cannot be read (an EPSG code, WKT or a PROJ string)");
  if (proj_get_type(object.get()) == PJ_TYPE_BOUND_CRS) {
    object.reset(proj_get_source_crs(context, object.get()));
  }
  if (object == nullptr || !proj_is_crs(object.get())) return refuse("is no coordinate system");
  const PJ_TYPE type = proj_get_type(object.get());
  if (type != PJ_TYPE_GEOGRAPHIC_2D_CRS && type != PJ_TYPE_PROJECTED_CRS) {
    return refuse("is neither a 2D geographic nor a projected coordinate system");
  }
  // An EPSG identifier is taken only where the definition is that system;
  // otherwise the one EPSG system equivalent to it, never the likeliest.
  PjObject found;
  const char* authority = proj_get_id_auth_name(object.get(), 0);
  if (authority != nullptr && std::string(authority) == "EPSG") {
    found = epsgEquivalent(context, object.get(), proj_get_id_code(object.get(), 0));
    if (found == nullptr) return refuse("differs from the EPSG system its identifier names");
  } else {
    bool several = false;
    found = identifyAmongCandidates(context, object.get(), &several);
    if (several) return refuse("is equivalent to several EPSG coordinate systems");
  }
  if (found == nullptr) return refuse("is not identified as one EPSG coordinate system");
  crs->epsg = std::atoi(proj_get_id_code(found.get(), 0));
  crs->geographic = type == PJ_TYPE_GEOGRAPHIC_2D_CRS;
  crs->name = proj_get_name(found.get());
  const char* wkt = proj_as_wkt(context, found.get(), PJ_WKT2_2019, nullptr);
  crs->wkt = wkt != nullptr ? wkt : "";
  return true;
}

bool takeGeoKeys(GeoKeys* keys, std::string* error) {
  std::vector<std::uint16_t>& d = keys->directory;
  if (d.size() < 4 || d[0] != 1) {
    *error = "its key directory does not start with a version 1 header";
    return false;
  }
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
  std::snprintf(number, sizeof number, "%.17g", value);
  return number;
}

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
  return {ulx, (lrx - ulx) / static_cast<double>(width), 0, uly,
          0,   (lry - uly) / static_cast<double>(height)};
}

}  // namespace korvane::mapdesc
