// PNG files for the controller tests, written and decoded with libpng's
// general API (expansion to 8-bit RGBA), independently of korvane-run.
#ifndef KORVANE_TESTS_SUPPORT_PNG_FILES_H_
#define KORVANE_TESTS_SUPPORT_PNG_FILES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::testing {

struct PngImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colourType = 0;  // PNG_COLOR_TYPE_*
  int bitDepth = 8;
  bool interlaced = false;
  std::vector<std::uint8_t> palette;  // R, G, B triples
  // A tRNS chunk: alpha of the first palette entries, or for grey and RGB
  // the one transparent value (grey in all three).
  std::vector<std::uint8_t> paletteAlpha;
  bool transparentValue = false;
  std::uint16_t transparentRed = 0, transparentGreen = 0, transparentBlue = 0;
  std::vector<std::string> rows;  // PNG row bytes, without filter bytes
};

// An image with random rows (palette indices within the palette).
PngImage randomPng(std::uint32_t width, std::uint32_t height, int colourType, int bitDepth,
                   std::uint32_t seed = 1);
bool writePng(const std::string& path, const PngImage& image);
// Every pixel as 16-bit R, G, B, A (8-bit values widened by 257).
std::vector<std::uint16_t> decodePngToRgba16(const std::string& path);

}  // namespace korvane::testing

#endif  // KORVANE_TESTS_SUPPORT_PNG_FILES_H_
