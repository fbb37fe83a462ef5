// GDAL's sidecar of an image, NAME.aux.xml beside it (its persistent
// auxiliary metadata, which GDAL writes where the format cannot hold what
// it is given): the items, the bands' items, scales, offsets, unit types,
// descriptions, a TIFF's bands' colours and the first band's nodata, read
// as GDAL reads them over what the image itself says. Read once, on the controller's thread.
#ifndef KORVANE_IMAGEIN_PAM_SIDECAR_H_
#define KORVANE_IMAGEIN_PAM_SIDECAR_H_

#include <memory>
#include <string>

#include "env/env.h"
#include "imagein/image_source.h"

namespace korvane::imagein {

// `source`, read from `path`, with what `path`.aux.xml says over what its
// format says; `source` as it is where there is no such file (or `path`
// is standard input, "-"). Null with `error` set where the sidecar cannot
// be read or parsed, or gives bands of an image whose bands the map does
// not take one for one.
std::unique_ptr<ImageSource> withSidecar(std::unique_ptr<ImageSource> source,
                                         const std::string& path, std::string* error,
                                         env::Env& env = env::Env::posix());

}  // namespace korvane::imagein

#endif  // KORVANE_IMAGEIN_PAM_SIDECAR_H_
