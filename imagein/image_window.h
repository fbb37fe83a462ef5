// A window of an image, as gdal_translate's -srcwin takes one: its pixels
// from a column and row for a width and height, its own placement moved to
// the window's corner.
#ifndef KORVANE_IMAGEIN_IMAGE_WINDOW_H_
#define KORVANE_IMAGEIN_IMAGE_WINDOW_H_

#include <cstdint>
#include <memory>
#include <string>

#include "imagein/image_source.h"

namespace korvane::imagein {

struct Window {
  std::int64_t column = 0;
  std::int64_t row = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// `transform` of an image, moved to place its pixel (column, row) where
// its top-left pixel was.
mapdesc::GeoTransform movedTransform(const mapdesc::GeoTransform& transform, std::int64_t column,
                                     std::int64_t row);

// `source` giving only the pixels of `window`. Null with `error` set when
// the window is not wholly within the image, or the image carries RPC
// coefficients (which speak of the whole image's lines and samples).
std::unique_ptr<ImageSource> windowOf(std::unique_ptr<ImageSource> source, const Window& window,
                                      std::string* error);

}  // namespace korvane::imagein

#endif  // KORVANE_IMAGEIN_IMAGE_WINDOW_H_
