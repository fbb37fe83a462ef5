/*
 * Turns text about a map's position into checked values. identifyCrs lets PROJ read a coordinate
 * system and accepts it only when it comes down to one EPSG code. The rest deals with the
 * six-number pixel-to-map transform: parseWorldFile gets its numbers through parseNumbers and
 * moves the origin to a pixel corner, and transformFromCorners computes the transform from two
 * corners and the image size.
 */
#include "quarnel/georeference.h"

#include <proj.h>

#include <cmath>
#include <cstdlib>
#include <locale>
#include <memory>
#include <sstream>

namespace quarnel {
namespace {

// PROJ's identification confidence for a definition equivalent to an EPSG
// one without its name (a PROJ string's); exact matches reach 100.
constexpr int kLeastConfidence = 70;

struct PjDeleter {
  void operator()(PJ* object) const { proj_destroy(object); }
};
using PjObject = std::unique_ptr<PJ, PjDeleter>;

}  // namespace

bool identifyCrs(const std::string& text, CrsIdentity* crs, std::string* error) {
  // One context per call: identification is rare and PROJ contexts are not
  // to be shared between threads.
  PJ_CONTEXT* context = proj_context_create();
  proj_log_level(context, PJ_LOG_NONE);
  std::string definition = text;
  // A PROJ string is an operation unless it says it is a CRS.
  if (definition.rfind("+proj", 0) == 0 && definition.find("type=crs") == std::string::npos) {
    definition += " +type=crs";
  }
  PjObject object(proj_create(context, definition.c_str()));
  // The message quotes the caller's text, without the added type=crs, and at most its first 80
  // bytes.
  const auto refuse = [&](const std::string& why) {
    *error = "the coordinate system '" + text.substr(0, 80) + (text.size() > 80 ? "..." : "") +
             "' " + why;
    proj_context_destroy(context);
    return false;
  };
  if (object == nullptr) return refuse("cannot be read (an EPSG code, WKT or a PROJ string)");
  // A bound system wraps a base system together with a transformation to another one; only the
  // base is identified.
  if (proj_get_type(object.get()) == PJ_TYPE_BOUND_CRS) {
    object.reset(proj_get_source_crs(context, object.get()));
  }
  if (object == nullptr || !proj_is_crs(object.get())) return refuse("is no coordinate system");
  const PJ_TYPE type = proj_get_type(object.get());
  if (type != PJ_TYPE_GEOGRAPHIC_2D_CRS && type != PJ_TYPE_PROJECTED_CRS) {
    return refuse("is neither a 2D geographic nor a projected coordinate system");
  }
  int code = 0;
  const char* authority = proj_get_id_auth_name(object.get(), 0);
  if (authority != nullptr && std::string(authority) == "EPSG") {
    code = std::atoi(proj_get_id_code(object.get(), 0));
  } else {
    int* confidence = nullptr;
    PJ_OBJ_LIST* candidates = proj_identify(context, object.get(), "EPSG", nullptr, &confidence);
    const int count = candidates == nullptr ? 0 : proj_list_get_count(candidates);
    int best = 0, ties = 0;
    for (int k = 0; k < count; ++k) {
      // Only a single best candidate counts. Confidences 100 and 70 leave best 100 with one tie
      // and keep the code, whereas 70 and 70 give two ties, so the code is dropped below.
      if (confidence[k] > best) {
        best = confidence[k];
        ties = 1;
        PjObject candidate(proj_list_get(context, candidates, k));
        code = std::atoi(proj_get_id_code(candidate.get(), 0));
      } else if (confidence[k] == best) {
        ++ties;
      }
    }
    if (candidates != nullptr) proj_list_destroy(candidates);
    proj_int_list_destroy(confidence);
    if (best < kLeastConfidence || ties != 1) code = 0;
  }
  // Zero stands for no usable code from either branch, including an id that atoi cannot read as a
  // number.
  if (code == 0) return refuse("is not identified as one EPSG coordinate system");
  const std::string name = "EPSG:" + std::to_string(code);
  // The name comes from the EPSG entry, not from the caller's text, which may carry another name
  // or none. If the lookup fails, the "EPSG:" text serves as the name.
  PjObject found(proj_create(context, name.c_str()));
  crs->epsg = code;
  crs->geographic = type == PJ_TYPE_GEOGRAPHIC_2D_CRS;
  crs->name = found != nullptr ? proj_get_name(found.get()) : name;
  proj_context_destroy(context);
  return true;
}

// Commas count as spaces, so "1,5" is two numbers, 1 and 5. On failure, values may already be
// partly filled.
bool parseNumbers(const std::string& text, std::size_t count, double* values) {
  std::string spaced = text;
  for (char& c : spaced) {
    if (c == ',') c = ' ';
  }
  std::istringstream in(spaced);
  in.imbue(std::locale::classic());
  std::size_t read = 0;
  for (std::string word; in >> word;) {
    // Tested before the write, so an extra word is refused and never stored beyond count.
    if (read == count) return false;
    char* end = nullptr;
    values[read] = std::strtod(word.c_str(), &end);
    // The whole word must be a number: "12m" fails at the m, and "nan", "inf" or an overflowing
    // "1e999" fails as not finite.
    if (end == word.c_str() || *end != '\0' || !std::isfinite(values[read])) return false;
    ++read;
  }
  return read == count;
}

bool parseWorldFile(const std::string& text, GeoTransform* transform, std::string* error) {
  double lines[6];
  if (!parseNumbers(text, 6, lines)) {
    *error = "it does not hold six numbers";
    return false;
  }
  // The lines come in the order a, d, b, e, c, f, so the second and third are not in row order.
  const double a = lines[0], d = lines[1], b = lines[2], e = lines[3], c = lines[4], f = lines[5];
  // A zero determinant would make the transform impossible to invert.
  if (a * e - b * d == 0) {
    *error = "its pixels have no area";
    return false;
  }
  // The world file names the upper-left pixel's centre; the corner is half
  // a pixel up and to the left.
  *transform = {c - a / 2 - b / 2, a, b, f - d / 2 - e / 2, d, e};
  return true;
}

// The corners are the image's outer edges, so the span is divided by width, not width - 1: x from
// 0 to 100 over 50 pixels gives 2. With north up, lry lies below uly and the row step is negative.
// Neither size may be zero.
GeoTransform transformFromCorners(double ulx, double uly, double lrx, double lry,
                                  std::int64_t width, std::int64_t height) {
  return {ulx, (lrx - ulx) / static_cast<double>(width), 0, uly,
          0,   (lry - uly) / static_cast<double>(height)};
}

}  // namespace quarnel
