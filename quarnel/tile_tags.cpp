/*
 * Describes a tiled image to libtiff tag by tag, stopping at the first one refused. Tags set
 * before a refusal stay on the handle.
 */
#include "quarnel/tile_tags.h"

#include <tiffio.h>

namespace korvane::quarnel {

bool setTileTags(TIFF* t, const TileFormat& format, std::uint32_t width, std::uint32_t height,
                 const std::vector<std::uint16_t>& extraSamples) {
  // The predictor is the codec's tag: set after the compression.
  bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width) &&
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, height) &&
            TIFFSetField(t, TIFFTAG_TILEWIDTH, format.tileSize) &&
            TIFFSetField(t, TIFFTAG_TILELENGTH, format.tileSize) &&
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, format.bitsPerSample) &&
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, format.samplesPerPixel) &&
            TIFFSetField(t, TIFFTAG_PLANARCONFIG,
                         format.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG) &&
            TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format.sampleFormat) &&
            TIFFSetField(t, TIFFTAG_COMPRESSION, format.compression) &&
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, format.photometric);
  // Codecs without a predictor do not know this tag and would refuse it, so it is left unset
  // unless the format asks for one. Floating point wins when both flags are set.
  if (ok && (format.horizontalPredictor || format.floatingPredictor)) {
    ok = TIFFSetField(t, TIFFTAG_PREDICTOR,
                      format.floatingPredictor ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL);
  }
  if (ok && !extraSamples.empty()) {
    // Follows the samples per pixel because libtiff refuses more extra samples than the image has
    // samples. It copies the array, so the vector need only last for this call.
    ok = TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extraSamples.size()),
                      extraSamples.data());
  }
  return ok;
}

}  // namespace korvane::quarnel
