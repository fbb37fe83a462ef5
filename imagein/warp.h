// An image reprojected into another coordinate system, as gdalwarp does it:
// the target grid chosen once (chooseGrid, gdalwarp's default grid unless a
// resolution or an extent is given), then its lines made one after another
// as the source's lines they need arrive (warpOf). Each target pixel's
// centre is taken back into the source through PROJ (one in 32 exactly, the
// others by a cubic checked to a millionth of a pixel); only the source
// lines a target line still needs are held.
#ifndef KORVANE_IMAGEIN_WARP_H_
#define KORVANE_IMAGEIN_WARP_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "env/env.h"
#include "imagein/image_source.h"
#include "mapdesc/georeference.h"

namespace korvane::imagein {

// gdalwarp's words for its methods.
enum class WarpResampling { kNear, kBilinear, kCubic, kCubicSpline, kLanczos, kAverage, kMode };

// The method `word` names; false with `error` set for a word that names
// none.
bool parseWarpResampling(const std::string& word, WarpResampling* method, std::string* error);

// Where an image lies: its coordinate system (a definition PROJ reads) and
// the placement of its pixels.
struct GridPlace {
  std::string crs;
  mapdesc::GeoTransform transform{};
};

// What the user asks of the target grid, in the target's coordinates:
// gdalwarp's -tr XRES YRES and -te XMIN YMIN XMAX YMAX.
struct GridRequest {
  bool hasResolution = false;
  double xResolution = 0;
  double yResolution = 0;
  bool hasExtent = false;
  std::array<double, 4> extent{};  // xmin, ymin, xmax, ymax
};

struct WarpGrid {
  GridPlace place;  // north up
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The grid gdalwarp makes for a `width` x `height` image at `from` warped
// into `targetCrs` (GDALSuggestedWarpOutput2's extent and square pixels
// keeping the number of pixels along the diagonal), with `request` over
// it. False with `error` set when the image's corners cannot be taken into
// the target system, or the grid would have no pixel or too many.
bool chooseGrid(std::int32_t width, std::int32_t height, const GridPlace& from,
                const std::string& targetCrs, const GridRequest& request, WarpGrid* grid,
                std::string* error);

struct WarpSettings {
  WarpResampling method = WarpResampling::kNear;
  // The source's nodata value as its samples hold it, where it has one.
  mapdesc::Nodata nodata;
  int threads = 0;  // 0: one a core
};

// `source`, placed at `from`, warped onto `grid`. Outside the source, and
// where no valid source pixel reaches: alpha 0 for a picture of 8 or 16
// bits a sample without nodata (grey becomes B, G, R, A), the nodata value
// for one with it and for a data raster (one without gets NaN for floating
// samples, else the type's least value), which `*nodata` then holds; a
// data raster's alpha band, and a picture's alpha, weigh its pixels.
// Null with `error` set for images it cannot warp (palettes, samples of
// fewer than 8 bits).
std::unique_ptr<ImageSource> warpOf(std::unique_ptr<ImageSource> source, const GridPlace& from,
                                    const WarpGrid& grid, const WarpSettings& settings,
                                    mapdesc::Nodata* nodata, std::string* error,
                                    env::Env& env = env::Env::posix());

}  // namespace korvane::imagein

#endif  // KORVANE_IMAGEIN_WARP_H_
