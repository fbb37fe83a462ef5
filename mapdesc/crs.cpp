// Coordinate systems read by PROJ and said as GeoTIFF keys: by EPSG code
// where exactly one is equivalent, otherwise by the datum, ellipsoid,
// prime meridian, units and projection parameters, in the layout GDAL
// writes and reads back as the same system.
#include <geokeys.h>
#include <geovalues.h>
#include <proj.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mapdesc/georeference.h"

namespace korvane::mapdesc {
namespace {

struct ContextDeleter {
  void operator()(PJ_CONTEXT* context) const { proj_context_destroy(context); }
};
struct PjDeleter {
  void operator()(PJ* object) const { proj_destroy(object); }
};
using PjObject = std::unique_ptr<PJ, PjDeleter>;

constexpr double kDegree = 3.14159265358979323846 / 180;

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

// The EPSG code `object` carries, where a GeoTIFF key can hold it (32767
// and above mean user-defined and private there); 0 otherwise.
int epsgCodeOf(const PJ* object) {
  const char* authority = object != nullptr ? proj_get_id_auth_name(object, 0) : nullptr;
  const char* code = object != nullptr ? proj_get_id_code(object, 0) : nullptr;
  if (authority == nullptr || code == nullptr || std::string(authority) != "EPSG") return 0;
  const int number = std::atoi(code);
  return number > 0 && number < KvUserDefined ? number : 0;
}

std::string nameOf(const PJ* object) {
  const char* name = object != nullptr ? proj_get_name(object) : nullptr;
  return name != nullptr ? name : "";
}

// A name that says something: PROJ calls what a PROJ string leaves
// unnamed "unknown".
bool named(const std::string& name) { return !name.empty() && name != "unknown"; }

GeoKeyValue codeKey(geokey_t key, int code) {
  GeoKeyValue value;
  value.key = static_cast<std::uint16_t>(key);
  value.code = static_cast<std::uint16_t>(code);
  return value;
}

GeoKeyValue numberKey(geokey_t key, std::vector<double> numbers) {
  GeoKeyValue value;
  value.key = static_cast<std::uint16_t>(key);
  value.kind = GeoKeyValue::Kind::kDouble;
  value.numbers = std::move(numbers);
  return value;
}

GeoKeyValue textKey(geokey_t key, const std::string& text) {
  GeoKeyValue value;
  value.key = static_cast<std::uint16_t>(key);
  value.kind = GeoKeyValue::Kind::kAscii;
  value.text = text;
  return value;
}

// A unit of the system's first axis: its EPSG code (0 where it has none)
// and its size in metres or radians.
struct AxisUnit {
  int epsg = 0;
  double size = 1;
  std::string name;
};

// An angular unit by GeoTIFF's codes for it, which are EPSG's base units
// (PROJ's strings give the degree as EPSG's supplier-defined one, or none).
AxisUnit angularUnit(AxisUnit unit) {
  constexpr struct {
    int epsg;
    double size;
  } kAngles[] = {{9101, 1}, {9102, kDegree}, {9105, kDegree * 0.9}};
  unit.epsg = 0;
  for (const auto& angle : kAngles) {
    if (std::fabs(unit.size - angle.size) <= 1e-15 * angle.size) unit.epsg = angle.epsg;
  }
  return unit;
}

// A linear unit by its EPSG code, or where it has none (a WKT may leave
// it out) by its size if it is one of those GeoTIFF names most.
AxisUnit linearUnit(AxisUnit unit) {
  constexpr struct {
    int epsg;
    double size;
  } kLengths[] = {{9001, 1}, {9002, 0.3048}, {9003, 12 / 39.37}};
  for (const auto& length : kLengths) {
    if (unit.epsg == 0 && std::fabs(unit.size - length.size) <= 1e-15 * length.size) {
      unit.epsg = length.epsg;
    }
  }
  return unit;
}

AxisUnit axisUnitOf(PJ_CONTEXT* context, const PJ* crs) {
  AxisUnit unit;
  PjObject system(proj_crs_get_coordinate_system(context, crs));
  const char* name = nullptr;
  const char* authority = nullptr;
  const char* code = nullptr;
  if (system != nullptr && proj_cs_get_axis_info(context, system.get(), 0, nullptr, nullptr,
                                                 nullptr, &unit.size, &name, &authority, &code)) {
    if (authority != nullptr && code != nullptr && std::string(authority) == "EPSG") {
      unit.epsg = std::atoi(code);
      if (unit.epsg >= KvUserDefined) unit.epsg = 0;
    }
    unit.name = name != nullptr ? name : "";
  }
  return unit;
}

// The keys of a unit: its code, or user-defined with its size.
void addUnit(const AxisUnit& unit, geokey_t codeKeyId, geokey_t sizeKeyId,
             std::vector<GeoKeyValue>* keys) {
  if (unit.epsg != 0) {
    keys->push_back(codeKey(codeKeyId, unit.epsg));
  } else {
    keys->push_back(codeKey(codeKeyId, KvUserDefined));
    keys->push_back(numberKey(sizeKeyId, {unit.size}));
  }
}

// What a geographic system is said to lie on in the summary: its EPSG
// system's name, its datum's, or its ellipsoid's where the datum is
// unnamed.
std::string earthWords(const std::string& system, const std::string& datum,
                       const std::string& ellipsoid) {
  if (!system.empty()) return system;
  if (named(datum) && datum.rfind("Unknown based on", 0) != 0) return datum;
  return "an unnamed datum on the " + ellipsoid + " ellipsoid";
}

// The geographic keys of `geodetic` (a projected system's base, or the
// system itself): its EPSG code where exactly one is equivalent, otherwise
// the datum, ellipsoid, prime meridian, angular unit and the datum's
// transformation to WGS 84 (`towgs84`, if any), the names in the citation
// GDAL reads them back from. `*on` says where it lies,
// `*angular` its angular unit: a projected system's base is said in
// degrees, in which GDAL reads a projection's angles whatever the unit.
bool addGeographic(PJ_CONTEXT* context, const PJ* geodetic, bool projected,
                   const std::vector<double>& towgs84, std::vector<GeoKeyValue>* keys,
                   std::string* on, AxisUnit* angular, std::string* why) {
  *angular =
      projected ? AxisUnit{9102, kDegree, "degree"} : angularUnit(axisUnitOf(context, geodetic));
  PjObject datum(proj_crs_get_datum_forced(context, geodetic));
  PjObject ellipsoid(proj_get_ellipsoid(context, geodetic));
  PjObject meridian(proj_get_prime_meridian(context, geodetic));
  double semiMajor = 0, semiMinor = 0, inverseFlattening = 0;
  int minorComputed = 0;
  double meridianLongitude = 0, meridianUnit = 1;
  if (datum == nullptr || ellipsoid == nullptr || meridian == nullptr ||
      !proj_ellipsoid_get_parameters(context, ellipsoid.get(), &semiMajor, &semiMinor,
                                     &minorComputed, &inverseFlattening) ||
      !proj_prime_meridian_get_parameters(context, meridian.get(), &meridianLongitude,
                                          &meridianUnit, nullptr)) {
    *why = "names no datum with an ellipsoid and a prime meridian";
    return false;
  }
  bool several = false;
  PjObject system = identifyAmongCandidates(context, geodetic, &several);
  const int code = several ? 0 : epsgCodeOf(system.get());
  if (code != 0 && proj_get_type(system.get()) == PJ_TYPE_GEOGRAPHIC_2D_CRS) {
    *on = nameOf(system.get());
    keys->push_back(codeKey(GeographicTypeGeoKey, code));
    keys->push_back(textKey(GeogCitationGeoKey, nameOf(system.get())));
    addUnit(*angular, GeogAngularUnitsGeoKey, GeogAngularUnitSizeGeoKey, keys);
    return true;
  }
  const std::string datumName = nameOf(datum.get()), ellipsoidName = nameOf(ellipsoid.get());
  *on = earthWords("", datumName, ellipsoidName);
  keys->push_back(codeKey(GeographicTypeGeoKey, KvUserDefined));
  keys->push_back(textKey(GeogCitationGeoKey, "GCS Name = " + nameOf(geodetic) + "|Datum = " +
                                                  datumName + "|Ellipsoid = " + ellipsoidName +
                                                  "|Primem = " + nameOf(meridian.get()) + "|"));
  const int datumCode = epsgCodeOf(datum.get());
  keys->push_back(codeKey(GeogGeodeticDatumGeoKey, datumCode != 0 ? datumCode : KvUserDefined));
  addUnit(*angular, GeogAngularUnitsGeoKey, GeogAngularUnitSizeGeoKey, keys);
  const int ellipsoidCode = epsgCodeOf(ellipsoid.get());
  keys->push_back(codeKey(GeogEllipsoidGeoKey, ellipsoidCode != 0 ? ellipsoidCode : KvUserDefined));
  keys->push_back(numberKey(GeogSemiMajorAxisGeoKey, {semiMajor}));
  if (inverseFlattening == 0) {
    keys->push_back(numberKey(GeogSemiMinorAxisGeoKey, {semiMinor}));
  } else {
    keys->push_back(numberKey(GeogInvFlatteningGeoKey, {inverseFlattening}));
  }
  // By its longitude alone, in degrees, as GDAL writes and reads it (GDAL
  // takes a prime meridian's code as the unit of a projection's angles).
  keys->push_back(
      numberKey(GeogPrimeMeridianLongGeoKey, {meridianLongitude * meridianUnit / kDegree}));
  if (!towgs84.empty()) keys->push_back(numberKey(GeogTOWGS84GeoKey, towgs84));
  return true;
}

// The Helmert transformation to WGS 84 that binds `crs`, as GDAL writes
// it: three shifts where there is no rotation or scale, else all seven;
// none where `crs` is not so bound.
std::vector<double> towgs84Of(PJ_CONTEXT* context, const PJ* crs) {
  if (proj_get_type(crs) != PJ_TYPE_BOUND_CRS) return {};
  PjObject hub(proj_get_target_crs(context, crs));
  PjObject transformation(proj_crs_get_coordoperation(context, crs));
  std::vector<double> values(7);
  if (epsgCodeOf(hub.get()) != 4326 || transformation == nullptr ||
      !proj_coordoperation_get_towgs84_values(context, transformation.get(), values.data(), 7, 0)) {
    return {};
  }
  if (values[3] == 0 && values[4] == 0 && values[5] == 0 && values[6] == 0) values.resize(3);
  return values;
}

// The key each of a projection's EPSG parameters goes to.
struct ParameterKey {
  int epsg;
  geokey_t key;
};
using ParameterKeys = std::vector<ParameterKey>;

// A projection method GeoTIFF names: its EPSG code (or, for those EPSG
// does not hold, PROJ's name), its coordinate transformation code, and
// the keys of its parameters, as GDAL lays them out.
struct MethodKeys {
  int epsg;
  const char* name;
  int transform;
  const ParameterKeys* parameters;
};

const std::vector<MethodKeys>& methodTable() {
  static const ParameterKeys natural = {{8801, ProjNatOriginLatGeoKey},
                                        {8802, ProjNatOriginLongGeoKey},
                                        {8805, ProjScaleAtNatOriginGeoKey},
                                        {8806, ProjFalseEastingGeoKey},
                                        {8807, ProjFalseNorthingGeoKey}};
  static const ParameterKeys centre = {{8801, ProjCenterLatGeoKey},
                                       {8802, ProjCenterLongGeoKey},
                                       {8806, ProjFalseEastingGeoKey},
                                       {8807, ProjFalseNorthingGeoKey}};
  static const ParameterKeys falseOrigin = {
      {8821, ProjFalseOriginLatGeoKey},     {8822, ProjFalseOriginLongGeoKey},
      {8823, ProjStdParallel1GeoKey},       {8824, ProjStdParallel2GeoKey},
      {8826, ProjFalseOriginEastingGeoKey}, {8827, ProjFalseOriginNorthingGeoKey}};
  static const ParameterKeys conic = {
      {8821, ProjNatOriginLatGeoKey}, {8822, ProjNatOriginLongGeoKey},
      {8801, ProjNatOriginLatGeoKey}, {8802, ProjNatOriginLongGeoKey},
      {8823, ProjStdParallel1GeoKey}, {8824, ProjStdParallel2GeoKey},
      {8826, ProjFalseEastingGeoKey}, {8827, ProjFalseNorthingGeoKey},
      {8806, ProjFalseEastingGeoKey}, {8807, ProjFalseNorthingGeoKey}};
  static const ParameterKeys stereographic = {{8801, ProjCenterLatGeoKey},
                                              {8802, ProjCenterLongGeoKey},
                                              {8805, ProjScaleAtNatOriginGeoKey},
                                              {8806, ProjFalseEastingGeoKey},
                                              {8807, ProjFalseNorthingGeoKey}};
  static const ParameterKeys polarA = {{8801, ProjNatOriginLatGeoKey},
                                       {8802, ProjStraightVertPoleLongGeoKey},
                                       {8805, ProjScaleAtNatOriginGeoKey},
                                       {8806, ProjFalseEastingGeoKey},
                                       {8807, ProjFalseNorthingGeoKey}};
  static const ParameterKeys polarB = {{8832, ProjNatOriginLatGeoKey},
                                       {8833, ProjStraightVertPoleLongGeoKey},
                                       {8806, ProjFalseEastingGeoKey},
                                       {8807, ProjFalseNorthingGeoKey}};
  static const ParameterKeys standardParallel = {{8823, ProjStdParallel1GeoKey},
                                                 {8802, ProjNatOriginLongGeoKey},
                                                 {8806, ProjFalseEastingGeoKey},
                                                 {8807, ProjFalseNorthingGeoKey}};
  static const ParameterKeys equirectangular = {{8823, ProjStdParallel1GeoKey},
                                                {8801, ProjCenterLatGeoKey},
                                                {8802, ProjCenterLongGeoKey},
                                                {8806, ProjFalseEastingGeoKey},
                                                {8807, ProjFalseNorthingGeoKey}};
  static const ParameterKeys oblique = {
      {8811, ProjCenterLatGeoKey},     {8812, ProjCenterLongGeoKey},
      {8813, ProjAzimuthAngleGeoKey},  {8814, ProjRectifiedGridAngleGeoKey},
      {8815, ProjScaleAtCenterGeoKey}, {8806, ProjFalseEastingGeoKey},
      {8807, ProjFalseNorthingGeoKey}, {8816, ProjFalseEastingGeoKey},
      {8817, ProjFalseNorthingGeoKey}};
  static const std::vector<MethodKeys> table = {
      {9807, nullptr, CT_TransverseMercator, &natural},
      {9808, nullptr, CT_TransvMercator_SouthOrientated, &natural},
      {9804, nullptr, CT_Mercator, &natural},
      {9805, nullptr, CT_Mercator, &standardParallel},
      {9801, nullptr, CT_LambertConfConic_1SP, &natural},
      {9802, nullptr, CT_LambertConfConic_2SP, &falseOrigin},
      {9822, nullptr, CT_AlbersEqualArea, &conic},
      {1119, "Equidistant Conic", CT_EquidistantConic, &conic},
      {9820, nullptr, CT_LambertAzimEqualArea, &centre},
      {1027, nullptr, CT_LambertAzimEqualArea, &centre},
      {9810, nullptr, CT_PolarStereographic, &polarA},
      {9829, nullptr, CT_PolarStereographic, &polarB},
      {9809, nullptr, CT_ObliqueStereographic, &natural},
      {9812, nullptr, CT_ObliqueMercator, &oblique},
      {9815, nullptr, CT_HotineObliqueMercatorAzimuthCenter, &oblique},
      {9806, nullptr, CT_CassiniSoldner, &natural},
      {1028, nullptr, CT_Equirectangular, &equirectangular},
      {1029, nullptr, CT_Equirectangular, &equirectangular},
      {1125, "Azimuthal Equidistant", CT_AzimuthalEquidistant, &centre},
      {9832, nullptr, CT_AzimuthalEquidistant, &centre},
      {9840, nullptr, CT_Orthographic, &centre},
      {9818, nullptr, CT_Polyconic, &natural},
      {9835, nullptr, CT_CylindricalEqualArea, &standardParallel},
      {9834, nullptr, CT_CylindricalEqualArea, &standardParallel},
      {9811, nullptr, CT_NewZealandMapGrid, &natural},
      {0, "Sinusoidal", CT_Sinusoidal, &centre},
      {0, "Robinson", CT_Robinson, &centre},
      {0, "Van Der Grinten", CT_VanDerGrinten, &centre},
      {0, "Miller Cylindrical", CT_MillerCylindrical, &centre},
      {0, "Gnomonic", CT_Gnomonic, &centre},
      {0, "Stereographic", CT_Stereographic, &stereographic},
  };
  return table;
}

const MethodKeys* methodKeysOf(const std::string& name, int epsg) {
  for (const MethodKeys& method : methodTable()) {
    if ((epsg != 0 && method.epsg == epsg) || (method.name != nullptr && name == method.name)) {
      return &method;
    }
  }
  return nullptr;
}

// As GDAL writes a projection GeoTIFF has no code for: a model of its
// own, the system as ESRI's WKT in the projected citation, which GDAL
// reads it back from.
bool addEsriProjection(PJ_CONTEXT* context, const PJ* projected, const AxisUnit& linear,
                       const std::string& method, std::vector<GeoKeyValue>* keys,
                       std::string* why) {
  const char* esri = proj_as_wkt(context, projected, PJ_WKT1_ESRI, nullptr);
  // ESRI's WKT must say the same system again: it names no datum that
  // EPSG does not, and no method of PROJ's own.
  PjObject said(esri != nullptr ? proj_create(context, esri) : nullptr);
  if (said == nullptr || !equivalent(context, said.get(), projected)) {
    *why = "is projected by " + method +
           ", which GeoTIFF's keys do not name, and ESRI's WKT cannot say it either (its datum "
           "or its method)";
    return false;
  }
  for (GeoKeyValue& key : *keys) {
    if (key.key == GTModelTypeGeoKey) key.code = KvUserDefined;
  }
  keys->push_back(textKey(PCSCitationGeoKey, std::string("ESRI PE String = ") + esri));
  addUnit(linear, ProjLinearUnitsGeoKey, ProjLinearUnitSizeGeoKey, keys);
  return true;
}

// The key of the conversion's parameter `index`, angles in the geographic
// system's unit and lengths in the projected one's, as GeoTIFF reads them.
bool addParameter(PJ_CONTEXT* context, const PJ* conversion, int index, const MethodKeys& keysOf,
                  const AxisUnit& angular, const AxisUnit& linear, const std::string& method,
                  std::vector<GeoKeyValue>* keys, std::string* why) {
  const char* parameterName = nullptr;
  const char* parameterAuthority = nullptr;
  const char* parameterCode = nullptr;
  const char* category = nullptr;
  double value = 0, factor = 1;
  proj_coordoperation_get_param(context, conversion, index, &parameterName, &parameterAuthority,
                                &parameterCode, &value, nullptr, &factor, nullptr, nullptr, nullptr,
                                &category);
  const int parameter = parameterAuthority != nullptr && parameterCode != nullptr &&
                                std::string(parameterAuthority) == "EPSG"
                            ? std::atoi(parameterCode)
                            : 0;
  const ParameterKey* found = nullptr;
  for (const ParameterKey& candidate : *keysOf.parameters) {
    if (candidate.epsg == parameter) found = &candidate;
  }
  const std::string kind = category != nullptr ? category : "";
  if (found == nullptr || (kind != "angular" && kind != "linear" && kind != "scale")) {
    *why = std::string("has a parameter of its ") + method + ", " +
           (parameterName != nullptr ? parameterName : "unnamed") +
           ", that GeoTIFF's keys do not hold";
    return false;
  }
  const double held = kind == "angular"  ? value * factor / angular.size
                      : kind == "linear" ? value * factor / linear.size
                                         : value * factor;
  keys->push_back(numberKey(found->key, {held}));
  return true;
}

// The projection's keys: its coordinate transformation and each
// parameter, angles in the geographic system's unit and lengths in the
// projected one's, as GeoTIFF reads them. `*method` names it.
bool addProjection(PJ_CONTEXT* context, const PJ* projected, const AxisUnit& angular,
                   const AxisUnit& linear, std::vector<GeoKeyValue>* keys, std::string* method,
                   std::string* why) {
  PjObject conversion(proj_crs_get_coordoperation(context, projected));
  const char* name = nullptr;
  const char* authority = nullptr;
  const char* code = nullptr;
  if (conversion == nullptr ||
      !proj_coordoperation_get_method_info(context, conversion.get(), &name, &authority, &code) ||
      name == nullptr) {
    *why = "has a projection PROJ does not describe";
    return false;
  }
  *method = name;
  const int methodCode = authority != nullptr && code != nullptr && std::string(authority) == "EPSG"
                             ? std::atoi(code)
                             : 0;
  const MethodKeys* keysOf = methodKeysOf(*method, methodCode);
  if (keysOf == nullptr) return addEsriProjection(context, projected, linear, *method, keys, why);
  keys->push_back(codeKey(ProjectedCSTypeGeoKey, KvUserDefined));
  keys->push_back(codeKey(ProjectionGeoKey, KvUserDefined));
  keys->push_back(codeKey(ProjCoordTransGeoKey, keysOf->transform));
  addUnit(linear, ProjLinearUnitsGeoKey, ProjLinearUnitSizeGeoKey, keys);
  const int count = proj_coordoperation_get_param_count(context, conversion.get());
  for (int k = 0; k < count; ++k) {
    if (!addParameter(context, conversion.get(), k, *keysOf, angular, linear, *method, keys, why)) {
      return false;
    }
  }
  return true;
}

// A unit's words for the summary, where it is not the metre or the degree.
std::string unitWords(const AxisUnit& unit) {
  if (unit.epsg == 9001 || unit.epsg == 9102 || unit.name.empty()) return "";
  const std::size_t foot = unit.name.rfind("foot");
  if (foot != std::string::npos && foot + 4 == unit.name.size()) {
    return " in " + unit.name.substr(0, foot) + "feet";
  }
  return " in " + unit.name + "s";
}

// The keys of a horizontal system: its EPSG code where it has one,
// otherwise user-defined. `*words` says what they hold.
bool addHorizontal(PJ_CONTEXT* context, const PJ* crs, int epsg, const std::string& epsgName,
                   const std::vector<double>& towgs84, std::vector<GeoKeyValue>* keys,
                   std::string* words, std::string* why) {
  const bool geographic = proj_get_type(crs) == PJ_TYPE_GEOGRAPHIC_2D_CRS;
  keys->push_back(
      codeKey(GTModelTypeGeoKey, geographic ? ModelTypeGeographic : ModelTypeProjected));
  if (epsg != 0) {
    keys->push_back(codeKey(geographic ? GeographicTypeGeoKey : ProjectedCSTypeGeoKey, epsg));
    *words = "EPSG:" + std::to_string(epsg) + " (" + epsgName + ")";
    return true;
  }
  std::string on;
  AxisUnit angular;
  if (geographic) {
    if (!addGeographic(context, crs, false, towgs84, keys, &on, &angular, why)) return false;
    *words = "a user-defined geographic system on " + on + unitWords(angular);
    return true;
  }
  PjObject base(proj_crs_get_geodetic_crs(context, crs));
  if (base == nullptr ||
      !addGeographic(context, base.get(), true, towgs84, keys, &on, &angular, why)) {
    if (why->empty()) *why = "names no geographic system it projects";
    return false;
  }
  const AxisUnit linear = linearUnit(axisUnitOf(context, crs));
  std::string method;
  if (!addProjection(context, crs, angular, linear, keys, &method, why)) return false;
  *words = "a user-defined " + method + " on " + on + unitWords(linear);
  return true;
}

// The keys of a compound system's vertical part: its EPSG code where it
// has one, otherwise its datum's and unit's.
bool addVertical(PJ_CONTEXT* context, const PJ* vertical, int epsg, std::vector<GeoKeyValue>* keys,
                 std::string* words, std::string* why) {
  if (epsg != 0) {
    keys->push_back(codeKey(VerticalCSTypeGeoKey, epsg));
    *words = "EPSG:" + std::to_string(epsg) + " (" + nameOf(vertical) + ")";
    return true;
  }
  PjObject datum(proj_crs_get_datum_forced(context, vertical));
  const int datumCode = epsgCodeOf(datum.get());
  const AxisUnit unit = linearUnit(axisUnitOf(context, vertical));
  if (datumCode == 0 || unit.epsg == 0) {
    *why = "has a vertical part without an EPSG datum and unit, which GeoTIFF's keys cannot name";
    return false;
  }
  keys->push_back(codeKey(VerticalCSTypeGeoKey, KvUserDefined));
  keys->push_back(textKey(VerticalCitationGeoKey, nameOf(vertical)));
  keys->push_back(codeKey(VerticalDatumGeoKey, datumCode));
  keys->push_back(codeKey(VerticalUnitsGeoKey, unit.epsg));
  *words = "heights on " + nameOf(datum.get()) + unitWords(unit);
  return true;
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

// The EPSG code of `object`, a 2D geographic, projected or vertical
// system: the one its identifier names, which must be that system, or the
// one EPSG system equivalent to it; 0 where none is (or several are).
bool epsgOf(PJ_CONTEXT* context, const PJ* object, int* epsg, std::string* why) {
  *epsg = 0;
  const char* authority = proj_get_id_auth_name(object, 0);
  if (authority != nullptr && std::string(authority) == "EPSG") {
    if (epsgEquivalent(context, object, proj_get_id_code(object, 0)) == nullptr) {
      *why = "differs from the EPSG system its identifier names";
      return false;
    }
    *epsg = epsgCodeOf(object);
    return true;
  }
  bool several = false;
  PjObject found = identifyAmongCandidates(context, object, &several);
  if (!several) *epsg = epsgCodeOf(found.get());
  return true;
}

// A 2D geographic or projected system (a PROJ string with +vunits makes
// a projected one of three axes, which GeoTIFF's keys cannot hold).
bool isHorizontal(PJ_CONTEXT* context, const PJ* crs) {
  const PJ_TYPE type = proj_get_type(crs);
  if (type == PJ_TYPE_GEOGRAPHIC_2D_CRS) return true;
  if (type != PJ_TYPE_PROJECTED_CRS) return false;
  PjObject system(proj_crs_get_coordinate_system(context, crs));
  return system != nullptr && proj_cs_get_axis_count(context, system.get()) == 2;
}

// A system's horizontal part and, in a compound one, its vertical part,
// each as itself where it is bound to WGS 84.
struct SystemParts {
  PjObject horizontal, vertical;
  std::vector<double> towgs84;
};

// A system bound to WGS 84 by a Helmert transformation (TOWGS84) is the
// system, with the transformation beside: `*object` becomes the system.
bool splitSystem(PJ_CONTEXT* context, PjObject* object, SystemParts* parts, std::string* why) {
  parts->towgs84 = towgs84Of(context, object->get());
  if (proj_get_type(object->get()) == PJ_TYPE_BOUND_CRS) {
    object->reset(proj_get_source_crs(context, object->get()));
  }
  if (*object == nullptr || !proj_is_crs(object->get())) {
    *why = "is no coordinate system";
    return false;
  }
  if (proj_get_type(object->get()) != PJ_TYPE_COMPOUND_CRS) {
    if (!isHorizontal(context, object->get())) {
      *why = "is neither a 2D geographic nor a projected coordinate system";
      return false;
    }
    parts->horizontal.reset(proj_clone(context, object->get()));
    return true;
  }
  PjObject& horizontal = parts->horizontal;
  PjObject& vertical = parts->vertical;
  horizontal.reset(proj_crs_get_sub_crs(context, object->get(), 0));
  vertical.reset(proj_crs_get_sub_crs(context, object->get(), 1));
  if (horizontal != nullptr) parts->towgs84 = towgs84Of(context, horizontal.get());
  for (PjObject* part : {&horizontal, &vertical}) {
    if (*part != nullptr && proj_get_type(part->get()) == PJ_TYPE_BOUND_CRS) {
      part->reset(proj_get_source_crs(context, part->get()));
    }
  }
  if (horizontal == nullptr || vertical == nullptr || !isHorizontal(context, horizontal.get()) ||
      proj_get_type(vertical.get()) != PJ_TYPE_VERTICAL_CRS) {
    *why =
        "is a compound system of other than a 2D geographic or projected one and a vertical "
        "one";
    return false;
  }
  return true;
}

// The EPSG system itself, as its code names it; null without a code.
PjObject epsgSystemOf(PJ_CONTEXT* context, int epsg) {
  if (epsg == 0) return nullptr;
  return PjObject(proj_create_from_database(context, "EPSG", std::to_string(epsg).c_str(),
                                            PJ_CATEGORY_CRS, 0, nullptr));
}

// The system's name and words, with the vertical part's keys: a compound
// system of two codes is said as both codes.
bool nameSystem(PJ_CONTEXT* context, const PJ* object, const PJ* vertical,
                const std::string& epsgName, CrsIdentity* made, std::string* why) {
  made->vertical = vertical != nullptr;
  made->name = made->epsg != 0 ? epsgName : nameOf(object);
  if (made->vertical) {
    std::string heights;
    if (!addVertical(context, vertical, made->verticalEpsg, &made->keys, &heights, why)) {
      return false;
    }
    made->name = nameOf(object);
    if (made->epsg != 0 && made->verticalEpsg != 0) {
      made->definition =
          "EPSG:" + std::to_string(made->epsg) + "+" + std::to_string(made->verticalEpsg);
      made->words = made->definition + " (" + made->name + ")";
    } else {
      made->words += " with " + heights;
    }
  } else if (made->epsg == 0 && named(made->name)) {
    made->words += " (" + made->name + ")";
  }
  // GDAL's citation: the system's name, which readers show.
  if (named(made->name)) made->keys.push_back(textKey(GTCitationGeoKey, made->name));
  return true;
}

// The WKT written beside the keys and the definition the map is made
// from: the EPSG system where a code names it.
bool writeDefinition(PJ_CONTEXT* context, const PJ* written, CrsIdentity* made, std::string* why) {
  const char* wkt = proj_as_wkt(context, written, PJ_WKT2_2019, nullptr);
  if (wkt == nullptr) {
    *why = "cannot be written as WKT";
    return false;
  }
  made->wkt = wkt;
  if (made->epsg != 0 && !made->vertical) made->definition = "EPSG:" + std::to_string(made->epsg);
  if (made->definition.empty()) made->definition = made->wkt;
  return true;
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
  if (object == nullptr) {
    return refuse("cannot be read (an EPSG code, WKT or a PROJ string)");
  }
  const PjObject given(proj_clone(context, object.get()));
  SystemParts parts;
  if (!splitSystem(context, &object, &parts, &why)) return refuse(why);
  CrsIdentity made;
  if (!epsgOf(context, parts.horizontal.get(), &made.epsg, &why)) return refuse(why);
  if (parts.vertical != nullptr &&
      !epsgOf(context, parts.vertical.get(), &made.verticalEpsg, &why)) {
    return refuse(why);
  }
  const PjObject epsgSystem = epsgSystemOf(context, made.epsg);
  const std::string epsgName = nameOf(epsgSystem.get());
  if (!addHorizontal(context, parts.horizontal.get(), made.epsg, epsgName, parts.towgs84,
                     &made.keys, &made.words, &why)) {
    return refuse(why);
  }
  made.geographic = proj_get_type(parts.horizontal.get()) == PJ_TYPE_GEOGRAPHIC_2D_CRS;
  if (!nameSystem(context, object.get(), parts.vertical.get(), epsgName, &made, &why)) {
    return refuse(why);
  }
  const PJ* written = made.epsg != 0 && !made.vertical ? epsgSystem.get()
                      : made.vertical                  ? object.get()
                                                       : given.get();
  if (!writeDefinition(context, written, &made, &why)) return refuse(why);
  *crs = std::move(made);
  return true;
}

}  // namespace korvane::mapdesc
