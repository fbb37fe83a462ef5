// PNG through libpng, row by row, every colour type and bit depth.

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "imagein/image_decoders.h"
#include "imagein/scratch_file.h"
#include "mapdesc/map_options.h"

namespace korvane::imagein {
namespace {

// What libpng may allocate for one chunk: far more than any chunk we use
// (PLTE, tRNS) needs, far less than a malformed length could ask for.
constexpr png_alloc_size_t kMostChunkBytes = 8 << 20;

// Ancillary chunks we never use; libpng skips them instead of keeping them.
// Text chunks are kept (as items), each under the chunk limit above.
constexpr png_byte kUnusedChunks[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0oFFs\0pCAL\0"
    "pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tIME";
constexpr int kUnusedChunkCount = 14;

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

// libpng's input: the file, saying why when it ends early. A text chunk
// longer than the chunk limit is skipped as an unused one: libpng would take
// room for all its declared bytes before reading one.
void readPng(png_structp png, png_bytep data, png_size_t size) {
  auto* file = static_cast<InputFile*>(png_get_io_ptr(png));
  if (file->read(data, size) != size) {
    png_error(png, file->failed() ? file->error().c_str()
                                  : "the file ends before the image does (it is truncated)");
  }
  if ((png_get_io_state(png) & PNG_IO_CHUNK_HDR) == 0 || size != 8) return;
  const png_byte name[5] = {data[4], data[5], data[6], data[7], 0};
  if (std::memcmp(name, "tEXt", 4) == 0 || std::memcmp(name, "zTXt", 4) == 0 ||
      std::memcmp(name, "iTXt", 4) == 0) {
    const png_uint_32 length = png_get_uint_32(data);
    png_set_keep_unknown_chunks(
        png, length > kMostChunkBytes ? PNG_HANDLE_CHUNK_NEVER : PNG_HANDLE_CHUNK_AS_DEFAULT, name,
        1);
  }
}

class PngSource : public ImageSource {
 public:
  PngSource(std::unique_ptr<InputFile> file, env::Env& env) : file_(std::move(file)), env_(env) {}

  ~PngSource() override {
    if (png_ != nullptr) png_destroy_read_struct(&png_, &info_, nullptr);
  }

  bool open(std::string* error, Opening opening) {
    if (!checkDeclaredSize(error)) return false;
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
    readHeader();
    const int depth = png_get_bit_depth(png_, info_);
    const bool transparency = png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
    const char* kind = chooseLayout(depth, transparency);
    if (kind == nullptr) {
      *error = "unknown PNG colour type";
      return false;
    }
    passes_ = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    rowBytes_ = png_get_rowbytes(png_, info_);
    row_.resize(rowBytes_);
    format_.description = std::string("PNG, ") + kind + (transparency ? " with transparency" : "") +
                          ", " + std::to_string(depth) + " bits per sample" +
                          (passes_ > 1 ? ", interlaced" : "");
    return passes_ == 1 || opening == Opening::kHeaders || deinterlace(error);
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
  // The signature and the chunks up to the pixels, with the limits they are
  // read under. libpng's errors jump to open().
  void readHeader() {
    png_set_read_fn(png_, file_.get(), readPng);
    // As wide and high as PNG allows: what the converter and the library
    // take is theirs to say, and memory grows with a row, not the image.
    png_set_user_limits(png_, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_malloc_max(png_, kMostChunkBytes);
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, kUnusedChunks, kUnusedChunkCount);
    png_read_info(png_, info_);
    format_.width = static_cast<std::int32_t>(png_get_image_width(png_, info_));
    format_.height = static_cast<std::int32_t>(png_get_image_height(png_, info_));
    textItems();
  }

  // The text chunks before the pixels as items, as GDAL reads them: each
  // keyword with ' ', '=' and ':' made '_' (a later chunk of a key replaces
  // the earlier, as the map's items do).
  void textItems() {
    png_textp texts = nullptr;
    const int count = png_get_text(png_, info_, &texts, nullptr);
    for (int k = 0; k < count; ++k) {
      std::string key = texts[k].key;
      for (char& c : key) {
        if (c == ' ' || c == '=' || c == ':') c = '_';
      }
      std::pair<std::string, std::string> named;
      std::string takes;
      const char* text = texts[k].text != nullptr ? texts[k].text : "";
      if (!mapdesc::parseMetadataItem(key + "=" + text, &named, &takes)) continue;
      format_.metadata.push_back(std::move(named));
    }
  }

  // How lines are sent for the colour type: libpng's transformations and
  // the format. The colour type's name; nullptr for an unknown one.
  const char* chooseLayout(int depth, bool transparency) {
    // 16-bit samples stay 16 bits, little-endian as the library takes them.
    if (depth == 16) png_set_swap(png_);
    samples_ = 0;  // a line is sent as libpng gives it
    switch (png_get_color_type(png_, info_)) {
      case PNG_COLOR_TYPE_PALETTE:
        if (transparency) {
          // Transparent entries make the palette colours with alpha.
          png_set_palette_to_rgb(png_);
          png_set_tRNS_to_alpha(png_);
          png_set_bgr(png_);
          format_.bitsPerPixel = 32;
        } else {
          takePalette(depth);
        }
        return "palette";
      case PNG_COLOR_TYPE_GRAY:
        if (transparency) {
          // The transparent grey level becomes an alpha channel.
          png_set_expand_gray_1_2_4_to_8(png_);
          png_set_tRNS_to_alpha(png_);
          format_.bitsPerPixel = depth == 16 ? 64 : 32;
          samples_ = 2;
          sampleBits_ = depth == 16 ? 16 : 8;
        } else {
          format_.bitsPerPixel = depth == 2 ? 4 : depth;
          // Two-bit grey to four keeps its brightness (0, 5, 10, 15).
          widenTwoBits_ = depth == 2;
          widenScale_ = 5;
        }
        return "grey";
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        format_.bitsPerPixel = depth == 16 ? 64 : 32;
        samples_ = 2;
        sampleBits_ = depth;
        return "grey and alpha";
      case PNG_COLOR_TYPE_RGB:
        if (transparency) png_set_tRNS_to_alpha(png_);
        png_set_bgr(png_);
        format_.bitsPerPixel = (transparency ? 4 : 3) * depth;
        return "RGB";
      case PNG_COLOR_TYPE_RGB_ALPHA:
        png_set_bgr(png_);
        format_.bitsPerPixel = 4 * depth;
        return "RGBA";
      default:
        return nullptr;
    }
  }

  void takePalette(int depth) {
    png_colorp entries = nullptr;
    int count = 0;
    png_get_PLTE(png_, info_, &entries, &count);
    for (int k = 0; k < count; ++k) {
      format_.palette.push_back(entries[k].red << 16 | entries[k].green << 8 | entries[k].blue);
    }
    // Two-bit indices are widened: the library takes 1, 4 or 8.
    format_.bitsPerPixel = depth == 2 ? 4 : depth;
    widenTwoBits_ = depth == 2;
    widenScale_ = 1;
  }

  // A row of the declared width is allocated (and zeroed by libpng) before
  // any pixel is known to exist: the file must hold at least the deflate
  // data of one row (1032 bytes at most from one byte). The header is at a
  // fixed place, and what is peeked is read again by libpng.
  bool checkDeclaredSize(std::string* error) {
    constexpr std::size_t kHeaderBytes = 33;  // signature and IHDR
    const std::vector<std::uint8_t>& head = file_->peek(kHeaderBytes);
    if (head.size() < kHeaderBytes || std::memcmp(head.data() + 12, "IHDR", 4) != 0) return true;
    const auto be32 = [&](std::size_t at) {
      return std::uint32_t{head[at]} << 24 | std::uint32_t{head[at + 1]} << 16 |
             std::uint32_t{head[at + 2]} << 8 | head[at + 3];
    };
    const std::uint32_t width = be32(16), height = be32(20);
    const int depth = head[24], colourType = head[25];
    const int channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
    const std::uint64_t rowBytes = (std::uint64_t{width} * channels * depth + 7) / 8 + 1;
    const std::uint64_t least = kHeaderBytes + rowBytes / 1032;
    const std::size_t held = file_->peek(static_cast<std::size_t>(least)).size();
    if (file_->failed()) {
      *error = file_->error();
      return false;
    }
    if (held < least) {
      *error = "it declares " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels, whose first line needs more than the " + std::to_string(held) +
               " bytes it holds (it is damaged or truncated)";
      return false;
    }
    return true;
  }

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
    store_ = ScratchFile::create(env_, error);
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
    if (samples_ == 2) {
      // Grey and alpha: the grey goes into all three colours.
      toLibraryLine(row, width, 2, sampleBits_, line);
    } else if (widenTwoBits_) {
      widenTwoBits(row, width, widenScale_, false, line);
    } else {
      std::memcpy(line, row, format_.lineBytes());
    }
  }

  std::unique_ptr<InputFile> file_;
  PngErrorState state_{};
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  int samples_ = 0;     // 2 for grey and alpha, which needs converting
  int sampleBits_ = 8;  // of grey and alpha
  bool widenTwoBits_ = false;
  int widenScale_ = 1;
  int passes_ = 1;
  std::size_t rowBytes_ = 0;
  std::vector<std::uint8_t> row_;
  env::Env& env_;
  std::unique_ptr<ScratchFile> store_;
  std::uint64_t nextRow_ = 0;
};

bool recognisesPng(const std::vector<std::uint8_t>& signature) {
  return signature.size() >= 8 && png_sig_cmp(signature.data(), 0, 8) == 0;
}

}  // namespace

const ImageReader kPngReader = {"PNG", recognisesPng, openAs<PngSource>};

}  // namespace korvane::imagein
