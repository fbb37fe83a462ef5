// The readers behind openImage(), one file and one table row per format,
// and the sample layouts they share.
#ifndef KORVANE_IMAGEIN_IMAGE_DECODERS_H_
#define KORVANE_IMAGEIN_IMAGE_DECODERS_H_

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "env/env.h"
#include "imagein/image_source.h"
#include "imagein/input_file.h"

namespace korvane::imagein {

// A format: whether a file's first bytes (12, fewer where the file is
// shorter) are its signature, and how to open one. Null with `error` set
// when the file is not an image the reader can read.
struct ImageReader {
  const char* name;
  bool (*recognises)(const std::vector<std::uint8_t>& signature);
  std::unique_ptr<ImageSource> (*open)(std::unique_ptr<InputFile> file, env::Env& env,
                                       Opening opening, std::string* error);
};

// The opener of a reader whose source is made from the file and the
// environment and then opened; readers whose headers come apart from
// their pixels take `opening` too.
template <typename Source>
std::unique_ptr<ImageSource> openAs(std::unique_ptr<InputFile> file, env::Env& env, Opening opening,
                                    std::string* error) {
  auto source = std::make_unique<Source>(std::move(file), env);
  bool opened;
  if constexpr (std::is_invocable_v<decltype(&Source::open), Source*, std::string*, Opening>) {
    opened = source->open(error, opening);
  } else {
    opened = source->open(error);
  }
  if (!opened) return nullptr;
  return source;
}

extern const ImageReader kPnmReader;
extern const ImageReader kPngReader;
extern const ImageReader kJpegReader;
extern const ImageReader kTiffReader;
extern const ImageReader kWebpReader;

// A line in the library's layout from `pixels` pixels of `count` samples
// (1 grey, 2 grey and alpha, 3 R, G, B, 4 R, G, B, A) of 8 or 16 bits,
// 16-bit ones in the machine's order: B, G, R (, A), grey going into all
// three colours when there is alpha; 16-bit samples written little-endian.
void toLibraryLine(const void* samples, std::size_t pixels, int count, int bits,
                   std::uint8_t* line);

// Two-bit samples (most significant first) widened to the four bits the
// library takes: each value inverted first where 0 is white, then times
// `scale` (1 keeps palette indices, 5 keeps grey's brightness).
void widenTwoBits(const std::uint8_t* row, std::size_t pixels, int scale, bool inverted,
                  std::uint8_t* line);

// `bytes` packed bytes inverted (for images where 0 is white), the bits
// after the first `usedBits` left zero.
void invertPacked(const std::uint8_t* row, std::size_t bytes, std::size_t usedBits,
                  std::uint8_t* line);

}  // namespace korvane::imagein

#endif  // KORVANE_IMAGEIN_IMAGE_DECODERS_H_
