// The map's levels as tiles: the main image and each overview, half the
// size of the level above, cut into square tiles (256 x 256 by default).
// With a 2 x 2 method (average, nearest, rms, mode, min, max, median) a
// tile of one level is reduced into a quarter of its parent tile in the
// next level, each 2 x 2 pixels to one, so it is reduced on its own as
// soon as it is complete. A kernel (bilinear, cubic, cubicspline, lanczos,
// gauss) reads beyond the 2 x 2: a tile of the next level is made whole
// from the tiles of the level above around it (kernelSources), once all of
// them are complete; pyramid_schedule.h tells when each tile can be made. Pure
// computation: no files, no threads.
#ifndef KORVANE_QUARNEL_PYRAMID_H_
#define KORVANE_QUARNEL_PYRAMID_H_

#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "mapdesc/map_options.h"
#include "mapdesc/pixel_layout.h"

namespace korvane::quarnel {

using mapdesc::Resampling;
using mapdesc::SampleType;

// The map's nodata value, one type for pictures and data rasters; a
// picture's as its loops over samples take it, -1 for none.
using mapdesc::Nodata;
inline std::int64_t sampleOf(const Nodata& nodata) {
  return nodata.has ? static_cast<std::int64_t>(nodata.value) : -1;
}

// A pixel as the converter delivers it, and the layout of each size.
using mapdesc::dataLayout;
using mapdesc::PixelLayout;
using mapdesc::pixelLayoutFor;

// Calls `visit` with a value of the C++ type that holds a sample of `type`
// (an 8-bit unsigned one for kUnset), so one template serves every type.
template <typename Visit>
void visitSampleType(SampleType type, Visit&& visit) {
  switch (type) {
    case SampleType::kInt8:
      return visit(std::int8_t{});
    case SampleType::kUint16:
      return visit(std::uint16_t{});
    case SampleType::kInt16:
      return visit(std::int16_t{});
    case SampleType::kUint32:
      return visit(std::uint32_t{});
    case SampleType::kInt32:
      return visit(std::int32_t{});
    case SampleType::kFloat32:
      return visit(float{});
    case SampleType::kFloat64:
      return visit(double{});
    default:
      return visit(std::uint8_t{});
  }
}

struct LevelSize {
  std::int64_t width;
  std::int64_t height;
  std::int32_t tileSize;  // the tiles' width and height, a power of two
  std::int64_t tilesAcross() const { return (width + tileSize - 1) / tileSize; }
  std::int64_t tilesDown() const { return (height + tileSize - 1) / tileSize; }
  std::int64_t tiles() const { return tilesAcross() * tilesDown(); }
};

// The sizes of every level, the main image first, each half the one before
// (rounded up) until one fits in a tile of `tileSize`; or, for an
// `overviews` of 0 or more, that many overviews, halving on past a tile's
// size down to one pixel at most.
std::vector<LevelSize> levelSizes(std::int64_t width, std::int64_t height, std::int32_t tileSize,
                                  std::int32_t overviews = -1);

// One tile of a level, holding only the pixels the level has there (a tile
// at the right or bottom edge is smaller), in the delivered layout.
struct Tile {
  std::size_t level = 0;
  std::int64_t column = 0;
  std::int64_t row = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t fullSize = 0;  // the level's tile size: width and height but at the edges
  // height rows of rowBytes(width); not cleared when made, as every byte
  // is written (by the lines of the main image, or the quarters of an
  // overview tile) before it is read.
  std::unique_ptr<std::uint8_t[]> pixels;
  // For an overview tile: tiles of the level above still to be reduced
  // into it.
  int childrenPending = 0;

  std::int64_t index(const LevelSize& size) const { return row * size.tilesAcross() + column; }
};

// An empty tile at (column, row) of `level`, sized by what the level has
// there, with its count of children in the level above for an overview.
Tile makeTile(const PixelLayout& layout, const std::vector<LevelSize>& sizes, std::size_t level,
              std::int64_t column, std::int64_t row);

// Reduces `child` into its quarter of `parent`, the tile covering it in the
// next level: each pixel made by `method` from its 2 x 2 (of what the edge
// leaves of it).
// - kAverage: the mean, rounded half up; with alpha, colours weighted by
//   alpha, and colour 0 under a wholly transparent 2 x 2.
// - kNearest: the top-left pixel.
// - kRms: the root of the mean square, that mean rounded to a whole number
//   first (half down), then the root to the nearest.
// - kMode: the most frequent value, of equals the first to be most frequent
//   in the order top-left, top-right, bottom-left, bottom-right.
// - kMin, kMax; kMedian: of the values sorted, the lower middle one.
// With alpha and a method other than kAverage and kNearest, alpha is made
// by the method from every pixel and colours from the pixels with alpha
// above 0 (colour 0 where there is none). A colour sample equal to `nodata`
// (where there is one) is left out but by kNearest; one with nothing else stays
// `nodata`, and a sample made from others that would equal `nodata` is
// `nodata` + 1, so it stays valid.
// REQUIRES: parent covers child; method is neither kDefault nor a kernel; a palette takes
// kNearest or kMode.
// With `mask` (alpha kept as the map's own mask, which GDAL reads alone as
// what is shown), `nodata` is a value as any other, and only a sample made
// that would equal it is kept from it.
void reduceInto(const PixelLayout& layout, const Tile& child, const Nodata& nodata,
                Resampling method, Tile* parent, bool mask = false);

// For alpha kept as a mask of coverage (a level's pixel shown where any of
// its 2 x 2 is): makes each pixel of child's quarter of `parent` that
// reduceInto() left wholly transparent but whose 2 x 2 has a pixel above
// alpha 0 shown, alpha 1 over the colours made (which are of the shown
// pixels), or by kNearest the first shown pixel of the 2 x 2.
// REQUIRES: reduceInto(layout, child, ..., method, parent) made the
// quarter; 8-bit R, G, B, A; method is neither kDefault nor a kernel.
void showWhereAnyIsShown(const PixelLayout& layout, const Tile& child, Resampling method,
                         Tile* parent);

// For a data raster, every band alike: kAverage the plain mean (integers
// rounded half away from zero, floating samples in double precision),
// kRms in double precision but for 8 and 16 bits unsigned (as above), and
// the others as above. NaN is never a value; `nodata` (hasNodata) is left
// out, and one made from valid samples would be the next value up. With
// `mask`, the last band is alpha kept as the map's mask: the other bands are
// made from the pixels with alpha above 0 alone, `nodata` among them a value
// (GDAL reads the mask alone as what is shown), and alpha is the most of the
// 2 x 2's (shown where any is); kNearest takes the top-left pixel whole.
void reduceDataInto(const PixelLayout& layout, const Tile& child, const Nodata& nodata,
                    Resampling method, Tile* parent, bool mask = false);

// Whether a data raster's sample is a value: not NaN, and not the nodata
// value as a sample of its type holds it (0.1 as a float32 is 0.1f).
template <typename T>
bool isValue(T value, const Nodata& nodata) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(value)) return false;
    return !(nodata.has && !std::isnan(nodata.value) && value == static_cast<T>(nodata.value));
  } else {
    return !(nodata.has && static_cast<double>(value) == nodata.value);
  }
}

// Whether `method` is a kernel: it reads pixels beyond each 2 x 2, so a
// tile of the next level is made from the tiles around it (see
// kernelSources, convolveInto) rather than from each of its four.
bool isKernel(Resampling method);

// Tiles of one level, columns and rows first to last.
struct TileRange {
  std::int64_t firstColumn = 0, lastColumn = -1, firstRow = 0, lastRow = -1;
  std::int64_t columns() const { return lastColumn - firstColumn + 1; }
  std::int64_t count() const { return columns() * (lastRow - firstRow + 1); }
  bool holds(std::int64_t column, std::int64_t row) const {
    return column >= firstColumn && column <= lastColumn && row >= firstRow && row <= lastRow;
  }
};

// The tiles of level - 1 that the kernel `method` reads to make the tile at
// (column, row) of `level`.
TileRange kernelSources(const std::vector<LevelSize>& sizes, std::size_t level, std::int64_t column,
                        std::int64_t row, Resampling method);

// Makes the whole of `parent`, a tile of an overview level, by the kernel
// `method` from `sources`: the tiles of kernelSources(), row by row.
// Each output pixel, centred on the level above at (x + 1/2) times the
// ratio of the two levels' sizes, is the sum of the pixels around it
// weighed by the kernel scaled to that ratio, over the sum of the weights
// of the valid ones: a colour sample equal to `nodata` (where there is
// one) or under alpha 0 is not valid, nor a data raster's NaN or its
// `nodata`; alpha is
// made from every pixel. bilinear, cubic (Catmull-Rom), cubicspline
// (B-spline) and lanczos (3 lobes) reach 1, 2, 2 and 3 pixels of the
// output; gauss weighs the 3 x 3 from the pixel at the output pixel's
// left and top edge by 1 2 1 on each side. cubic and lanczos need half
// of each pass's kernel weight on valid pixels, the others any; a sample
// made from renormalised weights stays within its valid pixels' range.
// Samples are rounded to the nearest and held in their type's range; one
// without enough valid weight is `nodata` (0 without), and one made from
// valid pixels that would read as nodata is the next value up, as in
// reduceInto(). With `mask`, alpha is kept as the map's mask, and `nodata` is
// a value as in reduceInto(); a data raster's last band is then alpha: a
// pixel under alpha 0 is valid in no band, and alpha is made from the valid
// pixels, 0 without enough of them.
// REQUIRES: isKernel(method); the layout is not a palette.
void convolveInto(const PixelLayout& layout, const std::vector<LevelSize>& sizes, Resampling method,
                  const TileRange& range, const Tile* const* sources, const Nodata& nodata,
                  Tile* parent, bool mask = false);

// The whole tile of fullSize x fullSize pixels as stored, colour samples
// in R, G, B (, A) order: the tile's pixels; right of them each row's last
// pixel repeated (zeros for samples below 8 bits); below them zeros.
void storedTile(const PixelLayout& layout, const Tile& tile, std::uint8_t* out);

// storedTile() with TIFF's horizontal predictor applied in the same pass:
// each sample less the same sample of the pixel to its left.
// REQUIRES: 8 or 16 bits a sample.
void storedPredictedTile(const PixelLayout& layout, const Tile& tile, std::uint8_t* out);

}  // namespace korvane::quarnel

#endif  // KORVANE_QUARNEL_PYRAMID_H_
