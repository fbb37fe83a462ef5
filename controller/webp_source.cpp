// WebP through libwebp, lossy and lossless, with alpha. libwebp decodes a
// whole image at once: the file and its pixels (4 bytes each with alpha,
// 3 without) are held in memory.

#include <webp/decode.h>

#include <cstring>
#include <utility>
#include <vector>

#include "controller/image_decoders.h"

namespace korvane::controller {
namespace {

class WebpSource : public ImageSource {
 public:
  ~WebpSource() override { WebPFree(pixels_); }

  bool open(InputFile& file, std::string* error) {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> piece(1 << 20);
    for (std::size_t got; (got = file.read(piece.data(), piece.size())) > 0;) {
      data.insert(data.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    }
    if (file.failed()) {
      *error = file.error();
      return false;
    }
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) {
      *error = "not a WebP image libwebp can read";
      return false;
    }
    format_.width = features.width;
    format_.height = features.height;
    const bool alpha = features.has_alpha != 0;
    // B, G, R (, A) as the library takes them, straight from libwebp.
    int width = 0, height = 0;
    pixels_ = alpha ? WebPDecodeBGRA(data.data(), data.size(), &width, &height)
                    : WebPDecodeBGR(data.data(), data.size(), &width, &height);
    if (pixels_ == nullptr) {
      *error = "the WebP image cannot be decoded (truncated or damaged)";
      return false;
    }
    format_.bitsPerPixel = alpha ? 32 : 24;
    format_.description = std::string("WebP, ") + (features.format == 2 ? "lossless" : "lossy") +
                          (alpha ? ", with alpha" : "");
    return true;
  }

  bool readLine(std::uint8_t* line) override {
    const std::size_t bytes = format_.lineBytes();
    std::memcpy(line, pixels_ + static_cast<std::size_t>(row_++) * bytes, bytes);
    return true;
  }

 private:
  std::uint8_t* pixels_ = nullptr;
  std::int32_t row_ = 0;
};

}  // namespace

std::unique_ptr<ImageSource> openWebp(std::unique_ptr<InputFile> file, std::string* error) {
  auto source = std::make_unique<WebpSource>();
  if (!source->open(*file, error)) return nullptr;
  return source;
}

}  // namespace korvane::controller
