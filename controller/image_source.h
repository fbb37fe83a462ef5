// Images read line by line for the converter: PNG (through libpng) and
// binary PNM (P4, P5, P6). Lines come out as the converter takes them: the
// job's bits per pixel, palette and channel order, top line first.
#ifndef KORVANE_CONTROLLER_IMAGE_SOURCE_H_
#define KORVANE_CONTROLLER_IMAGE_SOURCE_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace korvane::controller {

struct ImageFormat {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bitsPerPixel = 0;      // 1, 4, 8, 24 or 32
  std::vector<std::int32_t> palette;  // 0x00RRGGBB entries; empty: grey or colour
  // The header's channel order word: lines are always sent as the library
  // takes them (B, G, R), so the converter has nothing to swap.
  std::string channelOrder = "BGR";
  std::string description;  // e.g. "PNG, RGB, 8 bits per sample"

  std::size_t lineBytes() const { return (static_cast<std::size_t>(width) * bitsPerPixel + 7) / 8; }
};

class ImageSource {
 public:
  virtual ~ImageSource() = default;
  const ImageFormat& format() const { return format_; }
  // Reads the next line, format().lineBytes() bytes; false with error() set
  // when it cannot.
  virtual bool readLine(std::uint8_t* line) = 0;
  const std::string& error() const { return error_; }

 protected:
  ImageFormat format_;
  std::string error_;
};

// Opens a PNG or PNM file; "-" is standard input. Null with `error` set when
// the file cannot be opened or is not an image this reads.
std::unique_ptr<ImageSource> openImage(const std::string& path, std::string* error);

}  // namespace korvane::controller

#endif  // KORVANE_CONTROLLER_IMAGE_SOURCE_H_
