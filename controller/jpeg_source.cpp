// JPEG through libjpeg-turbo, line by line: baseline and progressive, grey
// and colour. Colour comes out as B, G, R directly. CMYK and YCCK are
// refused: converting them soundly needs the file's colour profile.

// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <utility>
#include <vector>

#include "controller/image_decoders.h"

namespace korvane::controller {
namespace {

constexpr std::size_t kReadBytes = 1 << 16;

// `manager` comes first so that jpegError can cast libjpeg's pointer to it back to the whole
// struct.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect its error_exit to return: after formatting the message, this jumps to
// the setjmp of the open() or readLine() call under way.
[[noreturn]] void jpegError(j_common_ptr jpeg) {
  auto* errors = reinterpret_cast<JpegErrors*>(jpeg->err);
  (*jpeg->err->format_message)(jpeg, errors->message);
  std::longjmp(errors->jump, 1);
}

void jpegMessage(j_common_ptr, int) {}

// libjpeg's input: the file, read in pieces. At its end the decoder is
// given an end marker (so it stops cleanly) and the image is marked
// truncated.
struct JpegInput {
  // First for the same reason as in JpegErrors: the callbacks cast `src` back to JpegInput.
  jpeg_source_mgr manager;
  InputFile* file;
  std::vector<JOCTET> buffer;
  bool ended = false;
};

void startInput(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr jpeg) {
  auto* input = reinterpret_cast<JpegInput*>(jpeg->src);
  const std::size_t got = input->file->read(input->buffer.data(), input->buffer.size());
  // The two-byte end marker is handed out again at each further call, so the decoder is never left
  // waiting for data.
  if (got == 0) {
    input->ended = true;
    input->buffer[0] = 0xff;
    input->buffer[1] = JPEG_EOI;
    input->manager.next_input_byte = input->buffer.data();
    input->manager.bytes_in_buffer = 2;
    return TRUE;
  }
  input->manager.next_input_byte = input->buffer.data();
  input->manager.bytes_in_buffer = got;
  return TRUE;
}

// A skip may span several buffers: with 1000 bytes left, skipping 5000 uses those up, refills,
// then drops 4000 more. It stops once the input has ended, since only the made-up marker is left.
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
  // The libjpeg structs point at this object's own members, so it must stay where it was built.
  // The buffer starts with no bytes in it, which makes the decoder's first read call fillInput.
  explicit JpegSource(std::unique_ptr<InputFile> file) : file_(std::move(file)) {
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

  bool open(std::string* error) {
    if (setjmp(errors_.jump) != 0) {
      *error = failure();
      return false;
    }
    jpeg_create_decompress(&jpeg_);
    // Set only once creation has succeeded, so the destructor does not destroy a decoder that
    // never came to be.
    created_ = true;
    // Set after the creation, which clears the struct except for `err`.
    jpeg_.src = &input_.manager;
    jpeg_read_header(&jpeg_, TRUE);
    const char* kind = "colour";
    // The output colour space must be chosen between reading the header and starting the
    // decompression, which fixes the output's size and layout.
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
    jpeg_start_decompress(&jpeg_);
    format_.width = static_cast<std::int32_t>(jpeg_.output_width);
    format_.height = static_cast<std::int32_t>(jpeg_.output_height);
    format_.description = std::string("JPEG, ") + kind + (progressive ? ", progressive" : "");
    return true;
  }

  bool readLine(std::uint8_t* line) override {
    // Set again at each call, because a jump into open()'s finished frame would be undefined.
    if (setjmp(errors_.jump) != 0) {
      error_ = failure();
      return false;
    }
    JSAMPROW rows[] = {line};
    // A line made up after the input ran out counts as a failure, even though libjpeg delivers it.
    if (jpeg_read_scanlines(&jpeg_, rows, 1) != 1 || input_.ended) {
      error_ = failure();
      return false;
    }
    return true;
  }

 private:
  std::string failure() const {
    // The file's own error goes first: a failed read that gave no bytes also sets `ended`, and
    // would otherwise be called a truncation.
    if (file_->failed()) return file_->error();
    if (input_.ended) return "the file ends before the image does (it is truncated)";
    return errors_.message;
  }

  std::unique_ptr<InputFile> file_;
  jpeg_decompress_struct jpeg_{};
  JpegErrors errors_{};
  JpegInput input_{};
  bool created_ = false;
};

}  // namespace

std::unique_ptr<ImageSource> openJpeg(std::unique_ptr<InputFile> file, std::string* error) {
  auto source = std::make_unique<JpegSource>(std::move(file));
  if (!source->open(error)) return nullptr;
  return source;
}

}  // namespace korvane::controller
