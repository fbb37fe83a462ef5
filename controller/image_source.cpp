#include "controller/image_source.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <utility>

namespace korvane::controller {
namespace {

// Largest image side taken, as libpng's own default limit.
constexpr std::uint32_t kMaxSide = 1000000;

class FileHandle {
 public:
  explicit FileHandle(std::FILE* file, bool owned) : file_(file), owned_(owned) {}
  ~FileHandle() {
    if (owned_ && file_ != nullptr) std::fclose(file_);
  }
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
  bool owned_;
};

// ---- PNG ----------------------------------------------------------------

struct PngErrorState {
  std::jmp_buf jump;
  char message[200];
};

void pngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  std::longjmp(state->jump, 1);
}

void pngWarning(png_structp, png_const_charp) {}

class PngSource : public ImageSource {
 public:
  PngSource(std::FILE* file, bool owned) : file_(file, owned) {}

  ~PngSource() override {
    if (png_ != nullptr) png_destroy_read_struct(&png_, &info_, nullptr);
    if (store_ != nullptr) std::fclose(store_);
  }

  bool open(std::string* error) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, pngError, pngWarning);
    info_ = png_ != nullptr ? png_create_info_struct(png_) : nullptr;
    if (info_ == nullptr) {
      *error = "out of memory";
      return false;
    }
    if (setjmp(state_.jump) != 0) {
      *error = state_.message;
      return false;
    }
    png_init_io(png_, file_.get());
    png_set_sig_bytes(png_, 8);  // read to tell the format
    png_set_user_limits(png_, kMaxSide, kMaxSide);
    png_read_info(png_, info_);
    const std::uint32_t width = png_get_image_width(png_, info_);
    const std::uint32_t height = png_get_image_height(png_, info_);
    const int depth = png_get_bit_depth(png_, info_);
    colourType_ = png_get_color_type(png_, info_);
    if (depth == 16) png_set_scale_16(png_);
    passes_ = png_set_interlace_handling(png_);
    format_.width = static_cast<std::int32_t>(width);
    format_.height = static_cast<std::int32_t>(height);
    inputDepth_ = depth == 16 ? 8 : depth;
    const char* kind = "";
    switch (colourType_) {
      case PNG_COLOR_TYPE_PALETTE: {
        kind = "palette";
        png_colorp entries = nullptr;
        int count = 0;
        png_get_PLTE(png_, info_, &entries, &count);
        for (int k = 0; k < count; ++k) {
          format_.palette.push_back(entries[k].red << 16 | entries[k].green << 8 | entries[k].blue);
        }
        // Two-bit indices are widened: the converter takes 1, 4 or 8.
        format_.bitsPerPixel = depth == 2 ? 4 : depth;
        break;
      }
      case PNG_COLOR_TYPE_GRAY:
        kind = "grey";
        format_.bitsPerPixel = depth == 2 ? 4 : inputDepth_;
        break;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        kind = "grey and alpha";
        format_.bitsPerPixel = 32;
        break;
      case PNG_COLOR_TYPE_RGB:
        kind = "RGB";
        format_.bitsPerPixel = 24;
        png_set_bgr(png_);  // B, G, R as the library takes 24-bit pixels
        break;
      case PNG_COLOR_TYPE_RGB_ALPHA:
        kind = "RGBA";
        format_.bitsPerPixel = 32;
        png_set_bgr(png_);  // B, G, R, A as the library takes 32-bit pixels
        break;
      default:
        *error = "unknown PNG colour type";
        return false;
    }
    png_read_update_info(png_, info_);
    rowBytes_ = png_get_rowbytes(png_, info_);
    row_.resize(rowBytes_);
    format_.description = std::string("PNG, ") + kind + ", " + std::to_string(depth) +
                          " bits per sample" + (passes_ > 1 ? ", interlaced" : "");
    return passes_ == 1 || deinterlace(error);
  }

  bool readLine(std::uint8_t* line) override {
    if (store_ != nullptr) {
      if (std::fread(row_.data(), 1, rowBytes_, store_) != rowBytes_) {
        error_ = "cannot read back the de-interlaced image";
        return false;
      }
    } else if (!readRow(row_.data())) {
      return false;
    }
    convert(row_.data(), line);
    return true;
  }

 private:
  bool readRow(std::uint8_t* row) {
    if (setjmp(state_.jump) != 0) {
      error_ = state_.message;
      return false;
    }
    png_read_row(png_, row, nullptr);
    return true;
  }

  // Interlaced rows need every pass before one is complete; they gather in
  // an unnamed temporary file rather than in memory.
  bool deinterlace(std::string* error) {
    store_ = std::tmpfile();
    if (store_ == nullptr) {
      *error = std::string("cannot make room to de-interlace: ") + std::strerror(errno);
      return false;
    }
    std::vector<std::uint8_t> zero(rowBytes_, 0);
    for (std::int32_t y = 0; y < format_.height; ++y)
      std::fwrite(zero.data(), 1, rowBytes_, store_);
    for (int pass = 0; pass < passes_; ++pass) {
      for (std::int32_t y = 0; y < format_.height; ++y) {
        const long at = static_cast<long>(y) * static_cast<long>(rowBytes_);
        std::fseek(store_, at, SEEK_SET);
        if (std::fread(row_.data(), 1, rowBytes_, store_) != rowBytes_ || !readRow(row_.data())) {
          *error = error_.empty() ? "cannot de-interlace the image" : error_;
          return false;
        }
        std::fseek(store_, at, SEEK_SET);
        std::fwrite(row_.data(), 1, rowBytes_, store_);
      }
    }
    if (std::fflush(store_) != 0) {
      *error = std::string("cannot de-interlace the image: ") + std::strerror(errno);
      return false;
    }
    std::rewind(store_);
    return true;
  }

  void convert(const std::uint8_t* row, std::uint8_t* line) const {
    const std::size_t width = static_cast<std::size_t>(format_.width);
    if (colourType_ == PNG_COLOR_TYPE_GRAY_ALPHA) {
      for (std::size_t x = 0; x < width; ++x) {
        line[4 * x] = line[4 * x + 1] = line[4 * x + 2] = row[2 * x];
        line[4 * x + 3] = row[2 * x + 1];
      }
    } else if (inputDepth_ == 2) {
      // Two bits to four: indices keep their value, grey levels their
      // brightness (0, 5, 10, 15).
      const int scale = colourType_ == PNG_COLOR_TYPE_PALETTE ? 1 : 5;
      std::memset(line, 0, format_.lineBytes());
      for (std::size_t x = 0; x < width; ++x) {
        const int value = (row[x / 4] >> (6 - 2 * (x % 4))) & 3;
        line[x / 2] = static_cast<std::uint8_t>(line[x / 2] | (value * scale) << (x % 2 ? 0 : 4));
      }
    } else {
      std::memcpy(line, row, format_.lineBytes());
    }
  }

  FileHandle file_;
  PngErrorState state_{};
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  int colourType_ = 0;
  int inputDepth_ = 8;
  int passes_ = 1;
  std::size_t rowBytes_ = 0;
  std::vector<std::uint8_t> row_;
  std::FILE* store_ = nullptr;
};

// ---- PNM ----------------------------------------------------------------

class PnmSource : public ImageSource {
 public:
  PnmSource(std::FILE* file, bool owned, char kind) : file_(file, owned), kind_(kind) {}

  bool open(std::string* error) {
    long width = 0, height = 0, maxValue = 1;
    if (!readNumber(&width) || !readNumber(&height) || (kind_ != '4' && !readNumber(&maxValue))) {
      *error = "the PNM header is incomplete";
      return false;
    }
    std::fgetc(file_.get());  // the single white-space character before the pixels
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
      *error = "the PNM size " + std::to_string(width) + " x " + std::to_string(height) +
               " is not supported";
      return false;
    }
    if (maxValue < 1 || maxValue > 65535) {
      *error = "the PNM maximum value " + std::to_string(maxValue) + " is outside 1 to 65535";
      return false;
    }
    maxValue_ = static_cast<int>(maxValue);
    format_.width = static_cast<std::int32_t>(width);
    format_.height = static_cast<std::int32_t>(height);
    samples_ = kind_ == '6' ? 3 : 1;
    format_.bitsPerPixel = kind_ == '4' ? 1 : 8 * samples_;
    const std::size_t sampleBytes = maxValue_ > 255 ? 2 : 1;
    rowBytes_ = kind_ == '4' ? format_.lineBytes()
                             : static_cast<std::size_t>(width) * samples_ * sampleBytes;
    row_.resize(rowBytes_);
    format_.description = kind_ == '4'   ? "PBM, 1 bit per pixel"
                          : kind_ == '5' ? "PGM, grey, maximum " + std::to_string(maxValue)
                                         : "PPM, RGB, maximum " + std::to_string(maxValue);
    return true;
  }

  bool readLine(std::uint8_t* line) override {
    if (std::fread(row_.data(), 1, rowBytes_, file_.get()) != rowBytes_) {
      error_ = "the image ends before its last line";
      return false;
    }
    if (kind_ == '4') {
      // In PBM 1 is black; a grey map has 0 for black.
      for (std::size_t k = 0; k < rowBytes_; ++k) line[k] = static_cast<std::uint8_t>(~row_[k]);
      const int spare = static_cast<int>(rowBytes_ * 8 - static_cast<std::size_t>(format_.width));
      line[rowBytes_ - 1] = static_cast<std::uint8_t>(line[rowBytes_ - 1] & (0xff << spare));
      return true;
    }
    const std::size_t count = static_cast<std::size_t>(format_.width) * samples_;
    for (std::size_t k = 0; k < count; ++k) {
      const unsigned value = maxValue_ > 255 ? (row_[2 * k] << 8 | row_[2 * k + 1]) : row_[k];
      line[k] = static_cast<std::uint8_t>(
          maxValue_ == 255
              ? value
              : (std::min<unsigned>(value, maxValue_) * 255 + maxValue_ / 2) / maxValue_);
    }
    // R, G, B in the file; B, G, R as the library takes 24-bit pixels.
    if (samples_ == 3) {
      for (std::size_t k = 0; k < count; k += 3) std::swap(line[k], line[k + 2]);
    }
    return true;
  }

 private:
  bool readNumber(long* value) {
    int c = std::fgetc(file_.get());
    for (;;) {
      if (c == '#') {
        while (c != '\n' && c != EOF) c = std::fgetc(file_.get());
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        c = std::fgetc(file_.get());
      } else {
        break;
      }
    }
    if (c < '0' || c > '9') return false;
    long number = 0;
    while (c >= '0' && c <= '9') {
      if (number < 100000000) number = number * 10 + (c - '0');
      c = std::fgetc(file_.get());
    }
    if (c != EOF) std::ungetc(c, file_.get());
    *value = number;
    return true;
  }

  FileHandle file_;
  char kind_;
  int maxValue_ = 255;
  int samples_ = 1;
  std::size_t rowBytes_ = 0;
  std::vector<std::uint8_t> row_;
};

}  // namespace

std::unique_ptr<ImageSource> openImage(const std::string& path, std::string* error) {
  const bool standardInput = path == "-";
  std::FILE* file = standardInput ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return nullptr;
  }
  unsigned char magic[8] = {};
  const std::size_t got = std::fread(magic, 1, 2, file);
  if (got == 2 && magic[0] == 'P' && (magic[1] == '4' || magic[1] == '5' || magic[1] == '6')) {
    auto source = std::make_unique<PnmSource>(file, !standardInput, static_cast<char>(magic[1]));
    if (!source->open(error)) return nullptr;
    return source;
  }
  if (got == 2 && std::fread(magic + 2, 1, 6, file) == 6 && png_sig_cmp(magic, 0, 8) == 0) {
    auto source = std::make_unique<PngSource>(file, !standardInput);
    if (!source->open(error)) return nullptr;
    return source;
  }
  if (!standardInput) std::fclose(file);
  *error = "not a PNG or binary PNM (P4, P5, P6) image";
  return nullptr;
}

}  // namespace korvane::controller
