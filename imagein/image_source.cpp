/*
 * Chooses the reader for an image by its first bytes and hands the file over to it. openImage()
 * opens the input, peeks at up to 12 bytes and asks the readers in table order whether they
 * recognise them. The first that does takes ownership of the file, and its answer is final: if it
 * fails, no later reader is tried. The peeked bytes stay in the InputFile, so the reader's read()
 * still begins at the first byte. Where none matches, the same bytes choose the error text.
 */
#include "imagein/image_source.h"

#include <cstring>

#include "imagein/image_decoders.h"
#include "imagein/input_file.h"

namespace korvane::imagein {
namespace {

constexpr char kFormatsRead[] = "PNG, JPEG, TIFF, WebP and binary PNM (P4, P5, P6)";

// The length is passed because a signature may hold zero bytes, where strlen() would stop. A file
// shorter than the signature does not match.
bool startsWith(const std::vector<std::uint8_t>& bytes, const char* text, std::size_t length) {
  return bytes.size() >= length && std::memcmp(bytes.data(), text, length) == 0;
}

// Formats known by their first bytes but not read, by name.
const char* unreadFormat(const std::vector<std::uint8_t>& signature) {
  if (startsWith(signature, "BM", 2)) return "BMP";
  if (startsWith(signature, "GIF8", 4)) return "GIF";
  if (startsWith(signature, "P1", 2) || startsWith(signature, "P2", 2) ||
      startsWith(signature, "P3", 2)) {
    return "plain (text) PNM";
  }
  if (startsWith(signature, "\x00\x00\x00\x0cjP  ", 8)) return "JPEG 2000";
  return nullptr;
}

}  // namespace

std::string ImageFormat::summary(bool wire) const {
  if (!wire) return description;
  // A data raster is sent as it is described.
  if (sampleType != mapdesc::SampleType::kUnset) return description;
  std::string sent;
  switch (bitsPerPixel) {
    case 16:
      sent = "16-bit grey";
      break;
    case 24:
      sent = "24-bit B, G, R";
      break;
    case 32:
      sent = "32-bit B, G, R, A";
      break;
    case 48:
      sent = "48-bit B, G, R (16 bits each)";
      break;
    case 64:
      sent = "64-bit B, G, R, A (16 bits each)";
      break;
    // The remaining depths are told apart by the palette: 8 bits with one gives "8-bit palette
    // indices", without one "8-bit grey".
    default:
      sent =
          std::to_string(bitsPerPixel) + "-bit " + (palette.empty() ? "grey" : "palette indices");
  }
  return description + ", sent as " + sent;
}

std::unique_ptr<ImageSource> openImage(const std::string& path, std::string* error, env::Env& env,
                                       Opening opening, const ReadCancel* cancel) {
  // Told by the file's first bytes, never by its name.
  static const ImageReader* const kReaders[] = {&kPnmReader, &kPngReader, &kJpegReader,
                                                &kTiffReader, &kWebpReader};
  std::unique_ptr<InputFile> file = InputFile::open(path, env, cancel, error);
  if (file == nullptr) return nullptr;
  const std::vector<std::uint8_t> signature = file->peek(12);
  // Asked before the readers are: a failed read also leaves few or no bytes, and would otherwise
  // be reported as an empty or unknown file.
  if (file->failed()) {
    *error = file->error();
    return nullptr;
  }
  for (const ImageReader* reader : kReaders) {
    if (reader->recognises(signature)) return reader->open(std::move(file), env, opening, error);
  }
  if (signature.empty()) {
    *error = "the file is empty";
  } else if (const char* format = unreadFormat(signature)) {
    *error = std::string("it is a ") + format + " image; korvane-run reads " + kFormatsRead;
  } else {
    *error = std::string("not an image korvane-run reads (") + kFormatsRead + ")";
  }
  return nullptr;
}

}  // namespace korvane::imagein
