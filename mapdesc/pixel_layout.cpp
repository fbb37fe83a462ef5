/*
 * Works out how a pixel divides into samples: pictures from their bits per pixel, data rasters
 * from the sample type and band count.
 */
#include "mapdesc/pixel_layout.h"

namespace korvane::mapdesc {

bool pixelLayoutFor(std::int32_t bitsPerPixel, bool palette, PixelLayout* layout) {
  // Filled apart, so a refused size leaves `*layout` as it was.
  PixelLayout l;
  l.bitsPerPixel = bitsPerPixel;
  l.palette = palette;
  switch (bitsPerPixel) {
    case 1:
    case 4:
    case 8:
    case 16:
      l.samples = 1;
      l.bitsPerSample = bitsPerPixel;
      break;
    case 24:
    case 32:
      // 24 gives 3 samples, 32 gives 4.
      l.samples = bitsPerPixel / 8;
      l.bitsPerSample = 8;
      break;
    case 48:
    case 64:
      l.samples = bitsPerPixel / 16;
      l.bitsPerSample = 16;
      break;
    default:
      return false;
  }
  if (palette && bitsPerPixel > 8) return false;
  *layout = l;
  return true;
}

PixelLayout dataLayout(SampleType type, std::int32_t bands) {
  PixelLayout l;
  l.type = type;
  l.samples = bands;
  l.bitsPerSample = sampleBits(type);
  l.bitsPerPixel = bands * l.bitsPerSample;
  return l;
}

}  // namespace korvane::mapdesc
