// The tags beyond libtiff's own that a georeferenced map carries: GeoTIFF's
// (through libgeotiff) and GDAL's nodata tag. Shared by the map writer and
// korvane-run's TIFF reader.
#ifndef KORVANE_QUARNEL_GEOTIFF_TAGS_H_
#define KORVANE_QUARNEL_GEOTIFF_TAGS_H_

#include <tiffio.h>
#include <xtiffio.h>

#include <mutex>

namespace quarnel {

// Where GDAL and QGIS keep a map's nodata value, as text.
constexpr ttag_t kNodataTag = 42113;

// libtiff learns the GeoTIFF tags once, for every handle opened after
// (libgeotiff's extender adds to those already there).
inline void learnGeoTiffTags() {
  static std::once_flag learned;
  std::call_once(learned, XTIFFInitialize);
}

}  // namespace quarnel

#endif  // KORVANE_QUARNEL_GEOTIFF_TAGS_H_
