// Pixels of the decoders' common layouts in the library's.

#include <cstring>

#include "imagein/image_decoders.h"

namespace korvane::imagein {

// Turns one decoded row into a line for the library: samples reordered, two-bit values spread to
// four, or one-bit pixels inverted. No state passes between calls. Here count must be 1 to 4, and
// line must not overlap samples, because blue overwrites red before red is read.
void toLibraryLine(const void* samples, std::size_t pixels, int count, int bits,
                   std::uint8_t* line) {
  // B, G, R (, A): grey goes into all three colours.
  static const int kOrder[4][4] = {{0}, {0, 0, 0, 1}, {2, 1, 0}, {2, 1, 0, 3}};
  const int out = count == 1 ? 1 : count == 3 ? 3 : 4;
  const int* order = kOrder[count - 1];
  if (bits == 8) {
    const auto* in = static_cast<const std::uint8_t*>(samples);
    if (count == 3) {
      // The common case, with its strides known to the compiler.
      for (std::size_t p = 0; p < pixels; ++p) {
        line[3 * p] = in[3 * p + 2];
        line[3 * p + 1] = in[3 * p + 1];
        line[3 * p + 2] = in[3 * p];
      }
      return;
    }
    // Grey and alpha 10, 200 become 10, 10, 10, 200.
    for (std::size_t p = 0; p < pixels; ++p) {
      for (int s = 0; s < out; ++s) line[p * out + s] = in[p * count + order[s]];
    }
    return;
  }
  const auto* in = static_cast<const std::uint16_t*>(samples);
  for (std::size_t p = 0; p < pixels; ++p) {
    for (int s = 0; s < out; ++s) {
      const std::uint16_t value = in[p * count + order[s]];
      // Low byte first on any host: 0x1234 becomes 0x34, 0x12.
      line[2 * (p * out + s)] = static_cast<std::uint8_t>(value & 0xff);
      line[2 * (p * out + s) + 1] = static_cast<std::uint8_t>(value >> 8);
    }
  }
}

void widenTwoBits(const std::uint8_t* row, std::size_t pixels, int scale, bool inverted,
                  std::uint8_t* line) {
  std::memset(line, 0, (pixels + 1) / 2);
  for (std::size_t x = 0; x < pixels; ++x) {
    // The leftmost pixel is in the top bits: at scale 5, 0x1B (0, 1, 2, 3) gives 0x05, 0xAF. A
    // larger scale would overflow four bits.
    int value = (row[x / 4] >> (6 - 2 * (x % 4))) & 3;
    if (inverted) value = 3 - value;
    line[x / 2] = static_cast<std::uint8_t>(line[x / 2] | (value * scale) << (x % 2 ? 0 : 4));
  }
}

void invertPacked(const std::uint8_t* row, std::size_t bytes, std::size_t usedBits,
                  std::uint8_t* line) {
  for (std::size_t k = 0; k < bytes; ++k) line[k] = static_cast<std::uint8_t>(~row[k]);
  const int spare = static_cast<int>(bytes * 8 - usedBits);
  // Clears padding bits the inversion may have set: 10 pixels in 2 bytes leave 6 spare, so the
  // last byte keeps its top two.
  if (spare > 0) line[bytes - 1] = static_cast<std::uint8_t>(line[bytes - 1] & (0xff << spare));
}

}  // namespace korvane::imagein
