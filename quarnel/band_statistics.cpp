/*
 * Gathers each band's count of valid samples, minimum, maximum, mean and deviation in one pass, a
 * line at a time. start() must come first: it sets the layout and nodata value and clears the
 * sums. add() picks the sample type and runs addAs() for it, and figures() works out the results
 * without changing the sums.
 */
#include "quarnel/band_statistics.h"

#include <cmath>
#include <cstring>
#include <type_traits>

namespace korvane::quarnel {

void BandStatistics::start(const PixelLayout& layout, const Nodata& nodata) {
  layout_ = layout;
  nodata_ = nodata;
  bands_.assign(static_cast<std::size_t>(layout.samples), Sums());
}

template <typename T>
void BandStatistics::addAs(const std::uint8_t* line, std::int64_t width) {
  const int samples = layout_.samples;
  const bool picture = !layout_.data();
  // A picture's colours come as B, G, R: band 0 is red.
  const bool swapped = picture && samples >= 3;
  for (std::int64_t x = 0; x < width; ++x) {
    for (int s = 0; s < samples; ++s) {
      T value;
      std::memcpy(&value, line + (x * samples + s) * static_cast<std::int64_t>(sizeof(T)),
                  sizeof(T));
      const double v = static_cast<double>(value);
      // Alpha, the fourth sample, is not compared with the nodata value, so each of its samples
      // counts.
      const bool colour = !(picture && samples == 4 && s == 3);
      if (picture && colour && nodata_.has && v == nodata_.value) continue;
      if (!picture && !isValue(value, nodata_)) continue;
      Sums& band = bands_[static_cast<std::size_t>(swapped && s < 3 ? 2 - s : s)];
      // The first valid value becomes the shift, which keeps the squares small and their rounding
      // error low when values lie far from 0. Values 10000 and 10002 give sum 2 and squares 4, so
      // mean 10001 and deviation sqrt(4 / 2 - 1) = 1.
      if (band.valid == 0) band.shift = band.minimum = band.maximum = v;
      ++band.valid;
      band.minimum = std::min(band.minimum, v);
      band.maximum = std::max(band.maximum, v);
      const double d = v - band.shift;
      band.sum += d;
      band.squares += d * d;
    }
  }
}

void BandStatistics::add(const std::uint8_t* line, std::int64_t width) {
  // A picture's samples are 8- or 16-bit unsigned.
  const SampleType type = layout_.data()                ? layout_.type
                          : layout_.bitsPerSample == 16 ? SampleType::kUint16
                                                        : SampleType::kUint8;
  visitSampleType(type, [&](auto sample) { addAs<decltype(sample)>(line, width); });
}

std::vector<BandFigures> BandStatistics::figures() const {
  std::vector<BandFigures> out;
  for (const Sums& band : bands_) {
    BandFigures f;
    f.valid = band.valid;
    // A band without a valid sample keeps the defaults of BandFigures, which avoids a division by
    // 0.
    if (band.valid > 0) {
      const auto n = static_cast<double>(band.valid);
      const double meanShifted = band.sum / n;
      f.minimum = band.minimum;
      f.maximum = band.maximum;
      f.mean = band.shift + meanShifted;
      // The population's deviation, as GDAL computes it.
      f.deviation = std::sqrt(std::max(0.0, band.squares / n - meanShifted * meanShifted));
    }
    out.push_back(f);
  }
  return out;
}

}  // namespace korvane::quarnel
