// Pixels of the decoders' common layouts in the library's.

#include "controller/image_decoders.h"

namespace korvane::controller {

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
    for (std::size_t p = 0; p < pixels; ++p) {
      for (int s = 0; s < out; ++s) line[p * out + s] = in[p * count + order[s]];
    }
    return;
  }
  const auto* in = static_cast<const std::uint16_t*>(samples);
  for (std::size_t p = 0; p < pixels; ++p) {
    for (int s = 0; s < out; ++s) {
      const std::uint16_t value = in[p * count + order[s]];
      line[2 * (p * out + s)] = static_cast<std::uint8_t>(value & 0xff);
      line[2 * (p * out + s) + 1] = static_cast<std::uint8_t>(value >> 8);
    }
  }
}

}  // namespace korvane::controller
