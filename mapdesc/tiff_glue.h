// libtiff glue shared by the image-input library's TIFF reader and the
// reference library's map writer: each handle's messages kept for its
// owner (never sent to the process-wide handlers of a host program), and
// the tags beyond libtiff's own that a map carries, made known on the one
// handle that needs them.
#ifndef KORVANE_MAPDESC_TIFF_GLUE_H_
#define KORVANE_MAPDESC_TIFF_GLUE_H_

#include <tiffio.h>

#include <functional>
#include <string>
#include <vector>

#include "mapdesc/georeference.h"

namespace korvane::mapdesc {

// What libtiff said on one handle.
struct TiffMessages {
  std::string error;    // its first error
  std::string warning;  // its first warning, where onWarning is not set
  int systemError = 0;  // the system's reason with the first error, where a call failed
  // Where set, sees every warning instead (the reader decides which mean
  // lost pixels).
  std::function<void(const std::string&)> onWarning;

  void clear() { error.clear(), warning.clear(), systemError = 0; }
};

// Open options that keep a handle's messages in `messages`, with `most`
// bytes the most libtiff may allocate at once (0: libtiff's own bound).
// Free them with TIFFOpenOptionsFree.
TIFFOpenOptions* keepingMessages(TiffMessages* messages, tmsize_t most = 0);

// GeoTIFF's tags.
constexpr ttag_t kModelPixelScaleTag = 33550;
constexpr ttag_t kModelTiepointTag = 33922;
constexpr ttag_t kModelTransformationTag = 34264;
constexpr ttag_t kGeoKeyDirectoryTag = 34735;
// (kGeoDoubleParamsTag and kGeoAsciiParamsTag: georeference.h)
// Where GDAL and QGIS keep a map's nodata value, as text.
constexpr ttag_t kNodataTag = 42113;
// GDAL's metadata: XML text, where GDAL and QGIS read metadata items.
constexpr ttag_t kMetadataTag = 42112;
// GDAL's rational polynomial coefficients: 92 doubles, as GDAL keeps them.
constexpr ttag_t kRpcCoefficientTag = 50844;

// Makes GeoTIFF's tags and GDAL's nodata, metadata and RPC tags known to `tiff`'s current
// directory, so they can be set on it. libtiff forgets them at the next
// directory; read ones need not be known (tagNumbers, tagText).
bool learnMapTags(TIFF* tiff);

// Whether the current directory holds `tag`, of whatever type.
bool hasTag(TIFF* tiff, ttag_t tag);

// The current directory's `tag` as numbers or as text, whatever type the
// file stored it as; false when it is absent or holds something else.
bool tagNumbers(TIFF* tiff, ttag_t tag, std::vector<double>* values);
bool tagText(TIFF* tiff, ttag_t tag, std::string* text);

}  // namespace korvane::mapdesc

#endif  // KORVANE_MAPDESC_TIFF_GLUE_H_
