// TIFF through libtiff: strips and tiles (a row of tiles at a time),
// chunky and planar, 1, 2, 4, 8 and 16 bits unsigned; grey, palette, RGB
// and alpha (associated alpha un-premultiplied), YCbCr through libtiff's own
// conversion; old-style JPEG through libtiff's RGBA interface; every
// compression libtiff here decodes. The main image is read (the first
// directory that is not an overview). TIFF needs to be read at any place:
// from a pipe it is first kept in TMPDIR.
//
// Nothing is decoded before its stored data is known to exist and to be
// able to hold what it declares; a libtiff warning or error while pixels
// are decoded means lost or invented pixels and fails the read.

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "imagein/geotiff_place.h"
#include "imagein/image_decoders.h"
#include "imagein/mask_alpha.h"
#include "imagein/scratch_file.h"
#include "mapdesc/gdal_metadata.h"
#include "mapdesc/tiff_glue.h"

namespace korvane::imagein {
namespace {

// What libtiff may allocate at once for this reader: far more than any
// sound strip or tile of ours needs, and a bound where a file lies.
constexpr tmsize_t kMostLibtiffAllocation = tmsize_t{1} << 30;

// libtiff's warnings while pixels are decoded: lost or invented pixels,
// except the one said of every old-style JPEG as it starts (about the
// format, not the data), and the one said of a last JPEG strip coded taller
// than the rows left, whose rows past the image libtiff drops. Its word
// that it put sizes of its own in place of the file's strip or tile byte
// counts means pixels read by a guess.
struct TiffWords {
  std::string warning;
  std::string guessedSizes;

  void heard(const std::string& text) {
    static const char* const kHarmless[] = {"Deprecated and troublesome old-style JPEG",
                                            "JPEG strip size exceeds expected dimensions"};
    for (const char* harmless : kHarmless) {
      if (text.find(harmless) != std::string::npos) return;
    }
    if (warning.empty()) warning = text;
    if (guessedSizes.empty() && text.find("ByteCounts") != std::string::npos) {
      guessedSizes = text;
    }
  }
};

std::uint16_t field16(TIFF* tiff, ttag_t tag) {
  std::uint16_t value = 0;
  TIFFGetFieldDefaulted(tiff, tag, &value);
  return value;
}

// The wide bound of codecs whose longest run is not known here, such as
// LERC, which codes a tile of one value in some 70 bytes whatever its size.
constexpr std::uint64_t kUnknownExpansion = 65536;

// What the strips or tiles of a compression without a known bound may
// declare past kUnknownExpansion times their bytes, together in a row of
// them: memory the file's bytes do not account for, held once.
constexpr std::uint64_t kBeyondBoundAllowance = std::uint64_t{64} << 20;

// The most pixel bytes one stored byte can decode to under `compression`,
// from how each codec codes its longest run; 0 for codecs measured by rows
// (CCITT: a row can take a single bit). Those not listed get a wide bound.
std::uint64_t mostExpansion(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return 64;  // two bytes repeat one 128 times
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return 1032;
    case COMPRESSION_LZW:
      return 2048;  // a 12-bit code names a string at most one longer than the last
    case COMPRESSION_JPEG:
      return 4096;
    case COMPRESSION_ZSTD:
      return 32768;  // a 128 KiB block repeating one byte in four
    case COMPRESSION_LZMA:
      // A repeat of the longest match, 273 bytes, takes 12 range-coded
      // choices of at least 0.022 bits each, and each chunk of 2 MiB
      // at least 10 bytes more: under 8000 bytes a byte.
      return 8192;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
      return 0;
    default:
      return kUnknownExpansion;
  }
}

// Bits `count` from `from` (most significant first) to `to` at bit `at`.
void copyBits(const std::uint8_t* from, std::size_t count, std::uint8_t* to, std::size_t at) {
  if (at % 8 == 0 && count % 8 == 0) {
    std::memcpy(to + at / 8, from, count / 8);
    return;
  }
  for (std::size_t k = 0; k < count; ++k, ++at) {
    const int bit = (from[k / 8] >> (7 - k % 8)) & 1;
    const auto mask = static_cast<std::uint8_t>(0x80u >> (at % 8));
    to[at / 8] = static_cast<std::uint8_t>(bit != 0 ? to[at / 8] | mask : to[at / 8] & ~mask);
  }
}

// Where one libtiff handle reads the file: each handle its own place, so
// the planes' handles read one file side by side.
struct HandlePlace {
  env::Env& env;
  int file;
  std::uint64_t at;
  int failure = 0;  // the errno of a read that failed, 0 while none has

  // A failed read gives none of its bytes: libtiff takes it as a short
  // read, the pixels it lacks as an error. Told -1, libtiff clears a byte
  // before the strip's buffer.
  static tmsize_t read(thandle_t handle, void* data, tmsize_t size) {
    auto* place = static_cast<HandlePlace*>(handle);
    std::size_t got = 0;
    if (size <= 0) return 0;
    if (const int error =
            place->env.readAt(place->file, data, static_cast<std::size_t>(size), place->at, &got);
        error != 0) {
      place->failure = error;
      return 0;
    }
    place->at += got;
    return static_cast<tmsize_t>(got);
  }
  static tmsize_t write(thandle_t, void*, tmsize_t) { return -1; }
  static toff_t seek(thandle_t handle, toff_t offset, int whence) {
    auto* place = static_cast<HandlePlace*>(handle);
    std::uint64_t from = 0;
    if (whence == SEEK_CUR) from = place->at;
    if (whence == SEEK_END && place->env.fileSize(place->file, &from) != 0) {
      return static_cast<toff_t>(-1);
    }
    // libtiff gives a negative offset as its two's complement.
    const auto signedOffset = static_cast<std::int64_t>(offset);
    if (signedOffset < 0 && static_cast<std::uint64_t>(-signedOffset) > from) {
      return static_cast<toff_t>(-1);
    }
    place->at = from + offset;
    return place->at;
  }
  static int close(thandle_t handle) {
    delete static_cast<HandlePlace*>(handle);
    return 0;
  }
  static toff_t size(thandle_t handle) {
    auto* place = static_cast<HandlePlace*>(handle);
    std::uint64_t bytes = 0;
    return place->env.fileSize(place->file, &bytes) == 0 ? bytes : 0;
  }
  static int map(thandle_t, void**, toff_t*) { return 0; }
  static void unmap(thandle_t, void*, toff_t) {}
};

// Room a decoder writes into, not set beforehand, so that what a damaged
// strip or tile costs is what it decoded rather than what it declared.
template <typename T>
class Room {
 public:
  T* hold(std::size_t size) {
    if (size > size_) items_.reset(new T[size]), size_ = size;
    return items_.get();
  }
  const T* data() const { return items_.get(); }

 private:
  std::unique_ptr<T[]> items_;
  std::size_t size_ = 0;
};

// The band descriptions GDAL keeps, those a map can carry (no control
// characters but tab and line feed; the others are left empty).
std::vector<std::string> bandDescriptions(TIFF* tiff, int bands) {
  std::vector<std::string> out =
      mapdesc::gdalBandItems(mapdesc::gdalMetadataOf(tiff), bands, "DESCRIPTION", "description");
  for (std::string& text : out) {
    if (!mapdesc::isDescriptionText(text)) text.clear();
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// GDAL's plain items of the default domain, the file's and its first
// `bands` bands' (none where `bands` is 0): the key and the value as GDAL
// writes them (line breaks kept, other control characters left out). Items
// with a role GDAL reads as more than an item (a description, a colour, a
// scale) are taken apart. False with `error` set where a key holds '=',
// which GDAL never writes and a map's item cannot hold.
bool plainItems(TIFF* tiff, int bands, ImageFormat* format, std::string* error) {
  for (const mapdesc::GdalItem& item : mapdesc::gdalMetadataOf(tiff)) {
    if (!item.role.empty() || !item.domain.empty() || (item.band != -1 && item.band < 0) ||
        item.band >= bands) {
      continue;
    }
    const std::string key = mapdesc::gdalWrittenValue(item.name);
    std::pair<std::string, std::string> named;
    std::string takes;
    if (key.find('=') != std::string::npos ||
        !mapdesc::parseMetadataItem(key + "=" + mapdesc::gdalWrittenValue(item.value), &named,
                                    &takes)) {
      *error = "its metadata item '" + key + "' has a key holding '=', which a map's item cannot";
      return false;
    }
    if (item.band == -1) {
      format->metadata.push_back(std::move(named));
    } else {
      format->bandMetadata.push_back({item.band, std::move(named.first), std::move(named.second)});
    }
  }
  return true;
}

// The text tags GDAL shows as TIFFTAG_* items and gdal_translate carries
// (the document's name, its description, artist, host computer and
// copyright), first among the items, where a map can carry their text.
void tagItems(TIFF* tiff, ImageFormat* format) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const mapdesc::TiffTextTag& tag : mapdesc::kTiffTextTags) {
    char* text = nullptr;
    std::pair<std::string, std::string> named;
    std::string takes;
    if (tag.carried && TIFFGetField(tiff, tag.tag, &text) && text != nullptr && *text != '\0' &&
        mapdesc::parseMetadataItem(std::string(tag.item) + "=" + mapdesc::gdalWrittenValue(text),
                                   &named, &takes)) {
      items.push_back(std::move(named));
    }
  }
  format->metadata.insert(format->metadata.begin(), items.begin(), items.end());
}

// Pixels as points, which GDAL shows as the item AREA_OR_POINT=Point, so
// that the map says so too; an item of GDAL's metadata naming it is read
// over the keys, as GDAL reads it.
void pointItem(ImageFormat* format) {
  static const char kKey[] = "AREA_OR_POINT";
  const auto named = [](const auto& item) { return mapdesc::sameItemKey(item.first, kKey); };
  if (!format->place.pointPixels ||
      std::any_of(format->metadata.begin(), format->metadata.end(), named)) {
    return;
  }
  format->metadata.insert(format->metadata.begin(), {kKey, "Point"});
}

// Each of the first `bands` bands' scale, offset and unit type GDAL keeps,
// those a map can carry: finite numbers, text without control characters.
void bandScaling(TIFF* tiff, int bands, ImageFormat* format) {
  const std::vector<mapdesc::GdalItem> items = mapdesc::gdalMetadataOf(tiff);
  const auto numbers = [&](const char* name, const char* role) {
    std::vector<std::optional<double>> out;
    for (const std::string& text : mapdesc::gdalBandItems(items, bands, name, role)) {
      double number = 0;
      const bool finite = mapdesc::parseNumbers(text, 1, &number) && std::isfinite(number);
      out.push_back(finite ? std::optional<double>(number) : std::nullopt);
    }
    while (!out.empty() && !out.back()) out.pop_back();
    return out;
  };
  format->bandScales = numbers("SCALE", "scale");
  format->bandOffsets = numbers("OFFSET", "offset");
  format->bandUnits = mapdesc::gdalBandItems(items, bands, "UNITTYPE", "unittype");
  for (std::string& text : format->bandUnits) {
    if (!mapdesc::isMetadataText(text)) text.clear();
  }
  while (!format->bandUnits.empty() && format->bandUnits.back().empty()) {
    format->bandUnits.pop_back();
  }
}

class TiffSource : public ImageSource {
 public:
  TiffSource(std::unique_ptr<InputFile> file, env::Env& env) : file_(std::move(file)), env_(env) {}
  ~TiffSource() override {
    for (TIFF* handle : planeHandles_) TIFFClose(handle);
    if (maskTiff_ != nullptr) TIFFClose(maskTiff_);
    if (tiff_ != nullptr) TIFFClose(tiff_);
  }

  bool open(std::string* error) {
    if (!openFile(error)) return false;
    tiff_ = openHandle();
    if (tiff_ == nullptr) {
      *error = messages_.error.empty() ? "not a TIFF libtiff can read" : messages_.error;
      return false;
    }
    findMainImage();
    if (!words_.guessedSizes.empty()) {
      *error =
          "its strips' or tiles' sizes are wrong, and pixels read by a guess could be "
          "anything (libtiff: " +
          words_.guessedSizes + ")";
      return false;
    }
    if (!describe(error) || !readGeoTiffPlace(tiff_, &format_.place, error)) {
      if (error->empty()) *error = messages_.error;
      return false;
    }
    tagItems(tiff_, &format_);
    pointItem(&format_);
    if (!rgba_) emptyRow_ = emptyRow();
    lineBytes_ = format_.lineBytes();
    return findMask(error);
  }

  bool readLine(std::uint8_t* line) override {
    if (rowsBuffered_ == 0 || row_ == rowsBuffered_ + bufferFirst_) {
      if (!fill()) return false;
    }
    const auto inBuffer = static_cast<std::uint32_t>(row_ - bufferFirst_);
    const std::uint8_t* row =
        tiled_ && !rgba_ ? tileRow(inBuffer) : buffer_.data() + inBuffer * rowBytes_;
    if (maskTiff_ != nullptr) {
      unmasked_.resize(maskAlpha_.lineBytes());
      convert(row, unmasked_.data());
      if (!readMaskRow()) return false;
      maskAlpha_.apply(unmasked_.data(), maskShown_.data(), line);
    } else {
      convert(row, line);
    }
    ++row_;
    return true;
  }

 private:
  // The file to read, a copy in TMPDIR when it comes from a pipe.
  bool openFile(std::string* error) {
    descriptor_ = file_->descriptor();
    if (!file_->seekable()) {
      // From a pipe: the file goes to TMPDIR first, as libtiff reads at
      // any place.
      store_ = ScratchFile::create(env_, error);
      if (store_ == nullptr) return false;
      std::vector<std::uint8_t> piece(1 << 20);
      std::uint64_t at = 0;
      for (std::size_t got; (got = file_->read(piece.data(), piece.size())) > 0; at += got) {
        if (!store_->write(piece.data(), got, at)) {
          *error = store_->error();
          return false;
        }
      }
      if (file_->failed()) {
        *error = file_->error();
        return false;
      }
      descriptor_ = store_->descriptor();
    }
    if (const int failure = env_.fileSize(descriptor_, &fileBytes_); failure != 0) {
      *error = std::strerror(failure);
      return false;
    }
    return true;
  }

  // GDAL's per-dataset mask of the main image: a directory after it marked
  // a mask (not an overview's), of its size, one sample of 1 or 8 bits.
  // Read through a handle of its own, row by row beside the image.
  bool findMask(std::string* error) {
    TIFF* handle = openHandle();
    if (handle == nullptr) {
      *error = "cannot read the TIFF's header again to find its mask";
      return false;
    }
    // A directory the file fails to give is an error; one that is damaged
    // past the image's is no mask, as GDAL takes it.
    const auto readFailed = [&] {
      const int failure = static_cast<HandlePlace*>(TIFFClientdata(handle))->failure;
      if (failure == 0) return false;
      TIFFClose(handle);
      *error = std::string("cannot read the TIFF's directories to find its mask: ") +
               std::strerror(failure);
      return true;
    };
    if (!TIFFSetDirectory(handle, directory_)) {
      if (readFailed()) return false;
      TIFFClose(handle);
      return true;
    }
    bool found = false;
    while (!found && TIFFReadDirectory(handle)) {
      std::uint32_t type = 0, width = 0, height = 0;
      TIFFGetFieldDefaulted(handle, TIFFTAG_SUBFILETYPE, &type);
      TIFFGetField(handle, TIFFTAG_IMAGEWIDTH, &width);
      TIFFGetField(handle, TIFFTAG_IMAGELENGTH, &height);
      const std::uint16_t bits = field16(handle, TIFFTAG_BITSPERSAMPLE);
      found = (type & FILETYPE_MASK) != 0 && (type & FILETYPE_REDUCEDIMAGE) == 0 &&
              width == static_cast<std::uint32_t>(format_.width) &&
              height == static_cast<std::uint32_t>(format_.height) &&
              field16(handle, TIFFTAG_SAMPLESPERPIXEL) == 1 && (bits == 1 || bits == 8);
    }
    // Directories that cannot be read past the image's are not its mask.
    clearMessages();
    if (!found) {
      if (readFailed()) return false;
      TIFFClose(handle);
      return true;
    }
    maskTiff_ = handle;
    maskBits_ = field16(handle, TIFFTAG_BITSPERSAMPLE);
    maskTiled_ = TIFFIsTiled(handle) != 0;
    if (maskTiled_) {
      TIFFGetField(handle, TIFFTAG_TILEWIDTH, &maskTileWidth_);
      TIFFGetField(handle, TIFFTAG_TILELENGTH, &maskTileHeight_);
      if (maskTileWidth_ == 0 || maskTileHeight_ == 0)
        return refuse(error, "a mask of tiles of no size");
    }
    std::string refusal;
    return maskAlpha_.carry(&format_, &refusal) || refuse(error, refusal);
  }

  // The mask's row at row_, a byte a pixel (0: hidden), into maskShown_.
  bool readMaskRow() {
    const auto width = static_cast<std::uint32_t>(format_.width);
    const std::size_t rowBytes = (std::size_t{width} * maskBits_ + 7) / 8;
    const std::uint8_t* bits = nullptr;
    clearMessages();
    if (!maskTiled_) {
      std::uint8_t* row = maskRows_.hold(rowBytes);
      if (TIFFReadScanline(maskTiff_, row, static_cast<std::uint32_t>(row_), 0) < 0 || damaged()) {
        return maskFailed();
      }
      bits = row;
    } else {
      const auto r = static_cast<std::uint32_t>(row_) % maskTileHeight_;
      const std::size_t tileRow = (std::size_t{maskTileWidth_} * maskBits_ + 7) / 8;
      if (r == 0) {
        std::uint8_t* rows = maskRows_.hold(rowBytes * maskTileHeight_);
        std::uint8_t* tile = maskTile_.hold(static_cast<std::size_t>(TIFFTileSize(maskTiff_)));
        for (std::uint32_t x = 0; x < width; x += maskTileWidth_) {
          if (TIFFReadTile(maskTiff_, tile, x, static_cast<std::uint32_t>(row_), 0, 0) < 0 ||
              damaged()) {
            return maskFailed();
          }
          const std::uint32_t count = std::min(maskTileWidth_, width - x);
          for (std::uint32_t k = 0; k < maskTileHeight_; ++k) {
            copyBits(tile + k * tileRow, std::size_t{count} * maskBits_, rows + k * rowBytes,
                     std::size_t{x} * maskBits_);
          }
        }
      }
      bits = maskRows_.data() + r * rowBytes;
    }
    maskShown_.resize(width);
    for (std::uint32_t x = 0; x < width; ++x) {
      maskShown_[x] = maskBits_ == 8 ? bits[x] : (bits[x / 8] >> (7 - x % 8)) & 1;
    }
    return true;
  }

  bool maskFailed() {
    return fail(damaged() ? "its mask is damaged (libtiff: " + firstMessage() + ")"
                          : "cannot read the TIFF's mask");
  }

  // A libtiff handle on the file, reading it through the Env at a place of
  // its own ("m": not mapped, so a file cut short while it is read is an
  // error, not SIGBUS).
  TIFF* openHandle() {
    auto* place = new HandlePlace{env_, descriptor_, 0};
    TIFFOpenOptions* options = mapdesc::keepingMessages(&messages_, kMostLibtiffAllocation);
    TIFF* tiff = TIFFClientOpenExt("input", "rm", place, HandlePlace::read, HandlePlace::write,
                                   HandlePlace::seek, HandlePlace::close, HandlePlace::size,
                                   HandlePlace::map, HandlePlace::unmap, options);
    TIFFOpenOptionsFree(options);
    // A handle that did not open never closes its place.
    if (tiff == nullptr) delete place;
    return tiff;
  }

  // The main image: the first directory that is not a reduced-resolution
  // overview (a map's own overviews follow it).
  void findMainImage() {
    bool found = false;
    do {
      std::uint32_t type = 0;
      TIFFGetFieldDefaulted(tiff_, TIFFTAG_SUBFILETYPE, &type);
      found = (type & FILETYPE_REDUCEDIMAGE) == 0;
    } while (!found && TIFFReadDirectory(tiff_));
    if (!found) TIFFSetDirectory(tiff_, 0);
    directory_ = TIFFCurrentDirectory(tiff_);
  }

  bool describe(std::string* error) {
    if (!checkFields(error)) return false;
    readStorage();
    if (tiled_ && (tileWidth_ == 0 || tileHeight_ == 0)) return refuse(error, "tiles of no size");
    if (compression_ == COMPRESSION_OJPEG) return describeThroughRgba(error);
    if (!describeSamples(error)) return false;
    const int planes = planar_ ? samplesPerPixel_ : 1;
    planeRowBytes_ = planeBytesOf(static_cast<std::uint32_t>(format_.width));
    rowBytes_ = planeRowBytes_ * static_cast<std::size_t>(planes);
    return planar_ && !tiled_ ? openPlaneHandles(planes, error) : true;
  }

  // The size and the samples' kind, which this reads or refuses by name.
  bool checkFields(std::string* error) {
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height);
    bits_ = field16(tiff_, TIFFTAG_BITSPERSAMPLE);
    samplesPerPixel_ = field16(tiff_, TIFFTAG_SAMPLESPERPIXEL);
    const std::uint16_t sampleFormat = field16(tiff_, TIFFTAG_SAMPLEFORMAT);
    compression_ = field16(tiff_, TIFFTAG_COMPRESSION);
    // libtiff has no default for a missing photometric; GDAL and libtiff's
    // own image reader take 0 as black.
    if (!TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &photometric_)) {
      photometric_ = PHOTOMETRIC_MINISBLACK;
    }
    planar_ = field16(tiff_, TIFFTAG_PLANARCONFIG) == PLANARCONFIG_SEPARATE;
    if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff) {
      *error = "the TIFF's size " + std::to_string(width) + " x " + std::to_string(height) +
               " is outside 1 to 2147483647 a side";
      return false;
    }
    if (sampleFormat == SAMPLEFORMAT_COMPLEXIEEEFP || sampleFormat == SAMPLEFORMAT_COMPLEXINT) {
      *error = "its samples are complex numbers, which korvane-run does not read";
      return false;
    }
    if (!chooseDataType(sampleFormat, error)) return false;
    if (!TIFFIsCODECConfigured(compression_)) {
      *error = "its compression (" + std::to_string(compression_) + ") is one libtiff here lacks";
      return false;
    }
    if (dataType_ == mapdesc::SampleType::kUnset && bits_ != 1 && bits_ != 2 && bits_ != 4 &&
        bits_ != 8 && bits_ != 16) {
      *error = "its samples have " + std::to_string(bits_) +
               " bits; korvane-run reads 1, 2, 4, 8, 16 and 32";
      return false;
    }
    format_.width = static_cast<std::int32_t>(width);
    format_.height = static_cast<std::int32_t>(height);
    return true;
  }

  // Samples a map holds only as a data raster's: floating point, signed, and
  // 32 bits unsigned. kUnset for the others, which may still make one.
  bool chooseDataType(std::uint16_t sampleFormat, std::string* error) {
    using mapdesc::SampleType;
    dataType_ = SampleType::kUnset;
    if (sampleFormat == SAMPLEFORMAT_IEEEFP) {
      dataType_ = bits_ == 32   ? SampleType::kFloat32
                  : bits_ == 64 ? SampleType::kFloat64
                                : SampleType::kUnset;
      if (dataType_ == SampleType::kUnset) {
        *error = "its samples are " + std::to_string(bits_) +
                 "-bit floating point; korvane-run reads 32 and 64 bits";
        return false;
      }
    } else if (sampleFormat == SAMPLEFORMAT_INT) {
      dataType_ = bits_ == 8    ? SampleType::kInt8
                  : bits_ == 16 ? SampleType::kInt16
                  : bits_ == 32 ? SampleType::kInt32
                                : SampleType::kUnset;
      if (dataType_ == SampleType::kUnset) {
        *error = "its samples are " + std::to_string(bits_) +
                 "-bit signed integers; korvane-run reads 8, 16 and 32 bits";
        return false;
      }
    } else if (bits_ == 32) {
      dataType_ = SampleType::kUint32;
    }
    return true;
  }

  // Tiles or strips, and their size.
  void readStorage() {
    tiled_ = TIFFIsTiled(tiff_) != 0;
    if (tiled_) {
      TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &tileWidth_);
      TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &tileHeight_);
    } else {
      std::uint32_t rows = 0;
      TIFFGetFieldDefaulted(tiff_, TIFFTAG_ROWSPERSTRIP, &rows);
      rowsPerStrip_ =
          std::min(std::max<std::uint32_t>(rows, 1), static_cast<std::uint32_t>(format_.height));
    }
  }

  // Planes in strips are read side by side, each through a handle of its
  // own, so that each decodes its strips once, in order.
  bool openPlaneHandles(int planes, std::string* error) {
    for (int plane = 1; plane < planes; ++plane) {
      TIFF* handle = openHandle();
      if (handle == nullptr || !TIFFSetDirectory(handle, directory_)) {
        if (handle != nullptr) TIFFClose(handle);
        *error =
            messages_.error.empty() ? "cannot open the TIFF once for each plane" : messages_.error;
        return false;
      }
      planeHandles_.push_back(handle);
    }
    return true;
  }

  // The first alpha among the extra samples; the count of the others.
  // Samples beyond the photometric's colours that no ExtraSamples tag
  // counts are extra samples of no stated meaning, as libtiff makes them.
  int findAlpha() {
    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    extraSamples_.assign(extra, extra + extraCount);
    colours_ = samplesPerPixel_ - extraCount;
    int others = 0;
    for (int k = 0; k < extraCount; ++k) {
      if (alpha_ < 0 &&
          (extra[k] == EXTRASAMPLE_ASSOCALPHA || extra[k] == EXTRASAMPLE_UNASSALPHA)) {
        alpha_ = colours_ + k;
        associated_ = extra[k] == EXTRASAMPLE_ASSOCALPHA;
      } else {
        ++others;
      }
    }
    return others;
  }

  // Each band's colour as GDAL reads it from a data raster's tags: by the
  // photometric (R, G, B, or grey for the first of min-is-black), extra
  // samples that are alpha as alpha, the others of no stated meaning.
  std::vector<mapdesc::BandColour> tagColours() const {
    using mapdesc::BandColour;
    static const BandColour kRgb[] = {BandColour::kRed, BandColour::kGreen, BandColour::kBlue};
    const int extras = static_cast<int>(extraSamples_.size());
    const int base = samplesPerPixel_ - extras;
    std::vector<BandColour> colours(static_cast<std::size_t>(samplesPerPixel_));
    for (int band = 0; band < samplesPerPixel_; ++band) {
      BandColour& colour = colours[static_cast<std::size_t>(band)];
      const std::uint16_t kind =
          band >= base ? extraSamples_[static_cast<std::size_t>(band - base)] : 0;
      if (photometric_ == PHOTOMETRIC_RGB && band < 3) {
        colour = kRgb[band];
      } else if (photometric_ == PHOTOMETRIC_MINISBLACK && band == 0) {
        colour = BandColour::kGray;
      } else if (band >= base &&
                 (kind == EXTRASAMPLE_ASSOCALPHA || kind == EXTRASAMPLE_UNASSALPHA)) {
        colour = BandColour::kAlpha;
      } else {
        colour = BandColour::kUndefined;
      }
    }
    return colours;
  }

  // A picture's bands' colours as its map's tags give them: a palette (and
  // 1-bit grey, which GDAL shows through one), grey, or R, G, B and alpha.
  std::vector<mapdesc::BandColour> pictureColours() const {
    using mapdesc::BandColour;
    if (colours_ == 1) {
      return {photometric_ == PHOTOMETRIC_PALETTE || bits_ == 1 ? BandColour::kPalette
                                                                : BandColour::kGray};
    }
    std::vector<BandColour> colours = {BandColour::kRed, BandColour::kGreen, BandColour::kBlue};
    if (alpha_ >= 0) colours.push_back(BandColour::kAlpha);
    return colours;
  }

  // `colours` with the colour interpretations GDAL's metadata names over
  // them (a name GDAL does not know is no stated meaning to it too), and
  // whether it names any.
  bool namedColours(std::vector<mapdesc::BandColour>* colours) {
    const std::vector<std::string> named =
        mapdesc::gdalBandItems(mapdesc::gdalMetadataOf(tiff_), static_cast<int>(colours->size()),
                               "COLORINTERP", "colorinterp");
    bool any = false;
    for (std::size_t band = 0; band < named.size(); ++band) {
      if (named[band].empty()) continue;
      any = true;
      if (!mapdesc::parseBandColour(named[band], &(*colours)[band])) {
        (*colours)[band] = mapdesc::BandColour::kUndefined;
      }
    }
    return any;
  }

  // The colour samples' kind by name; false for those not read.
  bool colourKind(std::string* kind, std::string* error) {
    switch (photometric_) {
      case PHOTOMETRIC_MINISBLACK:
      case PHOTOMETRIC_MINISWHITE:
        *kind = "grey";
        return colours_ == 1 || refuse(error, "a grey image with several colour samples");
      case PHOTOMETRIC_PALETTE:
        *kind = "palette";
        if (colours_ == 1 && bits_ > 8) {
          return refuse(error, "a palette of " + std::to_string(bits_) +
                                   "-bit indices (a map's palette has up to 256 colours)");
        }
        return colours_ == 1 || refuse(error, "a palette image with several colour samples");
      case PHOTOMETRIC_RGB:
        *kind = "RGB";
        return colours_ == 3 || refuse(error, "an RGB image without three colour samples");
      case PHOTOMETRIC_YCBCR:
        // libtiff turns JPEG-compressed YCbCr into RGB itself.
        if (compression_ != COMPRESSION_JPEG || planar_) {
          return refuse(error, "YCbCr other than JPEG-compressed");
        }
        TIFFSetField(tiff_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        *kind = "YCbCr (JPEG)";
        colours_ = 3;
        return true;
      case PHOTOMETRIC_SEPARATED:
        return refuse(error, "CMYK");
      default:
        return refuse(error, "photometric interpretation " + std::to_string(photometric_));
    }
  }

  // Which samples a pixel has and what the map takes of them; refuses what
  // would drop a sample.
  bool describeSamples(std::string* error) {
    const int others = findAlpha();  // extra samples that are not the alpha kept
    // Samples a picture does not have, bands beyond its colours, or colour
    // below the 8 bits a picture's takes: a data raster of every band as
    // GDAL reads it, so that none is dropped or changed.
    if (dataType_ != mapdesc::SampleType::kUnset || others > 0 ||
        (photometric_ == PHOTOMETRIC_RGB && colours_ == 3 && alpha_ < 0 && bits_ < 8)) {
      return describeData(error);
    }
    std::string kind;
    if (!colourKind(&kind, error)) return false;
    if (alpha_ >= 0 && bits_ < 8) return refuse(error, "alpha below 8 bits");
    if (colours_ == 3 && bits_ < 8) return refuse(error, "colour below 8 bits a sample");
    if (!chooseLineLayout(error)) return false;
    // Bands the map takes one for one (not grey or a palette made R, G, B
    // with alpha) keep their descriptions, and the colours GDAL's metadata
    // gives them.
    const bool oneForOne = alpha_ < 0 || colours_ == 3;
    if (oneForOne) {
      format_.bandDescriptions = bandDescriptions(tiff_, samplesPerPixel_);
      std::vector<mapdesc::BandColour> colours = pictureColours();
      if (namedColours(&colours)) format_.bandColours = std::move(colours);
    }
    if (!plainItems(tiff_, oneForOne ? samplesPerPixel_ : 0, &format_, error)) return false;
    bandScaling(tiff_, oneForOne ? samplesPerPixel_ : 0, &format_);
    format_.description = "TIFF, " + kind + (alpha_ >= 0 ? " and alpha" : "") + ", " +
                          std::to_string(bits_) + " bits per sample" + (tiled_ ? ", tiled" : "") +
                          (planar_ ? ", planar" : "");
    return true;
  }

  // Every band as it is stored, pixel-interleaved, samples below 8 bits
  // one a byte (their values kept, as GDAL reads them).
  bool describeData(std::string* error) {
    using mapdesc::SampleType;
    const std::string samples = std::to_string(bits_) + "-bit samples";
    if (photometric_ == PHOTOMETRIC_PALETTE) {
      return refuse(error, "palette indices with more bands (" + std::to_string(samplesPerPixel_) +
                               " samples a pixel)");
    }
    // GDAL shows min-is-white integers of up to 16 bits through a palette
    // of greys from white to black, which a map of bands does not hold;
    // wider samples it reads as they are.
    if (photometric_ == PHOTOMETRIC_MINISWHITE && bits_ <= 16) {
      return refuse(error, "bands of " + samples +
                               " where 0 is white (photometric 0; GDAL shows the first through "
                               "a palette of greys)");
    }
    if (photometric_ != PHOTOMETRIC_MINISBLACK && photometric_ != PHOTOMETRIC_MINISWHITE &&
        photometric_ != PHOTOMETRIC_RGB) {
      return refuse(error, "bands of " + samples + " that are not grey or RGB (photometric " +
                               std::to_string(photometric_) + ")");
    }
    if (dataType_ == SampleType::kUnset) {
      dataType_ = bits_ == 16 ? SampleType::kUint16 : SampleType::kUint8;
    }
    if (samplesPerPixel_ > mapdesc::kMostBands) {
      return refuse(error, std::to_string(samplesPerPixel_) + " bands (a map holds up to " +
                               std::to_string(mapdesc::kMostBands) + ")");
    }
    data_ = true;
    format_.bandDescriptions = bandDescriptions(tiff_, samplesPerPixel_);
    if (!plainItems(tiff_, samplesPerPixel_, &format_, error)) return false;
    bandScaling(tiff_, samplesPerPixel_, &format_);
    format_.bandColours = tagColours();
    namedColours(&format_.bandColours);
    format_.alphaBand = alpha_ >= 1 ? alpha_ + 1 : 0;
    format_.sampleType = dataType_;
    format_.bands = samplesPerPixel_;
    format_.bitsPerPixel = samplesPerPixel_ * mapdesc::sampleBits(dataType_);
    format_.description = std::string("TIFF, ") + mapdesc::sampleTypeName(dataType_) + ", " +
                          std::to_string(samplesPerPixel_) +
                          (samplesPerPixel_ == 1 ? " band" : " bands") +
                          (bits_ < 8 ? " of " + samples : std::string()) +
                          (tiled_ ? ", tiled" : "") + (planar_ ? ", planar" : "");
    return true;
  }

  // The bits a pixel is sent in, and a palette's colours.
  bool chooseLineLayout(std::string* error) {
    const bool hasAlpha = alpha_ >= 0;
    if (photometric_ == PHOTOMETRIC_PALETTE) {
      std::uint16_t *red, *green, *blue;
      if (!TIFFGetField(tiff_, TIFFTAG_COLORMAP, &red, &green, &blue)) {
        *error = "the palette image has no colour map";
        return false;
      }
      for (int k = 0; k < (1 << bits_); ++k) {
        const auto eight = [](std::uint16_t v) { return (v * 255 + 32767) / 65535; };
        format_.palette.push_back(eight(red[k]) << 16 | eight(green[k]) << 8 | eight(blue[k]));
      }
      // With alpha each index becomes its colour and the alpha: R, G, B, A.
      format_.bitsPerPixel = hasAlpha ? 32 : bits_ == 2 ? 4 : bits_;
      if (hasAlpha) colourMap_ = std::move(format_.palette), format_.palette.clear();
    } else if (colours_ == 1 && !hasAlpha) {
      format_.bitsPerPixel = bits_ == 2 ? 4 : bits_;
    } else {
      format_.bitsPerPixel = (hasAlpha || colours_ == 1 ? 4 : 3) * bits_;
    }
    // YCbCr is decoded as RGB, three samples a pixel, chunky.
    if (photometric_ == PHOTOMETRIC_YCBCR) samplesPerPixel_ = 3;
    return true;
  }

  // Old-style JPEG, which only libtiff's RGBA interface decodes: 8-bit
  // R, G, B a strip or a tile at a time.
  bool describeThroughRgba(std::string* error) {
    char why[1024] = "";
    if (!TIFFRGBAImageOK(tiff_, why)) {
      return refuse(error, std::string("old-style JPEG that libtiff cannot decode (") + why + ")");
    }
    // Its data may lie anywhere in the file (in its strips or tiles, or in
    // the stream the directory points at), so the whole file bounds what
    // it can hold, as JPEG's bound does a strip.
    const std::uint64_t decoded =
        std::uint64_t{static_cast<std::uint32_t>(format_.width)} * format_.height * 3;
    if (decoded / mostExpansion(COMPRESSION_JPEG) > fileBytes_) {
      *error = "the TIFF declares " + std::to_string(decoded) + " bytes of pixels in a file of " +
               std::to_string(fileBytes_) +
               " bytes, more than old-style JPEG holds (the file is damaged)";
      return false;
    }
    rgba_ = true;
    bits_ = 8;
    format_.bitsPerPixel = 24;
    rowBytes_ = static_cast<std::size_t>(format_.width) * 3;
    format_.description =
        std::string("TIFF, old-style JPEG, 8 bits per sample") + (tiled_ ? ", tiled" : "");
    return true;
  }

  // A row of what GDAL reads where a sparse file stores nothing: the
  // nodata value, or 0 without one (or with one no sample can be), long
  // enough for a strip's row and a tile's.
  std::vector<std::uint8_t> emptyRow() const {
    using mapdesc::SampleType;
    std::vector<std::uint8_t> row(std::max(planeRowBytes_, tileRowBytes()));
    const std::string& nodata = format_.place.nodata;
    std::string takes;
    SampleType type = dataType_;
    if (type == SampleType::kUnset && bits_ >= 8) {
      type = bits_ == 16 ? SampleType::kUint16 : SampleType::kUint8;
    }
    if (nodata.empty()) return row;
    if (type == SampleType::kUnset) {
      std::uint32_t value = 0;
      if (!mapdesc::nodataSample(nodata, bits_, &value, &takes)) return row;
      std::uint8_t byte = 0;
      for (int at = 0; at < 8; at += bits_) byte = static_cast<std::uint8_t>(byte << bits_ | value);
      return repeated<std::uint8_t>(std::move(row), byte);
    }
    double value = 0;
    if (!mapdesc::nodataOfType(nodata, type, &value, &takes)) return row;
    switch (type) {
      case SampleType::kInt8:
        return repeated<std::int8_t>(std::move(row), value);
      case SampleType::kUint16:
        return repeated<std::uint16_t>(std::move(row), value);
      case SampleType::kInt16:
        return repeated<std::int16_t>(std::move(row), value);
      case SampleType::kUint32:
        return repeated<std::uint32_t>(std::move(row), value);
      case SampleType::kInt32:
        return repeated<std::int32_t>(std::move(row), value);
      case SampleType::kFloat32:
        return repeated<float>(std::move(row), value);
      case SampleType::kFloat64:
        return repeated<double>(std::move(row), value);
      default:
        return repeated<std::uint8_t>(std::move(row), value);
    }
  }

  // `row` filled with `value` as samples of type T, in this machine's order.
  template <typename T>
  static std::vector<std::uint8_t> repeated(std::vector<std::uint8_t> row, double value) {
    const auto sample = static_cast<T>(value);
    std::uint8_t bytes[sizeof sample];
    std::memcpy(bytes, &sample, sizeof sample);
    for (std::size_t k = 0; k < row.size(); ++k) row[k] = bytes[k % sizeof sample];
    return row;
  }

  bool refuse(std::string* error, const std::string& what) {
    *error = "it is a TIFF of " + what + ", which korvane-run does not read";
    return false;
  }

  // How a strip or tile is read: decoded by libtiff (within its codec's
  // bound, or beyond a bound that is not known, from the allowance), none
  // (a sparse file's), or an uncompressed strip's rows from where it starts.
  enum class Stored { kDecoded, kBeyondBound, kEmpty, kFromOffset };

  // A tile of the row being read: its decoded rows `step` bytes apart, or
  // one row that serves them all (step 0), or none where it is empty.
  struct TileRows {
    Stored stored = Stored::kEmpty;
    std::unique_ptr<std::uint8_t[]> rows;
    std::size_t size = 0;
    std::size_t step = 0;
  };

  // Strip or tile `strile` is to decode to `decoded` bytes, or `rows` rows:
  // its stored bytes must lie in the file and be able to hold that much.
  // `beyond` counts what the row's blocks take of kBeyondBoundAllowance.
  bool checkStored(std::uint32_t strile, std::uint64_t decoded, std::uint32_t rows, Stored* how,
                   std::uint64_t* beyond) {
    const std::uint64_t offset = TIFFGetStrileOffset(tiff_, strile);
    const std::uint64_t stored = TIFFGetStrileByteCount(tiff_, strile);
    *how = Stored::kDecoded;
    // A sparse file stores nothing for a strip or tile it leaves empty, at
    // offset 0; one of no bytes elsewhere is damaged, as libtiff takes it.
    if (stored == 0 && offset == 0) {
      *how = Stored::kEmpty;
      return true;
    }
    if (stored == 0) return fail(blockName(strile) + " holds no data (the file is damaged)");
    if (offset > fileBytes_ || stored > fileBytes_ - offset) {
      return fail(blockName(strile) +
                  " lies past the end of the file (it is truncated or damaged)");
    }
    // Uncompressed rows are where the strip starts, whatever its byte count
    // says, as libtiff and GDAL read a whole strip.
    if (compression_ == COMPRESSION_NONE && !tiled_ && stored < decoded &&
        decoded <= fileBytes_ - offset) {
      *how = Stored::kFromOffset;
      return true;
    }
    const std::uint64_t expansion = mostExpansion(compression_);
    const bool plausible = expansion == 0 ? rows <= stored * 8 : decoded / expansion <= stored;
    if (plausible) return true;
    if (expansion == kUnknownExpansion && decoded <= kBeyondBoundAllowance - *beyond) {
      *beyond += decoded;
      *how = Stored::kBeyondBound;
      return true;
    }
    return declaresTooMuch(strile, decoded);
  }

  std::string blockName(std::uint32_t strile) const {
    return std::string("the TIFF's ") + (tiled_ ? "tile " : "strip ") + std::to_string(strile);
  }

  // The refusal of a strip or tile declaring more than its stored bytes
  // hold: damaged where its codec's bound is known.
  bool declaresTooMuch(std::uint32_t strile, std::uint64_t decoded) {
    const std::string declares =
        blockName(strile) + " declares " + std::to_string(decoded) + " bytes of pixels in " +
        std::to_string(TIFFGetStrileByteCount(tiff_, strile)) + " stored bytes, more than ";
    if (mostExpansion(compression_) != kUnknownExpansion) {
      return fail(declares + "its compression holds (the file is damaged)");
    }
    return fail(declares + "korvane-run decodes of a compression without a known bound (" +
                std::to_string(kUnknownExpansion) + " times the stored bytes, or " +
                std::to_string(kBeyondBoundAllowance) + " bytes in a row of " +
                (tiled_ ? "tiles)" : "strips)"));
  }

  // The next rows: one row of a strip (of every plane), a row of tiles, or
  // a strip or a row of tiles through the RGBA interface.
  bool fill() {
    bufferFirst_ = row_;
    if (rgba_) return fillThroughRgba();
    if (tiled_) return fillTiles();
    rowsBuffered_ = 1;
    const auto y = static_cast<std::uint32_t>(row_);
    const std::uint32_t top = y / rowsPerStrip_ * rowsPerStrip_;
    const std::uint32_t rows =
        std::min(rowsPerStrip_, static_cast<std::uint32_t>(format_.height) - top);
    const int planes = planar_ ? samplesPerPixel_ : 1;
    stripStored_.resize(static_cast<std::size_t>(planes));
    // libtiff holds a whole strip of some codecs as it decodes, each
    // plane's at once.
    std::uint64_t beyond = 0;
    for (int plane = 0; plane < planes; ++plane) {
      const std::uint32_t strip = TIFFComputeStrip(tiff_, y, static_cast<std::uint16_t>(plane));
      Stored* how = &stripStored_[static_cast<std::size_t>(plane)];
      if (y == top && !checkStored(strip, TIFFVStripSize64(tiff_, rows), rows, how, &beyond)) {
        return false;
      }
    }
    std::uint8_t* row = buffer_.hold(rowBytes_);
    for (int plane = 0; plane < planes; ++plane) {
      TIFF* handle = plane == 0 ? tiff_ : planeHandles_[static_cast<std::size_t>(plane - 1)];
      std::uint8_t* to = row + plane * planeRowBytes_;
      const auto sample = static_cast<std::uint16_t>(plane);
      clearMessages();
      switch (stripStored_[static_cast<std::size_t>(plane)]) {
        case Stored::kEmpty:
          std::memcpy(to, emptyRow_.data(), planeRowBytes_);
          break;
        case Stored::kFromOffset:
          if (!readFromOffset(handle, TIFFComputeStrip(tiff_, y, sample), y - top, to)) {
            return false;
          }
          break;
        case Stored::kDecoded:
        case Stored::kBeyondBound:
          if (TIFFReadScanline(handle, to, y, sample) < 0 || damaged()) return readFailed();
          break;
      }
    }
    return true;
  }

  // Row `rowInStrip` of an uncompressed strip, read from where the strip
  // starts and put in this machine's order by libtiff.
  bool readFromOffset(TIFF* handle, std::uint32_t strip, std::uint32_t rowInStrip,
                      std::uint8_t* to) {
    const std::uint64_t at =
        TIFFGetStrileOffset(tiff_, strip) + std::uint64_t{rowInStrip} * planeRowBytes_;
    std::uint8_t* stored = raw_.hold(planeRowBytes_);
    std::size_t got = 0;
    const int failure = env_.readAt(descriptor_, stored, planeRowBytes_, at, &got);
    if (failure != 0) return fail(std::strerror(failure));
    if (got < planeRowBytes_) {
      return fail("the TIFF's strip " + std::to_string(strip) +
                  " lies past the end of the file (it is truncated or damaged)");
    }
    const auto size = static_cast<tmsize_t>(planeRowBytes_);
    if (!TIFFReadFromUserBuffer(handle, strip, stored, size, to, size) || damaged()) {
      return readFailed();
    }
    return true;
  }

  // A row of tiles: each tile that stores data is decoded and kept (one row
  // of it where its rows are alike, as in a tile of one value) and an empty
  // one holds nothing, so that what the row holds is bound to what the file
  // stores; lines are put together from the tiles as they are read.
  bool fillTiles() {
    const std::uint32_t top = static_cast<std::uint32_t>(row_) / tileHeight_ * tileHeight_;
    const auto width = static_cast<std::uint32_t>(format_.width);
    const int planes = planar_ ? samplesPerPixel_ : 1;
    const std::uint32_t across = tilesAcross();
    // The last row of tiles is decoded as far as the image goes: some
    // writers store no more of it.
    const std::uint32_t rows =
        std::min<std::uint32_t>(tileHeight_, static_cast<std::uint32_t>(format_.height) - top);
    const std::uint64_t tileBytes = TIFFVTileSize64(tiff_, rows);
    tiles_.resize(static_cast<std::size_t>(planes) * across);
    // Each tile is checked alone before any is decoded; what those past
    // the bound hold together is counted as they are decoded, one kept as
    // a row holding none of it.
    for (std::size_t k = 0; k < tiles_.size(); ++k) {
      std::uint64_t beyond = 0;
      if (!checkStored(tileAt(k), tileBytes, rows, &tiles_[k].stored, &beyond)) return false;
    }
    bufferFirst_ = static_cast<std::int32_t>(top);
    rowsBuffered_ = static_cast<std::int32_t>(rows);
    std::uint64_t beyond = 0;
    for (std::size_t k = 0; k < tiles_.size(); ++k) {
      TileRows& tile = tiles_[k];
      tile.step = 0;
      if (tile.stored == Stored::kEmpty) {
        tile.rows.reset(), tile.size = 0;
        continue;
      }
      if (tile.stored == Stored::kBeyondBound && tileBytes > kBeyondBoundAllowance - beyond) {
        return declaresTooMuch(tileAt(k), tileBytes);
      }
      // Not set beforehand: a tile that fails to decode costs what it
      // decoded, not what it declares.
      const auto size = static_cast<std::size_t>(tileBytes);
      if (tile.size < size) tile.rows.reset(new std::uint8_t[size]), tile.size = size;
      clearMessages();
      if (TIFFReadEncodedTile(tiff_, tileAt(k), tile.rows.get(), static_cast<tmsize_t>(size)) < 0 ||
          damaged()) {
        return readFailed();
      }
      const std::uint32_t x = static_cast<std::uint32_t>(k % across) * tileWidth_;
      if (keepOneRow(&tile, rows, std::min(tileWidth_, width - x))) continue;
      tile.step = tileRowBytes();
      if (tile.stored == Stored::kBeyondBound) beyond += tileBytes;
    }
    return true;
  }

  // The tile of the row of tiles at bufferFirst_ that slot `k` holds:
  // planes one after another, each from the left.
  std::uint32_t tileAt(std::size_t k) const {
    const std::uint32_t across = tilesAcross();
    return TIFFComputeTile(tiff_, static_cast<std::uint32_t>(k % across) * tileWidth_,
                           static_cast<std::uint32_t>(row_) / tileHeight_ * tileHeight_, 0,
                           static_cast<std::uint16_t>(k / across));
  }

  std::uint32_t tilesAcross() const {
    return (static_cast<std::uint32_t>(format_.width) - 1) / tileWidth_ + 1;
  }

  // A pixel's bits in a row of one plane (all samples where chunky).
  std::size_t pixelBits() const {
    return static_cast<std::size_t>(planar_ ? 1 : samplesPerPixel_) * bits_;
  }

  // The bytes of `pixels` pixels of a row of one plane.
  std::size_t planeBytesOf(std::uint32_t pixels) const {
    return (std::size_t{pixels} * pixelBits() + 7) / 8;
  }

  std::size_t tileRowBytes() const { return planeBytesOf(tileWidth_); }

  // Where every row of `tile` inside the image is its first (`pixels`
  // wide), only that row is kept.
  bool keepOneRow(TileRows* tile, std::uint32_t rows, std::uint32_t pixels) {
    const std::size_t used = planeBytesOf(pixels);
    const std::size_t step = tileRowBytes();
    const std::uint8_t* first = tile->rows.get();
    for (std::uint32_t r = 1; r < rows; ++r) {
      if (std::memcmp(first + r * step, first, used) != 0) return false;
    }
    std::unique_ptr<std::uint8_t[]> row(new std::uint8_t[step]);
    std::memcpy(row.get(), first, step);
    tile->rows = std::move(row), tile->size = step;
    return true;
  }

  // Row `r` of the row of tiles, from its tiles (an empty one's from the
  // empty row).
  const std::uint8_t* tileRow(std::uint32_t r) {
    const auto width = static_cast<std::uint32_t>(format_.width);
    const std::uint32_t across = tilesAcross();
    const std::size_t bitsOfPixel = pixelBits();
    std::uint8_t* row = buffer_.hold(rowBytes_);
    for (std::size_t k = 0; k < tiles_.size(); ++k) {
      const TileRows& tile = tiles_[k];
      const std::size_t plane = k / across;
      const std::uint32_t x = static_cast<std::uint32_t>(k % across) * tileWidth_;
      std::uint8_t* to = row + plane * planeRowBytes_;
      // The bits past the image in a row's last byte, which no tile sets.
      if (x == 0 && width * bitsOfPixel % 8 != 0) to[planeRowBytes_ - 1] = 0;
      // Rows of a tile start on a byte; in the image they go on at the bit
      // where the tile starts.
      const std::uint8_t* from = tile.rows ? tile.rows.get() + r * tile.step : emptyRow_.data();
      copyBits(from, std::min(tileWidth_, width - x) * bitsOfPixel, to, x * bitsOfPixel);
    }
    return row;
  }

  // libtiff's RGBA interface fills a strip or a tile with its lowest row
  // first; the rows are put top first, as B, G, R.
  bool fillThroughRgba() {
    const auto width = static_cast<std::uint32_t>(format_.width);
    const std::uint32_t band = tiled_ ? tileHeight_ : rowsPerStrip_;
    const std::uint32_t top = static_cast<std::uint32_t>(row_) / band * band;
    const std::uint32_t rows =
        std::min<std::uint32_t>(band, static_cast<std::uint32_t>(format_.height) - top);
    const std::uint32_t chunkWidth = tiled_ ? tileWidth_ : width;
    if (static_cast<std::uint64_t>(chunkWidth) * band * 4 >
        static_cast<std::uint64_t>(kMostLibtiffAllocation)) {
      return fail("the TIFF's " + std::string(tiled_ ? "tiles" : "strips") + " of " +
                  std::to_string(chunkWidth) + " x " + std::to_string(band) +
                  " pixels are more than korvane-run decodes at once");
    }
    bufferFirst_ = static_cast<std::int32_t>(top);
    rowsBuffered_ = static_cast<std::int32_t>(rows);
    std::uint8_t* image = buffer_.hold(rowBytes_ * rows);
    std::uint32_t* raster = raster_.hold(static_cast<std::size_t>(chunkWidth) * band);
    for (std::uint32_t x = 0; x < width; x += chunkWidth) {
      clearMessages();
      const int read = tiled_ ? TIFFReadRGBATileExt(tiff_, x, top, raster, 1)
                              : TIFFReadRGBAStripExt(tiff_, top, raster, 1);
      if (read == 0 || damaged()) return readFailed();
      const std::uint32_t count = std::min(chunkWidth, width - x);
      // A strip holds `rows` rows, a tile `band` whatever part is image.
      const std::uint32_t held = tiled_ ? band : rows;
      for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint32_t* from = raster + static_cast<std::size_t>(held - 1 - r) * chunkWidth;
        std::uint8_t* to = image + r * rowBytes_ + static_cast<std::size_t>(x) * 3;
        for (std::uint32_t k = 0; k < count; ++k, to += 3) {
          to[0] = static_cast<std::uint8_t>(TIFFGetB(from[k]));
          to[1] = static_cast<std::uint8_t>(TIFFGetG(from[k]));
          to[2] = static_cast<std::uint8_t>(TIFFGetR(from[k]));
        }
      }
    }
    return true;
  }

  // Whatever libtiff said while decoding means pixels it lost or made up.
  void clearMessages() {
    messages_.clear();
    words_.warning.clear();
  }
  const std::string& firstMessage() const {
    return messages_.error.empty() ? words_.warning : messages_.error;
  }
  bool damaged() const { return !firstMessage().empty(); }

  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }

  bool readFailed() {
    return fail(damaged() ? "its pixels are damaged (libtiff: " + firstMessage() + ")"
                          : "cannot read the TIFF's pixels");
  }

  // One row as read (planes side by side when planar) to the library's line.
  void convert(const std::uint8_t* row, std::uint8_t* line) {
    if (rgba_) {
      std::memcpy(line, row, rowBytes_);
    } else if (data_) {
      convertData(row, line);
    } else if (!colourMap_.empty()) {
      convertPaletteAlpha(row, line);
    } else if (colours_ == 1 && alpha_ < 0) {
      convertGrey(row, line);
    } else {
      convertGathered(row, line);
    }
  }

  // A data raster's samples: libtiff gives them in this machine's order,
  // little-endian here as the map takes them; planes are interleaved.
  void convertData(const std::uint8_t* row, std::uint8_t* line) {
    if (bits_ < 8) {
      unpackSamples(row, line);
      return;
    }
    if (!planar_) {
      std::memcpy(line, row, lineBytes_);
      return;
    }
    const std::size_t width = static_cast<std::size_t>(format_.width);
    const std::size_t sampleBytes = static_cast<std::size_t>(bits_ / 8);
    const auto bands = static_cast<std::size_t>(samplesPerPixel_);
    for (std::size_t b = 0; b < bands; ++b) {
      const std::uint8_t* from = row + b * planeRowBytes_;
      std::uint8_t* to = line + b * sampleBytes;
      for (std::size_t x = 0; x < width; ++x) {
        std::memcpy(to + x * bands * sampleBytes, from + x * sampleBytes, sampleBytes);
      }
    }
  }

  // Palette and alpha: each index's colour, then its alpha.
  void convertPaletteAlpha(const std::uint8_t* row, std::uint8_t* line) {
    const std::size_t width = static_cast<std::size_t>(format_.width);
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* pixel = planar_ ? row + x : row + 2 * x;
      const std::int32_t colour = colourMap_[pixel[0]];
      line[4 * x] = static_cast<std::uint8_t>(colour);
      line[4 * x + 1] = static_cast<std::uint8_t>(colour >> 8);
      line[4 * x + 2] = static_cast<std::uint8_t>(colour >> 16);
      line[4 * x + 3] = planar_ ? row[planeRowBytes_ + x] : pixel[1];
    }
  }

  // Grey or palette indices without alpha.
  void convertGrey(const std::uint8_t* row, std::uint8_t* line) {
    const std::size_t width = static_cast<std::size_t>(format_.width);
    if (bits_ == 2) {
      // Two bits to four: indices keep their value, grey its brightness.
      widenTwoBits(row, width, photometric_ == PHOTOMETRIC_PALETTE ? 1 : 5,
                   photometric_ == PHOTOMETRIC_MINISWHITE, line);
      return;
    }
    const std::size_t bytes = lineBytes_;
    if (photometric_ == PHOTOMETRIC_MINISWHITE) {
      invert(row, line, bits_ == 16 ? width : bytes);
    } else {
      std::memcpy(line, row, bytes);
    }
  }

  // Colour or alpha: gather the samples kept (grey or R, G, B, then
  // alpha) pixel by pixel, then the library's order.
  void convertGathered(const std::uint8_t* row, std::uint8_t* line) {
    const std::size_t width = static_cast<std::size_t>(format_.width);
    const int kept = (colours_ == 1 ? 1 : 3) + (alpha_ >= 0 ? 1 : 0);
    const int sampleBytes = bits_ / 8;
    gathered_.resize(width * static_cast<std::size_t>(kept) * sampleBytes);
    std::vector<int> sources;
    for (int s = 0; s < (colours_ == 1 ? 1 : 3); ++s) sources.push_back(s);
    if (alpha_ >= 0) sources.push_back(alpha_);
    for (std::size_t x = 0; x < width; ++x) {
      for (int k = 0; k < kept; ++k) {
        const int s = sources[static_cast<std::size_t>(k)];
        const std::uint8_t* from = planar_ ? row + s * planeRowBytes_ + x * sampleBytes
                                           : row + (x * samplesPerPixel_ + s) * sampleBytes;
        std::memcpy(gathered_.data() + (x * kept + k) * sampleBytes, from, sampleBytes);
      }
    }
    if (photometric_ == PHOTOMETRIC_MINISWHITE) {
      for (std::size_t x = 0; x < width; ++x)
        invertSample(gathered_.data() + x * kept * sampleBytes);
    }
    if (associated_) unpremultiply(width, kept);
    toLibraryLine(gathered_.data(), width, kept, bits_, line);
  }

  // Packed samples (most significant first) one a byte, planes
  // interleaved.
  void unpackSamples(const std::uint8_t* row, std::uint8_t* line) const {
    const std::size_t width = static_cast<std::size_t>(format_.width);
    const auto bands = static_cast<std::size_t>(samplesPerPixel_);
    const auto bits = static_cast<std::size_t>(bits_);
    const unsigned mask = (1u << bits) - 1;
    for (std::size_t b = 0; b < bands; ++b) {
      const std::uint8_t* from = planar_ ? row + b * planeRowBytes_ : row;
      for (std::size_t x = 0; x < width; ++x) {
        const std::size_t at = (planar_ ? x : x * bands + b) * bits;
        line[x * bands + b] =
            static_cast<std::uint8_t>((from[at / 8] >> (8 - bits - at % 8)) & mask);
      }
    }
  }

  void invert(const std::uint8_t* row, std::uint8_t* line, std::size_t count) const {
    if (bits_ == 16) {
      const auto* in = reinterpret_cast<const std::uint16_t*>(row);
      auto* out = reinterpret_cast<std::uint16_t*>(line);
      for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<std::uint16_t>(~in[k]);
      return;
    }
    invertPacked(row, count, static_cast<std::size_t>(format_.width) * bits_, line);
  }

  void invertSample(std::uint8_t* sample) const {
    if (bits_ == 16) {
      std::uint16_t value;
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
    const int colours = kept - 1;
    if (bits_ == 8) {
      for (std::size_t x = 0; x < width; ++x) {
        std::uint8_t* pixel = gathered_.data() + x * kept;
        const unsigned alpha = pixel[colours];
        if (alpha == 0) continue;
        for (int c = 0; c < colours; ++c) {
          pixel[c] =
              static_cast<std::uint8_t>(std::min(255u, (pixel[c] * 255u + alpha / 2) / alpha));
        }
      }
      return;
    }
    for (std::size_t x = 0; x < width; ++x) {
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
  env::Env& env_;
  std::unique_ptr<ScratchFile> store_;  // the file, when read from a pipe
  int descriptor_ = -1;                 // the file's or the copy's
  std::uint64_t fileBytes_ = 0;
  TIFF* tiff_ = nullptr;
  std::vector<TIFF*> planeHandles_;  // planes 1 on, of planar strips
  TIFF* maskTiff_ = nullptr;         // at the main image's mask, where it has one
  MaskAlpha maskAlpha_;
  int maskBits_ = 1;
  bool maskTiled_ = false;
  std::uint32_t maskTileWidth_ = 0;
  std::uint32_t maskTileHeight_ = 0;
  Room<std::uint8_t> maskRows_;  // the mask's row, or its row of tiles
  Room<std::uint8_t> maskTile_;
  std::vector<std::uint8_t> maskShown_;
  std::vector<std::uint8_t> unmasked_;  // the line before the mask's alpha
  std::size_t lineBytes_ = 0;           // of a line before the mask's alpha
  tdir_t directory_ = 0;
  TiffWords words_;
  mapdesc::TiffMessages messages_{
      {}, {}, 0, [this](const std::string& text) { words_.heard(text); }};
  int bits_ = 8;
  int samplesPerPixel_ = 1;
  int colours_ = 1;
  int alpha_ = -1;  // the sample that is alpha
  bool associated_ = false;
  std::uint16_t compression_ = COMPRESSION_NONE;
  std::uint16_t photometric_ = 0;
  bool planar_ = false;
  bool tiled_ = false;
  bool rgba_ = false;  // read through libtiff's RGBA interface
  bool data_ = false;  // a data raster's bands, as stored
  mapdesc::SampleType dataType_ = mapdesc::SampleType::kUnset;
  std::vector<std::uint16_t> extraSamples_;  // EXTRASAMPLE_* of the samples after the colours
  std::vector<std::int32_t> colourMap_;      // a palette expanded with alpha
  std::uint32_t tileWidth_ = 0;
  std::uint32_t tileHeight_ = 0;
  std::uint32_t rowsPerStrip_ = 1;
  std::size_t planeRowBytes_ = 0;
  std::size_t rowBytes_ = 0;
  Room<std::uint8_t> buffer_;           // rows from bufferFirst_; of tiles, the row being read
  std::vector<TileRows> tiles_;         // the row of tiles at bufferFirst_
  Room<std::uint8_t> raw_;              // a row as stored, read from where its strip starts
  std::vector<Stored> stripStored_;     // each plane's strip being read
  std::vector<std::uint8_t> emptyRow_;  // a row of an empty strip or tile
  Room<std::uint32_t> raster_;          // of the RGBA interface
  std::vector<std::uint8_t> gathered_;
  std::int32_t bufferFirst_ = 0;
  std::int32_t rowsBuffered_ = 0;
  std::int32_t row_ = 0;
};

bool recognisesTiff(const std::vector<std::uint8_t>& signature) {
  // Classic and BigTIFF, either byte order.
  static const char* const kStarts[] = {"II*\0", "MM\0*", "II+\0", "MM\0+"};
  for (const char* start : kStarts) {
    if (signature.size() >= 4 && std::memcmp(signature.data(), start, 4) == 0) return true;
  }
  return false;
}

}  // namespace

const ImageReader kTiffReader = {"TIFF", recognisesTiff, openAs<TiffSource>};

}  // namespace korvane::imagein
