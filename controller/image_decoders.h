// The decoders behind openImage(), one per format, each given the file
// with its signature peeked. Each returns null with `error` set when the
// file is not an image it can read.
#ifndef KORVANE_CONTROLLER_IMAGE_DECODERS_H_
#define KORVANE_CONTROLLER_IMAGE_DECODERS_H_

#include <memory>
#include <string>

#include "controller/image_source.h"
#include "controller/input_file.h"

namespace korvane::controller {

std::unique_ptr<ImageSource> openPng(std::unique_ptr<InputFile> file, std::string* error);
std::unique_ptr<ImageSource> openPnm(std::unique_ptr<InputFile> file, std::string* error);
std::unique_ptr<ImageSource> openJpeg(std::unique_ptr<InputFile> file, std::string* error);
std::unique_ptr<ImageSource> openTiff(std::unique_ptr<InputFile> file, std::string* error);
std::unique_ptr<ImageSource> openWebp(std::unique_ptr<InputFile> file, std::string* error);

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

}  // namespace korvane::controller

#endif  // KORVANE_CONTROLLER_IMAGE_DECODERS_H_
