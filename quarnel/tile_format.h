// How a map's tiles are stored: their size, samples, codec and its
// settings, and predictor, as the map's directories say them and the tile
// encoder codes them. A plain value.
#ifndef KORVANE_QUARNEL_TILE_FORMAT_H_
#define KORVANE_QUARNEL_TILE_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace korvane::quarnel {

struct TileFormat {
  std::int32_t tileSize = 256;
  std::int32_t bitsPerSample = 8;
  std::int32_t samplesPerPixel = 1;
  std::uint16_t photometric = 0;  // PHOTOMETRIC_*
  std::uint16_t compression = 1;  // COMPRESSION_*
  std::int32_t level = 0;         // for deflate (libdeflate's level) and zstd (zstd's)
  std::int32_t quality = 75;      // for JPEG and WebP
  bool lossless = false;          // for WebP
  double maxZError = 0;           // for LERC
  bool horizontalPredictor = false;
  bool floatingPredictor = false;  // TIFF's predictor 3, through libtiff
  std::uint16_t sampleFormat = 1;  // SAMPLEFORMAT_*
  // Every codec through libtiff, the predictor too: a data raster's
  // samples, which the library's own predictor does not take.
  bool throughLibtiff = false;
  // Each band a tile of its own (TIFF's planar configuration 2), which the
  // tile encoder makes from the pixel-interleaved tile: LERC codes NaN by a
  // mask of pixels, so in one tile of several bands a pixel NaN in some of
  // them reads back as another value, and one NaN in all of them not at all.
  bool planar = false;

  // Whether decoding gives back other samples than were coded: JPEG and
  // lossy WebP.
  bool lossy() const {
    constexpr std::uint16_t kJpeg = 7, kWebp = 50001;  // TIFF's COMPRESSION_*
    return compression == kJpeg || (compression == kWebp && !lossless);
  }

  // A whole tile of every band, as the tile encoder takes it.
  std::size_t tileBytes() const {
    const std::size_t rowBits =
        static_cast<std::size_t>(tileSize) * samplesPerPixel * bitsPerSample;
    return (rowBits + 7) / 8 * static_cast<std::size_t>(tileSize);
  }
};

}  // namespace korvane::quarnel

#endif  // KORVANE_QUARNEL_TILE_FORMAT_H_
