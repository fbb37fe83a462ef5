#include "converter/channel/pixel_swap.h"

#include <algorithm>
#include <cassert>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KORVANE_HAVE_SHUFFLE_SWAP 1
#endif

namespace korvane {
namespace {

#if KORVANE_HAVE_SHUFFLE_SWAP
// 48 bytes (16 pixels) a step, from three 16-byte registers. Pixels straddle
// the register edges, so each output register also takes one byte from each
// neighbour (the -1 entries of a mask give zero bytes, so the parts are
// combined with OR).
__attribute__((target("ssse3"))) void swapPixelOrderSsse3(std::uint8_t* pixels, std::size_t size) {
  const __m128i ownA = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
  const __m128i aFromB =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
  const __m128i bFromA =
      _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i ownB = _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
  const __m128i bFromC =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
  const __m128i cFromB =
      _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i ownC = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);

  std::size_t offset = 0;
  for (; offset + 48 <= size; offset += 48) {
    auto* at = reinterpret_cast<__m128i*>(pixels + offset);
    const __m128i a = _mm_loadu_si128(at);
    const __m128i b = _mm_loadu_si128(at + 1);
    const __m128i c = _mm_loadu_si128(at + 2);
    _mm_storeu_si128(at, _mm_or_si128(_mm_shuffle_epi8(a, ownA), _mm_shuffle_epi8(b, aFromB)));
    _mm_storeu_si128(
        at + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, bFromA), _mm_shuffle_epi8(b, ownB)),
                             _mm_shuffle_epi8(c, bFromC)));
    _mm_storeu_si128(at + 2, _mm_or_si128(_mm_shuffle_epi8(b, cFromB), _mm_shuffle_epi8(c, ownC)));
  }
  swapPixelOrderPortable(pixels + offset, size - offset);
}

// 192 bytes (64 pixels) a step from three 64-byte registers, with
// two-register byte permutations; only one byte of the middle register comes
// from the first. The rest of the line goes to the 16-byte shuffle.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void swapPixelOrderAvx512(
    std::uint8_t* pixels, std::size_t size) {
  // Source of output byte g: g + 2, g or g - 2 by its place in the pixel.
  const auto source = [](int g) { return g % 3 == 0 ? g + 2 : g % 3 == 2 ? g - 2 : g; };
  alignas(64) std::uint8_t first[64], middle[64], last[64];
  for (int i = 0; i < 64; ++i) {
    first[i] = static_cast<std::uint8_t>(source(i));                          // from a:b
    middle[i] = static_cast<std::uint8_t>(std::max(0, source(64 + i) - 64));  // from b:c
    last[i] = static_cast<std::uint8_t>(source(128 + i) - 64);                // from b:c
  }
  const __m512i firstOrder = _mm512_load_si512(first);
  const __m512i middleOrder = _mm512_load_si512(middle);
  const __m512i lastOrder = _mm512_load_si512(last);
  const __m512i lastOfA = _mm512_set1_epi8(63);
  constexpr __mmask64 kByteFromA = 1u << 1;  // output byte 65 is input byte 63

  std::size_t offset = 0;
  for (; offset + 192 <= size; offset += 192) {
    std::uint8_t* at = pixels + offset;
    const __m512i a = _mm512_loadu_si512(at);
    const __m512i b = _mm512_loadu_si512(at + 64);
    const __m512i c = _mm512_loadu_si512(at + 128);
    const __m512i middleFromBc = _mm512_permutex2var_epi8(b, middleOrder, c);
    _mm512_storeu_si512(at, _mm512_permutex2var_epi8(a, firstOrder, b));
    _mm512_storeu_si512(at + 64,
                        _mm512_mask_permutexvar_epi8(middleFromBc, kByteFromA, lastOfA, a));
    _mm512_storeu_si512(at + 128, _mm512_permutex2var_epi8(b, lastOrder, c));
  }
  swapPixelOrderSsse3(pixels + offset, size - offset);
}

enum class Shuffle { kNone, kSsse3, kAvx512 };

Shuffle bestShuffle() {
  static const Shuffle best = [] {
    if (__builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw")) {
      return Shuffle::kAvx512;
    }
    return __builtin_cpu_supports("ssse3") ? Shuffle::kSsse3 : Shuffle::kNone;
  }();
  return best;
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

void swapPixelOrderSsse3OrPortable(std::uint8_t* pixels, std::size_t size) {
#if KORVANE_HAVE_SHUFFLE_SWAP
  if (__builtin_cpu_supports("ssse3")) return swapPixelOrderSsse3(pixels, size);
#endif
  swapPixelOrderPortable(pixels, size);
}

void swapPixelOrder(std::uint8_t* pixels, std::size_t size) {
  assert(size % 3 == 0);
#if KORVANE_HAVE_SHUFFLE_SWAP
  switch (bestShuffle()) {
    case Shuffle::kAvx512:
      return swapPixelOrderAvx512(pixels, size);
    case Shuffle::kSsse3:
      return swapPixelOrderSsse3(pixels, size);
    case Shuffle::kNone:
      break;
  }
#endif
  swapPixelOrderPortable(pixels, size);
}

}  // namespace korvane
