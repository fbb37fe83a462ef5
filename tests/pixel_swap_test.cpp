/*
 * Runs three variants of an in-place swap of each pixel's first and third byte against a plain
 * loop, for 0 to 200 pixels.
 */
#include "converter/channel/pixel_swap.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvane {
namespace {

TEST(PixelSwap, ShuffleMatchesThePlainLoopAndStaysInside) {
  std::mt19937 random(3);
  for (std::size_t pixels = 0; pixels <= 200; ++pixels) {
    const std::size_t size = 3 * pixels;
    std::vector<std::uint8_t> data(size + 32);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> expected = data;
    for (std::size_t p = 0; p < pixels; ++p) std::swap(expected[16 + 3 * p], expected[18 + 3 * p]);
    for (auto swap : {swapPixelOrder, swapPixelOrderSsse3OrPortable, swapPixelOrderPortable}) {
      std::vector<std::uint8_t> swapped = data;
      swap(swapped.data() + 16, size);
      // Comparing whole vectors, 16 guard bytes on each side included, also catches a write before
      // or after the pixels.
      EXPECT_EQ(swapped, expected) << pixels << " pixels";
    }
  }
}

}  // namespace
}  // namespace korvane
