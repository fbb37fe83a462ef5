#include "quarnel/tile_encoder.h"

#include <libdeflate.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>

#include "mapdesc/tiff_glue.h"
#include "quarnel/tile_tags.h"

namespace korvane::quarnel {
namespace {

// Tiles one handle takes before it is replaced: its tall image of this many
// tiles keeps the handle's tile tables small.
constexpr std::uint32_t kTilesPerHandle = 4096;

}  // namespace

std::size_t TileEncoder::handleTileBytes() const {
  return format_.planar ? format_.tileBytes() / static_cast<std::size_t>(format_.samplesPerPixel)
                        : format_.tileBytes();
}

bool planeOfTile(const std::uint8_t* data, std::size_t size, std::int32_t planes,
                 std::int32_t plane, std::size_t* offset, std::size_t* planeSize) {
  std::size_t at = 4 * static_cast<std::size_t>(planes);
  if (size < at) return false;
  for (std::int32_t k = 0; k <= plane; ++k) {
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, data + 4 * static_cast<std::size_t>(k), 4);
    if (bytes > size - at) return false;
    *offset = at;
    *planeSize = bytes;
    at += bytes;
  }
  return true;
}

// The handle's file: only what a tile's encoding writes is kept; the rest
// (the header) is counted, never stored.
struct TileEncoderIo {
  static TileEncoder* of(thandle_t handle) { return static_cast<TileEncoder*>(handle); }
  static tmsize_t read(thandle_t, void*, tmsize_t) { return 0; }
  static tmsize_t write(thandle_t handle, void* data, tmsize_t size) {
    TileEncoder* encoder = of(handle);
    if (encoder->capture_ != nullptr) {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      encoder->capture_->insert(encoder->capture_->end(), bytes, bytes + size);
    }
    encoder->written_ += static_cast<std::uint64_t>(size);
    return size;
  }
  static toff_t seek(thandle_t handle, toff_t offset, int whence) {
    return whence == SEEK_END ? of(handle)->written_ : offset;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t handle) { return of(handle)->written_; }
  static int map(thandle_t, void**, toff_t*) { return 0; }
  static void unmap(thandle_t, void*, toff_t) {}
};

TileEncoder::TileEncoder(const TileFormat& format) : format_(format) {}

TileEncoder::~TileEncoder() {
  close();
  if (deflate_ != nullptr) libdeflate_free_compressor(deflate_);
  if (zstd_ != nullptr) ZSTD_freeCCtx(zstd_);
}

void TileEncoder::close() {
  // Never flushed: the handle's directory is of no use to anyone.
  if (tiff_ != nullptr) TIFFCleanup(tiff_);
  tiff_ = nullptr;
}

bool TileEncoder::open() {
  written_ = 0;
  nextTile_ = 0;
  TIFFOpenOptions* options = mapdesc::keepingMessages(&messages_);
  tiff_ = TIFFClientOpenExt("tile", "w", this, TileEncoderIo::read, TileEncoderIo::write,
                            TileEncoderIo::seek, TileEncoderIo::close, TileEncoderIo::size,
                            TileEncoderIo::map, TileEncoderIo::unmap, options);
  TIFFOpenOptionsFree(options);
  if (tiff_ == nullptr) return false;
  // A planar format's bands are coded one at a time, each an image of one
  // band; to the codec every sample beyond the first is a plain one.
  TileFormat image = format_;
  if (format_.planar) {
    image.samplesPerPixel = 1;
    image.planar = false;
  }
  std::vector<std::uint16_t> extra;
  if (format_.throughLibtiff && image.samplesPerPixel > 1) {
    extra.assign(static_cast<std::size_t>(image.samplesPerPixel - 1), EXTRASAMPLE_UNSPECIFIED);
  }
  const auto size = static_cast<std::uint32_t>(format_.tileSize);
  bool ok = setTileTags(tiff_, image, size, size * kTilesPerHandle, extra);
  if (ok && format_.compression == COMPRESSION_LERC) {
    ok = TIFFSetField(tiff_, TIFFTAG_LERC_MAXZERROR, format_.maxZError);
  }
  if (ok && format_.throughLibtiff && format_.compression == COMPRESSION_ADOBE_DEFLATE) {
    ok = TIFFSetField(tiff_, TIFFTAG_ZIPQUALITY, format_.level);
  }
  if (ok && format_.throughLibtiff && format_.compression == COMPRESSION_ZSTD) {
    ok = TIFFSetField(tiff_, TIFFTAG_ZSTD_LEVEL, format_.level);
  }
  if (ok && format_.compression == COMPRESSION_JPEG) {
    // R, G, B in, YCbCr 4:2:0 stored (libtiff's default subsampling), as
    // readers asking for RGB get it back; the quantisation tables in the
    // directory, Huffman tables fitted to each tile.
    ok = TIFFSetField(tiff_, TIFFTAG_JPEGQUALITY, format_.quality) &&
         TIFFSetField(tiff_, TIFFTAG_JPEGTABLESMODE, JPEGTABLESMODE_QUANT) &&
         (format_.photometric != PHOTOMETRIC_YCBCR ||
          TIFFSetField(tiff_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB));
  }
  if (!ok) close();
  return ok;
}

bool TileEncoder::takesPredicted() const {
  return format_.horizontalPredictor && !format_.throughLibtiff &&
         (format_.compression == COMPRESSION_ADOBE_DEFLATE ||
          format_.compression == COMPRESSION_ZSTD);
}

bool TileEncoder::encode(const std::uint8_t* tile, std::vector<std::uint8_t>* compressed) {
  const bool deflate = format_.compression == COMPRESSION_ADOBE_DEFLATE;
  const bool zstd = format_.compression == COMPRESSION_ZSTD;
  if (format_.compression == COMPRESSION_WEBP) return encodeWebp(tile, compressed);
  if (format_.planar) return encodePlanes(tile, compressed);
  if ((!deflate && !zstd) || format_.throughLibtiff) return encodeThroughLibtiff(tile, compressed);
  const std::size_t bytes = format_.tileBytes();
  if (deflate) {
    if (deflate_ == nullptr) deflate_ = libdeflate_alloc_compressor(format_.level);
    if (deflate_ == nullptr) {
      messages_.error =
          "libdeflate cannot make a compressor at level " + std::to_string(format_.level);
      return false;
    }
    compressed->resize(libdeflate_zlib_compress_bound(deflate_, bytes));
    const std::size_t size =
        libdeflate_zlib_compress(deflate_, tile, bytes, compressed->data(), compressed->size());
    if (size == 0) {
      messages_.error = "libdeflate could not compress the tile";
      return false;
    }
    compressed->resize(size);
    return true;
  }
  if (zstd_ == nullptr) zstd_ = ZSTD_createCCtx();
  if (zstd_ == nullptr) {
    messages_.error = "zstd cannot make a compression context";
    return false;
  }
  // As a stream of no pledged size, as libtiff compresses it: the same
  // bytes, and zstd's parameters for a known small size made maps about 1 %
  // larger here.
  compressed->resize(ZSTD_compressBound(bytes));
  ZSTD_CCtx_reset(zstd_, ZSTD_reset_session_only);
  ZSTD_CCtx_setParameter(zstd_, ZSTD_c_compressionLevel, format_.level);
  ZSTD_inBuffer in = {tile, bytes, 0};
  ZSTD_outBuffer out = {compressed->data(), compressed->size(), 0};
  std::size_t left = ZSTD_compressStream2(zstd_, &out, &in, ZSTD_e_continue);
  while (!ZSTD_isError(left) && (left = ZSTD_compressStream2(zstd_, &out, &in, ZSTD_e_end)) > 0 &&
         !ZSTD_isError(left)) {
  }
  if (ZSTD_isError(left)) {
    messages_.error = std::string("zstd: ") + ZSTD_getErrorName(left);
    return false;
  }
  compressed->resize(out.pos);
  return true;
}

// A WebP file per tile, as TIFF's WebP tiles are: with libwebp's settings
// as libtiff makes them, and lossless kept exact under transparent pixels
// too (libwebp otherwise changes their colour, which no one sees but a
// lossless map must keep).
bool TileEncoder::encodeWebp(const std::uint8_t* tile, std::vector<std::uint8_t>* compressed) {
  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
    messages_.error = "libwebp is not the version this library was built with";
    return false;
  }
  config.quality = static_cast<float>(format_.quality);
  if (format_.lossless) {
    WebPConfigLosslessPreset(&config, 6);
    config.exact = 1;
  }
  picture.use_argb = format_.lossless ? 1 : 0;
  picture.width = format_.tileSize;
  picture.height = format_.tileSize;
  const int stride = format_.tileSize * format_.samplesPerPixel;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool ok = (format_.samplesPerPixel == 4 ? WebPPictureImportRGBA(&picture, tile, stride)
                                                : WebPPictureImportRGB(&picture, tile, stride)) &&
                  WebPEncode(&config, &picture);
  if (ok) {
    compressed->assign(writer.mem, writer.mem + writer.size);
  } else {
    messages_.error = "libwebp could not compress the tile (error " +
                      std::to_string(static_cast<int>(picture.error_code)) + ")";
  }
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&picture);
  return ok;
}

bool TileEncoder::jpegTables(std::vector<std::uint8_t>* tables) {
  if (tiff_ == nullptr) {
    const std::vector<std::uint8_t> blank(format_.tileBytes(), 0);
    std::vector<std::uint8_t> compressed;
    if (!encodeThroughLibtiff(blank.data(), &compressed)) return false;
  }
  std::uint32_t count = 0;
  void* data = nullptr;
  if (TIFFGetField(tiff_, TIFFTAG_JPEGTABLES, &count, &data) != 1 || data == nullptr) {
    messages_.error = "libtiff made no JPEG tables";
    return false;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  tables->assign(bytes, bytes + count);
  return true;
}

bool TileEncoder::encodeThroughLibtiff(const std::uint8_t* tile,
                                       std::vector<std::uint8_t>* compressed) {
  if (tiff_ != nullptr && nextTile_ == kTilesPerHandle) close();
  if (tiff_ == nullptr && !open()) return false;
  compressed->clear();
  capture_ = compressed;
  // libtiff takes the tile as non-const but leaves it as it was: its
  // predictor works on a copy.
  const tmsize_t written = TIFFWriteEncodedTile(tiff_, nextTile_++, const_cast<std::uint8_t*>(tile),
                                                static_cast<tmsize_t>(handleTileBytes()));
  capture_ = nullptr;
  return written >= 0;
}

bool TileEncoder::encodePlanes(const std::uint8_t* tile, std::vector<std::uint8_t>* compressed) {
  const auto bands = static_cast<std::size_t>(format_.samplesPerPixel);
  const auto sample = static_cast<std::size_t>(format_.bitsPerSample / 8);
  const std::size_t pixels = handleTileBytes() / sample;
  plane_.resize(handleTileBytes());
  compressed->assign(4 * bands, 0);
  for (std::size_t band = 0; band < bands; ++band) {
    for (std::size_t p = 0; p < pixels; ++p) {
      std::memcpy(&plane_[p * sample], tile + (p * bands + band) * sample, sample);
    }
    if (!encodeThroughLibtiff(plane_.data(), &planeCompressed_)) return false;
    const auto bytes = static_cast<std::uint32_t>(planeCompressed_.size());
    std::memcpy(compressed->data() + 4 * band, &bytes, 4);  // little-endian, as it is read
    compressed->insert(compressed->end(), planeCompressed_.begin(), planeCompressed_.end());
  }
  return true;
}

}  // namespace korvane::quarnel
