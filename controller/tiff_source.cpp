// TIFF through libtiff: strips and tiles (a row of tiles at a time),
// chunky and planar, 1, 2, 4, 8 and 16 bits unsigned; grey, palette, RGB
// and alpha (associated alpha un-premultiplied), YCbCr through libtiff's own
// conversion; every compression libtiff here decodes. The main image is
// read (the first directory that is not an overview). TIFF needs to be read
// at any place: from a pipe it is first kept in TMPDIR.

#include <geo_normalize.h>
#include <geotiff.h>
#include <geovalues.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <utility>
#include <vector>

#include "controller/image_decoders.h"
#include "controller/scratch_file.h"
#include "quarnel/geotiff_tags.h"

namespace korvane::controller {
namespace {

// Keeps the first message only, as later ones are often consequences of it. `message` is the
// source's message_, which fill() clears before reading. Returning 1 tells libtiff the error is
// handled, so its global handler does not print it too.
int keepError(TIFF*, void* message, const char* module, const char* format, va_list args) {
  char text[300];
  std::vsnprintf(text, sizeof text, format, args);
  auto* kept = static_cast<std::string*>(message);
  if (kept->empty()) *kept = module != nullptr ? std::string(module) + ": " + text : text;
  return 1;
}

int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Gives the standard's default when the file omits a tag, such as 1 bit per sample, and 0 where
// there is no default. Use it only for tags libtiff returns as a single 16-bit value: the variadic
// call cannot check the pointer's type.
std::uint16_t field16(TIFF* tiff, ttag_t tag) {
  std::uint16_t value = 0;
  TIFFGetFieldDefaulted(tiff, tag, &value);
  return value;
}

// open() comes first and once; then each readLine() gives the next row, top to bottom. Rows pass
// from libtiff through fill() into buffer_, and through convert() into the library's layout.
// libtiff's own words gather in message_, while error_ holds what a failed readLine() reports.
class TiffSource : public ImageSource {
 public:
  TiffSource(std::unique_ptr<InputFile> file) : file_(std::move(file)) {}
  ~TiffSource() override {
    // Runs before the members are destroyed, so the files under the handle are still there. It
    // also closes the duplicate descriptor the handle was opened on.
    if (tiff_ != nullptr) TIFFClose(tiff_);
  }

  bool open(std::string* error) {
    if (!openHandle(error)) return false;
    // The order matters: tags are read from libtiff's current directory, so the main image must be
    // selected before describe() and readPlace() ask for them.
    if (!findMainImage(error) || !describe(error)) {
      if (error->empty()) *error = message_;
      return false;
    }
    readPlace();
    return true;
  }

  bool readLine(std::uint8_t* line) override {
    // Refills once the buffered rows are used up: with tiles 256 high, rows 0 to 255 come from one
    // fill and row 256 starts the next. Strips are refilled for every row.
    if (row_ == rowsBuffered_ + bufferFirst_ || rowsBuffered_ == 0) {
      if (!fill()) return false;
    }
    const std::uint8_t* at =
        buffer_.data() + static_cast<std::size_t>(row_ - bufferFirst_) * rowBytes_;
    convert(at, line);
    ++row_;
    return true;
  }

 private:
  bool openHandle(std::string* error) {
    int descriptor = -1;
    if (file_->seekable()) {
      // libtiff closes the descriptor it is given, so it gets a duplicate and file_ keeps its own.
      descriptor = dup(file_->descriptor());
    } else {
      // From a pipe: the file goes to TMPDIR first, as libtiff reads at
      // any place.
      store_ = ScratchFile::create(error);
      if (store_ == nullptr) return false;
      std::vector<std::uint8_t> piece(1 << 20);
      std::uint64_t at = 0;
      for (std::size_t got; (got = file_->read(piece.data(), piece.size())) > 0; at += got) {
        if (!store_->write(piece.data(), got, at)) {
          *error = store_->error();
          return false;
        }
      }
      // read() returns 0 both at the end of the input and on failure; only failed() tells a
      // complete copy from one cut short.
      if (file_->failed()) {
        *error = file_->error();
        return false;
      }
      descriptor = dup(store_->descriptor());
    }
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    // The handlers belong to this handle, not to the whole process. They hold the address of
    // message_, so the source must stay at one address while the handle is open.
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepError, &message_);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreWarning, nullptr);
    // Duplicates share one file position and libtiff reads the header from wherever it stands, so
    // earlier reads of the input must be undone.
    lseek(descriptor, 0, SEEK_SET);
    quarnel::learnGeoTiffTags();
    tiff_ = descriptor < 0 ? nullptr : TIFFFdOpenExt(descriptor, "input", "r", options);
    TIFFOpenOptionsFree(options);
    if (tiff_ == nullptr) {
      // libtiff takes over the descriptor only when the open succeeds; after a failure it still
      // has to be closed here.
      if (descriptor >= 0) close(descriptor);
      *error = message_.empty() ? "not a TIFF libtiff can read" : message_;
      return false;
    }
    return true;
  }

  // The main image: the first directory that is not a reduced-resolution
  // overview (a map's own overviews follow it).
  bool findMainImage(std::string*) {
    // Opening has already read the first directory, so it is tested before TIFFReadDirectory moves
    // on.
    do {
      std::uint32_t type = 0;
      TIFFGetFieldDefaulted(tiff_, TIFFTAG_SUBFILETYPE, &type);
      // The type is a set of flags, so one bit is tested: 2 (a page) is accepted, while 1 and 3
      // are passed over.
      if ((type & FILETYPE_REDUCEDIMAGE) == 0) return true;
    } while (TIFFReadDirectory(tiff_));
    // Every directory was marked as an overview: go back and use the first.
    TIFFSetDirectory(tiff_, 0);
    return true;
  }

  bool describe(std::string* error) {
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height);
    bits_ = field16(tiff_, TIFFTAG_BITSPERSAMPLE);
    samplesPerPixel_ = field16(tiff_, TIFFTAG_SAMPLESPERPIXEL);
    const std::uint16_t sampleFormat = field16(tiff_, TIFFTAG_SAMPLEFORMAT);
    const std::uint16_t compression = field16(tiff_, TIFFTAG_COMPRESSION);
    photometric_ = field16(tiff_, TIFFTAG_PHOTOMETRIC);
    planar_ = field16(tiff_, TIFFTAG_PLANARCONFIG) == PLANARCONFIG_SEPARATE;
    // A missing size tag leaves 0 and is caught here as well. The upper limit keeps both sides
    // within the signed 32-bit fields of format_.
    if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff) {
      *error = "the TIFF's size " + std::to_string(width) + " x " + std::to_string(height) +
               " is outside 1 to 2147483647 a side";
      return false;
    }
    if (sampleFormat == SAMPLEFORMAT_IEEEFP || sampleFormat == SAMPLEFORMAT_COMPLEXIEEEFP) {
      *error = "its samples are floating point; korvane-run reads unsigned integer samples";
      return false;
    }
    if (sampleFormat == SAMPLEFORMAT_INT || sampleFormat == SAMPLEFORMAT_COMPLEXINT) {
      *error = "its samples are signed integers; korvane-run reads unsigned integer samples";
      return false;
    }
    // Asked before any pixel is read, so the user learns the real reason at once and not from a
    // failed read halfway through.
    if (!TIFFIsCODECConfigured(compression)) {
      *error = "its compression (" + std::to_string(compression) + ") is one libtiff here lacks";
      return false;
    }
    if (bits_ != 1 && bits_ != 2 && bits_ != 4 && bits_ != 8 && bits_ != 16) {
      *error = "its samples have " + std::to_string(bits_) +
               " bits; korvane-run reads 1, 2, 4, 8 and 16";
      return false;
    }
    format_.width = static_cast<std::int32_t>(width);
    format_.height = static_cast<std::int32_t>(height);
    // Extra samples: the first one that is alpha is kept, the rest dropped.
    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetField(tiff_, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    const int extras = extraCount;
    // Extra samples come after the colours. With four samples of which one is extra, colours_ is 3
    // and the extra has index 3. The array `extra` belongs to libtiff and is not freed here.
    colours_ = samplesPerPixel_ - extras;
    for (int k = 0; k < extras; ++k) {
      if (extra[k] == EXTRASAMPLE_ASSOCALPHA || extra[k] == EXTRASAMPLE_UNASSALPHA) {
        alpha_ = colours_ + k;
        associated_ = extra[k] == EXTRASAMPLE_ASSOCALPHA;
        break;
      }
    }
    std::string kind;
    switch (photometric_) {
      case PHOTOMETRIC_MINISBLACK:
      case PHOTOMETRIC_MINISWHITE:
        kind = "grey";
        if (colours_ != 1) return refuse(error, "a grey image with several colour samples");
        break;
      case PHOTOMETRIC_PALETTE:
        kind = "palette";
        if (colours_ != 1 || bits_ > 8) return refuse(error, "a palette of more than 8 bits");
        break;
      case PHOTOMETRIC_RGB:
        kind = "RGB";
        if (colours_ != 3) return refuse(error, "an RGB image without three colour samples");
        break;
      case PHOTOMETRIC_YCBCR:
        // libtiff turns JPEG-compressed YCbCr into RGB itself.
        if (compression != COMPRESSION_JPEG || planar_) {
          return refuse(error, "YCbCr other than JPEG-compressed");
        }
        // Must be set before sizes are asked for or pixels read, because it changes what libtiff
        // delivers: three full samples a pixel, even where the file stores its colour at a lower
        // resolution.
        TIFFSetField(tiff_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        kind = "YCbCr (JPEG)";
        colours_ = 3;
        break;
      case PHOTOMETRIC_SEPARATED:
        return refuse(error, "CMYK");
      default:
        return refuse(error, "photometric interpretation " + std::to_string(photometric_));
    }
    if (alpha_ >= 0 && bits_ < 8) return refuse(error, "alpha below 8 bits");
    // convert() gathers colour and alpha in whole bytes, and a sample of fewer than 8 bits would
    // give it a sample size of 0.
    if ((colours_ == 3 || alpha_ >= 0) && bits_ < 8) {
      return refuse(error, "colour below 8 bits a sample");
    }
    const bool hasAlpha = alpha_ >= 0;
    if (photometric_ == PHOTOMETRIC_PALETTE) {
      std::uint16_t *red, *green, *blue;
      if (!TIFFGetField(tiff_, TIFFTAG_COLORMAP, &red, &green, &blue)) {
        *error = "the palette image has no colour map";
        return false;
      }
      for (int k = 0; k < (1 << bits_); ++k) {
        // Scales 16 bits to 8 with rounding: 65535 becomes 255 and 32768 becomes 128. The three
        // results are packed with red highest and blue lowest.
        const auto eight = [](std::uint16_t v) { return (v * 255 + 32767) / 65535; };
        format_.palette.push_back(eight(red[k]) << 16 | eight(green[k]) << 8 | eight(blue[k]));
      }
      format_.bitsPerPixel = bits_ == 2 ? 4 : bits_;
    } else if (colours_ == 1 && !hasAlpha) {
      format_.bitsPerPixel = bits_ == 2 ? 4 : bits_;
    } else {
      // Grey with alpha is widened to four samples, since the grey fills all three colours. At 8
      // bits that makes 32 bits a pixel, and plain RGB 24; at 16 bits they are 64 and 48.
      format_.bitsPerPixel = (hasAlpha || colours_ == 1 ? 4 : 3) * bits_;
    }
    if (photometric_ == PHOTOMETRIC_YCBCR) {
      // Decoded as RGB, three samples a pixel, chunky.
      samplesPerPixel_ = 3;
    }
    tiled_ = TIFFIsTiled(tiff_) != 0;
    if (tiled_) {
      TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &tileWidth_);
      TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &tileHeight_);
      // fill() divides by the tile height and steps across the image by the tile width; a zero
      // would crash the one and never end the other.
      if (tileWidth_ == 0 || tileHeight_ == 0) return refuse(error, "tiles of no size");
    }
    // A row is kept as one piece when chunky, or as one piece per sample, side by side, when
    // planar. Each piece is rounded up to whole bytes: 10 pixels of 1 bit take 2 bytes. RGB of 8
    // bits and 100 pixels gives one piece of 300 bytes or three of 100.
    const int planes = planar_ ? samplesPerPixel_ : 1;
    const int samplesInRow = planar_ ? 1 : samplesPerPixel_;
    planeRowBytes_ = (static_cast<std::size_t>(width) * samplesInRow * bits_ + 7) / 8;
    rowBytes_ = planeRowBytes_ * static_cast<std::size_t>(planes);
    format_.description = "TIFF, " + kind + (hasAlpha ? " and alpha" : "") + ", " +
                          std::to_string(bits_) + " bits per sample" + (tiled_ ? ", tiled" : "") +
                          (planar_ ? ", planar" : "");
    return true;
  }

  // A GeoTIFF's coordinate system, placement and nodata, carried to the map.
  void readPlace() {
    ImagePlace& place = format_.place;
    std::uint16_t count = 0;
    double* values = nullptr;
    double* tie = nullptr;
    std::uint16_t ties = 0;
    // The tag is a 4 by 4 matrix, row by row, of which the first two rows are used. The
    // transform's order is x origin, x per column, x per row, then the same three for y. When
    // present, the matrix wins over scale and tie point.
    if (TIFFGetField(tiff_, TIFFTAG_GEOTRANSMATRIX, &count, &values) && count >= 8) {
      place.transform = {values[3], values[0], values[1], values[7], values[4], values[5]};
      place.placed = true;
    } else if (TIFFGetField(tiff_, TIFFTAG_GEOPIXELSCALE, &count, &values) && count >= 2 &&
               TIFFGetField(tiff_, TIFFTAG_GEOTIEPOINTS, &ties, &tie) && ties >= 6) {
      // The tie point may name any pixel; the corner of pixel (0, 0) follows.
      place.transform = {tie[3] - tie[0] * values[0], values[0], 0,
                         tie[4] + tie[1] * values[1], 0,         -values[1]};
      // Only the first tie point is used. If it puts pixel (10, 20) at x 500000, y 4000000 and the
      // scale is 2, the corner is x 499980, y 4000040. The y step is negative because rows run
      // downwards.
      place.placed = true;
    }
    if (GTIF* keys = GTIFNew(tiff_)) {
      // A key that is absent leaves its variable as set here, so a file that does not say counts
      // as pixel-is-area and gets no coordinate system.
      std::uint16_t model = 0, raster = RasterPixelIsArea, code = 0;
      GTIFKeyGet(keys, GTModelTypeGeoKey, &model, 0, 1);
      GTIFKeyGet(keys, GTRasterTypeGeoKey, &raster, 0, 1);
      if (model == ModelTypeGeographic) GTIFKeyGet(keys, GeographicTypeGeoKey, &code, 0, 1);
      if (model == ModelTypeProjected) GTIFKeyGet(keys, ProjectedCSTypeGeoKey, &code, 0, 1);
      // A user-defined system has no EPSG number to pass on, so crs is left as it was.
      if (code != 0 && code != KvUserDefined) place.crs = "EPSG:" + std::to_string(code);
      // A point's value is the pixel's centre: the corner is half a pixel off.
      if (place.placed && raster == RasterPixelIsPoint) {
        quarnel::GeoTransform& t = place.transform;
        // With a pixel size of 2, a centre at x 100, y 50 gives the corner x 99, y 51: the
        // negative y step moves it up. The rotation terms count too, as half a pixel goes along
        // both axes.
        t[0] -= (t[1] + t[2]) / 2;
        t[3] -= (t[4] + t[5]) / 2;
      }
      GTIFFree(keys);
    }
    char* nodata = nullptr;
    std::uint32_t length = 0;
    if (TIFFGetField(tiff_, quarnel::kNodataTag, &length, &nodata) && nodata != nullptr) {
      // Stops at the first zero byte but never reads past the tag's length, so the text need not
      // be terminated.
      place.nodata.assign(nodata, strnlen(nodata, length));
    }
  }

  // Returns false so a caller can refuse in one return statement. `what` must read on from "it is
  // a TIFF of".
  bool refuse(std::string* error, const std::string& what) {
    *error = "it is a TIFF of " + what + ", which korvane-run does not read";
    return false;
  }

  // The next rows: one strip's row at a time, or a whole row of tiles.
  bool fill() {
    // keepError() does not replace a message it already has, so an old one would be reported for a
    // new failure.
    message_.clear();
    const int planes = planar_ ? samplesPerPixel_ : 1;
    bufferFirst_ = row_;
    if (!tiled_) {
      rowsBuffered_ = 1;
      buffer_.resize(rowBytes_);
      if (!planar_) {
        // Rows are asked for strictly in order, so libtiff can carry on through a compressed strip
        // without decoding it again from its start.
        if (TIFFReadScanline(tiff_, buffer_.data(), static_cast<std::uint32_t>(row_), 0) < 0) {
          return readFailed();
        }
        return true;
      }
      // The first row asked for pays for decoding all planes; later rows only read them back.
      if (planes_ == nullptr && !spoolPlanes()) return false;
      for (int plane = 0; plane < planes; ++plane) {
        // Planes lie one after the other. With 100 rows of 50 bytes, row 2 of plane 1 starts at
        // (100 + 2) * 50 = 5100.
        const std::uint64_t at =
            (static_cast<std::uint64_t>(plane) * format_.height + row_) * planeRowBytes_;
        if (!planes_->read(buffer_.data() + plane * planeRowBytes_, planeRowBytes_, at)) {
          error_ = planes_->error();
          return false;
        }
      }
      return true;
    }
    // Rounds down to the top of the tile row. For an image 600 high with tiles of 256, the tops
    // are 0, 256 and 512, and the last fill holds only 88 rows; the tiles' padding below the image
    // is left out.
    const std::uint32_t top = static_cast<std::uint32_t>(row_) / tileHeight_ * tileHeight_;
    bufferFirst_ = top;
    rowsBuffered_ = static_cast<std::int32_t>(
        std::min<std::uint32_t>(tileHeight_, static_cast<std::uint32_t>(format_.height) - top));
    buffer_.assign(rowBytes_ * static_cast<std::size_t>(rowsBuffered_), 0);
    const std::size_t tileBytes = static_cast<std::size_t>(TIFFTileSize(tiff_));
    tile_.resize(tileBytes);
    const int samplesInRow = planar_ ? 1 : samplesPerPixel_;
    const std::size_t tileRowBytes =
        (static_cast<std::size_t>(tileWidth_) * samplesInRow * bits_ + 7) / 8;
    for (int plane = 0; plane < planes; ++plane) {
      for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(format_.width); x += tileWidth_) {
        if (TIFFReadTile(tiff_, tile_.data(), x, top, 0, static_cast<std::uint16_t>(plane)) < 0) {
          return readFailed();
        }
        const std::size_t from = static_cast<std::size_t>(x) * samplesInRow * bits_ / 8;
        // The last tile may reach past the right edge. With 600 pixels of 8 bits in one sample and
        // tiles 256 wide, the third starts at byte 512 and gives 88 bytes.
        const std::size_t count = std::min(tileRowBytes, planeRowBytes_ - from);
        for (std::int32_t r = 0; r < rowsBuffered_; ++r) {
          std::memcpy(buffer_.data() + r * rowBytes_ + plane * planeRowBytes_ + from,
                      tile_.data() + r * tileRowBytes, count);
        }
      }
    }
    return true;
  }

  // Planes in strips are decoded one after the other, each from its start
  // (reading them row by row in turn would decode each strip again and
  // again), into TMPDIR.
  bool spoolPlanes() {
    std::string error;
    planes_ = ScratchFile::create(&error);
    if (planes_ == nullptr) {
      error_ = error;
      return false;
    }
    std::vector<std::uint8_t> row(planeRowBytes_);
    // All planes are stored, also those convert() will not use, so a plane's number alone gives
    // its place in the file.
    for (int plane = 0; plane < samplesPerPixel_; ++plane) {
      for (std::int32_t y = 0; y < format_.height; ++y) {
        if (TIFFReadScanline(tiff_, row.data(), static_cast<std::uint32_t>(y),
                             static_cast<std::uint16_t>(plane)) < 0) {
          return readFailed();
        }
        const std::uint64_t at =
            (static_cast<std::uint64_t>(plane) * format_.height + y) * planeRowBytes_;
        if (!planes_->write(row.data(), planeRowBytes_, at)) {
          error_ = planes_->error();
          return false;
        }
      }
    }
    return true;
  }

  bool readFailed() {
    error_ = message_.empty() ? "cannot read the TIFF's pixels" : message_;
    return false;
  }

  // One row as read (planes side by side when planar) to the library's line.
  void convert(const std::uint8_t* row, std::uint8_t* line) {
    const std::size_t width = static_cast<std::size_t>(format_.width);
    if (colours_ == 1 && alpha_ < 0) {
      if (bits_ == 2) {
        // Two bits to four: indices keep their value, grey its brightness.
        widenTwoBits(row, width, photometric_ == PHOTOMETRIC_PALETTE ? 1 : 5,
                     photometric_ == PHOTOMETRIC_MINISWHITE, line);
        return;
      }
      const std::size_t bytes = format_.lineBytes();
      if (photometric_ == PHOTOMETRIC_MINISWHITE) {
        // The count is in samples at 16 bits and in bytes at lower depths, as invert() expects.
        invert(row, line, bits_ == 16 ? width : bytes);
      } else {
        std::memcpy(line, row, bytes);
      }
      return;
    }
    // Colour or alpha: gather the samples kept (grey or R, G, B, then
    // alpha) pixel by pixel, then the library's order.
    const int kept = (colours_ == 1 ? 1 : 3) + (alpha_ >= 0 ? 1 : 0);
    const int sampleBytes = bits_ / 8;
    gathered_.resize(width * static_cast<std::size_t>(kept) * sampleBytes);
    // Lists which stored samples to keep. For RGB with an unspecified extra sample before alpha,
    // that is 0, 1, 2 and 4, so sample 3 is dropped.
    std::vector<int> sources;
    for (int s = 0; s < (colours_ == 1 ? 1 : 3); ++s) sources.push_back(s);
    if (alpha_ >= 0) sources.push_back(alpha_);
    for (std::size_t x = 0; x < width; ++x) {
      for (int k = 0; k < kept; ++k) {
        const int s = sources[static_cast<std::size_t>(k)];
        // For 8-bit samples in a row 100 pixels wide, sample 2 of pixel 7 is at byte 207 when
        // planar, and at byte 23 when chunky with three samples a pixel.
        const std::uint8_t* from = planar_ ? row + s * planeRowBytes_ + x * sampleBytes
                                           : row + (x * samplesPerPixel_ + s) * sampleBytes;
        std::memcpy(gathered_.data() + (x * kept + k) * sampleBytes, from, sampleBytes);
      }
    }
    // Only the grey sample, first in each pixel, is turned over; the alpha after it keeps its
    // meaning.
    if (photometric_ == PHOTOMETRIC_MINISWHITE) {
      for (std::size_t x = 0; x < width; ++x)
        invertSample(gathered_.data() + x * kept * sampleBytes);
    }
    if (associated_) unpremultiply(width, kept);
    toLibraryLine(gathered_.data(), width, kept == 1 ? 1 : kept, bits_, line);
  }

  void invert(const std::uint8_t* row, std::uint8_t* line, std::size_t count) const {
    if (bits_ == 16) {
      const auto* in = reinterpret_cast<const std::uint16_t*>(row);
      auto* out = reinterpret_cast<std::uint16_t*>(line);
      // Flipping all bits is 65535 minus the value: 1000 becomes 64535. The cast drops the upper
      // bits that came with promotion to int.
      for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<std::uint16_t>(~in[k]);
      return;
    }
    invertPacked(row, count, static_cast<std::size_t>(format_.width) * bits_, line);
  }

  void invertSample(std::uint8_t* sample) const {
    if (bits_ == 16) {
      std::uint16_t value;
      // Copied out and back because a sample inside a byte buffer is not addressed as a 16-bit
      // object.
      std::memcpy(&value, sample, 2);
      value = static_cast<std::uint16_t>(~value);
      std::memcpy(sample, &value, 2);
    } else {
      *sample = static_cast<std::uint8_t>(~*sample);
    }
  }

  // Associated alpha holds colours multiplied by alpha; the library takes
  // them unassociated: c = c * maximum / a, rounded, where a is not 0.
  void unpremultiply(std::size_t width, int kept) {
    // Relies on convert() having put alpha last, right after the colours.
    const int colours = kept - 1;
    if (bits_ == 8) {
      for (std::size_t x = 0; x < width; ++x) {
        std::uint8_t* pixel = gathered_.data() + x * kept;
        const unsigned alpha = pixel[colours];
        if (alpha == 0) continue;
        for (int c = 0; c < colours; ++c) {
          // At alpha 128, a colour of 64 becomes (64 * 255 + 64) / 128 = 128. A colour larger than
          // its alpha, such as 200 at alpha 100, would come to 510 and is held at 255.
          pixel[c] =
              static_cast<std::uint8_t>(std::min(255u, (pixel[c] * 255u + alpha / 2) / alpha));
        }
      }
      return;
    }
    for (std::size_t x = 0; x < width; ++x) {
      // Four are enough: with alpha, a pixel has two samples kept or four. At alpha 32768, a
      // colour of 16384 becomes 32768.
      std::uint16_t pixel[4];
      std::memcpy(pixel, gathered_.data() + x * kept * 2, static_cast<std::size_t>(kept) * 2);
      const std::uint64_t alpha = pixel[colours];
      if (alpha == 0) continue;
      for (int c = 0; c < colours; ++c) {
        pixel[c] = static_cast<std::uint16_t>(
            std::min<std::uint64_t>(65535, (pixel[c] * 65535ull + alpha / 2) / alpha));
      }
      std::memcpy(gathered_.data() + x * kept * 2, pixel, static_cast<std::size_t>(kept) * 2);
    }
  }

  std::unique_ptr<InputFile> file_;
  std::unique_ptr<ScratchFile> store_;   // the file, when read from a pipe
  std::unique_ptr<ScratchFile> planes_;  // planes in strips, decoded
  TIFF* tiff_ = nullptr;
  // The first libtiff error since it was last cleared.
  std::string message_;
  int bits_ = 8;
  // Samples stored for each pixel, dropped extras included; it sets the stride within a row.
  int samplesPerPixel_ = 1;
  int colours_ = 1;
  int alpha_ = -1;  // the sample that is alpha
  bool associated_ = false;
  std::uint16_t photometric_ = 0;
  bool planar_ = false;
  bool tiled_ = false;
  std::uint32_t tileWidth_ = 0;
  std::uint32_t tileHeight_ = 0;
  // One plane's share of a row; the same as rowBytes_ when chunky.
  std::size_t planeRowBytes_ = 0;
  std::size_t rowBytes_ = 0;
  std::vector<std::uint8_t> buffer_;  // rows from bufferFirst_
  // One decoded tile, of a single plane when planar, before its rows are copied into buffer_.
  std::vector<std::uint8_t> tile_;
  std::vector<std::uint8_t> gathered_;
  std::int32_t bufferFirst_ = 0;
  std::int32_t rowsBuffered_ = 0;
  // The next row to hand out; it only moves forward.
  std::int32_t row_ = 0;
};

}  // namespace

// Takes the file over for good: on failure it is destroyed with the source, so the caller cannot
// go on to read it.
std::unique_ptr<ImageSource> openTiff(std::unique_ptr<InputFile> file, std::string* error) {
  auto source = std::make_unique<TiffSource>(std::move(file));
  if (!source->open(error)) return nullptr;
  return source;
}

}  // namespace korvane::controller
