/*
 * Swaps the first and third byte of each 3-byte pixel in place, turning RGB into BGR or back, so a
 * second call restores the buffer. The entry point picks a vector or a plain loop at run time, and
 * the vector loop leaves its remainder to the plain one, so both give the same bytes. One or two
 * bytes after the last whole pixel stay as they are.
 */
#include "channel/pixel_swap.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KORVANE_HAVE_SSSE3_SWAP 1
#endif

namespace korvane {
namespace {

#if KORVANE_HAVE_SSSE3_SWAP
// 48 bytes (16 pixels) a step, from three 16-byte registers. Pixels straddle
// the register edges, so each output register also takes one byte from each
// neighbour (the -1 entries of a mask give zero bytes, so the parts are
// combined with OR).
__attribute__((target("ssse3"))) void swapPixelOrderSsse3(std::uint8_t* pixels,
                                                           std::size_t size) {
  // Entry k of a mask names the input byte that lands in output byte k. Pixel 5 covers bytes 15 to
  // 17: byte 17 reaches 15 through aFromB, byte 15 reaches 17 through bFromA, and byte 16 stays
  // put through ownB.
  const __m128i ownA = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
  const __m128i aFromB = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
  const __m128i bFromA = _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i ownB = _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
  const __m128i bFromC = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
  const __m128i cFromB = _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i ownC = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);

  std::size_t offset = 0;
  for (; offset + 48 <= size; offset += 48) {
    auto* at = reinterpret_cast<__m128i*>(pixels + offset);
    // Load all three before storing, since each store overwrites bytes a neighbour still needs.
    const __m128i a = _mm_loadu_si128(at);
    const __m128i b = _mm_loadu_si128(at + 1);
    const __m128i c = _mm_loadu_si128(at + 2);
    _mm_storeu_si128(at, _mm_or_si128(_mm_shuffle_epi8(a, ownA),
                                      _mm_shuffle_epi8(b, aFromB)));
    _mm_storeu_si128(at + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, bFromA),
                                                        _mm_shuffle_epi8(b, ownB)),
                                           _mm_shuffle_epi8(c, bFromC)));
    _mm_storeu_si128(at + 2, _mm_or_si128(_mm_shuffle_epi8(b, cFromB),
                                          _mm_shuffle_epi8(c, ownC)));
  }
  // 48 is a multiple of 3, so the rest starts on a pixel edge. Of 100 bytes, 96 are done above and
  // one pixel here.
  swapPixelOrderPortable(pixels + offset, size - offset);
}

bool processorHasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

}  // namespace

void swapPixelOrderPortable(std::uint8_t* pixels, std::size_t size) {
  for (std::size_t offset = 0; offset + 3 <= size; offset += 3) {
    const std::uint8_t first = pixels[offset];
    pixels[offset] = pixels[offset + 2];
    pixels[offset + 2] = first;
  }
}

void swapPixelOrder(std::uint8_t* pixels, std::size_t size) {
#if KORVANE_HAVE_SSSE3_SWAP
  if (processorHasSsse3()) {
    swapPixelOrderSsse3(pixels, size);
    return;
  }
#endif
  swapPixelOrderPortable(pixels, size);
}

}  // namespace korvane
