#include "quarnel/tile_encoder.h"

#include <tiffio.h>

#include <cstdio>

#include "mapdesc/tiff_glue.h"

namespace quarnel {
namespace {

// Tiles one handle takes before it is replaced: its tall image of this many
// tiles keeps the handle's tile tables small.
constexpr std::uint32_t kTilesPerHandle = 4096;

}  // namespace

std::size_t TileFormat::tileBytes() const {
  const std::size_t rowBits = static_cast<std::size_t>(tileSize) * samplesPerPixel * bitsPerSample;
  return (rowBits + 7) / 8 * static_cast<std::size_t>(tileSize);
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

TileEncoder::~TileEncoder() { close(); }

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
  const auto size = static_cast<std::uint32_t>(format_.tileSize);
  bool ok = TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, size) &&
            TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, size * kTilesPerHandle) &&
            TIFFSetField(tiff_, TIFFTAG_TILEWIDTH, size) &&
            TIFFSetField(tiff_, TIFFTAG_TILELENGTH, size) &&
            TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, format_.bitsPerSample) &&
            TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, format_.samplesPerPixel) &&
            TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, format_.photometric) &&
            TIFFSetField(tiff_, TIFFTAG_COMPRESSION, format_.compression);
  if (ok && format_.compression == COMPRESSION_ADOBE_DEFLATE) {
    ok = TIFFSetField(tiff_, TIFFTAG_ZIPQUALITY, format_.level);
  } else if (ok && format_.compression == COMPRESSION_ZSTD) {
    ok = TIFFSetField(tiff_, TIFFTAG_ZSTD_LEVEL, format_.level);
  }
  if (ok && format_.horizontalPredictor) {
    ok = TIFFSetField(tiff_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  }
  if (!ok) close();
  return ok;
}

bool TileEncoder::encode(const std::uint8_t* tile, std::vector<std::uint8_t>* compressed) {
  if (tiff_ != nullptr && nextTile_ == kTilesPerHandle) close();
  if (tiff_ == nullptr && !open()) return false;
  compressed->clear();
  capture_ = compressed;
  // libtiff takes the tile as non-const but leaves it as it was: its
  // predictor works on a copy.
  const tmsize_t written = TIFFWriteEncodedTile(tiff_, nextTile_++, const_cast<std::uint8_t*>(tile),
                                                static_cast<tmsize_t>(format_.tileBytes()));
  capture_ = nullptr;
  return written >= 0;
}

}  // namespace quarnel
