// PNG through libpng, row by row, every colour type and bit depth.

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <utility>
#include <vector>

#include "controller/image_decoders.h"
#include "controller/scratch_file.h"

namespace korvane::controller {
namespace {

// What libpng may allocate for one chunk: far more than any chunk we use
// (PLTE, tRNS) needs, far less than a malformed length could ask for.
constexpr png_alloc_size_t kMostChunkBytes = 8 << 20;

// Ancillary chunks we never use; libpng skips them instead of keeping them
// (a text chunk's stated length would otherwise drive an allocation).
constexpr png_byte kUnusedChunks[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0"
    "pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
constexpr int kUnusedChunkCount = 17;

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

// libpng's input: the file, saying why when it ends early.
void readPng(png_structp png, png_bytep data, png_size_t size) {
  auto* file = static_cast<InputFile*>(png_get_io_ptr(png));
  if (file->read(data, size) != size) {
    png_error(png, file->failed() ? file->error().c_str()
                                  : "the file ends before the image does (it is truncated)");
  }
}

class PngSource : public ImageSource {
 public:
  explicit PngSource(std::unique_ptr<InputFile> file) : file_(std::move(file)) {}

  ~PngSource() override {
    if (png_ != nullptr) png_destroy_read_struct(&png_, &info_, nullptr);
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
    png_set_read_fn(png_, file_.get(), readPng);
    // As wide and high as PNG allows: what the converter and the library
    // take is theirs to say, and memory grows with a row, not the image.
    png_set_user_limits(png_, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_malloc_max(png_, kMostChunkBytes);
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, kUnusedChunks, kUnusedChunkCount);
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
      if (!store_->read(row_.data(), rowBytes_, nextRow_++ * std::uint64_t{rowBytes_})) {
        error_ = store_->error();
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

  // Interlaced rows need every pass before one is complete; they gather on
  // disk (TMPDIR), each written only once a pass has brought pixels to it,
  // so the disk holds no more than what was decoded.
  bool deinterlace(std::string* error) {
    store_ = ScratchFile::create(error);
    if (store_ == nullptr) return false;
    std::vector<std::uint8_t> untouched(rowBytes_);
    for (int pass = 0; pass < passes_; ++pass) {
      const bool passHasColumns = PNG_PASS_COLS(format_.width, pass) > 0;
      for (std::uint32_t y = 0; y < static_cast<std::uint32_t>(format_.height); ++y) {
        // libpng must see every row of every pass, even those it leaves be.
        if (!passHasColumns || !PNG_ROW_IN_INTERLACE_PASS(y, pass)) {
          if (!readRow(untouched.data())) break;
          continue;
        }
        const std::uint64_t at = y * std::uint64_t{rowBytes_};
        if (!store_->read(row_.data(), rowBytes_, at)) {
          *error = store_->error();
          return false;
        }
        if (!readRow(row_.data())) break;
        if (!store_->write(row_.data(), rowBytes_, at)) {
          *error = store_->error();
          return false;
        }
      }
      if (!error_.empty()) {
        *error = error_;
        return false;
      }
    }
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

  std::unique_ptr<InputFile> file_;
  PngErrorState state_{};
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  int colourType_ = 0;
  int inputDepth_ = 8;
  int passes_ = 1;
  std::size_t rowBytes_ = 0;
  std::vector<std::uint8_t> row_;
  std::unique_ptr<ScratchFile> store_;
  std::uint64_t nextRow_ = 0;
};

}  // namespace

std::unique_ptr<ImageSource> openPng(std::unique_ptr<InputFile> file, std::string* error) {
  auto source = std::make_unique<PngSource>(std::move(file));
  if (!source->open(error)) return nullptr;
  return source;
}

}  // namespace korvane::controller
