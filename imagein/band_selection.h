// Some of a data raster's bands, in an order of the caller's: a false-colour
// map from a multispectral scene (bands 4, 3, 2), or one band of many.
#ifndef KORVANE_IMAGEIN_BAND_SELECTION_H_
#define KORVANE_IMAGEIN_BAND_SELECTION_H_

#include <memory>
#include <string>
#include <vector>

#include "imagein/image_source.h"

namespace korvane::imagein {

// `source` giving only `bands` (numbered from 1, in that order, a band
// again if named again). Null with `error` set when `source` is no data
// raster or a number names no band of it.
std::unique_ptr<ImageSource> selectBands(std::unique_ptr<ImageSource> source,
                                         const std::vector<int>& bands, std::string* error);

}  // namespace korvane::imagein

#endif  // KORVANE_IMAGEIN_BAND_SELECTION_H_
