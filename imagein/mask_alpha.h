// A per-dataset mask (GDAL's internal mask) carried as alpha: a pixel the
// mask hides gets alpha 0, one it shows the most alpha there is, so that
// a map holds it as alpha (or, with JPEG, as its own mask).
#ifndef KORVANE_IMAGEIN_MASK_ALPHA_H_
#define KORVANE_IMAGEIN_MASK_ALPHA_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "env/env.h"
#include "imagein/image_source.h"

namespace korvane::imagein {

class MaskAlpha {
 public:
  // `format` made the format of its lines with the mask as alpha. False,
  // with what the image is, for images whose alpha GDAL would not read as
  // their mask, and for those with alpha of their own.
  bool carry(ImageFormat* format, std::string* refusal);

  // One line of the unmasked format to the masked one; `shown` holds a
  // byte a pixel, 0 where the mask hides it.
  void apply(const std::uint8_t* line, const std::uint8_t* shown, std::uint8_t* out) const;

  // The unmasked format's line bytes.
  std::size_t lineBytes() const { return lineBytes_; }

 private:
  enum class Kind { kColour, kPalette, kBands };
  Kind kind_ = Kind::kColour;
  std::size_t width_ = 0;
  std::size_t lineBytes_ = 0;
  int sampleBytes_ = 1;
  int bands_ = 0;      // of a data raster, before the alpha
  int indexBits_ = 8;  // of a palette
  std::vector<std::int32_t> palette_;
  std::vector<std::uint8_t> shownAlpha_;  // a shown pixel's alpha sample
};

// Whether `format` is 8-bit grey with its mask as a second band's alpha.
bool isMaskedGrey(const ImageFormat& format);

// Such grey as R, G, B and alpha, for maps that keep alpha as their own
// mask (JPEG's, or one beside nodata), which take R, G, B and alpha only.
// REQUIRES: isMaskedGrey(source->format())
std::unique_ptr<ImageSource> maskedGreyAsColour(std::unique_ptr<ImageSource> source);

// `image` with GDAL's mask beside it, `path`.msk (or .MSK), as GDAL reads
// it where the image has no mask of its own: its lines with the mask as
// alpha, as MaskAlpha carries an internal one. `image` as it is where no
// such file is there or the image is read from standard input ("-"); null
// with `error` set where the file is no mask of the image's, a mask of
// each band, or one the image's alpha cannot carry.
std::unique_ptr<ImageSource> withSidecarMask(std::unique_ptr<ImageSource> image,
                                             const std::string& path, env::Env& env,
                                             std::string* error);

}  // namespace korvane::imagein

#endif  // KORVANE_IMAGEIN_MASK_ALPHA_H_
