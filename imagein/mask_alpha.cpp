/*
 * Turns an image and a mask of its pixels into lines with an alpha sample after each pixel's own.
 * MaskAlpha::carry comes first: it rewrites the image's format to one with alpha and keeps what
 * apply then needs to rewrite each line. An image with a mask file beside it is wrapped in a
 * source that reads one line of the image and one of the mask, and merges them through apply.
 * Masked 8-bit grey can be wrapped once more, to come out as four-byte colour. The wrappers own
 * the sources they read, and pass a failed read up as their own error.
 */
#include "imagein/mask_alpha.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace korvane::imagein {
namespace {

// A band's items, scale, offset and unit, which are not R's where one
// band becomes R, G, B and alpha.
void clearBandValues(ImageFormat* format) {
  format->bandMetadata.clear();
  format->bandScales.clear();
  format->bandOffsets.clear();
  format->bandUnits.clear();
}

// A shown pixel's alpha, little-endian: the most there is, positive (so
// that an overview's mean of it is above 0 where any pixel is shown); 1 of
// floating samples.
std::vector<std::uint8_t> shownAlphaOf(mapdesc::SampleType type, int bytes) {
  std::vector<std::uint8_t> alpha(static_cast<std::size_t>(bytes), 0xff);
  if (type == mapdesc::SampleType::kFloat32) {
    const float one = 1;
    std::memcpy(alpha.data(), &one, sizeof one);
  } else if (type == mapdesc::SampleType::kFloat64) {
    const double one = 1;
    std::memcpy(alpha.data(), &one, sizeof one);
  } else if (mapdesc::isSigned(type)) {
    // The last byte is the highest in little-endian order, so 0x7f there clears the sign bit: two
    // bytes ff 7f are 32767, where ff ff would be -1.
    alpha.back() = 0x7f;
  }
  return alpha;
}

}  // namespace

bool MaskAlpha::carry(ImageFormat* format, std::string* refusal) {
  using mapdesc::SampleType;
  // Width and line bytes are taken before the format is changed below, as apply and the buffers
  // for unmasked lines need the sizes without alpha.
  width_ = static_cast<std::size_t>(format->width);
  lineBytes_ = format->lineBytes();
  const auto refuse = [&](const std::string& what, const std::string& why = "") {
    *refusal = what + " with an internal mask" + why;
    return false;
  };
  // Grey keeps its one band, beside which GDAL reads alpha as its mask.
  const bool grey = format->sampleType == SampleType::kUnset && format->palette.empty() &&
                    (format->bitsPerPixel == 8 || format->bitsPerPixel == 16);
  // Such grey is made a data raster of one band here, so that the next branch adds its alpha as
  // band 2: 8 bits a pixel become 16.
  if (grey) {
    format->sampleType = format->bitsPerPixel == 8 ? SampleType::kUint8 : SampleType::kUint16;
    format->bands = 1;
  }
  if (format->sampleType != SampleType::kUnset) {
    if (format->alphaBand != 0) return refuse("bands and an alpha band");
    // The map keeps a data raster's alpha as its own mask (korvane-run
    // says so), as GDAL keeps it beside such bands.
    kind_ = Kind::kBands;
    bands_ = format->bands;
    sampleBytes_ = mapdesc::sampleBits(format->sampleType) / 8;
    format->bands += 1;
    format->alphaBand = format->bands;
    format->bitsPerPixel += sampleBytes_ * 8;
    if (!format->bandColours.empty()) {
      // Colours may be named for fewer bands than there are; padding to the old band count first
      // puts alpha's at its own band. With 3 bands and 1 colour named, two undefined ones go
      // between it and alpha.
      format->bandColours.resize(static_cast<std::size_t>(bands_), mapdesc::BandColour::kUndefined);
      format->bandColours.push_back(mapdesc::BandColour::kAlpha);
    }
  } else if (!format->palette.empty()) {
    kind_ = Kind::kPalette;
    // The index width must be kept before bitsPerPixel becomes 32, since apply still unpacks the
    // indexes with it.
    indexBits_ = format->bitsPerPixel;
    palette_ = std::move(format->palette);
    // A moved-from vector is valid but its contents are not specified, so it is emptied outright:
    // the new format must have no palette.
    format->palette.clear();
    format->bitsPerPixel = 32;
    // An index becomes its colour and the alpha, as a palette with alpha.
    format->bandDescriptions.clear();
    format->bandColours.clear();
    clearBandValues(format);
  } else if (format->bitsPerPixel == 24 || format->bitsPerPixel == 48) {
    kind_ = Kind::kColour;
    // 24 bits give 1 byte a sample and 48 give 2; the line below then makes them 32 and 64 bits a
    // pixel.
    sampleBytes_ = format->bitsPerPixel / 24;
    format->bitsPerPixel = format->bitsPerPixel / 3 * 4;
    if (!format->bandColours.empty()) format->bandColours.push_back(mapdesc::BandColour::kAlpha);
  } else if (format->bitsPerPixel == 32 || format->bitsPerPixel == 64) {
    return refuse("alpha");
  } else {
    return refuse("grey of " + std::to_string(format->bitsPerPixel) + " bits",
                  " (a map holds it as alpha, which such grey does not take)");
  }
  // withSidecarMask searches for this very text to cut it off again, so both must change together:
  // if it were not found, the resize there would throw.
  format->description += ", with an internal mask";
  format->maskAlpha = true;
  // Colour has no sample type, so it is treated as unsigned and only the byte count matters: two
  // bytes of 0xff, 65535, for 48-bit pixels. The palette branch of apply writes its own alpha and
  // does not use this.
  shownAlpha_ =
      shownAlphaOf(kind_ == Kind::kBands ? format->sampleType : SampleType::kUint8, sampleBytes_);
  return true;
}

// carry must have succeeded before. `out` needs room for the wider pixels and must not overlap
// `line`, as pixels are copied with memcpy.
void MaskAlpha::apply(const std::uint8_t* line, const std::uint8_t* shown,
                      std::uint8_t* out) const {
  const auto putAlpha = [this](std::uint8_t* to, bool show) {
    if (show) {
      std::memcpy(to, shownAlpha_.data(), shownAlpha_.size());
    } else {
      // Zero bytes are the value 0 in integer and floating samples alike, so one memset serves all
      // types.
      std::memset(to, 0, shownAlpha_.size());
    }
  };
  switch (kind_) {
    case Kind::kColour: {
      const std::size_t in = 3 * static_cast<std::size_t>(sampleBytes_);
      for (std::size_t x = 0; x < width_; ++x) {
        // With 1-byte samples, pixel 2 is copied from bytes 6 to 8 of the line to bytes 8 to 10 of
        // the output, and its alpha goes to byte 11.
        std::memcpy(out + x * (in + sampleBytes_), line + x * in, in);
        putAlpha(out + x * (in + sampleBytes_) + in, shown[x] != 0);
      }
      return;
    }
    case Kind::kPalette: {
      const auto bits = static_cast<std::size_t>(indexBits_);
      const unsigned most = (1u << bits) - 1;
      for (std::size_t x = 0; x < width_; ++x) {
        const std::size_t at = x * bits;
        // Indexes are packed from the highest bit down, and each must lie within one byte. At 4
        // bits, pixel 3 starts at bit 12: byte 1, shifted by 8 - 4 - 4 = 0, the low half.
        const unsigned index = (line[at / 8] >> (8 - bits - at % 8)) & most;
        // An index past the palette's end becomes colour 0 rather than a read out of bounds.
        const std::int32_t colour = index < palette_.size() ? palette_[index] : 0;
        out[4 * x] = static_cast<std::uint8_t>(colour);
        out[4 * x + 1] = static_cast<std::uint8_t>(colour >> 8);
        out[4 * x + 2] = static_cast<std::uint8_t>(colour >> 16);
        out[4 * x + 3] = shown[x] != 0 ? 0xff : 0;
      }
      return;
    }
    case Kind::kBands: {
      const std::size_t in = static_cast<std::size_t>(bands_ * sampleBytes_);
      for (std::size_t x = 0; x < width_; ++x) {
        std::memcpy(out + x * (in + sampleBytes_), line + x * in, in);
        putAlpha(out + x * (in + sampleBytes_) + in, shown[x] != 0);
      }
      return;
    }
  }
}

bool isMaskedGrey(const ImageFormat& format) {
  return format.maskAlpha && format.sampleType == mapdesc::SampleType::kUint8 &&
         format.bands == 2 && format.alphaBand == 2;
}

namespace {

// Grey and its mask's alpha as R, G, B and A, the grey in each colour.
class MaskedGreyAsColour : public ImageSource {
 public:
  explicit MaskedGreyAsColour(std::unique_ptr<ImageSource> source) : source_(std::move(source)) {
    format_ = source_->format();
    format_.sampleType = mapdesc::SampleType::kUnset;
    format_.bands = 0;
    format_.alphaBand = 0;
    format_.bitsPerPixel = 32;
    // R, G, B and A have none of the grey band's own.
    format_.bandDescriptions.clear();
    format_.bandColours.clear();
    clearBandValues(&format_);
    // Sized from the source's format, not from format_, which by now describes the wider output
    // lines.
    line_.resize(source_->format().lineBytes());
  }

  bool readLine(std::uint8_t* line) override {
    if (!source_->readLine(line_.data())) {
      error_ = source_->error();
      return false;
    }
    for (std::size_t x = 0; x < static_cast<std::size_t>(format_.width); ++x) {
      // The source's pixels are grey then alpha, two bytes each: 90, 255 becomes 90, 90, 90, 255.
      std::memset(line + 4 * x, line_[2 * x], 3);
      line[4 * x + 3] = line_[2 * x + 1];
    }
    return true;
  }

 private:
  std::unique_ptr<ImageSource> source_;
  std::vector<std::uint8_t> line_;
};

}  // namespace

namespace {

// An image's lines with the mask of another source, GDAL's sidecar, as
// alpha.
class SidecarMasked : public ImageSource {
 public:
  // `alpha` must already have carried the image's format, and `format` be the result: the buffer
  // for unmasked lines is sized from the first, the lines given out are described by the second.
  SidecarMasked(std::unique_ptr<ImageSource> image, std::unique_ptr<ImageSource> mask,
                const MaskAlpha& alpha, const ImageFormat& format)
      : image_(std::move(image)), mask_(std::move(mask)), alpha_(alpha) {
    format_ = format;
    unmasked_.resize(alpha_.lineBytes());
    maskLine_.resize(mask_->format().lineBytes());
    shown_.resize(static_cast<std::size_t>(format_.width));
  }

  // Each call takes one line from both sources, which keeps image and mask in step; `line` is
  // written only once both reads have succeeded.
  bool readLine(std::uint8_t* line) override {
    if (!image_->readLine(unmasked_.data())) {
      error_ = image_->error();
      return false;
    }
    if (!mask_->readLine(maskLine_.data())) {
      error_ = "its mask beside it cannot be read: " + mask_->error();
      return false;
    }
    const bool bits = mask_->format().bitsPerPixel == 1;
    for (std::size_t x = 0; x < shown_.size(); ++x) {
      // One-bit masks hold their first pixel in the highest bit, so pixel 0 is shifted by 7 and
      // pixel 7 by 0. In 8-bit masks any value but 0 shows the pixel.
      shown_[x] = bits ? (maskLine_[x / 8] >> (7 - x % 8)) & 1 : maskLine_[x];
    }
    alpha_.apply(unmasked_.data(), shown_.data(), line);
    return true;
  }

 private:
  std::unique_ptr<ImageSource> image_;
  std::unique_ptr<ImageSource> mask_;
  // A copy, since the one passed in is a local of withSidecarMask.
  MaskAlpha alpha_;
  std::vector<std::uint8_t> unmasked_;
  std::vector<std::uint8_t> maskLine_;
  std::vector<std::uint8_t> shown_;
};

// GDAL's mask flag of a dataset's mask (GMF_PER_DATASET).
constexpr int kPerDataset = 2;

}  // namespace

std::unique_ptr<ImageSource> withSidecarMask(std::unique_ptr<ImageSource> image,
                                             const std::string& path, env::Env& env,
                                             std::string* error) {
  if (path == "-" || image->format().maskAlpha) return image;
  std::string maskPath;
  for (const char* ending : {".msk", ".MSK"}) {
    env::Env::FileStatus status;
    // A status that fails for any reason counts as no mask there, and the first ending found wins.
    if (env.pathStatus(path + ending, true, &status) == 0) {
      maskPath = path + ending;
      break;
    }
  }
  if (maskPath.empty()) return image;
  const std::string name = "its mask beside it, '" + maskPath + "', ";
  std::string why;
  std::unique_ptr<ImageSource> mask = openImage(maskPath, &why, env);
  if (mask == nullptr) {
    *error = name + "cannot be read: " + why;
    return nullptr;
  }
  const ImageFormat& given = image->format();
  const ImageFormat& held = mask->format();
  // GDAL says what each band's mask is; a map holds one mask of them all.
  for (const auto& [key, value] : held.metadata) {
    // The flags are bits: 2 and 3 pass, 0 and 4 are refused, and so is text that is no number,
    // which atoi reads as 0. A mask without such items passes.
    if (key.rfind("INTERNAL_MASK_FLAGS_", 0) == 0 &&
        (std::atoi(value.c_str()) & kPerDataset) == 0) {
      *error = name + "is a mask of each band, which a map does not hold";
      return nullptr;
    }
  }
  // The sizes must be equal because SidecarMasked pairs lines one to one and indexes the mask's
  // line by the image's width.
  if (held.width != given.width || held.height != given.height) {
    *error = name + "is no mask of the image: it is " + std::to_string(held.width) + " x " +
             std::to_string(held.height) + " pixels, the image " + std::to_string(given.width) +
             " x " + std::to_string(given.height);
    return nullptr;
  }
  // Only plain grey of 1 or 8 bits passes, the two layouts SidecarMasked::readLine can unpack.
  if (held.sampleType != mapdesc::SampleType::kUnset || !held.palette.empty() ||
      (held.bitsPerPixel != 1 && held.bitsPerPixel != 8)) {
    *error = name + "is no mask of the image (" + held.description + ")";
    return nullptr;
  }
  // carry works on a copy: the wrapped image still gives lines without alpha, and its own format
  // must go on saying so.
  ImageFormat format = given;
  MaskAlpha alpha;
  std::string refusal;
  if (!alpha.carry(&format, &refusal)) {
    *error = "it is " + refusal + " beside it, which korvane-run does not read";
    return nullptr;
  }
  // Not internal: GDAL's file beside the image.
  format.description.resize(format.description.rfind(", with an internal mask"));
  format.description += ", with GDAL's mask beside it";
  return std::make_unique<SidecarMasked>(std::move(image), std::move(mask), alpha, format);
}

std::unique_ptr<ImageSource> maskedGreyAsColour(std::unique_ptr<ImageSource> source) {
  // The assert is gone where NDEBUG is defined, so callers must check first: the wrapper picks
  // grey and alpha by position, two bytes a pixel, whatever the source holds.
  assert(isMaskedGrey(source->format()));
  return std::make_unique<MaskedGreyAsColour>(std::move(source));
}

}  // namespace korvane::imagein
