// A GeoTIFF's own georeferencing: its coordinate system (the keys as they
// are, and an EPSG name where that is all they say), placement or ground
// control points, GDAL's RPC coefficients and nodata, read from the current
// directory of a libtiff handle for the TIFF reader.
#ifndef KORVANE_IMAGEIN_GEOTIFF_PLACE_H_
#define KORVANE_IMAGEIN_GEOTIFF_PLACE_H_

#include <string>

#include "imagein/image_source.h"

typedef struct tiff TIFF;

namespace korvane::imagein {

// False with `error` set when the keys are damaged: a map without the
// system they name would lie.
bool readGeoTiffPlace(TIFF* tiff, ImagePlace* place, std::string* error);

// A definition PROJ reads of the coordinate system GeoTIFF `keys` say:
// "EPSG:n" where they name a code and no more (its own ellipsoid, as GDAL
// writes it beside the code, included), else libgeotiff's PROJ
// string of them; empty where they say none it can write.
std::string crsDefinitionOf(const mapdesc::GeoKeys& keys);

}  // namespace korvane::imagein

#endif  // KORVANE_IMAGEIN_GEOTIFF_PLACE_H_
