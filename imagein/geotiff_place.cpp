#include "imagein/geotiff_place.h"

#include <geo_normalize.h>
#include <geo_simpletags.h>
#include <geo_tiffp.h>
#include <geotiff.h>
#include <geovalues.h>
#include <proj.h>
#include <tiffio.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "mapdesc/tiff_glue.h"

namespace korvane::imagein {
namespace {

void keepGeoTiffError(GTIF* keys, int level, const char* format, ...) {
  auto* kept = static_cast<std::string*>(GTIFGetUserData(keys));
  if (level != LIBGEOTIFF_ERROR || kept == nullptr || !kept->empty()) return;
  char text[300];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  *kept = text;
  while (!kept->empty() && kept->back() == '\n') kept->pop_back();
}

// `tag`'s numbers, at least `least` of them; the reason where it is there
// and holds fewer or something else.
std::string placementNumbers(TIFF* tiff, ttag_t tag, const char* name, std::size_t least,
                             std::vector<double>* values) {
  if (mapdesc::tagNumbers(tiff, tag, values) && values->size() >= least) return "";
  const std::size_t count = values->size();
  return std::string(name) + " holds " +
         (count == 0 ? std::string("no numbers")
                     : std::to_string(count) + (count == 1 ? " number" : " numbers")) +
         " where it takes at least " + std::to_string(least);
}

// The placement from the matrix, or from the pixel size and a tie point
// (which may name any pixel; the corner of pixel (0, 0) follows); the
// reason where the tags are there but cannot place the image, which a map
// without its place would hide.
std::string readPlacement(TIFF* tiff, bool* placed, mapdesc::GeoTransform* t) {
  *placed = false;
  std::vector<double> values, tie;
  if (mapdesc::hasTag(tiff, mapdesc::kModelTransformationTag)) {
    const std::string wrong = placementNumbers(tiff, mapdesc::kModelTransformationTag,
                                               "ModelTransformationTag", 8, &values);
    if (!wrong.empty()) return wrong;
    *t = {values[3], values[0], values[1], values[7], values[4], values[5]};
    *placed = true;
    return "";
  }
  const bool scale = mapdesc::hasTag(tiff, mapdesc::kModelPixelScaleTag);
  const bool tied = mapdesc::hasTag(tiff, mapdesc::kModelTiepointTag);
  if (!scale && !tied) return "";
  if (!scale || !tied) {
    return scale ? "ModelPixelScaleTag without a ModelTiepointTag"
                 : "ModelTiepointTag without a ModelPixelScaleTag";
  }
  std::string wrong =
      placementNumbers(tiff, mapdesc::kModelPixelScaleTag, "ModelPixelScaleTag", 2, &values);
  if (wrong.empty()) {
    wrong = placementNumbers(tiff, mapdesc::kModelTiepointTag, "ModelTiepointTag", 6, &tie);
  }
  if (!wrong.empty()) return wrong;
  // A negative y scale is taken as GDAL takes it by default: a file meant
  // north up, its writer having stored the row step's sign.
  const double rowStep = values[1] < 0 ? values[1] : -values[1];
  *t = {tie[3] - tie[0] * values[0], values[0], 0, tie[4] - tie[1] * rowStep, 0, rowStep};
  *placed = true;
  return "";
}

// The keys as stored; the reason when the directory cannot be one.
std::string readKeys(TIFF* tiff, mapdesc::GeoKeys* keys) {
  std::vector<double> directory;
  if (!mapdesc::hasTag(tiff, mapdesc::kGeoKeyDirectoryTag)) return "";
  if (!mapdesc::tagNumbers(tiff, mapdesc::kGeoKeyDirectoryTag, &directory)) {
    return "the key directory is not stored as numbers";
  }
  if (directory.size() < 4) return "the key directory is shorter than its header";
  for (const double value : directory) {
    if (value < 0 || value > 0xffff || value != std::floor(value)) {
      return "the key directory holds values no SHORT can";
    }
    keys->directory.push_back(static_cast<std::uint16_t>(value));
  }
  mapdesc::tagNumbers(tiff, mapdesc::kGeoDoubleParamsTag, &keys->doubles);
  mapdesc::tagText(tiff, mapdesc::kGeoAsciiParamsTag, &keys->ascii);
  return "";
}

// Whether the keys say no more than a model, a raster type, an EPSG code
// and a citation.
bool plainCode(const mapdesc::GeoKeys& keys) {
  for (std::size_t k = 4; k + 3 < keys.directory.size(); k += 4) {
    switch (keys.directory[k]) {
      case GTModelTypeGeoKey:
      case GTRasterTypeGeoKey:
      case GTCitationGeoKey:
      case GeographicTypeGeoKey:
      case ProjectedCSTypeGeoKey:
      case GeogCitationGeoKey:
      case PCSCitationGeoKey:
        break;
      default:
        return false;
    }
  }
  return true;
}

struct SimpleTagsFree {
  void operator()(ST_TIFF* tags) const { ST_Destroy(tags); }
};

// The keys as libgeotiff's tags, which outlive what reads them.
std::unique_ptr<ST_TIFF, SimpleTagsFree> keyTags(const mapdesc::GeoKeys& keys) {
  std::unique_ptr<ST_TIFF, SimpleTagsFree> tags(ST_Create());
  ST_SetKey(tags.get(), mapdesc::kGeoKeyDirectoryTag, static_cast<int>(keys.directory.size()),
            STT_SHORT, const_cast<std::uint16_t*>(keys.directory.data()));
  if (!keys.doubles.empty()) {
    ST_SetKey(tags.get(), mapdesc::kGeoDoubleParamsTag, static_cast<int>(keys.doubles.size()),
              STT_DOUBLE, const_cast<double*>(keys.doubles.data()));
  }
  if (!keys.ascii.empty()) {
    ST_SetKey(tags.get(), mapdesc::kGeoAsciiParamsTag, static_cast<int>(keys.ascii.size() + 1),
              STT_ASCII, const_cast<char*>(keys.ascii.data()));
  }
  return tags;
}

// What libgeotiff makes of the keys: the model, the raster type and the
// code, or why it cannot read them.
std::string interpretKeys(mapdesc::GeoKeys& keys, std::uint16_t* raster, std::uint16_t* code) {
  std::unique_ptr<ST_TIFF, SimpleTagsFree> tags(ST_Create());
  ST_SetKey(tags.get(), mapdesc::kGeoKeyDirectoryTag, static_cast<int>(keys.directory.size()),
            STT_SHORT, keys.directory.data());
  if (!keys.doubles.empty()) {
    ST_SetKey(tags.get(), mapdesc::kGeoDoubleParamsTag, static_cast<int>(keys.doubles.size()),
              STT_DOUBLE, keys.doubles.data());
  }
  if (!keys.ascii.empty()) {
    ST_SetKey(tags.get(), mapdesc::kGeoAsciiParamsTag, static_cast<int>(keys.ascii.size() + 1),
              STT_ASCII, keys.ascii.data());
  }
  TIFFMethod methods;
  GTIFSetSimpleTagsMethods(&methods);
  std::string damaged;
  if (GTIF* read = GTIFNewWithMethodsEx(tags.get(), &methods, keepGeoTiffError, &damaged)) {
    std::uint16_t model = 0;
    GTIFKeyGet(read, GTModelTypeGeoKey, &model, 0, 1);
    GTIFKeyGet(read, GTRasterTypeGeoKey, raster, 0, 1);
    if (model == ModelTypeGeographic) GTIFKeyGet(read, GeographicTypeGeoKey, code, 0, 1);
    if (model == ModelTypeProjected) GTIFKeyGet(read, ProjectedCSTypeGeoKey, code, 0, 1);
    GTIFFree(read);
  }
  return damaged;
}

// The ground control points that place the image: tie points with neither
// a pixel size nor a matrix, as GDAL reads them (whole points only; none
// where there are none). The reason where one cannot be a place.
std::string readControlPoints(TIFF* tiff, std::vector<double>* points) {
  std::vector<double> tie;
  if (mapdesc::hasTag(tiff, mapdesc::kModelTransformationTag) ||
      mapdesc::hasTag(tiff, mapdesc::kModelPixelScaleTag) ||
      !mapdesc::tagNumbers(tiff, mapdesc::kModelTiepointTag, &tie)) {
    return "";
  }
  tie.resize(tie.size() / 6 * 6);
  for (std::size_t k = 0; k < tie.size(); ++k) {
    if (!std::isfinite(tie[k])) {
      return "point " + std::to_string(k / 6 + 1) + " holds a number that is not finite";
    }
  }
  *points = std::move(tie);
  return "";
}

}  // namespace

namespace {

// Whether the ellipsoid the keys give (GDAL writes it beside an EPSG code
// as a matter of course) is the code's own, to a billionth.
bool ellipsoidOfCode(GTIF* read, std::uint16_t code) {
  double major = 0, minor = 0, inverse = 0;
  const bool hasMajor = GTIFKeyGet(read, GeogSemiMajorAxisGeoKey, &major, 0, 1) == 1;
  const bool hasMinor = GTIFKeyGet(read, GeogSemiMinorAxisGeoKey, &minor, 0, 1) == 1;
  const bool hasInverse = GTIFKeyGet(read, GeogInvFlatteningGeoKey, &inverse, 0, 1) == 1;
  PJ_CONTEXT* context = proj_context_create();
  proj_log_level(context, PJ_LOG_NONE);
  bool same = false;
  const std::string name = "EPSG:" + std::to_string(code);
  if (PJ* system = proj_create(context, name.c_str())) {
    if (PJ* ellipsoid = proj_get_ellipsoid(context, system)) {
      double a = 0, b = 0, f = 0;
      int computed = 0;
      if (proj_ellipsoid_get_parameters(context, ellipsoid, &a, &b, &computed, &f) != 0) {
        const auto close = [](double x, double y) {
          return std::fabs(x - y) <= 1e-9 * std::fabs(y);
        };
        same = (!hasMajor || close(major, a)) && (!hasMinor || close(minor, b)) &&
               (!hasInverse || (inverse == 0 ? f == 0 : close(inverse, f)));
      }
      proj_destroy(ellipsoid);
    }
    proj_destroy(system);
  }
  proj_context_destroy(context);
  return same;
}

}  // namespace

std::string crsDefinitionOf(const mapdesc::GeoKeys& keys) {
  if (keys.empty()) return "";
  const auto tags = keyTags(keys);
  TIFFMethod methods;
  GTIFSetSimpleTagsMethods(&methods);
  std::string damaged;
  GTIF* read = GTIFNewWithMethodsEx(tags.get(), &methods, keepGeoTiffError, &damaged);
  if (read == nullptr) return "";
  std::string definition;
  std::uint16_t model = 0, code = 0, linear = Linear_Meter, angular = Angular_Degree;
  GTIFKeyGet(read, GTModelTypeGeoKey, &model, 0, 1);
  if (model == ModelTypeGeographic) GTIFKeyGet(read, GeographicTypeGeoKey, &code, 0, 1);
  if (model == ModelTypeProjected) GTIFKeyGet(read, ProjectedCSTypeGeoKey, &code, 0, 1);
  GTIFKeyGet(read, ProjLinearUnitsGeoKey, &linear, 0, 1);
  GTIFKeyGet(read, GeogAngularUnitsGeoKey, &angular, 0, 1);
  // An EPSG code with nothing said over it but its citations and the
  // metre and degree most codes are in; else libgeotiff's reading of all
  // the keys, units overridden included.
  bool plain =
      code != 0 && code != KvUserDefined && linear == Linear_Meter && angular == Angular_Degree;
  for (std::size_t k = 4; plain && k + 3 < keys.directory.size(); k += 4) {
    const std::uint16_t key = keys.directory[k];
    plain = key == GTModelTypeGeoKey || key == GTRasterTypeGeoKey || key == GTCitationGeoKey ||
            key == GeographicTypeGeoKey || key == ProjectedCSTypeGeoKey ||
            key == GeogCitationGeoKey || key == PCSCitationGeoKey || key == ProjLinearUnitsGeoKey ||
            key == GeogAngularUnitsGeoKey ||
            ((key == GeogSemiMajorAxisGeoKey || key == GeogSemiMinorAxisGeoKey ||
              key == GeogInvFlatteningGeoKey) &&
             ellipsoidOfCode(read, code));
  }
  if (plain) {
    definition = "EPSG:" + std::to_string(code);
  } else if (GTIFDefn* defn = GTIFAllocDefn()) {
    if (GTIFGetDefn(read, defn)) {
      if (char* text = GTIFGetProj4Defn(defn)) {
        definition = text;
        GTIFFreeMemory(text);
      }
    }
    GTIFFreeDefn(defn);
  }
  GTIFFree(read);
  return definition;
}

namespace {

// A point's value is the pixel's centre: the corner is half a pixel off.
// The keys carried say PixelIsArea, as the placement now does; the map
// says points again where its keys are written.
void takePointsAsAreas(ImagePlace* place) {
  if (place->placed) {
    mapdesc::GeoTransform& t = place->transform;
    t[0] -= (t[1] + t[2]) / 2;
    t[3] -= (t[4] + t[5]) / 2;
  }
  // A control point's pixel position, likewise, is a centre: GDAL reads
  // it half a pixel further in.
  for (std::size_t k = 0; k < place->controlPoints.size(); k += 6) {
    place->controlPoints[k] += 0.5;
    place->controlPoints[k + 1] += 0.5;
  }
}

// What the keys say of the image's system and of its pixels' corners.
bool interpretPlaceKeys(ImagePlace* place, std::string* error) {
  // Checked whole before libgeotiff reads them: it takes the entries the
  // header counts, whether the directory holds them or not.
  std::string damaged;
  if (!mapdesc::takeGeoKeys(&place->keys, &damaged)) {
    *error = "its GeoTIFF keys are damaged (" + damaged + ")";
    return false;
  }
  std::uint16_t raster = RasterPixelIsArea, code = 0;
  damaged = interpretKeys(place->keys, &raster, &code);
  if (!damaged.empty()) {
    *error = "its GeoTIFF keys are damaged (libgeotiff: " + damaged + ")";
    return false;
  }
  // Named by its code where that is all the keys say.
  if (code != 0 && code != KvUserDefined && plainCode(place->keys)) {
    place->crs = "EPSG:" + std::to_string(code);
  }
  place->pointPixels = raster == RasterPixelIsPoint;
  if (raster == RasterPixelIsPoint) takePointsAsAreas(place);
  std::vector<std::uint16_t>& d = place->keys.directory;
  for (std::size_t k = 4; k + 3 < d.size(); k += 4) {
    if (d[k] == mapdesc::kRasterTypeKey && d[k + 1] == 0) d[k + 3] = RasterPixelIsArea;
  }
  return true;
}

// The RPC coefficients tag, damaged where it holds a number that is not finite.
bool readRpc(TIFF* tiff, ImagePlace* place, std::string* error) {
  mapdesc::tagNumbers(tiff, mapdesc::kRpcCoefficientTag, &place->rpc);
  for (const double value : place->rpc) {
    if (!std::isfinite(value)) {
      *error = "its RPC coefficients tag is damaged (it holds a number that is not finite)";
      return false;
    }
  }
  return true;
}

}  // namespace

bool readGeoTiffPlace(TIFF* tiff, ImagePlace* place, std::string* error) {
  if (const std::string wrong = readControlPoints(tiff, &place->controlPoints); !wrong.empty()) {
    *error = "its ground control points are damaged (" + wrong + ")";
    return false;
  }
  if (place->controlPoints.empty()) {
    if (const std::string wrong = readPlacement(tiff, &place->placed, &place->transform);
        !wrong.empty()) {
      *error = "its GeoTIFF placement is damaged (" + wrong + ")";
      return false;
    }
  }
  if (const std::string wrong = readKeys(tiff, &place->keys); !wrong.empty()) {
    *error = "its GeoTIFF keys are damaged (" + wrong + ")";
    return false;
  }
  if (!place->keys.empty() && !interpretPlaceKeys(place, error)) return false;
  if (!readRpc(tiff, place, error)) return false;
  mapdesc::tagText(tiff, mapdesc::kNodataTag, &place->nodata);
  return true;
}

}  // namespace korvane::imagein
