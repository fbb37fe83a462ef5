// WebP through libwebp's incremental decoder, lossy and lossless, with
// alpha; animations are refused. The file is fed in pieces and rows are
// taken as they are decoded, into an image-sized mapping whose pages are
// given back once their rows are sent: memory stays at a few rows of
// output, beside what libwebp keeps itself (a lossy image's alpha plane, 1
// byte a pixel; a lossless image's whole ARGB, 4 bytes a pixel).

#include <sys/mman.h>
#include <unistd.h>
#include <webp/decode.h>

#include <cstring>
#include <utility>
#include <vector>

#include "imagein/image_decoders.h"

namespace korvane::imagein {
namespace {

constexpr std::size_t kPieceBytes = 1 << 16;
// What may be read before the features are known: the headers are small.
constexpr std::size_t kMostHeaderBytes = 1 << 20;
// Sent rows are given back in steps of at least this much.
constexpr std::size_t kReleaseBytes = 4 << 20;

class WebpSource : public ImageSource {
 public:
  WebpSource(std::unique_ptr<InputFile> file, env::Env&) : file_(std::move(file)) {}
  ~WebpSource() override {
    if (decoder_ != nullptr) WebPIDelete(decoder_);
    if (pixels_ != MAP_FAILED) munmap(pixels_, pixelBytes_);
  }

  bool open(std::string* error) {
    std::vector<std::uint8_t> head;
    WebPBitstreamFeatures features;
    VP8StatusCode status = VP8_STATUS_NOT_ENOUGH_DATA;
    while (status == VP8_STATUS_NOT_ENOUGH_DATA && head.size() < kMostHeaderBytes) {
      const std::size_t had = head.size();
      head.resize(had + kPieceBytes);
      const std::size_t got = file_->read(head.data() + had, kPieceBytes);
      head.resize(had + got);
      if (file_->failed()) {
        *error = file_->error();
        return false;
      }
      status = WebPGetFeatures(head.data(), head.size(), &features);
      if (got == 0) break;
    }
    if (status != VP8_STATUS_OK) {
      *error = status == VP8_STATUS_NOT_ENOUGH_DATA
                   ? "the file ends before the WebP image's headers do (it is truncated)"
                   : "not a WebP image libwebp can read";
      return false;
    }
    if (features.has_animation) {
      *error = "it is an animated WebP, which korvane-run does not read (take one frame out first)";
      return false;
    }
    format_.width = features.width;
    format_.height = features.height;
    const bool alpha = features.has_alpha != 0;
    format_.bitsPerPixel = alpha ? 32 : 24;
    format_.description = std::string("WebP, ") + (features.format == 2 ? "lossless" : "lossy") +
                          (alpha ? ", with alpha" : "");
    // B, G, R (, A) as the library takes them, straight from libwebp, into
    // address space that takes memory only where rows are being decoded.
    stride_ = format_.lineBytes();
    pixelBytes_ = stride_ * static_cast<std::size_t>(format_.height);
    pixels_ = mmap(nullptr, pixelBytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pixels_ == MAP_FAILED) {
      *error = "there is not enough address space to decode this " + std::to_string(format_.width) +
               " x " + std::to_string(format_.height) + " WebP";
      return false;
    }
    WebPInitDecoderConfig(&config_);
    config_.output.colorspace = alpha ? MODE_BGRA : MODE_BGR;
    config_.output.is_external_memory = 1;
    config_.output.u.RGBA.rgba = static_cast<std::uint8_t*>(pixels_);
    config_.output.u.RGBA.stride = static_cast<int>(stride_);
    config_.output.u.RGBA.size = pixelBytes_;
    decoder_ = WebPIDecode(nullptr, 0, &config_);
    if (decoder_ == nullptr) {
      *error = "libwebp cannot start decoding it";
      return false;
    }
    if (!append(head.data(), head.size())) {
      *error = error_;
      return false;
    }
    return true;
  }

  bool readLine(std::uint8_t* line) override {
    while (decodedRows_ <= row_) {
      std::uint8_t piece[kPieceBytes];
      const std::size_t got = file_->read(piece, sizeof piece);
      if (file_->failed()) {
        error_ = file_->error();
        return false;
      }
      if (got == 0) {
        error_ = "the file ends before the image does (it is truncated)";
        return false;
      }
      if (!append(piece, got)) return false;
    }
    const auto* pixels = static_cast<const std::uint8_t*>(pixels_);
    std::memcpy(line, pixels + static_cast<std::size_t>(row_) * stride_, stride_);
    ++row_;
    release();
    return true;
  }

 private:
  bool append(const std::uint8_t* data, std::size_t size) {
    const VP8StatusCode status = WebPIAppend(decoder_, data, size);
    if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED) {
      error_ = status == VP8_STATUS_OUT_OF_MEMORY
                   ? "there is not enough memory to decode this " + std::to_string(format_.width) +
                         " x " + std::to_string(format_.height) + " WebP"
                   : "its data is damaged (libwebp status " + std::to_string(status) + ")";
      return false;
    }
    int lastRow = 0;
    WebPIDecGetRGB(decoder_, &lastRow, nullptr, nullptr, nullptr);
    decodedRows_ = lastRow;
    return true;
  }

  // Pages wholly above the next row go back to the system.
  void release() {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t sent = static_cast<std::size_t>(row_) * stride_ / page * page;
    if (sent < released_ + kReleaseBytes) return;
    madvise(static_cast<std::uint8_t*>(pixels_) + released_, sent - released_, MADV_DONTNEED);
    released_ = sent;
  }

  std::unique_ptr<InputFile> file_;
  // The decoder keeps pointers into its configuration while it decodes.
  WebPDecoderConfig config_;
  WebPIDecoder* decoder_ = nullptr;
  void* pixels_ = MAP_FAILED;
  std::size_t pixelBytes_ = 0;
  std::size_t stride_ = 0;
  std::size_t released_ = 0;
  std::int32_t decodedRows_ = 0;
  std::int32_t row_ = 0;
};

bool recognisesWebp(const std::vector<std::uint8_t>& signature) {
  return signature.size() >= 12 && std::memcmp(signature.data(), "RIFF", 4) == 0 &&
         std::memcmp(signature.data() + 8, "WEBP", 4) == 0;
}

}  // namespace

const ImageReader kWebpReader = {"WebP", recognisesWebp, openAs<WebpSource>};

}  // namespace korvane::imagein
