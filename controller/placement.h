// Where korvane-run's map lies on the earth: from the command line
// (--srs, --ullr, --nodata) or the map options in the environment (as the
// resolution of the options gives them), over a world file and a .prj file
// beside the input (named as GDAL looks them up, case-insensitively), over
// the image's own georeferencing (a GeoTIFF's), each part on its own. The
// choice is a typed value; it becomes map options only on its way to the
// library (placeOptions).
#ifndef KORVANE_CONTROLLER_PLACEMENT_H_
#define KORVANE_CONTROLLER_PLACEMENT_H_

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "imagein/image_source.h"
#include "mapdesc/georeference.h"

namespace korvane::controller {

// What the user gave, by flag or by a map option in the environment (each
// part's `...From` names which), over what files say.
struct GivenPlace {
  mapdesc::CrsIdentity crs;  // identified already; undefined: not given
  std::string crsFrom = "--srs";
  bool hasCorners = false;
  std::array<double, 4> corners{};  // ulx, uly, lrx, lry
  bool hasTransform = false;        // from KORVANE_MAP_GEOTRANSFORM only
  mapdesc::GeoTransform transform{};
  std::string placementFrom = "--ullr";
  std::string nodata;
  std::string nodataFrom = "--nodata";
  // The pixel of INPUT that is the map's first, where only a window of it
  // is mapped: a world file beside INPUT is moved to it.
  std::int64_t windowColumn = 0;
  std::int64_t windowRow = 0;
};

// What was chosen, each part on its own: a coordinate system identified
// once (or the input's GeoTIFF keys, carried as they are), the placement
// as the image's corners, as six coefficients or as the input's ground
// control points, its RPC coefficients, and the nodata value as the map's
// samples hold it.
struct ChosenPlace {
  mapdesc::CrsIdentity crs;  // undefined: none
  mapdesc::GeoKeys keys;     // the input's, carried; empty: none
  bool hasCorners = false;
  std::array<double, 4> corners{};  // ulx, uly, lrx, lry
  bool hasTransform = false;
  mapdesc::GeoTransform transform{};
  // The input's ground control points, where nothing else places it: six
  // numbers a point (column, row, 0, x, y, z); empty: none.
  std::vector<double> controlPoints;
  std::vector<double> rpc;  // the input's RPC coefficients, carried; empty: none
  mapdesc::Nodata nodata;
  std::string summary;  // what was chosen and from where; empty: nothing
};

// The map options that tell the library `place`: `set` its values, each
// family of options (the system's, the placement's, nodata) it chose
// replacing whatever else gave that family, whose other names are in
// `cleared`.
struct PlaceOptions {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> cleared;
};
PlaceOptions placeOptions(const ChosenPlace& place);

// The world file and the .prj file choosePlace reads beside `input`, and
// GDAL's sidecar the image's reader takes its items from, those that are
// there.
std::vector<std::string> sideFilesOf(const std::string& input);

// False with `error` set when a world file or .prj beside the input cannot
// be used or the coordinate system is not identified.
bool choosePlace(const std::string& input, const imagein::ImageFormat& format,
                 const GivenPlace& given, ChosenPlace* chosen, std::string* error);

}  // namespace korvane::controller

#endif  // KORVANE_CONTROLLER_PLACEMENT_H_
