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
  // One byte a sample, rows top down, samples of a pixel together; for
  // 16-bit samples, samples16 instead.
  std::vector<std::uint8_t> samples;
  std::vector<std::uint16_t> samples16;
};

// Every directory of the file; empty when it cannot be read.
std::vector<TiffLevel> readTiff(const std::string& path);

// A level's pixels as 16-bit R, G, B, A: palette entries looked up, grey in
// all three colours, 8-bit and smaller values widened to 16 bits (v * 65535
// / maximum), alpha 65535 where there is none.
std::vector<std::uint16_t> levelToRgba16(const TiffLevel& level);

// A data raster's level as libtiff decodes it: every pixel's bytes, rows top
// down, and the directory's sample format, bits, bands and predictor.
struct DataLevel {
  std::uint32_t width = 0, height = 0;
  std::uint16_t format = 0, bits = 0, bands = 0, predictor = 0;
  std::uint16_t planar = 0;  // PLANARCONFIG_*: bytes are pixel-interleaved either way
  std::vector<std::uint8_t> bytes;
};
// Every directory of a tiled map of whole-byte samples; empty when it
// cannot be read.
std::vector<DataLevel> readDataLevels(const std::string& path);

}  // namespace korvane::testing

#endif  // KORVANE_TESTS_SUPPORT_TIFF_READER_H_
