// Reads a map back with libtiff, level by level, for comparing pixels.
#ifndef KORVANE_TESTS_SUPPORT_TIFF_READER_H_
#define KORVANE_TESTS_SUPPORT_TIFF_READER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::testing {

struct TiffLevel {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bitsPerSample = 0;
  std::uint16_t samplesPerPixel = 0;
  std::uint16_t photometric = 0;
  std::uint32_t subfileType = 0;
  std::uint16_t compression = 0;
  std::vector<std::uint16_t> extraSamples;  // EXTRASAMPLE_* of each extra sample
  std::string description;
  std::string copyright;
  std::vector<std::uint16_t> colormap;  // red, green, blue entries in turn
  // One byte a sample, rows top down, samples of a pixel together.
  std::vector<std::uint8_t> samples;
};

// Every directory of the file; empty when it cannot be read.
std::vector<TiffLevel> readTiff(const std::string& path);

}  // namespace korvane::testing

#endif  // KORVANE_TESTS_SUPPORT_TIFF_READER_H_
