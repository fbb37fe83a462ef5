#include "imagein/mask_alpha.h"

#include <cstring>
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

}  // namespace

bool MaskAlpha::carry(ImageFormat* format, std::string* refusal) {
  using mapdesc::SampleType;
  width_ = static_cast<std::size_t>(format->width);
  lineBytes_ = format->lineBytes();
  const auto refuse = [&](const std::string& what, const std::string& why = "") {
    *refusal = what + " with an internal mask" + why;
    return false;
  };
  if (format->sampleType != SampleType::kUnset) {
    if (format->alphaBand != 0) return refuse("bands and an alpha band");
    // GDAL reads an alpha band as the mask of one or three bands of bytes
    // or 16-bit samples only; beside others the mask would be lost.
    if ((format->sampleType != SampleType::kUint8 && format->sampleType != SampleType::kUint16) ||
        (format->bands != 1 && format->bands != 3)) {
      return refuse(std::to_string(format->bands) +
                        (format->bands == 1 ? " band of " : " bands of ") +
                        mapdesc::sampleTypeName(format->sampleType),
                    " (a map holds it as an alpha band, which GDAL takes for a mask beside one or "
                    "three bands of 8- or 16-bit unsigned samples only)");
    }
    kind_ = Kind::kBands;
    bands_ = format->bands;
    sampleBytes_ = mapdesc::sampleBits(format->sampleType) / 8;
    format->bands += 1;
    format->alphaBand = format->bands;
    format->bitsPerPixel += sampleBytes_ * 8;
    if (!format->bandColours.empty()) {
      format->bandColours.resize(static_cast<std::size_t>(bands_), mapdesc::BandColour::kUndefined);
      format->bandColours.push_back(mapdesc::BandColour::kAlpha);
    }
  } else if (!format->palette.empty()) {
    kind_ = Kind::kPalette;
    indexBits_ = format->bitsPerPixel;
    palette_ = std::move(format->palette);
    format->palette.clear();
    format->bitsPerPixel = 32;
    // An index becomes its colour and the alpha, as a palette with alpha.
    format->bandDescriptions.clear();
    format->bandColours.clear();
    clearBandValues(format);
  } else if (format->bitsPerPixel == 24 || format->bitsPerPixel == 48) {
    kind_ = Kind::kColour;
    sampleBytes_ = format->bitsPerPixel / 24;
    format->bitsPerPixel = format->bitsPerPixel / 3 * 4;
    if (!format->bandColours.empty()) format->bandColours.push_back(mapdesc::BandColour::kAlpha);
  } else if (format->bitsPerPixel == 8 || format->bitsPerPixel == 16) {
    // Grey with alpha goes into all three colours, as grey and alpha does.
    kind_ = Kind::kGrey;
    sampleBytes_ = format->bitsPerPixel / 8;
    format->bitsPerPixel *= 4;
    format->bandDescriptions.clear();
    format->bandColours.clear();
    clearBandValues(format);
  } else if (format->bitsPerPixel == 32 || format->bitsPerPixel == 64) {
    return refuse("alpha");
  } else {
    return refuse("grey of " + std::to_string(format->bitsPerPixel) + " bits",
                  " (a map holds it as alpha, which such grey does not take)");
  }
  format->description += ", with an internal mask";
  format->maskAlpha = true;
  return true;
}

void MaskAlpha::apply(const std::uint8_t* line, const std::uint8_t* shown,
                      std::uint8_t* out) const {
  // Samples are little-endian: the most alpha is all ones in every byte.
  const auto putAlpha = [this](std::uint8_t* to, bool show) {
    std::memset(to, show ? 0xff : 0, static_cast<std::size_t>(sampleBytes_));
  };
  switch (kind_) {
    case Kind::kColour: {
      const std::size_t in = 3 * static_cast<std::size_t>(sampleBytes_);
      for (std::size_t x = 0; x < width_; ++x) {
        std::memcpy(out + x * (in + sampleBytes_), line + x * in, in);
        putAlpha(out + x * (in + sampleBytes_) + in, shown[x] != 0);
      }
      return;
    }
    case Kind::kGrey: {
      const auto bytes = static_cast<std::size_t>(sampleBytes_);
      for (std::size_t x = 0; x < width_; ++x) {
        std::uint8_t* to = out + x * 4 * bytes;
        for (int c = 0; c < 3; ++c) std::memcpy(to + c * bytes, line + x * bytes, bytes);
        putAlpha(to + 3 * bytes, shown[x] != 0);
      }
      return;
    }
    case Kind::kPalette: {
      const auto bits = static_cast<std::size_t>(indexBits_);
      const unsigned most = (1u << bits) - 1;
      for (std::size_t x = 0; x < width_; ++x) {
        const std::size_t at = x * bits;
        const unsigned index = (line[at / 8] >> (8 - bits - at % 8)) & most;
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

}  // namespace korvane::imagein
