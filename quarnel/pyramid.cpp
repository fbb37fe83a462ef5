#include "quarnel/pyramid.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "16-bit samples are read in the delivered little-endian order");

namespace korvane::quarnel {
namespace {

// What makes a pixel of the next level: the plain or alpha-weighted mean,
// the top-left pixel, or one of the methods that pick or combine values
// one sample at a time.
enum class Mean { kPlain, kAlphaWeighted, kTopLeft, kRms, kMode, kMin, kMax, kMedian };

// The rule of every method but the mean, which depends on the layout.
Mean ruleOf(Resampling method) {
  switch (method) {
    case Resampling::kNearest:
      return Mean::kTopLeft;
    case Resampling::kRms:
      return Mean::kRms;
    case Resampling::kMode:
      return Mean::kMode;
    case Resampling::kMin:
      return Mean::kMin;
    case Resampling::kMax:
      return Mean::kMax;
    case Resampling::kMedian:
      return Mean::kMedian;
    default:
      return Mean::kPlain;
  }
}

Mean meanFor(const PixelLayout& layout, Resampling method) {
  if (method != Resampling::kAverage && method != Resampling::kDefault) return ruleOf(method);
  if (layout.palette) return Mean::kTopLeft;
  return layout.samples == 4 ? Mean::kAlphaWeighted : Mean::kPlain;
}

// The pixels of output pixel `x`'s 2 x 2 in a row and the one below it
// (null at an odd bottom edge), `width` pixels wide: what the edge leaves
// of them, 1, 2 or 4, in the order top-left, top-right, bottom-left,
// bottom-right.
template <typename T>
int blockAt(const T* top, const T* bottom, std::int64_t width, int samples, std::int64_t x,
            const T* (&pixels)[4]) {
  int count = 0;
  const std::int64_t left = 2 * x * samples;
  const bool right = 2 * x + 1 < width;
  pixels[count++] = top + left;
  if (right) pixels[count++] = top + left + samples;
  if (bottom != nullptr) {
    pixels[count++] = bottom + left;
    if (right) pixels[count++] = bottom + left + samples;
  }
  return count;
}

// The nearest whole number to the square root of `value`.
std::uint64_t roundedRoot(std::uint64_t value) {
  auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(value)));
  while (root * root > value) --root;
  while ((root + 1) * (root + 1) <= value) ++root;
  // Above r + 1/2 exactly when value > r^2 + r, as value is whole.
  return value - root * root > root ? root + 1 : root;
}

// One value from the `count` (1 to 4) values at `v`, in the order of their
// pixels, by a method that works a sample at a time. Reorders `v`.
template <typename T>
T combine(Mean mean, T* v, int count) {
  switch (mean) {
    case Mean::kMin:
      return *std::min_element(v, v + count);
    case Mean::kMax:
      return *std::max_element(v, v + count);
    case Mean::kMedian:
      // Four values at most: an insertion sort (std::sort's bounds
      // confuse the compiler's array checks here).
      for (int k = 1; k < count; ++k) {
        for (int j = k; j > 0 && v[j] < v[j - 1]; --j) std::swap(v[j], v[j - 1]);
      }
      return v[(count - 1) / 2];
    case Mean::kMode: {
      T mode = v[0];
      int most = 0;
      for (int k = 0; k < count; ++k) {
        const int seen = static_cast<int>(std::count(v, v + k + 1, v[k]));
        if (seen > most) most = seen, mode = v[k];
      }
      return mode;
    }
    default: {  // kRms
      std::uint64_t squares = 0;
      for (int k = 0; k < count; ++k) {
        squares += static_cast<std::uint64_t>(v[k]) * static_cast<std::uint64_t>(v[k]);
      }
      const auto n = static_cast<std::uint64_t>(count);
      return static_cast<T>(roundedRoot((squares + (n - 1) / 2) / n));
    }
  }
}

// A sample made from valid ones never reads as no data. It can only equal
// `nodata` with valid values on either side of it, so nodata + 1 is a value
// the sample can hold.
template <bool kNodata, typename T>
T keptValid(T value, T nodata) {
  return kNodata && value == nodata ? static_cast<T>(nodata + 1) : value;
}

// reducePixel() for the methods that work a sample at a time: alpha by the
// method over every pixel, colours over the pixels with alpha above 0 and
// (kLeaveOut) without `nodata`.
template <bool kNodata, bool kLeaveOut, typename T>
void combinePixel(const T* const* pixels, int count, int samples, Mean mean, T nodata, T* out) {
  const bool alpha = samples == 4;
  bool anyShown = !alpha;
  if (alpha) {
    T values[4];
    for (int k = 0; k < count; ++k) {
      values[k] = pixels[k][3];
      anyShown = anyShown || values[k] != 0;
    }
    out[3] = combine(mean, values, count);
  }
  for (int s = 0; s < (alpha ? 3 : samples); ++s) {
    T values[4];
    int valid = 0;
    for (int k = 0; k < count; ++k) {
      if (alpha && pixels[k][3] == 0) continue;
      const T value = pixels[k][s];
      if (kNodata && kLeaveOut && value == nodata) continue;
      values[valid++] = value;
    }
    if (valid == 0) {
      out[s] = anyShown ? nodata : T{0};
    } else {
      out[s] = keptValid<kNodata>(combine(mean, values, valid), nodata);
    }
  }
}

// One output pixel from the `count` (1, 2 or 4) pixels at `pixels`. With
// `kNodata`, a colour sample equal to `nodata` is no data: it is left out of
// the mean, and a sample with none but it stays `nodata`; without
// `kLeaveOut` (alpha kept as the map's own mask, which GDAL reads alone as
// what is shown), it is a value, and only a sample made is kept from it.
template <bool kNodata, bool kLeaveOut, typename T>
void reducePixel(const T* const* pixels, int count, int samples, Mean mean, T nodata, T* out) {
  if (mean == Mean::kTopLeft) {
    std::copy(pixels[0], pixels[0] + samples, out);
    return;
  }
  if (mean != Mean::kPlain && mean != Mean::kAlphaWeighted) {
    combinePixel<kNodata, kLeaveOut>(pixels, count, samples, mean, nodata, out);
    return;
  }
  const bool weighted = mean == Mean::kAlphaWeighted;
  if (weighted) {
    std::uint64_t alphaSum = 0;
    for (int k = 0; k < count; ++k) alphaSum += pixels[k][3];
    out[3] = static_cast<T>((alphaSum + static_cast<std::uint64_t>(count) / 2) / count);
    // Under a wholly transparent 2 x 2, colour 0, as other overview makers
    // write it: the colours no reader shows would only cost bytes.
    if (alphaSum == 0) {
      std::fill(out, out + 3, T{0});
      return;
    }
  }
  const int colours = weighted ? 3 : samples;
  for (int s = 0; s < colours; ++s) {
    std::uint64_t plain = 0, sum = 0, weight = 0;
    int valid = 0;
    for (int k = 0; k < count; ++k) {
      const T value = pixels[k][s];
      if (kNodata && kLeaveOut && value == nodata) continue;
      ++valid;
      plain += value;
      if (weighted) {
        sum += std::uint64_t{value} * pixels[k][3];
        weight += pixels[k][3];
      }
    }
    if (kNodata && valid == 0) {
      out[s] = nodata;
    } else if (weight == 0) {
      // No alpha among them (or none weighed): the plain mean.
      out[s] = keptValid<kNodata>(
          static_cast<T>((plain + static_cast<std::uint64_t>(valid) / 2) / valid), nodata);
    } else {
      out[s] = keptValid<kNodata>(static_cast<T>((sum + weight / 2) / weight), nodata);
    }
  }
}

// The plain mean of each whole 2 x 2 of two rows, rounded half up: the
// common case, with its sample count known to the compiler.
template <int kSamples, typename T>
void reducePlainPairs(const T* top, const T* bottom, std::int64_t pairs, T* out) {
  for (std::int64_t x = 0; x < pairs; ++x) {
    const T* a = top + 2 * x * kSamples;
    const T* b = bottom + 2 * x * kSamples;
    for (int s = 0; s < kSamples; ++s) {
      const std::uint32_t sum = std::uint32_t{a[s]} + a[s + kSamples] + b[s] + b[s + kSamples];
      out[x * kSamples + s] = static_cast<T>((sum + 2) / 4);
    }
  }
}

// The alpha-weighted mean of each whole 2 x 2 of B, G, R, A pixels, as
// reducePixel() makes it: alpha the plain mean, colours weighted by alpha,
// colour 0 under a wholly transparent 2 x 2.
template <typename T>
void reduceWeightedPairs(const T* top, const T* bottom, std::int64_t pairs, T* out) {
  for (std::int64_t x = 0; x < pairs; ++x) {
    const T* p[4] = {top + 8 * x, top + 8 * x + 4, bottom + 8 * x, bottom + 8 * x + 4};
    const std::uint64_t alphaSum = std::uint64_t{p[0][3]} + p[1][3] + p[2][3] + p[3][3];
    T* to = out + 4 * x;
    to[3] = static_cast<T>((alphaSum + 2) / 4);
    for (int s = 0; s < 3; ++s) {
      const std::uint64_t sum = std::uint64_t{p[0][s]} * p[0][3] +
                                std::uint64_t{p[1][s]} * p[1][3] +
                                std::uint64_t{p[2][s]} * p[2][3] + std::uint64_t{p[3][s]} * p[3][3];
      to[s] = alphaSum == 0 ? T{0} : static_cast<T>((sum + alphaSum / 2) / alphaSum);
    }
  }
}

// A row of the next level from a row and the one below it (null at an odd
// bottom edge), `width` pixels wide.
template <bool kNodata, bool kLeaveOut, typename T>
void reduceRow(const T* top, const T* bottom, std::int64_t width, int samples, Mean mean, T nodata,
               T* out) {
  std::int64_t first = 0;  // the first output pixel left to the general case
  if (!kNodata && mean == Mean::kPlain && bottom != nullptr) {
    first = width / 2;
    if (samples == 1) {
      reducePlainPairs<1>(top, bottom, first, out);
    } else if (samples == 3) {
      reducePlainPairs<3>(top, bottom, first, out);
    } else {
      first = 0;
    }
  } else if (!kNodata && mean == Mean::kAlphaWeighted && bottom != nullptr) {
    first = width / 2;
    reduceWeightedPairs(top, bottom, first, out);
  }
  for (std::int64_t x = first; 2 * x < width; ++x) {
    const T* pixels[4];
    const int count = blockAt(top, bottom, width, samples, x, pixels);
    reducePixel<kNodata, kLeaveOut>(pixels, count, samples, mean, nodata, out + x * samples);
  }
}

// reduceRow, with the nodata test chosen once a row rather than per sample.
template <typename T>
void reduceRow(const T* top, const T* bottom, std::int64_t width, int samples, Mean mean,
               std::int64_t nodata, bool leaveOut, T* out) {
  if (nodata < 0) {
    reduceRow<false, false>(top, bottom, width, samples, mean, T{0}, out);
  } else if (leaveOut) {
    reduceRow<true, true>(top, bottom, width, samples, mean, static_cast<T>(nodata), out);
  } else {
    reduceRow<true, false>(top, bottom, width, samples, mean, static_cast<T>(nodata), out);
  }
}

// What a sample with no value among its 2 x 2 gets.
template <typename T>
T noValue(const Nodata& nodata) {
  if constexpr (std::is_floating_point_v<T>) {
    return nodata.has ? static_cast<T>(nodata.value) : std::numeric_limits<T>::quiet_NaN();
  } else {
    return nodata.has ? static_cast<T>(nodata.value) : T{0};
  }
}

// One data sample from the `count` (1 to 4) values at `v`. Reorders `v`.
template <typename T>
T combineData(Resampling method, T* v, int count) {
  switch (method) {
    case Resampling::kMin:
    case Resampling::kMax:
    case Resampling::kMedian:
    case Resampling::kMode:
      return combine(ruleOf(method), v, count);
    case Resampling::kRms: {
      if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>) {
        return combine(Mean::kRms, v, count);
      }
      double squares = 0;
      for (int k = 0; k < count; ++k) squares += static_cast<double>(v[k]) * v[k];
      const double root = std::sqrt(squares / count);
      if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(root);
      } else {
        // The root of a signed type's least squared is one past its
        // largest: held there, as GDAL holds it.
        return static_cast<T>(
            std::min<long long>(std::llround(root), std::numeric_limits<T>::max()));
      }
    }
    default: {         // kAverage
      double sum = 0;  // exact: four 32-bit samples stay below 2^53
      for (int k = 0; k < count; ++k) sum += static_cast<double>(v[k]);
      if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(sum / count);
      } else {
        return static_cast<T>(std::llround(sum / count));
      }
    }
  }
}

// A sample made from values never reads as nodata: the next value up (down
// at the type's largest).
template <typename T>
T keptDataValue(T value, const Nodata& nodata) {
  if (!nodata.has || isValue(value, nodata)) return value;
  if constexpr (std::is_floating_point_v<T>) {
    return std::nextafter(value, std::numeric_limits<T>::infinity());
  } else {
    return value == std::numeric_limits<T>::max() ? static_cast<T>(value - 1)
                                                  : static_cast<T>(value + 1);
  }
}

// With `mask`, the last band is alpha, the map's mask: the other bands are
// made from the shown pixels alone (alpha above 0), and alpha is the most
// shown alpha (shown where any of the 2 x 2 is) or 0.
template <typename T>
void reduceDataTile(const PixelLayout& layout, const Tile& child, const Nodata& nodata,
                    Resampling method, bool mask, Tile* parent) {
  const int samples = layout.samples;
  const int alpha = mask ? samples - 1 : samples;
  // Beside its own mask, a band's nodata is a value as any other, as GDAL
  // reads the mask alone as what is shown; one made is still kept from it.
  const Nodata leftOut = mask ? Nodata{} : nodata;
  const std::int64_t outWidth = (child.width + 1) / 2;
  const std::int64_t outHeight = (child.height + 1) / 2;
  const std::int64_t firstColumn = (child.column % 2) * (parent->fullSize / 2);
  const std::int64_t firstRow = (child.row % 2) * (parent->fullSize / 2);
  const std::size_t childRow = layout.rowBytes(child.width);
  const std::size_t parentRow = layout.rowBytes(parent->width);
  for (std::int64_t y = 0; y < outHeight; ++y) {
    const bool hasBottom = 2 * y + 1 < child.height;
    const auto* top = reinterpret_cast<const T*>(child.pixels.get() + 2 * y * childRow);
    const T* bottom =
        hasBottom
            ? reinterpret_cast<const T*>(reinterpret_cast<const std::uint8_t*>(top) + childRow)
            : nullptr;
    T* out = reinterpret_cast<T*>(parent->pixels.get() + (firstRow + y) * parentRow +
                                  layout.rowBytes(firstColumn));
    for (std::int64_t x = 0; x < outWidth; ++x) {
      const T* pixels[4];
      const int count = blockAt(top, bottom, child.width, samples, x, pixels);
      T* to = out + x * samples;
      if (method == Resampling::kNearest) {
        std::copy(pixels[0], pixels[0] + samples, to);
        continue;
      }
      if (mask) {
        to[alpha] = T{0};
        for (int k = 0; k < count; ++k) to[alpha] = std::max(to[alpha], pixels[k][alpha]);
      }
      for (int s = 0; s < alpha; ++s) {
        T values[4];
        int valid = 0;
        for (int k = 0; k < count; ++k) {
          if (mask && !(pixels[k][alpha] > T{0})) continue;
          if (isValue(pixels[k][s], leftOut)) values[valid++] = pixels[k][s];
        }
        to[s] = valid == 0 ? noValue<T>(nodata)
                           : keptDataValue(combineData(method, values, valid), nodata);
      }
    }
  }
}

void unpack(const std::uint8_t* packed, std::int64_t count, int bits, std::uint8_t* out) {
  const int perByte = 8 / bits;
  const int mask = (1 << bits) - 1;
  for (std::int64_t k = 0; k < count; ++k) {
    const int shift = 8 - bits * static_cast<int>(k % perByte + 1);
    out[k] = static_cast<std::uint8_t>((packed[k / perByte] >> shift) & mask);
  }
}

void pack(const std::uint8_t* samples, std::int64_t count, int bits, std::uint8_t* packed) {
  const int perByte = 8 / bits;
  std::memset(packed, 0, static_cast<std::size_t>((count * bits + 7) / 8));
  for (std::int64_t k = 0; k < count; ++k) {
    const int shift = 8 - bits * static_cast<int>(k % perByte + 1);
    packed[k / perByte] = static_cast<std::uint8_t>(packed[k / perByte] | samples[k] << shift);
  }
}

}  // namespace

std::vector<LevelSize> levelSizes(std::int64_t width, std::int64_t height, std::int32_t tileSize,
                                  std::int32_t overviews) {
  std::vector<LevelSize> sizes = {{width, height, tileSize}};
  const auto more = [&] {
    if (overviews < 0) return width > tileSize || height > tileSize;
    return static_cast<std::int32_t>(sizes.size()) <= overviews && (width > 1 || height > 1);
  };
  while (more()) {
    width = (width + 1) / 2;
    height = (height + 1) / 2;
    sizes.push_back({width, height, tileSize});
  }
  return sizes;
}

Tile makeTile(const PixelLayout& layout, const std::vector<LevelSize>& sizes, std::size_t level,
              std::int64_t column, std::int64_t row) {
  const LevelSize& size = sizes[level];
  Tile tile;
  tile.level = level;
  tile.column = column;
  tile.row = row;
  const std::int64_t edge = size.tileSize;
  tile.fullSize = size.tileSize;
  tile.width = static_cast<std::int32_t>(std::min(edge, size.width - column * edge));
  tile.height = static_cast<std::int32_t>(std::min(edge, size.height - row * edge));
  tile.pixels.reset(
      new std::uint8_t[layout.rowBytes(tile.width) * static_cast<std::size_t>(tile.height)]);
  if (level > 0) {
    const LevelSize& above = sizes[level - 1];
    const std::int64_t columns = std::min<std::int64_t>(2, above.tilesAcross() - 2 * column);
    const std::int64_t rows = std::min<std::int64_t>(2, above.tilesDown() - 2 * row);
    tile.childrenPending = static_cast<int>(columns * rows);
  }
  return tile;
}

void reduceDataInto(const PixelLayout& layout, const Tile& child, const Nodata& nodata,
                    Resampling method, Tile* parent, bool mask) {
  visitSampleType(layout.type, [&](auto sample) {
    reduceDataTile<decltype(sample)>(layout, child, nodata, method, mask, parent);
  });
}

void reduceInto(const PixelLayout& layout, const Tile& child, const Nodata& nodataValue,
                Resampling method, Tile* parent, bool mask) {
  const bool leaveOut = !mask;
  assert(parent->level == child.level + 1 && parent->column == child.column / 2 &&
         parent->row == child.row / 2);
  const std::int64_t nodata = sampleOf(nodataValue);
  const Mean mean = meanFor(layout, method);
  const int samples = layout.samples;
  const std::int64_t outWidth = (child.width + 1) / 2;
  const std::int64_t outHeight = (child.height + 1) / 2;
  const std::int64_t firstColumn = (child.column % 2) * (parent->fullSize / 2);
  const std::int64_t firstRow = (child.row % 2) * (parent->fullSize / 2);
  const std::size_t childRow = layout.rowBytes(child.width);
  const std::size_t parentRow = layout.rowBytes(parent->width);
  // Quarters start on whole bytes: 64 pixels (of the least tile size) of any size are.
  const std::size_t byteOffset = layout.rowBytes(firstColumn);
  const std::uint8_t* in = child.pixels.get();
  std::uint8_t* out = parent->pixels.get();

  if (layout.bitsPerSample < 8) {
    std::vector<std::uint8_t> top(static_cast<std::size_t>(child.width));
    std::vector<std::uint8_t> bottom(top.size());
    std::vector<std::uint8_t> reduced(static_cast<std::size_t>(outWidth));
    for (std::int64_t y = 0; y < outHeight; ++y) {
      const bool hasBottom = 2 * y + 1 < child.height;
      unpack(in + 2 * y * childRow, child.width, layout.bitsPerSample, top.data());
      if (hasBottom)
        unpack(in + (2 * y + 1) * childRow, child.width, layout.bitsPerSample, bottom.data());
      reduceRow(top.data(), hasBottom ? bottom.data() : nullptr, child.width, 1, mean, nodata,
                leaveOut, reduced.data());
      pack(reduced.data(), outWidth, layout.bitsPerSample,
           out + (firstRow + y) * parentRow + byteOffset);
    }
    return;
  }
  for (std::int64_t y = 0; y < outHeight; ++y) {
    const bool hasBottom = 2 * y + 1 < child.height;
    const std::uint8_t* top = in + 2 * y * childRow;
    const std::uint8_t* bottom = hasBottom ? top + childRow : nullptr;
    std::uint8_t* to = out + (firstRow + y) * parentRow + byteOffset;
    if (layout.bitsPerSample == 8) {
      reduceRow(top, bottom, child.width, samples, mean, nodata, leaveOut, to);
    } else {
      reduceRow(reinterpret_cast<const std::uint16_t*>(top),
                reinterpret_cast<const std::uint16_t*>(bottom), child.width, samples, mean, nodata,
                leaveOut, reinterpret_cast<std::uint16_t*>(to));
    }
  }
}

void showWhereAnyIsShown(const PixelLayout& layout, const Tile& child, Resampling method,
                         Tile* parent) {
  assert(layout.samples == 4 && layout.bitsPerSample == 8 && !isKernel(method));
  const std::size_t childRow = layout.rowBytes(child.width);
  const std::size_t parentRow = layout.rowBytes(parent->width);
  const std::int64_t firstColumn = (child.column % 2) * (parent->fullSize / 2);
  const std::int64_t firstRow = (child.row % 2) * (parent->fullSize / 2);
  for (std::int64_t y = 0; 2 * y < child.height; ++y) {
    const std::uint8_t* top = child.pixels.get() + 2 * y * childRow;
    const std::uint8_t* bottom = 2 * y + 1 < child.height ? top + childRow : nullptr;
    std::uint8_t* out = parent->pixels.get() + (firstRow + y) * parentRow + firstColumn * 4;
    for (std::int64_t x = 0; 2 * x < child.width; ++x, out += 4) {
      if (out[3] != 0) continue;
      const std::uint8_t* pixels[4];
      const int count = blockAt(top, bottom, child.width, 4, x, pixels);
      const auto shown =
          std::find_if(pixels, pixels + count, [](const std::uint8_t* p) { return p[3] != 0; });
      if (shown == pixels + count) continue;
      if (method == Resampling::kNearest) {
        std::copy(*shown, *shown + 4, out);
      } else {
        out[3] = 1;
      }
    }
  }
}

namespace {

// One row of `width` delivered pixels as stored, R, G, B (, A) from
// B, G, R (, A), out to `fullWidth`: plain, the last pixel repeated beyond
// the edge (readers never show it, and a row that ends in copies of itself
// compresses to almost nothing, where one that drops to zero costs a jump);
// with kPredict, each sample less its left neighbour's, zeros beyond the
// edge (what the repeated pixel differs by).
template <bool kPredict, typename T, int kSamples>
void storeRow(const T* from, std::int64_t width, std::int64_t fullWidth, T* to) {
  constexpr int kOrder[4] = {kSamples >= 3 ? 2 : 0, 1, 0, 3};
  T left[kSamples] = {};
  for (std::int64_t x = 0; x < width; ++x) {
    for (int s = 0; s < kSamples; ++s) {
      const T value = from[x * kSamples + (kSamples >= 3 ? kOrder[s] : s)];
      to[x * kSamples + s] = kPredict ? static_cast<T>(value - left[s]) : value;
      left[s] = value;
    }
  }
  for (std::int64_t x = width; x < fullWidth; ++x) {
    for (int s = 0; s < kSamples; ++s) to[x * kSamples + s] = kPredict ? T{0} : left[s];
  }
}

// The whole tile as stored, rows below the tile's zeros.
template <bool kPredict, typename T>
void storeRows(const PixelLayout& layout, const Tile& tile, std::uint8_t* out) {
  const std::size_t row = layout.rowBytes(tile.width);
  const std::size_t fullRow = layout.rowBytes(tile.fullSize);
  for (std::int32_t y = 0; y < tile.height; ++y) {
    // Rows start on whole samples: tiles are allocated for their type.
    const T* from =
        reinterpret_cast<const T*>(tile.pixels.get() + static_cast<std::size_t>(y) * row);
    T* to = reinterpret_cast<T*>(out + static_cast<std::size_t>(y) * fullRow);
    switch (layout.samples) {
      case 1:
        storeRow<kPredict, T, 1>(from, tile.width, tile.fullSize, to);
        break;
      case 3:
        storeRow<kPredict, T, 3>(from, tile.width, tile.fullSize, to);
        break;
      default:
        storeRow<kPredict, T, 4>(from, tile.width, tile.fullSize, to);
    }
  }
  std::memset(out + static_cast<std::size_t>(tile.height) * fullRow, 0,
              fullRow * static_cast<std::size_t>(tile.fullSize - tile.height));
}

template <bool kPredict>
void storeWholeSamples(const PixelLayout& layout, const Tile& tile, std::uint8_t* out) {
  if (layout.bitsPerSample == 8) {
    storeRows<kPredict, std::uint8_t>(layout, tile, out);
  } else {
    storeRows<kPredict, std::uint16_t>(layout, tile, out);
  }
}

}  // namespace

void storedPredictedTile(const PixelLayout& layout, const Tile& tile, std::uint8_t* out) {
  assert(layout.bitsPerSample == 8 || layout.bitsPerSample == 16);
  storeWholeSamples<true>(layout, tile, out);
}

void storedTile(const PixelLayout& layout, const Tile& tile, std::uint8_t* out) {
  if (layout.data()) {
    // As they come, each row's last pixel repeated beyond the edge.
    const std::size_t pixel = layout.rowBytes(1);
    const std::size_t row = layout.rowBytes(tile.width);
    const std::size_t fullRow = layout.rowBytes(tile.fullSize);
    for (std::int32_t y = 0; y < tile.height; ++y) {
      std::uint8_t* to = out + static_cast<std::size_t>(y) * fullRow;
      std::memcpy(to, tile.pixels.get() + static_cast<std::size_t>(y) * row, row);
      for (std::size_t at = row; at < fullRow; at += pixel)
        std::memcpy(to + at, to + row - pixel, pixel);
    }
    std::memset(out + static_cast<std::size_t>(tile.height) * fullRow, 0,
                fullRow * static_cast<std::size_t>(tile.fullSize - tile.height));
    return;
  }
  if (layout.bitsPerSample >= 8) {
    storeWholeSamples<false>(layout, tile, out);
    return;
  }
  // Packed samples: the rows as they are, zeros beyond them.
  const std::size_t fullRow = layout.rowBytes(tile.fullSize);
  const std::size_t row = layout.rowBytes(tile.width);
  std::memset(out, 0, fullRow * static_cast<std::size_t>(tile.fullSize));
  for (std::int32_t y = 0; y < tile.height; ++y) {
    std::memcpy(out + static_cast<std::size_t>(y) * fullRow,
                tile.pixels.get() + static_cast<std::size_t>(y) * row, row);
  }
}

namespace {

// The kernel's reach, in output pixels, and its weight at `x` of them.
double kernelReach(Resampling method) {
  switch (method) {
    case Resampling::kBilinear:
      return 1;
    case Resampling::kLanczos:
      return 3;
    default:
      return 2;
  }
}

double kernelWeight(Resampling method, double x) {
  x = std::fabs(x);
  switch (method) {
    case Resampling::kBilinear:
      return 1 - x;
    case Resampling::kCubic:  // Catmull-Rom: the cubic through the neighbours' slopes
      return x < 1 ? (1.5 * x - 2.5) * x * x + 1 : ((-0.5 * x + 2.5) * x - 4) * x + 2;
    case Resampling::kCubicSpline:
      return x < 1 ? (0.5 * x - 1) * x * x + 2.0 / 3 : (2 - x) * (2 - x) * (2 - x) / 6;
    default: {  // kLanczos
      if (x == 0) return 1;
      constexpr double kPi = 3.14159265358979323846;
      const double a = kPi * x;
      return 3 * std::sin(a) * std::sin(a / 3) / (a * a);
    }
  }
}

// The pixels of one axis of the level above that output pixels read, and
// their weights.
struct Taps {
  std::vector<std::int64_t> first;  // a run of pixels each, from first[j]
  std::vector<std::int32_t> start;  // their weights from weights[start[j]]
  std::vector<std::int32_t> count;
  std::vector<double> weights;
  std::int32_t most = 0;  // the largest count
};

// Appends output pixel `j`'s run on an axis of `from` pixels to `taps`.
void addTaps(Resampling method, std::int64_t from, std::int64_t to, std::int64_t j, Taps* taps) {
  const double ratio = static_cast<double>(from) / static_cast<double>(to);
  std::int64_t first = 0, last = -1;
  const auto start = static_cast<std::int32_t>(taps->weights.size());
  if (method == Resampling::kGauss) {
    first = static_cast<std::int64_t>(0.5 + static_cast<double>(j) * ratio);
    last = std::min(first + 2, from - 1);
    constexpr double kGauss[3] = {1, 2, 1};
    for (std::int64_t i = first; i <= last; ++i) taps->weights.push_back(kGauss[i - first]);
  } else {
    const double centre = (static_cast<double>(j) + 0.5) * ratio;
    const double reach = kernelReach(method) * ratio;
    first = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(centre - reach)));
    last = std::min<std::int64_t>(from - 1, static_cast<std::int64_t>(std::ceil(centre + reach)));
    // Pixels at the kernel's ends weigh nothing: leave them out.
    while (first < last && std::fabs((first + 0.5 - centre) / ratio) >= kernelReach(method)) {
      ++first;
    }
    while (last > first && std::fabs((last + 0.5 - centre) / ratio) >= kernelReach(method)) {
      --last;
    }
    for (std::int64_t i = first; i <= last; ++i) {
      taps->weights.push_back(
          kernelWeight(method, (static_cast<double>(i) + 0.5 - centre) / ratio));
    }
  }
  taps->first.push_back(first);
  taps->start.push_back(start);
  taps->count.push_back(static_cast<std::int32_t>(last - first + 1));
  taps->most = std::max(taps->most, taps->count.back());
}

Taps tapsFor(Resampling method, std::int64_t from, std::int64_t to, std::int64_t firstOut,
             std::int64_t outs) {
  Taps taps;
  for (std::int64_t j = firstOut; j < firstOut + outs; ++j) addTaps(method, from, to, j, &taps);
  return taps;
}

// What makes a sample valid, and what one without a valid pixel gets.
struct Validity {
  bool alpha = false;  // the last sample is alpha
  bool data = false;
  bool dataMask = false;     // a data raster's last band is alpha, the map's mask
  bool pictureMask = false;  // a picture's alpha is the map's mask: nodata is a value
  std::int64_t nodata = -1;
  Nodata dataNodata;
  // The least share of a pass's kernel weight that its valid pixels must
  // carry for the sample to be valid (0: any weight at all).
  double leastShare = 0;
};

// The share of its kernel weight a sample's valid pixels must carry, on
// each axis. A kernel with negative lobes can give a few valid pixels a sum
// of weights near 0, whose mean is then a wild multiple of them; half the
// kernel's weight bounds that to twice its own weights. A kernel of
// positive weights never leaves the range of its pixels: any will do.
double leastShareOf(Resampling method) {
  return method == Resampling::kCubic || method == Resampling::kLanczos ? 0.5 : 0;
}

// How much a sample weighs, 0 where it is not valid: with alpha, each
// sample, alpha's too, by the pixel's alpha, or (`shown`) 1 where alpha
// is above 0.
template <typename T>
double sampleWeight(const Validity& rule, const T* pixel, int s, int samples, bool shown) {
  if (rule.data) {
    // Alpha, every shown pixel's alike, is weighed over the shown pixels,
    // so it is above 0 wherever they carry enough of the kernel's weight.
    if (rule.dataMask && !(pixel[samples - 1] > T{0})) return 0;
    if (rule.dataMask) return s == samples - 1 || isValue(pixel[s], Nodata{}) ? 1 : 0;
    return isValue(pixel[s], rule.dataNodata) ? 1 : 0;
  }
  const bool isAlpha = rule.alpha && s == samples - 1;
  if (!isAlpha && rule.nodata >= 0 && !rule.pictureMask &&
      static_cast<std::int64_t>(pixel[s]) == rule.nodata)
    return 0;
  if (!rule.alpha) return 1;
  return shown ? (pixel[samples - 1] != 0 ? 1 : 0) : static_cast<double>(pixel[samples - 1]);
}

// One sample of a pass: the weighed sum of its valid pixels and their
// weight, the kernel's weight on them (`share`) and on every pixel
// (`total`), the least and largest valid value, and whether the kernel's
// weights were renormalised (a pixel left out, or pixels weighed by
// unequal alpha).
struct Gathered {
  double sum = 0, weight = 0, share = 0, total = 0;
  double least = std::numeric_limits<double>::infinity();
  double largest = -std::numeric_limits<double>::infinity();
  double firstValid = -1;  // how valid the first pixel was
  bool renormalised = false;

  void add(double kernel, double valid, double value) {
    total += kernel;
    if (firstValid < 0) firstValid = valid;
    renormalised = renormalised || valid != firstValid;
    if (valid == 0) return;
    sum += kernel * valid * value;
    weight += kernel * valid;
    share += kernel;
    least = std::min(least, value);
    largest = std::max(largest, value);
  }
  // Half exactly is common (a straight edge through a symmetric kernel's
  // centre): it is enough, however the sums round.
  bool enough(double leastShare) const {
    return weight > 0 && (leastShare == 0 || share >= (leastShare - 1e-9) * total);
  }
  // The weighed mean; renormalised, held within the valid values it was
  // made from (the kernel's own weights may ring beyond them, as they do
  // where every pixel is valid).
  double mean() const {
    const double value = sum / weight;
    return renormalised ? std::clamp(value, least, largest) : value;
  }
};

template <typename T>
T kernelSample(const Validity& rule, const Gathered& g, bool isAlpha) {
  if (!g.enough(rule.leastShare)) {
    if (rule.dataMask && isAlpha) return T{0};
    if (rule.data) return noValue<T>(rule.dataNodata);
    return rule.nodata >= 0 && !isAlpha ? static_cast<T>(rule.nodata) : T{0};
  }
  const double value = g.mean();
  T out;
  if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(value);
  } else {
    const double rounded = std::round(value);  // half away from zero
    out = rounded <= static_cast<double>(std::numeric_limits<T>::min())
              ? std::numeric_limits<T>::min()
          : rounded >= static_cast<double>(std::numeric_limits<T>::max())
              ? std::numeric_limits<T>::max()
              : static_cast<T>(rounded);
  }
  if (rule.data) return isAlpha ? out : keptDataValue(out, rule.dataNodata);
  if (isAlpha || rule.nodata < 0) return out;
  return keptValid<true>(out, static_cast<T>(rule.nodata));
}

// A worker's room for one output tile: a row of the level above gathered
// from its tiles, and the last rows read made across: for each output
// sample a value and a weight on that row, the kernel's weight on all its
// pixels, and the valid values' range (valid: whether the row has enough
// valid pixels there).
template <typename T>
struct KernelRoom {
  std::vector<T> row;
  std::vector<double> values, weights, shares, totals, least, largest;
  std::vector<std::uint8_t> valid, renormalised;
};

// Makes one tile of an overview by a kernel: each row of the level above
// that it reads is gathered from its tiles and weighed across into a ring
// of rows, and each output row is weighed down the ring's rows.
template <typename T>
class TileConvolution {
 public:
  TileConvolution(const PixelLayout& layout, const std::vector<LevelSize>& sizes, Resampling method,
                  const TileRange& range, const Tile* const* sources, const Validity& rule,
                  Tile* parent)
      : layout_(layout),
        range_(range),
        sources_(sources),
        rule_(rule),
        parent_(parent),
        size_(sizes[parent->level - 1].tileSize),
        samples_(layout.samples),
        packed_(layout.bitsPerSample < 8),
        across_(tapsFor(method, sizes[parent->level - 1].width, sizes[parent->level].width,
                        parent->column * parent->fullSize, parent->width)),
        down_(tapsFor(method, sizes[parent->level - 1].height, sizes[parent->level].height,
                      parent->row * parent->fullSize, parent->height)),
        left_(range.firstColumn * size_),
        outSamples_(static_cast<std::size_t>(parent->width) * samples_),
        ring_(static_cast<std::size_t>(down_.most)),
        // The separable kernels make each row's mean of its valid pixels,
        // and the means of the rows with enough of them; gauss weighs the
        // 3 x 3's valid pixels as one, alpha's presence making them valid.
        rowMeans_(method != Resampling::kGauss),
        room_(roomOfThisThread()) {
    const std::int64_t spanPixels =
        std::min(sizes[parent->level - 1].width, (range.lastColumn + 1) * size_) - left_;
    room_.row.resize(static_cast<std::size_t>(spanPixels) * samples_);
    for (auto* slots : {&room_.values, &room_.weights, &room_.shares, &room_.totals, &room_.least,
                        &room_.largest})
      slots->assign(ring_ * outSamples_, 0);
    room_.valid.assign(ring_ * outSamples_, 0);
    room_.renormalised.assign(ring_ * outSamples_, 0);
  }

  void run() {
    std::vector<T> output(outSamples_);
    std::int64_t nextRow = down_.first[0];
    const std::size_t parentRow = layout_.rowBytes(parent_->width);
    for (std::int32_t y = 0; y < parent_->height; ++y) {
      for (; nextRow < down_.first[y] + down_.count[y]; ++nextRow) {
        gatherRow(nextRow);
        weighRow(nextRow);
      }
      makeRow(y, output.data());
      std::uint8_t* to = parent_->pixels.get() + y * parentRow;
      if constexpr (std::is_same_v<T, std::uint8_t>) {
        if (packed_) {
          pack(output.data(), parent_->width, layout_.bitsPerSample, to);
          continue;
        }
      }
      std::memcpy(to, output.data(), parentRow);
    }
  }

 private:
  static KernelRoom<T>& roomOfThisThread() {
    thread_local KernelRoom<T> room;
    return room;
  }

  // Row y of the level above, across the span, into room_.row.
  void gatherRow(std::int64_t y) {
    const std::int64_t tileRow = y / size_ - range_.firstRow;
    const std::int64_t inTile = y % size_;
    T* to = room_.row.data();
    for (std::int64_t c = 0; c < range_.columns(); ++c) {
      const Tile& tile = *sources_[tileRow * range_.columns() + c];
      const std::uint8_t* from = tile.pixels.get() + inTile * layout_.rowBytes(tile.width);
      if constexpr (std::is_same_v<T, std::uint8_t>) {
        if (packed_) {
          unpack(from, tile.width, layout_.bitsPerSample, to);
          to += tile.width;
          continue;
        }
      }
      std::memcpy(to, from, layout_.rowBytes(tile.width));
      to += static_cast<std::size_t>(tile.width) * samples_;
    }
  }

  // The gathered row y weighed across, into slot y % ring_.
  void weighRow(std::int64_t y) {
    const std::size_t slot = static_cast<std::size_t>(y) % ring_ * outSamples_;
    for (std::int32_t x = 0; x < parent_->width; ++x) {
      const double* w = across_.weights.data() + across_.start[x];
      const T* first = room_.row.data() + (across_.first[x] - left_) * samples_;
      for (int s = 0; s < samples_; ++s) {
        Gathered g;
        const T* pixel = first;
        for (std::int32_t k = 0; k < across_.count[x]; ++k, pixel += samples_) {
          g.add(w[k], sampleWeight(rule_, pixel, s, samples_, !rowMeans_),
                static_cast<double>(pixel[s]));
        }
        const std::size_t out = slot + static_cast<std::size_t>(x) * samples_ + s;
        const bool valid = g.enough(rule_.leastShare);
        room_.valid[out] = valid;
        room_.values[out] = !rowMeans_ ? g.sum : valid ? g.mean() : 0;
        room_.weights[out] = !rowMeans_ ? g.weight : 1;
        room_.shares[out] = !rowMeans_ ? g.share : 1;
        room_.totals[out] = !rowMeans_ ? g.total : 1;
        room_.renormalised[out] = g.renormalised;
        room_.least[out] = g.least;
        room_.largest[out] = g.largest;
      }
    }
  }

  // Output row y, weighed down the ring's rows, into `output`.
  void makeRow(std::int32_t y, T* output) {
    const std::int64_t first = down_.first[y];
    const std::int64_t last = first + down_.count[y] - 1;
    const double* w = down_.weights.data() + down_.start[y];
    for (std::size_t i = 0; i < outSamples_; ++i) {
      Gathered g;
      for (std::int64_t k = 0; k <= last - first; ++k) {
        const std::size_t slot = static_cast<std::size_t>(first + k) % ring_ * outSamples_ + i;
        g.total += w[k] * room_.totals[slot];
        g.renormalised = g.renormalised || room_.renormalised[slot] != 0 || room_.valid[slot] == 0;
        if (room_.valid[slot] == 0) continue;
        g.sum += w[k] * room_.values[slot];
        g.weight += w[k] * room_.weights[slot];
        g.share += w[k] * room_.shares[slot];
        g.least = std::min(g.least, room_.least[slot]);
        g.largest = std::max(g.largest, room_.largest[slot]);
      }
      const bool isAlpha =
          (rule_.alpha || rule_.dataMask) && static_cast<int>(i % samples_) == samples_ - 1;
      output[i] = kernelSample<T>(rule_, g, isAlpha);
    }
  }

  const PixelLayout& layout_;
  const TileRange& range_;
  const Tile* const* sources_;
  const Validity& rule_;
  Tile* parent_;
  const std::int64_t size_;  // the level above's tiles
  const int samples_;
  const bool packed_;
  const Taps across_, down_;
  const std::int64_t left_;  // the span's first pixel
  const std::size_t outSamples_;
  const std::size_t ring_;
  const bool rowMeans_;
  KernelRoom<T>& room_;
};

}  // namespace

bool isKernel(Resampling method) {
  switch (method) {
    case Resampling::kBilinear:
    case Resampling::kCubic:
    case Resampling::kCubicSpline:
    case Resampling::kLanczos:
    case Resampling::kGauss:
      return true;
    default:
      return false;
  }
}

TileRange kernelSources(const std::vector<LevelSize>& sizes, std::size_t level, std::int64_t column,
                        std::int64_t row, Resampling method) {
  const LevelSize& above = sizes[level - 1];
  const LevelSize& here = sizes[level];
  const std::int64_t size = here.tileSize;
  const auto ends = [&](std::int64_t from, std::int64_t to, std::int64_t tile,
                        std::int64_t* firstTile, std::int64_t* lastTile) {
    Taps taps;
    addTaps(method, from, to, tile * size, &taps);
    addTaps(method, from, to, std::min(to, (tile + 1) * size) - 1, &taps);
    *firstTile = taps.first[0] / above.tileSize;
    *lastTile = (taps.first[1] + taps.count[1] - 1) / above.tileSize;
  };
  TileRange range;
  ends(above.width, here.width, column, &range.firstColumn, &range.lastColumn);
  ends(above.height, here.height, row, &range.firstRow, &range.lastRow);
  return range;
}

void convolveInto(const PixelLayout& layout, const std::vector<LevelSize>& sizes, Resampling method,
                  const TileRange& range, const Tile* const* sources, const Nodata& nodata,
                  Tile* parent, bool mask) {
  assert(isKernel(method) && !layout.palette);
  Validity rule;
  rule.data = layout.data();
  rule.dataMask = rule.data && mask;
  rule.alpha = !rule.data && layout.samples == 4;
  rule.pictureMask = rule.alpha && mask;
  rule.nodata = rule.data ? -1 : sampleOf(nodata);
  rule.dataNodata = nodata;
  rule.leastShare = leastShareOf(method);
  if (rule.data) {
    visitSampleType(layout.type, [&](auto sample) {
      TileConvolution<decltype(sample)>(layout, sizes, method, range, sources, rule, parent).run();
    });
  } else if (layout.bitsPerSample == 16) {
    TileConvolution<std::uint16_t>(layout, sizes, method, range, sources, rule, parent).run();
  } else {
    TileConvolution<std::uint8_t>(layout, sizes, method, range, sources, rule, parent).run();
  }
}

}  // namespace korvane::quarnel
