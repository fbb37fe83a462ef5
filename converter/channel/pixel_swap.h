// The byte-order change for 24-bit pixels sent in "RGB" order: the first and
// third byte of every 3-byte pixel trade places, in place. Picks a byte
// shuffle at run time where the processor has one. Safe from any thread.
#ifndef KORVANE_CONVERTER_CHANNEL_PIXEL_SWAP_H_
#define KORVANE_CONVERTER_CHANNEL_PIXEL_SWAP_H_

#include <cstddef>
#include <cstdint>

namespace korvane {

// REQUIRES: size is a multiple of 3. Touches no byte outside [pixels, pixels + size).
void swapPixelOrder(std::uint8_t* pixels, std::size_t size);

// The plain loop, on every processor; exposed to check the shuffles against.
void swapPixelOrderPortable(std::uint8_t* pixels, std::size_t size);

// The 16-byte shuffle alone, where the processor has it (else the plain
// loop); exposed for the same reason.
void swapPixelOrderSsse3OrPortable(std::uint8_t* pixels, std::size_t size);

}  // namespace korvane

#endif  // KORVANE_CONVERTER_CHANNEL_PIXEL_SWAP_H_
