// JPEG through libjpeg-turbo, line by line: baseline and progressive, grey
// and colour. Colour comes out as B, G, R directly. CMYK and YCCK are
// refused: converting them soundly needs the file's colour profile.
//
// libjpeg reports damaged data as warnings and then makes pixels up: every
// warning but those that change no pixel fails the read. A JPEG whose data
// is too short for the blocks it declares is refused before decoding, and
// a progressive one (which libjpeg holds whole, 2 bytes a coefficient) is
// refused above a bound.

// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <utility>
#include <vector>

#include "imagein/image_decoders.h"
#include "imagein/mask_alpha.h"

namespace korvane::imagein {
namespace {

constexpr std::size_t kReadBytes = 1 << 16;

// The coefficients a progressive JPEG is held in while it decodes: enough
// for 16000 x 16000 pixels of colour at 4:2:0 (768 MB).
constexpr std::uint64_t kMostCoefficientBytes = std::uint64_t{1} << 30;

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool damaged = false;  // a warning of lost or invented pixels
};

[[noreturn]] void jpegError(j_common_ptr jpeg) {
  auto* errors = reinterpret_cast<JpegErrors*>(jpeg->err);
  (*jpeg->err->format_message)(jpeg, errors->message);
  std::longjmp(errors->jump, 1);
}

// The warnings that change no pixel: an unknown JFIF revision, a bad
// colour profile marker (which is not used), and bytes before a marker that
// belong to no block, which libjpeg passes over. Every other warning means
// lost or invented pixels.
bool changesNoPixel(int code) {
  return code == JWRN_JFIF_MAJOR || code == JWRN_BOGUS_ICC || code == JWRN_EXTRANEOUS_DATA;
}

// Warnings (level -1) of damaged data end the read as errors do.
void jpegMessage(j_common_ptr jpeg, int level) {
  if (level >= 0 || changesNoPixel(jpeg->err->msg_code)) return;
  reinterpret_cast<JpegErrors*>(jpeg->err)->damaged = true;
  jpegError(jpeg);
}

// libjpeg's input: the file, read in pieces. At its end the decoder is
// given an end marker (so it stops cleanly) and the image is marked
// truncated.
struct JpegInput {
  jpeg_source_mgr manager;
  InputFile* file;
  std::vector<JOCTET> buffer;
  // Read ahead from a pipe to learn whether the data can hold the image;
  // given to the decoder before the rest.
  std::vector<JOCTET> ahead;
  bool aheadGiven = false;
  std::uint64_t read = 0;   // bytes from the file, ahead not counted
  std::uint64_t given = 0;  // bytes given to the decoder, ahead counted
  // The bytes given last, and the two given before them (GDAL's mask
  // follows the image's end marker, which they may hold).
  const JOCTET* last = nullptr;
  std::size_t lastBytes = 0;
  std::vector<JOCTET> before;
  bool ended = false;
};

// The last two bytes given, before the buffer that held them is filled
// again.
void keepLastTwo(JpegInput* input) {
  const std::size_t kept = std::min<std::size_t>(input->lastBytes, 2);
  input->before.insert(input->before.end(), input->last + input->lastBytes - kept,
                       input->last + input->lastBytes);
  if (input->before.size() > 2) input->before.erase(input->before.begin(), input->before.end() - 2);
}

void give(JpegInput* input, const JOCTET* data, std::size_t size) {
  input->manager.next_input_byte = data;
  input->manager.bytes_in_buffer = size;
  input->last = data;
  input->lastBytes = size;
  input->given += size;
}

void startInput(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr jpeg) {
  auto* input = reinterpret_cast<JpegInput*>(jpeg->src);
  keepLastTwo(input);
  if (!input->ahead.empty() && !input->aheadGiven) {
    input->aheadGiven = true;
    give(input, input->ahead.data(), input->ahead.size());
    return TRUE;
  }
  const std::size_t got = input->file->read(input->buffer.data(), input->buffer.size());
  input->read += got;
  if (got == 0) {
    input->ended = true;
    input->lastBytes = 0;  // the buffer holds an end marker of no file's
    input->buffer[0] = 0xff;
    input->buffer[1] = JPEG_EOI;
    input->manager.next_input_byte = input->buffer.data();
    input->manager.bytes_in_buffer = 2;
    return TRUE;
  }
  give(input, input->buffer.data(), got);
  return TRUE;
}

void skipInput(j_decompress_ptr jpeg, long count) {
  auto* input = reinterpret_cast<JpegInput*>(jpeg->src);
  while (count > 0) {
    if (input->manager.bytes_in_buffer == 0) fillInput(jpeg);
    const std::size_t skip =
        std::min(static_cast<std::size_t>(count), input->manager.bytes_in_buffer);
    input->manager.next_input_byte += skip;
    input->manager.bytes_in_buffer -= skip;
    count -= static_cast<long>(skip);
    if (input->ended) return;
  }
}

void endInput(j_decompress_ptr) {}

class JpegSource : public ImageSource {
 public:
  JpegSource(std::unique_ptr<InputFile> file, env::Env& env) : file_(std::move(file)), env_(env) {
    jpeg_.err = jpeg_std_error(&errors_.manager);
    errors_.manager.error_exit = jpegError;
    errors_.manager.emit_message = jpegMessage;
    input_.file = file_.get();
    input_.buffer.resize(kReadBytes);
    input_.manager.init_source = startInput;
    input_.manager.fill_input_buffer = fillInput;
    input_.manager.skip_input_data = skipInput;
    input_.manager.resync_to_restart = jpeg_resync_to_restart;
    input_.manager.term_source = endInput;
  }

  ~JpegSource() override {
    if (created_) jpeg_destroy_decompress(&jpeg_);
  }

  bool open(std::string* error, Opening opening) {
    if (setjmp(errors_.jump) != 0) {
      *error = failure();
      return false;
    }
    jpeg_create_decompress(&jpeg_);
    created_ = true;
    jpeg_.src = &input_.manager;
    jpeg_read_header(&jpeg_, TRUE);
    const char* kind = "colour";
    switch (jpeg_.jpeg_color_space) {
      case JCS_GRAYSCALE:
        kind = "grey";
        jpeg_.out_color_space = JCS_GRAYSCALE;
        format_.bitsPerPixel = 8;
        break;
      case JCS_CMYK:
      case JCS_YCCK:
        *error = "it is a CMYK JPEG, which korvane-run does not read (convert it to RGB first)";
        return false;
      default:
        jpeg_.out_color_space = JCS_EXT_BGR;  // as the library takes 24-bit pixels
        format_.bitsPerPixel = 24;
        break;
    }
    const bool progressive = jpeg_has_multiple_scans(&jpeg_) != 0;
    format_.width = static_cast<std::int32_t>(jpeg_.image_width);
    format_.height = static_cast<std::int32_t>(jpeg_.image_height);
    if (!checkDeclaredSize(progressive, error)) return false;
    // Progressive scans are decoded whole when decompression starts.
    if (opening == Opening::kForLines) jpeg_start_decompress(&jpeg_);
    format_.description = std::string("JPEG, ") + kind + (progressive ? ", progressive" : "");
    return findMask(error);
  }

  bool readLine(std::uint8_t* line) override {
    if (setjmp(errors_.jump) != 0) {
      error_ = failure();
      return false;
    }
    if (!maskBits_.empty()) unmasked_.resize(maskAlpha_.lineBytes());
    JSAMPROW rows[] = {maskBits_.empty() ? line : unmasked_.data()};
    if (jpeg_read_scanlines(&jpeg_, rows, 1) != 1 || input_.ended) {
      error_ = failure();
      return false;
    }
    if (!maskBits_.empty()) {
      // The mask's bits run on from row to row, the first of each byte its
      // lowest.
      const auto width = static_cast<std::size_t>(format_.width);
      shown_.resize(width);
      const std::size_t first = static_cast<std::size_t>(row_) * width;
      for (std::size_t x = 0; x < width; ++x) {
        const std::size_t bit = first + x;
        shown_[x] = (maskBits_[bit / 8] >> (bit % 8)) & 1;
      }
      maskAlpha_.apply(unmasked_.data(), shown_.data(), line);
    }
    ++row_;
    return row_ < format_.height || file_->seekable() || noMaskAfter();
  }

 private:
  // Every block takes a bit at least (Huffman coding: its DC code), so the
  // data must hold a bit a block; a progressive JPEG's coefficients must
  // stay within the bound. Arithmetic coding can take less than a bit.
  bool checkDeclaredSize(bool progressive, std::string* error) {
    std::uint64_t blocks = 0;
    for (int c = 0; c < jpeg_.num_components; ++c) {
      const jpeg_component_info& component = jpeg_.comp_info[c];
      blocks += std::uint64_t{component.width_in_blocks} * component.height_in_blocks;
    }
    const std::string size =
        std::to_string(jpeg_.image_width) + " x " + std::to_string(jpeg_.image_height);
    if (!jpeg_.arith_code) {
      const std::uint64_t least = blocks / 8;
      std::uint64_t held = 0;
      if (!file_->seekable() || !file_->size(&held)) {
        // From a pipe: as much as that, read ahead.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(least, 1u << 30));
        input_.ahead.resize(want);
        input_.ahead.resize(file_->read(input_.ahead.data(), want));
        held = input_.read + input_.ahead.size();
        if (file_->failed()) {
          *error = file_->error();
          return false;
        }
      }
      if (held < least) {
        *error = "it declares " + size + " pixels but holds " + std::to_string(held) +
                 " bytes, too few for them (it is damaged or truncated)";
        return false;
      }
    }
    const std::uint64_t coefficients = blocks * DCTSIZE2 * sizeof(JCOEF);
    if (progressive && coefficients > kMostCoefficientBytes) {
      *error = "it is a progressive JPEG of " + size + " pixels, which takes " +
               std::to_string(coefficients >> 20) + " MiB to decode, more than the " +
               std::to_string(kMostCoefficientBytes >> 20) +
               " MiB korvane-run allows (make it baseline, or smaller)";
      return false;
    }
    return true;
  }

  // GDAL's mask of a JPEG, after the image's end: a bit a pixel, deflated
  // from as many bytes as rows of whole bytes would take, then the image's
  // bytes (where its mask starts) in 4 little-endian bytes, as GDAL finds
  // it. Read from a file only, whose end can be reached first; a mask that
  // does not inflate to that many bytes is damaged, as GDAL fails on one
  // that does not inflate.
  bool findMask(std::string* error) {
    std::uint64_t size = 0;
    if (!file_->seekable() || !file_->size(&size) || size < 8) return true;
    std::uint8_t last[4];
    if (!readAt(last, 4, size - 4, error)) return false;
    const std::uint64_t image = std::uint64_t{last[0]} | std::uint64_t{last[1]} << 8 |
                                std::uint64_t{last[2]} << 16 | std::uint64_t{last[3]} << 24;
    if (image < size / 2 || image > size - 4 || image < 2) return true;
    std::uint8_t end[2];
    if (!readAt(end, 2, image - 2, error)) return false;
    if (end[0] != 0xff || end[1] != 0xd9) return true;
    std::vector<std::uint8_t> deflated(static_cast<std::size_t>(size - 4 - image));
    if (!readAt(deflated.data(), deflated.size(), image, error)) return false;
    const std::uint64_t rowBytes = (std::uint64_t{jpeg_.image_width} + 7) / 8;
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(rowBytes * jpeg_.image_height));
    uLongf inflated = mask.size();
    const int inflating = uncompress(mask.data(), &inflated, deflated.data(), deflated.size());
    if (inflating != Z_OK) {
      *error = std::string("its mask is damaged (zlib: ") +
               (inflating == Z_BUF_ERROR ? "it inflates to more bytes than its pixels take"
                                         : zError(inflating)) +
               ")";
      return false;
    }
    if (inflated != mask.size()) {
      *error = "its mask is damaged (zlib: it inflates to " + std::to_string(inflated) +
               " bytes, not the " + std::to_string(mask.size()) + " of its pixels)";
      return false;
    }
    std::string refusal;
    if (!maskAlpha_.carry(&format_, &refusal)) {
      *error = "it is a JPEG of " + refusal + ", which korvane-run does not read";
      return false;
    }
    maskBits_ = std::move(mask);
    return true;
  }

  // From a pipe, GDAL's mask cannot be found before the lines are sent:
  // the rest of the stream, read once the last line is, must not hold one.
  // False with error_ set where it does.
  bool noMaskAfter() {
    // From the two bytes before those given last, which may hold the end
    // marker the decoder has passed.
    std::vector<std::uint8_t> rest = input_.before;
    rest.insert(rest.end(), input_.last, input_.last + input_.lastBytes);
    const std::uint64_t restAt = input_.given - rest.size();
    if (!input_.aheadGiven) rest.insert(rest.end(), input_.ahead.begin(), input_.ahead.end());
    std::vector<std::uint8_t> piece(kReadBytes);
    for (std::size_t got; (got = file_->read(piece.data(), piece.size())) > 0;) {
      rest.insert(rest.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    }
    if (file_->failed()) return fail(file_->error());
    const std::uint64_t size = restAt + rest.size();
    if (rest.size() < 4) return true;
    const std::uint8_t* last = rest.data() + rest.size() - 4;
    const std::uint64_t image = std::uint64_t{last[0]} | std::uint64_t{last[1]} << 8 |
                                std::uint64_t{last[2]} << 16 | std::uint64_t{last[3]} << 24;
    if (image < size / 2 || image > size - 4 || image < restAt + 2) return true;
    const std::uint8_t* end = rest.data() + (image - 2 - restAt);
    if (end[0] != 0xff || end[1] != 0xd9) return true;
    return fail(
        "it holds GDAL's mask after its image, which korvane-run finds in a file, not in a "
        "pipe, before the lines go (give the file's name instead of -)");
  }

  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }

  bool readAt(std::uint8_t* data, std::size_t size, std::uint64_t at, std::string* error) {
    std::size_t got = 0;
    if (const int failure = env_.readAt(file_->descriptor(), data, size, at, &got); failure != 0) {
      *error = std::strerror(failure);
      return false;
    }
    if (got != size) {
      *error = "the file ends before its mask does (it is truncated)";
      return false;
    }
    return true;
  }

  std::string failure() const {
    if (file_->failed()) return file_->error();
    if (input_.ended) return "the file ends before the image does (it is truncated)";
    if (errors_.damaged) {
      return std::string("its data is damaged (libjpeg: ") + errors_.message + ")";
    }
    if (errors_.manager.msg_code == JERR_OUT_OF_MEMORY) {
      return "there is not enough memory to decode this " + std::to_string(jpeg_.image_width) +
             " x " + std::to_string(jpeg_.image_height) + " JPEG";
    }
    return errors_.message;
  }

  std::unique_ptr<InputFile> file_;
  env::Env& env_;
  MaskAlpha maskAlpha_;
  std::vector<std::uint8_t> maskBits_;  // GDAL's mask, where the file has one
  std::vector<std::uint8_t> unmasked_;  // a line before the mask's alpha
  std::vector<std::uint8_t> shown_;
  std::int32_t row_ = 0;
  jpeg_decompress_struct jpeg_{};
  JpegErrors errors_{};
  JpegInput input_{};
  bool created_ = false;
};

bool recognisesJpeg(const std::vector<std::uint8_t>& signature) {
  return signature.size() >= 3 && std::memcmp(signature.data(), "\xff\xd8\xff", 3) == 0;
}

}  // namespace

const ImageReader kJpegReader = {"JPEG", recognisesJpeg, openAs<JpegSource>};

}  // namespace korvane::imagein
