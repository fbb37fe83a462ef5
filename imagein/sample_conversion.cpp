#include "imagein/sample_conversion.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "imagein/scratch_file.h"
#include "mapdesc/pixel_layout.h"

namespace korvane::imagein {
namespace {

using mapdesc::SampleType;

struct GdalName {
  const char* name;
  SampleType type;
};
constexpr GdalName kGdalNames[] = {
    {"Byte", SampleType::kUint8},      {"UInt16", SampleType::kUint16},
    {"Int16", SampleType::kInt16},     {"UInt32", SampleType::kUint32},
    {"Int32", SampleType::kInt32},     {"Float32", SampleType::kFloat32},
    {"Float64", SampleType::kFloat64},
};

// The least and greatest sample of an integer type.
double leastOf(SampleType type) {
  const int bits = mapdesc::sampleBits(type);
  return mapdesc::isSigned(type) ? -std::ldexp(1.0, bits - 1) : 0;
}
double mostOf(SampleType type) {
  const int bits = mapdesc::sampleBits(type);
  return mapdesc::isSigned(type) ? std::ldexp(1.0, bits - 1) - 1 : std::ldexp(1.0, bits) - 1;
}

template <typename T>
T loaded(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
void stored(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// Samples are little-endian, as this machine's.
double sampleAt(const std::uint8_t* at, SampleType type) {
  switch (type) {
    case SampleType::kInt8:
      return loaded<std::int8_t>(at);
    case SampleType::kUint16:
      return loaded<std::uint16_t>(at);
    case SampleType::kInt16:
      return loaded<std::int16_t>(at);
    case SampleType::kUint32:
      return loaded<std::uint32_t>(at);
    case SampleType::kInt32:
      return loaded<std::int32_t>(at);
    case SampleType::kFloat32:
      return loaded<float>(at);
    case SampleType::kFloat64:
      return loaded<double>(at);
    default:
      return *at;
  }
}

// REQUIRES: `value` is one `type` holds.
void putSample(std::uint8_t* at, SampleType type, double value) {
  switch (type) {
    case SampleType::kInt8:
      return stored(at, static_cast<std::int8_t>(value));
    case SampleType::kUint16:
      return stored(at, static_cast<std::uint16_t>(value));
    case SampleType::kInt16:
      return stored(at, static_cast<std::int16_t>(value));
    case SampleType::kUint32:
      return stored(at, static_cast<std::uint32_t>(value));
    case SampleType::kInt32:
      return stored(at, static_cast<std::int32_t>(value));
    case SampleType::kFloat32:
      return stored(at, static_cast<float>(value));
    case SampleType::kFloat64:
      return stored(at, value);
    default:
      *at = static_cast<std::uint8_t>(value);
  }
}

bool isInteger(SampleType type) { return !mapdesc::isFloat(type); }

// gdal_translate leaves out a band's STATISTICS_* items (and its unit)
// where the samples' range changes: with a scale always; with a type
// alone where the items' range does not fit the new integer type, or the
// type is not float64 from integers or float32. Once a band's are left
// out, so are those of every band after it, as gdal_translate's one flag
// for them stays set.
std::vector<bool> statisticsLeftOut(const ImageFormat& given, SampleType from, SampleType to,
                                    bool scaled, int bands) {
  std::vector<bool> leftOut(static_cast<std::size_t>(bands), scaled);
  if (scaled || from == to) return leftOut;
  bool leaving = false;
  for (int band = 0; band < bands; ++band) {
    const char* least = nullptr;
    const char* most = nullptr;
    for (const mapdesc::BandItem& item : given.bandMetadata) {
      if (item.band != band) continue;
      if (item.name == "STATISTICS_MINIMUM") least = item.value.c_str();
      if (item.name == "STATISTICS_MAXIMUM") most = item.value.c_str();
    }
    if (!leaving && least != nullptr && most != nullptr) {
      if (isInteger(from) && isInteger(to)) {
        // As whole numbers read from their beginnings; the greatest as an
        // unsigned one, so that a negative is past every type's range.
        char* end = nullptr;
        errno = 0;
        const long long low = std::strtoll(least, &end, 10);
        const bool lowRead = end != least && errno == 0;
        errno = 0;
        const unsigned long long high = std::strtoull(most, &end, 10);
        const bool highRead = end != most && errno == 0;
        if (lowRead && highRead &&
            (static_cast<double>(low) < leastOf(to) || static_cast<double>(high) > mostOf(to))) {
          leaving = true;
        }
      } else if (!((isInteger(from) || from == SampleType::kFloat32) &&
                   to == SampleType::kFloat64)) {
        leaving = true;
      }
    }
    leftOut[static_cast<std::size_t>(band)] = leaving;
  }
  return leftOut;
}

class SampleConverter : public ImageSource {
 public:
  SampleConverter(std::unique_ptr<ImageSource> source, const SampleConversion& conversion,
                  const mapdesc::PixelLayout& layout, env::Env& env)
      : source_(std::move(source)), env_(env), scaled_(!conversion.scales.empty()) {
    const ImageFormat& given = source_->format();
    picture_ = !layout.data();
    bands_ = layout.samples;
    from_ = picture_ ? (layout.bitsPerSample == 16 ? SampleType::kUint16 : SampleType::kUint8)
                     : layout.type;
    to_ = conversion.type != SampleType::kUnset ? conversion.type : from_;
    takeRanges(conversion, given);
    const bool staysPicture = picture_ && (to_ == SampleType::kUint8 || to_ == SampleType::kUint16);
    placeBands(staysPicture);
    fromBytes_ = static_cast<std::size_t>(mapdesc::sampleBits(from_) / 8);
    toBytes_ = static_cast<std::size_t>(mapdesc::sampleBits(to_) / 8);
    line_.resize(given.lineBytes());
    describe(given, staysPicture);
    carryItems(given);
    takeNodata(given, conversion);
    findScales(given);
  }

  bool readLine(std::uint8_t* line) override {
    if (!passed_ && !firstPass()) return false;
    const std::size_t bytes = line_.size();
    if (scratch_ != nullptr) {
      if (!scratch_->read(line_.data(), bytes, row_ * bytes)) {
        error_ = scratch_->error();
        return false;
      }
    } else if (!source_->readLine(line_.data())) {
      error_ = source_->error();
      return false;
    }
    ++row_;
    const auto width = static_cast<std::size_t>(format_.width);
    const auto bands = static_cast<std::size_t>(bands_);
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* in = line_.data() + x * bands * fromBytes_;
      std::uint8_t* out = line + x * bands * toBytes_;
      for (std::size_t band = 0; band < bands; ++band) {
        const double value =
            sampleAt(in + static_cast<std::size_t>(fromAt_[band]) * fromBytes_, from_);
        putSample(out + static_cast<std::size_t>(toAt_[band]) * toBytes_, to_,
                  converted(value, band));
      }
    }
    return true;
  }

 private:
  double converted(double value, std::size_t band) const {
    if (!scaled_ || unscaled_[band]) {
      return convertedSample(value, to_, from_ == SampleType::kFloat32);
    }
    // A scaled source leaves its nodata pixels as the map's nodata.
    if (hasNodata_ && (value == nodata_ || (std::isnan(nodata_) && std::isnan(value)))) {
      return nodataTo_;
    }
    return scaledSample(value, scales_[band], to_);
  }

  // Each band's range, where it is scaled.
  void takeRanges(const SampleConversion& conversion, const ImageFormat& given) {
    for (int band = 0; band < bands_ && scaled_; ++band) {
      const std::vector<ScaleRange>& scales = conversion.scales;
      if (scales.size() == 1 || static_cast<std::size_t>(band) < scales.size()) {
        ranges_.push_back(scales[scales.size() == 1 ? 0 : static_cast<std::size_t>(band)]);
      } else {
        ranges_.emplace_back();  // not scaled
        unscaled_.resize(static_cast<std::size_t>(band) + 1);
        unscaled_[static_cast<std::size_t>(band)] = true;
      }
    }
    unscaled_.resize(static_cast<std::size_t>(bands_));
    // Alpha made of the file's mask is not a band gdal_translate scales:
    // 0 stays hidden, the most there is shown (clipped to Byte's).
    if (given.maskAlpha) {
      const int mask = picture_ ? bands_ - 1 : given.alphaBand - 1;
      if (mask >= 0) unscaled_[static_cast<std::size_t>(mask)] = true;
    }
  }

  // Where each band's sample sits along the source's line and the map's.
  void placeBands(bool staysPicture) {
    // A picture's colours go B, G, R (, A) along its lines.
    static const int kPictureOrder[4] = {2, 1, 0, 3};
    for (int band = 0; band < bands_; ++band) {
      const int at = picture_ && bands_ > 1 ? kPictureOrder[band] : band;
      fromAt_.push_back(at);
      toAt_.push_back(staysPicture ? at : band);
    }
  }

  // The converted image's format: its samples, and a picture's colours as
  // bands where it becomes a data raster.
  void describe(const ImageFormat& given, bool staysPicture) {
    format_ = given;
    format_.bitsPerPixel = bands_ * mapdesc::sampleBits(to_);
    if (!staysPicture) {
      format_.sampleType = to_;
      format_.bands = bands_;
      if (picture_) {
        // The picture's colours, now bands of a data raster.
        using mapdesc::BandColour;
        static const BandColour kColours[4] = {BandColour::kRed, BandColour::kGreen,
                                               BandColour::kBlue, BandColour::kAlpha};
        format_.bandColours.clear();
        for (int band = 0; band < bands_; ++band) {
          format_.bandColours.push_back(bands_ == 1 ? BandColour::kGray : kColours[band]);
        }
        format_.alphaBand = bands_ == 4 ? 4 : 0;
      }
    }
    format_.description +=
        std::string(scaled_ ? ", scaled to " : ", converted to ") + gdalNameOf(to_) + " samples";
  }

  // The nodata value goes with its samples; one given for the map is the
  // map's, converted.
  void takeNodata(const ImageFormat& given, const SampleConversion& conversion) {
    double nodata = 0;
    if (!given.place.nodata.empty() && mapdesc::parseNodata(given.place.nodata, &nodata)) {
      hasNodata_ = true;
      nodata_ = nodata;
      nodataTo_ = convertedNodata(nodata, to_);
      format_.place.nodata = mapdesc::numberText(nodataTo_);
      if (nodataTo_ != nodata && !(std::isnan(nodata) && std::isnan(nodataTo_))) {
        format_.place.nodataBeforeConversion = given.place.nodata;
      }
    }
    if (mapdesc::isNoNodata(conversion.givenNodata)) {
      nodataTo_ = 0;
    } else if (!conversion.givenNodata.empty() &&
               mapdesc::parseNodata(conversion.givenNodata, &nodata)) {
      nodataTo_ = convertedNodata(nodata, to_);
    }
  }

  // The items that still speak of the converted samples.
  void carryItems(const ImageFormat& given) {
    const std::vector<bool> leftOut = statisticsLeftOut(given, from_, to_, scaled_, bands_);
    auto& items = format_.bandMetadata;
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&leftOut](const mapdesc::BandItem& item) {
                                 const auto band = static_cast<std::size_t>(item.band);
                                 return band < leftOut.size() && leftOut[band] &&
                                        item.name.rfind("STATISTICS_", 0) == 0;
                               }),
                items.end());
    // gdal_translate keeps a band's unit only where it keeps its statistics.
    auto& units = format_.bandUnits;
    for (std::size_t band = 0; band < units.size() && band < leftOut.size(); ++band) {
      if (leftOut[band]) units[band].clear();
    }
    while (!units.empty() && units.back().empty()) units.pop_back();
  }

  // Each band's scale where its range is known before any pixel: given, or
  // its STATISTICS_MINIMUM and STATISTICS_MAXIMUM items (GDAL's minimum and
  // maximum of a band where it has them).
  void findScales(const ImageFormat& given) {
    passed_ = true;
    if (!scaled_) return;
    scales_.resize(static_cast<std::size_t>(bands_));
    least_.assign(scales_.size(), std::numeric_limits<double>::infinity());
    most_.assign(scales_.size(), -std::numeric_limits<double>::infinity());
    known_.assign(scales_.size(), false);
    for (int band = 0; band < bands_; ++band) {
      const auto k = static_cast<std::size_t>(band);
      if (ranges_[k].hasSource || unscaled_[k]) {
        known_[k] = true;
        continue;
      }
      const std::string* least = nullptr;
      const std::string* most = nullptr;
      for (const mapdesc::BandItem& item : given.bandMetadata) {
        if (item.band != band) continue;
        if (item.name == "STATISTICS_MINIMUM") least = &item.value;
        if (item.name == "STATISTICS_MAXIMUM") most = &item.value;
      }
      if (least == nullptr || most == nullptr) {
        passed_ = false;
        continue;
      }
      known_[k] = true;
      least_[k] = std::strtod(least->c_str(), nullptr);
      most_[k] = std::strtod(most->c_str(), nullptr);
    }
    if (passed_) scaleBands();
  }

  // Reads the whole image once for each band's least and greatest sample
  // (nodata, NaN and the infinities left out, so that a band holding an
  // infinity still spreads its finite samples over the destination, the
  // infinities clipped to its ends), keeping its lines in a scratch file to be
  // read again.
  bool firstPass() {
    passed_ = true;
    scratch_ = ScratchFile::create(env_, &error_);
    if (scratch_ == nullptr) return false;
    const std::size_t bytes = line_.size();
    const auto width = static_cast<std::size_t>(format_.width);
    const auto bands = static_cast<std::size_t>(bands_);
    for (std::uint64_t row = 0; row < static_cast<std::uint64_t>(format_.height); ++row) {
      if (!source_->readLine(line_.data())) {
        error_ = source_->error();
        return false;
      }
      if (!scratch_->write(line_.data(), bytes, row * bytes)) {
        error_ = scratch_->error();
        return false;
      }
      for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* in = line_.data() + x * bands * fromBytes_;
        for (std::size_t band = 0; band < bands; ++band) {
          if (known_[band]) continue;
          const double value =
              sampleAt(in + static_cast<std::size_t>(fromAt_[band]) * fromBytes_, from_);
          if (!std::isfinite(value) || (hasNodata_ && value == nodata_)) continue;
          least_[band] = std::min(least_[band], value);
          most_[band] = std::max(most_[band], value);
        }
      }
    }
    return scaleBands();
  }

  bool scaleBands() {
    for (std::size_t band = 0; band < scales_.size(); ++band) {
      // A band without a valid sample scales from 0 to 0, as GDAL's.
      if (least_[band] > most_[band]) least_[band] = most_[band] = 0;
      if (!linearScaleOf(ranges_[band], least_[band], most_[band], &scales_[band])) {
        error_ = "--scale: band " + std::to_string(band + 1) + "'s samples are all " +
                 mapdesc::numberText(least_[band]) +
                 ", too large a value for a range of one value to be widened";
        return false;
      }
    }
    return true;
  }

  std::unique_ptr<ImageSource> source_;
  env::Env& env_;
  bool scaled_;
  std::vector<ScaleRange> ranges_;  // each band's, where it is scaled
  std::vector<bool> unscaled_;      // a band past the ranges given
  bool picture_ = false;
  int bands_ = 1;
  SampleType from_ = SampleType::kUint8;
  SampleType to_ = SampleType::kUint8;
  std::vector<int> fromAt_;  // each band's place among a pixel's samples
  std::vector<int> toAt_;
  std::size_t fromBytes_ = 1;
  std::size_t toBytes_ = 1;
  bool hasNodata_ = false;
  double nodata_ = 0;
  double nodataTo_ = 0;
  std::vector<LinearScale> scales_;
  std::vector<bool> known_;  // a band's range known before the first pass
  std::vector<double> least_;
  std::vector<double> most_;
  bool passed_ = false;
  std::unique_ptr<ScratchFile> scratch_;
  std::uint64_t row_ = 0;
  std::vector<std::uint8_t> line_;
};

}  // namespace

bool sampleTypeOfGdalName(const std::string& name, SampleType* type) {
  for (const GdalName& known : kGdalNames) {
    const std::size_t length = std::strlen(known.name);
    if (name.size() != length) continue;
    bool same = true;
    for (std::size_t k = 0; k < length && same; ++k) {
      same = std::tolower(static_cast<unsigned char>(name[k])) ==
             std::tolower(static_cast<unsigned char>(known.name[k]));
    }
    if (same) {
      *type = known.type;
      return true;
    }
  }
  return false;
}

const char* gdalNameOf(SampleType type) {
  for (const GdalName& known : kGdalNames) {
    if (known.type == type) return known.name;
  }
  return type == SampleType::kInt8 ? "Int8" : "unset";
}

bool linearScaleOf(const ScaleRange& range, double least, double most, LinearScale* scale) {
  if (range.hasSource) {
    least = range.sourceMin;
    most = range.sourceMax;
  }
  if (most == least) most += 0.1;
  if (most == least) return false;
  scale->ratio = (range.destinationMax - range.destinationMin) / (most - least);
  scale->offset = -least * scale->ratio + range.destinationMin;
  return true;
}

double convertedSample(double value, SampleType type, bool single) {
  if (type == SampleType::kFloat64) return value;
  if (type == SampleType::kFloat32) return static_cast<float>(value);
  if (std::isnan(value)) return 0;
  double whole = 0;
  if (single) {
    const auto sample = static_cast<float>(value);
    whole = std::trunc(sample >= 0 ? sample + 0.5f : sample - 0.5f);
  } else {
    whole = std::trunc(value >= 0 ? value + 0.5 : value - 0.5);
  }
  return std::clamp(whole, leastOf(type), mostOf(type));
}

double scaledSample(double value, const LinearScale& scale, SampleType type) {
  if (type == SampleType::kUint32 || type == SampleType::kInt32 || type == SampleType::kFloat64) {
    return convertedSample(value * scale.ratio + scale.offset, type);
  }
  const auto sample = static_cast<float>(value);
  const auto worked = static_cast<float>(static_cast<double>(sample) * scale.ratio + scale.offset);
  if (type == SampleType::kUint8) {
    // Clipped and rounded in float32 (NaN to 0), as gdal_translate's
    // scaled source makes bytes.
    return static_cast<std::uint8_t>(std::min(255.0f, std::max(0.0f, worked)) + 0.5f);
  }
  return convertedSample(worked, type, true);
}

double convertedNodata(double nodata, SampleType type) {
  if (type == SampleType::kFloat64) return nodata;
  if (type == SampleType::kFloat32) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    if (std::isfinite(nodata)) nodata = std::clamp(nodata, -kLargest, kLargest);
    return static_cast<float>(nodata);
  }
  if (std::isnan(nodata)) return 0;
  return std::clamp(std::floor(nodata + 0.5), leastOf(type), mostOf(type));
}

std::unique_ptr<ImageSource> convertSamples(std::unique_ptr<ImageSource> source,
                                            const SampleConversion& conversion, env::Env& env,
                                            std::string* error) {
  const ImageFormat& given = source->format();
  mapdesc::PixelLayout layout;
  if (given.sampleType != SampleType::kUnset) {
    layout = mapdesc::dataLayout(given.sampleType, given.bands);
  } else if (!mapdesc::pixelLayoutFor(given.bitsPerPixel, !given.palette.empty(), &layout)) {
    *error = "its pixels of " + std::to_string(given.bitsPerPixel) + " bits are not converted";
    return nullptr;
  }
  // GDAL's type of the image: bytes for pictures of 8 bits or fewer.
  const SampleType own = layout.data()                ? layout.type
                         : layout.bitsPerSample == 16 ? SampleType::kUint16
                                                      : SampleType::kUint8;
  // As gdal_translate, a scale for a band the map has not is refused (an
  // alpha made of a mask is not one of its bands).
  const int bands = layout.samples - (given.maskAlpha ? 1 : 0);
  if (conversion.scales.size() > 1 && conversion.scales.size() > static_cast<std::size_t>(bands)) {
    *error = "given " + std::to_string(conversion.scales.size()) + " times, more than the " +
             std::to_string(bands) + (bands == 1 ? " band" : " bands") + " of the map";
    return nullptr;
  }
  if (conversion.scales.empty() &&
      (conversion.type == SampleType::kUnset || conversion.type == own)) {
    return source;  // the samples stay as they are
  }
  if (layout.palette) {
    *error = "a palette's indices are not samples to convert; this image is " + given.description;
    return nullptr;
  }
  if (layout.bitsPerSample < 8) {
    *error = "samples of 8 bits or more are converted; this image is " + given.description;
    return nullptr;
  }
  const SampleType to = conversion.type != SampleType::kUnset ? conversion.type : own;
  if (given.maskAlpha && to != SampleType::kUint8 && to != SampleType::kUint16) {
    *error = std::string(
                 "the image's internal mask is carried as alpha of Byte or UInt16 "
                 "samples, not of ") +
             gdalNameOf(to) + " ones; this image is " + given.description;
    return nullptr;
  }
  return std::make_unique<SampleConverter>(std::move(source), conversion, layout, env);
}

}  // namespace korvane::imagein
