/*
 * Picks a decoder by the peeked signature and hands the opened file over to it, so the decoder
 * owns the file from then on.
 */
#include "controller/image_source.h"

#include <png.h>

#include "controller/image_decoders.h"
#include "controller/input_file.h"

namespace korvane::controller {

std::unique_ptr<ImageSource> openImage(const std::string& path, std::string* error) {
  std::unique_ptr<InputFile> file = InputFile::open(path, error);
  if (file == nullptr) return nullptr;
  // The format is told by the file's first bytes, never by its name.
  const std::vector<std::uint8_t>& signature = file->peek(8);
  // Checked before the bytes are, so a read error is not taken for an empty or unknown file.
  if (file->failed()) {
    *error = file->error();
    return nullptr;
  }
  if (signature.size() >= 2 && signature[0] == 'P' &&
      (signature[1] == '4' || signature[1] == '5' || signature[1] == '6')) {
    return openPnm(std::move(file), error);
  }
  // All eight bytes must be there before libpng compares them.
  if (signature.size() == 8 && png_sig_cmp(signature.data(), 0, 8) == 0) {
    return openPng(std::move(file), error);
  }
  *error = signature.empty() ? "the file is empty" : "not a PNG or binary PNM (P4, P5, P6) image";
  return nullptr;
}

}  // namespace korvane::controller
