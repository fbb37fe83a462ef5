// Source images for the map tests, with an independent model of the
// overview levels the reference library must write.
#ifndef KORVANE_TESTS_SUPPORT_RASTER_IMAGE_H_
#define KORVANE_TESTS_SUPPORT_RASTER_IMAGE_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace korvane::testing {

struct Image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t samplesPerPixel = 1;   // 1, 3 (R, G, B) or 4 (R, G, B, A)
  std::int32_t bitsPerSample = 8;     // 1, 4 or 8
  std::vector<std::uint8_t> samples;  // one byte each, rows top down

  std::int32_t bitsPerPixel() const { return samplesPerPixel * bitsPerSample; }
  std::size_t lineBytes() const {
    return (static_cast<std::size_t>(width) * bitsPerPixel() + 7) / 8;
  }
  const std::uint8_t* pixel(std::int32_t x, std::int32_t y) const {
    return samples.data() + (static_cast<std::size_t>(y) * width + x) * samplesPerPixel;
  }
};

inline Image randomImage(std::int32_t width, std::int32_t height, std::int32_t samplesPerPixel,
                         std::int32_t bitsPerSample, std::uint32_t seed = 1) {
  Image image{width, height, samplesPerPixel, bitsPerSample, {}};
  std::mt19937 random(seed);
  image.samples.resize(static_cast<std::size_t>(width) * height * samplesPerPixel);
  for (auto& sample : image.samples) {
    sample = static_cast<std::uint8_t>(random() & ((1u << bitsPerSample) - 1));
  }
  return image;
}

// Line y as bytes: samples packed most significant bit first, and for 3 or
// 4 samples in the given order of R, G, B (and A) indices.
inline std::string packedLine(const Image& image, std::int32_t y, const std::vector<int>& order) {
  std::string line(image.lineBytes(), '\0');
  const int bits = image.bitsPerSample;
  for (std::int32_t x = 0; x < image.width; ++x) {
    for (std::int32_t s = 0; s < image.samplesPerPixel; ++s) {
      const std::uint8_t value = image.pixel(x, y)[order.empty() ? s : order[s]];
      const std::size_t bit = (static_cast<std::size_t>(x) * image.samplesPerPixel + s) * bits;
      line[bit / 8] = static_cast<char>(line[bit / 8] | value << (8 - bits - bit % 8));
    }
  }
  return line;
}

// The next overview level: each pixel the mean of its 2 x 2 (of what the
// edge leaves of it), rounded half up, or for a palette the top-left pixel.
// With alpha (4 samples), colours are the alpha-weighted mean, rounded half
// up, and 0 where all of the 2 x 2 is transparent; alpha is the plain mean.
inline Image reduced(const Image& image, bool palette) {
  Image next = image;
  next.width = (image.width + 1) / 2;
  next.height = (image.height + 1) / 2;
  next.samples.assign(static_cast<std::size_t>(next.width) * next.height * image.samplesPerPixel,
                      0);
  for (std::int32_t y = 0; y < next.height; ++y) {
    for (std::int32_t x = 0; x < next.width; ++x) {
      const bool weighted = image.samplesPerPixel == 4 && !palette;
      long long alphaSum = 0;
      for (int dy = 0; weighted && dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          if (2 * x + dx < image.width && 2 * y + dy < image.height) {
            alphaSum += image.pixel(2 * x + dx, 2 * y + dy)[3];
          }
        }
      }
      for (std::int32_t s = 0; s < image.samplesPerPixel; ++s) {
        const bool byAlpha = weighted && s < 3 && alphaSum > 0;
        long long sum = 0, n = 0;
        for (int dy = 0; dy < (palette ? 1 : 2); ++dy) {
          for (int dx = 0; dx < (palette ? 1 : 2); ++dx) {
            if (2 * x + dx < image.width && 2 * y + dy < image.height) {
              const std::uint8_t* p = image.pixel(2 * x + dx, 2 * y + dy);
              sum += byAlpha ? p[s] * p[3] : p[s];
              ++n;
            }
          }
        }
        if (weighted && s < 3 && alphaSum == 0) continue;  // stays 0
        const long long weight = byAlpha ? alphaSum : n;
        next.samples[(static_cast<std::size_t>(y) * next.width + x) * image.samplesPerPixel + s] =
            static_cast<std::uint8_t>((2 * sum + weight) / (2 * weight));
      }
    }
  }
  return next;
}

}  // namespace korvane::testing

#endif  // KORVANE_TESTS_SUPPORT_RASTER_IMAGE_H_
