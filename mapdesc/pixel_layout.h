// A pixel as the converter delivers it: how many samples, of how many
// bits, or a data raster's bands of one sample type. The one place that
// tells a picture's samples from its bits per pixel, for the controller
// (which checks a nodata value against them) and the reference library
// (which lays the map out by them).
#ifndef KORVANE_MAPDESC_PIXEL_LAYOUT_H_
#define KORVANE_MAPDESC_PIXEL_LAYOUT_H_

#include <cstddef>
#include <cstdint>

#include "mapdesc/map_options.h"

namespace korvane::mapdesc {

struct PixelLayout {
  std::int32_t bitsPerPixel = 8;   // 1, 4, 8, 16, 24, 32, 48 or 64
  std::int32_t samples = 1;        // per pixel: 1, 3 (B, G, R) or 4 (B, G, R, A)
  std::int32_t bitsPerSample = 8;  // 1, 4, 8 or 16 (little-endian)
  bool palette = false;
  // A data raster: `samples` plain bands of `type` (any of its sizes),
  // stored as they come, never swapped or weighed by alpha.
  SampleType type = SampleType::kUnset;
  bool data() const { return type != SampleType::kUnset; }

  // Bytes of `pixels` pixels side by side, samples packed most significant
  // bit first below 8 bits.
  std::size_t rowBytes(std::int64_t pixels) const {
    return static_cast<std::size_t>((pixels * bitsPerPixel + 7) / 8);
  }
};

// The layout of a picture's pixel of a supported size (a palette's of 1, 4
// or 8 bits); false for any other size.
bool pixelLayoutFor(std::int32_t bitsPerPixel, bool palette, PixelLayout* layout);

// A data raster's layout: `bands` samples of `type` a pixel.
PixelLayout dataLayout(SampleType type, std::int32_t bands);

}  // namespace korvane::mapdesc

#endif  // KORVANE_MAPDESC_PIXEL_LAYOUT_H_
