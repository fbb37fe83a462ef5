// Where korvane-run's map lies on the earth: from the command line
// (--srs, --ullr, --nodata), then the map options in the environment, over a
// world file and a .prj file beside the input (named as GDAL looks them up,
// case-insensitively), over the image's own georeferencing (a GeoTIFF's),
// each part on its own. The choice goes to the library as map options, the
// placement not chosen set to nothing.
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
  mapdesc::CrsIdentity crs;  // identified already; epsg 0: not given
  std::string crsFrom = "--srs";
  bool hasCorners = false;
  std::array<double, 4> corners{};  // ulx, uly, lrx, lry
  bool hasTransform = false;        // from KORVANE_MAP_GEOTRANSFORM only
  mapdesc::GeoTransform transform{};
  std::string placementFrom = "--ullr";
  std::string nodata;
  std::string nodataFrom = "--nodata";
};

struct ChosenPlace {
  std::vector<std::pair<std::string, std::string>> mapOptions;
  std::string summary;  // what was chosen and from where; empty: nothing
};

// The world file and the .prj file choosePlace reads beside `input`, those
// that are there.
std::vector<std::string> sideFilesOf(const std::string& input);

// False with `error` set when a world file or .prj beside the input cannot
// be used or the coordinate system is not identified.
bool choosePlace(const std::string& input, const imagein::ImageFormat& format,
                 const GivenPlace& given, ChosenPlace* chosen, std::string* error);

}  // namespace korvane::controller

#endif  // KORVANE_CONTROLLER_PLACEMENT_H_
