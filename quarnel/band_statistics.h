// Each band's minimum, maximum, mean and standard deviation over its valid
// samples, gathered line by line as the main image arrives, in line order,
// so the figures never depend on how tiles are scheduled.
#ifndef KORVANE_QUARNEL_BAND_STATISTICS_H_
#define KORVANE_QUARNEL_BAND_STATISTICS_H_

#include <cstdint>
#include <vector>

#include "quarnel/pyramid.h"

namespace korvane::quarnel {

struct BandFigures {
  std::uint64_t valid = 0;  // samples that are values
  double minimum = 0, maximum = 0, mean = 0, deviation = 0;
};

class BandStatistics {
 public:
  // For `layout`'s bands (a picture's in R, G, B, A order); `nodata` as
  // the pyramid takes it.
  // REQUIRES: samples of 8 bits or more.
  void start(const PixelLayout& layout, const Nodata& nodata);
  // One delivered line of `width` pixels.
  void add(const std::uint8_t* line, std::int64_t width);
  // The figures of every band, in band order.
  std::vector<BandFigures> figures() const;

 private:
  struct Sums {
    std::uint64_t valid = 0;
    double minimum = 0, maximum = 0;
    double shift = 0;  // the first value: sums of values less it stay precise
    double sum = 0, squares = 0;
  };
  template <typename T>
  void addAs(const std::uint8_t* line, std::int64_t width);

  PixelLayout layout_;
  Nodata nodata_;
  std::vector<Sums> bands_;
};

}  // namespace korvane::quarnel

#endif  // KORVANE_QUARNEL_BAND_STATISTICS_H_
