/*
 * Compresses one tile at a time, calling libdeflate, zstd or libwebp directly or having libtiff
 * write to a file that exists only as callbacks, from which the tile's bytes are captured. The
 * libtiff handle and the compressors are made at first need and reused by later calls, with no
 * lock, so an encoder serves one thread at a time. Planar tiles are split into bands, each coded
 * by libtiff and joined behind a table of lengths that planeOfTile() reads back. Apart from the
 * encoder, fillHidden() gives hidden pixels smooth colours taken from the shown ones around them.
 */
#include "quarnel/tile_encoder.h"

#include <libdeflate.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "mapdesc/tiff_glue.h"
#include "quarnel/tile_tags.h"

namespace korvane::quarnel {
namespace {

// Tiles one handle takes before it is replaced: its tall image of this many
// tiles keeps the handle's tile tables small.
constexpr std::uint32_t kTilesPerHandle = 4096;

// One level of fillHidden()'s squares: each pixel's colours, and whether
// any shown pixel is under it.
struct FillLevel {
  // `colours` holds the samples of each pixel side by side, rows from the top; where `covered` is
  // 0 they mean nothing until fillFrom() sets them.
  std::int32_t width = 0, height = 0;
  std::vector<float> colours;
  std::vector<std::uint8_t> covered;
};

// The next larger squares: the mean of the covered pixels of each 2 x 2.
FillLevel coarser(const FillLevel& fine, std::int32_t colours) {
  FillLevel out;
  // Rounded up so that an odd last row or column keeps a square of its own: 5 pixels make 3
  // squares, the last one a single pixel wide.
  out.width = (fine.width + 1) / 2;
  out.height = (fine.height + 1) / 2;
  out.colours.assign(static_cast<std::size_t>(out.width) * out.height * colours, 0.0F);
  out.covered.assign(static_cast<std::size_t>(out.width) * out.height, 0);
  std::vector<float> sum(static_cast<std::size_t>(colours));
  for (std::int32_t y = 0; y < out.height; ++y) {
    for (std::int32_t x = 0; x < out.width; ++x) {
      std::fill(sum.begin(), sum.end(), 0.0F);
      int count = 0;
      for (std::int32_t fy = 2 * y; fy < std::min(2 * y + 2, fine.height); ++fy) {
        for (std::int32_t fx = 2 * x; fx < std::min(2 * x + 2, fine.width); ++fx) {
          const std::size_t at = static_cast<std::size_t>(fy) * fine.width + fx;
          if (fine.covered[at] == 0) continue;
          ++count;
          for (std::int32_t c = 0; c < colours; ++c) sum[c] += fine.colours[at * colours + c];
        }
      }
      if (count == 0) continue;
      const std::size_t at = static_cast<std::size_t>(y) * out.width + x;
      out.covered[at] = 1;
      // Divided by the covered pixels, not by 4, so hidden ones do not darken the mean: 10 and 20
      // beside two hidden pixels give 15.
      for (std::int32_t c = 0; c < colours; ++c) out.colours[at * colours + c] = sum[c] / count;
    }
  }
  return out;
}

// The uncovered pixels of `fine` from `coarse` (wholly covered by now),
// interpolated bilinearly between the squares' centres.
void fillFrom(const FillLevel& coarse, FillLevel* fine, std::int32_t colours) {
  for (std::int32_t y = 0; y < fine->height; ++y) {
    // The row's centre in rows of `coarse`: row 3 gives 3.5 / 2 - 0.5 = 1.25, so three quarters of
    // row 1 and a quarter of row 2. Row 0 would give -0.25 and is held at 0, so the edges repeat
    // the outermost squares.
    const float cy = std::clamp((y + 0.5F) / 2 - 0.5F, 0.0F, coarse.height - 1.0F);
    const auto y0 = static_cast<std::int32_t>(cy);
    const std::int32_t y1 = std::min(y0 + 1, coarse.height - 1);
    const float wy = cy - y0;
    for (std::int32_t x = 0; x < fine->width; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * fine->width + x;
      // A covered pixel keeps its own colours; only the gaps take the interpolated ones.
      if (fine->covered[at] != 0) continue;
      const float cx = std::clamp((x + 0.5F) / 2 - 0.5F, 0.0F, coarse.width - 1.0F);
      const auto x0 = static_cast<std::int32_t>(cx);
      const std::int32_t x1 = std::min(x0 + 1, coarse.width - 1);
      const float wx = cx - x0;
      const auto of = [&](std::int32_t px, std::int32_t py, std::int32_t c) {
        return coarse.colours[(static_cast<std::size_t>(py) * coarse.width + px) * colours + c];
      };
      for (std::int32_t c = 0; c < colours; ++c) {
        const float top = of(x0, y0, c) + (of(x1, y0, c) - of(x0, y0, c)) * wx;
        const float bottom = of(x0, y1, c) + (of(x1, y1, c) - of(x0, y1, c)) * wx;
        fine->colours[at * colours + c] = top + (bottom - top) * wy;
      }
      fine->covered[at] = 1;
    }
  }
}

}  // namespace

// `pixels` is size x size pixels of `samples` bytes, the first `colours` of them colour, and
// `shown` has one byte a pixel, 0 for hidden. Only the colour bytes of hidden pixels change; shown
// pixels and the samples after the colours, such as alpha, stay as they are.
void fillHidden(std::uint8_t* pixels, std::int32_t size, std::int32_t samples, std::int32_t colours,
                const std::uint8_t* shown) {
  const std::size_t count = static_cast<std::size_t>(size) * size;
  const std::size_t visible = static_cast<std::size_t>(
      std::count_if(shown, shown + count, [](std::uint8_t s) { return s != 0; }));
  // With no pixel shown there is no colour to spread, and even the single square at the top would
  // stay uncovered.
  if (visible == 0 || visible == count) return;
  FillLevel first;
  first.width = first.height = size;
  first.colours.resize(count * colours);
  first.covered.resize(count);
  for (std::size_t p = 0; p < count; ++p) {
    first.covered[p] = shown[p] != 0 ? 1 : 0;
    for (std::int32_t c = 0; c < colours; ++c) {
      first.colours[p * colours + c] = pixels[p * samples + c];
    }
  }
  std::vector<FillLevel> levels;
  levels.push_back(std::move(first));
  // Halves down to one pixel, so a size of 256 makes 9 levels. At least one pixel is shown, so
  // that last one is covered and the way back starts from a complete level.
  while (levels.back().width > 1 || levels.back().height > 1) {
    levels.push_back(coarser(levels.back(), colours));
  }
  // Coarsest first, as each level must be complete before the next finer one is filled from it.
  for (std::size_t k = levels.size() - 1; k > 0; --k) fillFrom(levels[k], &levels[k - 1], colours);
  const std::vector<float>& filled = levels[0].colours;
  for (std::size_t p = 0; p < count; ++p) {
    if (shown[p] != 0) continue;
    for (std::int32_t c = 0; c < colours; ++c) {
      pixels[p * samples + c] =
          static_cast<std::uint8_t>(std::lround(std::clamp(filled[p * colours + c], 0.0F, 255.0F)));
    }
  }
}

// What one libtiff tile holds: a single band of a planar format, otherwise all the samples.
std::size_t TileEncoder::handleTileBytes() const {
  return format_.planar ? format_.tileBytes() / static_cast<std::size_t>(format_.samplesPerPixel)
                        : format_.tileBytes();
}

// Finds one band in the bytes encodePlanes() makes: a 4-byte length for each plane, then the
// planes in order. With lengths 100, 50 and 70, plane 1 starts at 12 + 100 = 112 and has 50 bytes.
// `plane` must be from 0 to planes - 1, and the results count only when true is returned.
bool planeOfTile(const std::uint8_t* data, std::size_t size, std::int32_t planes,
                 std::int32_t plane, std::size_t* offset, std::size_t* planeSize) {
  std::size_t at = 4 * static_cast<std::size_t>(planes);
  if (size < at) return false;
  for (std::int32_t k = 0; k <= plane; ++k) {
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, data + 4 * static_cast<std::size_t>(k), 4);
    // `at` never passes `size`, so the subtraction cannot wrap, whereas adding an overlong length
    // to `at` might.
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
  // `capture_` is set only while encodeThroughLibtiff() has a tile written. The full size is
  // always reported, as a shorter count would be a write error to libtiff.
  static tmsize_t write(thandle_t handle, void* data, tmsize_t size) {
    TileEncoder* encoder = of(handle);
    if (encoder->capture_ != nullptr) {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      encoder->capture_->insert(encoder->capture_->end(), bytes, bytes + size);
    }
    encoder->written_ += static_cast<std::uint64_t>(size);
    return size;
  }
  // No position is kept, since bytes are taken in the order they are written; the end is the count
  // of bytes so far.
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

// The handle holds `this` and the address of `messages_` for its callbacks, so the encoder must
// stay where it is while a handle is open.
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
  // The image is one tile wide and kTilesPerHandle tiles high, 256 x 1048576 pixels for tiles of
  // 256, so tile numbers simply run downwards. The settings after this belong to single codecs,
  // and libtiff knows them only once the compression is set.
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
  // A handle with only some of its tags set must not be found by the next call, which would write
  // to it.
  if (!ok) close();
  return ok;
}

// libdeflate and zstd, called directly, know nothing of TIFF's predictor, so the tile has to come
// with it applied, as storedPredictedTile() does. libtiff applies it itself and would difference
// such a tile a second time.
bool TileEncoder::takesPredicted() const {
  return format_.horizontalPredictor && !format_.throughLibtiff &&
         (format_.compression == COMPRESSION_ADOBE_DEFLATE ||
          format_.compression == COMPRESSION_ZSTD);
}

// The order of the tests matters: WebP takes its samples interleaved, and a planar tile goes band
// by band through libtiff even for deflate and zstd. On false, `compressed` may hold anything.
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
    // Sized for the worst case first, so a result of 0 is not for want of room, then cut to the
    // bytes made.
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
  // Drops whatever an earlier tile left unfinished, such as after an error, and keeps the
  // parameters.
  ZSTD_CCtx_reset(zstd_, ZSTD_reset_session_only);
  ZSTD_CCtx_setParameter(zstd_, ZSTD_c_compressionLevel, format_.level);
  ZSTD_inBuffer in = {tile, bytes, 0};
  ZSTD_outBuffer out = {compressed->data(), compressed->size(), 0};
  // This first call must not be ZSTD_e_end: zstd would then take the input as the whole frame and
  // pledge its size by itself.
  std::size_t left = ZSTD_compressStream2(zstd_, &out, &in, ZSTD_e_continue);
  // Each call returns the bytes still to be flushed, 0 when the frame is complete. An error is
  // also a number above 0, hence the separate test.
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
    // Comes after `quality` is set, because the preset puts its own value there; for lossless
    // tiles that number is effort, not loss.
    WebPConfigLosslessPreset(&config, 6);
    config.exact = 1;
  }
  // Chosen before the import, which converts the pixels to ARGB or to YUV according to it;
  // lossless coding needs ARGB to keep them exact.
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
    // Copied, as the writer's memory is freed below, on success and failure alike.
    compressed->assign(writer.mem, writer.mem + writer.size);
  } else {
    messages_.error = "libwebp could not compress the tile (error " +
                      std::to_string(static_cast<int>(picture.error_code)) + ")";
  }
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&picture);
  return ok;
}

// The tables exist once a handle has coded a tile, so without one a blank tile is coded and thrown
// away. They hold quantisation only, which follows from the quality and not from the pixels, so a
// blank tile gives the same ones.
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
  // The data belongs to the handle and goes with it, so the caller gets a copy.
  tables->assign(bytes, bytes + count);
  return true;
}

bool TileEncoder::encodeThroughLibtiff(const std::uint8_t* tile,
                                       std::vector<std::uint8_t>* compressed) {
  // Tiles are numbered 0 to 4095 in a handle; the next one starts a new handle at 0.
  if (tiff_ != nullptr && nextTile_ == kTilesPerHandle) close();
  if (tiff_ == nullptr && !open()) return false;
  compressed->clear();
  // Set only after open(), so the header libtiff writes there does not end up in the tile, and
  // cleared after the write so the handle keeps no pointer to the caller's vector.
  capture_ = compressed;
  // libtiff takes the tile as non-const but leaves it as it was: its
  // predictor works on a copy.
  const tmsize_t written = TIFFWriteEncodedTile(tiff_, nextTile_++, const_cast<std::uint8_t*>(tile),
                                                static_cast<tmsize_t>(handleTileBytes()));
  capture_ = nullptr;
  return written >= 0;
}

// Samples must be whole bytes. The lengths are zeros at first and filled in as each band's size is
// known.
bool TileEncoder::encodePlanes(const std::uint8_t* tile, std::vector<std::uint8_t>* compressed) {
  const auto bands = static_cast<std::size_t>(format_.samplesPerPixel);
  const auto sample = static_cast<std::size_t>(format_.bitsPerSample / 8);
  const std::size_t pixels = handleTileBytes() / sample;
  plane_.resize(handleTileBytes());
  compressed->assign(4 * bands, 0);
  for (std::size_t band = 0; band < bands; ++band) {
    for (std::size_t p = 0; p < pixels; ++p) {
      // With 3 bands of 2 bytes, band 1 of pixel 5 is read from byte (5 * 3 + 1) * 2 = 32 and goes
      // to byte 10 of the plane.
      std::memcpy(&plane_[p * sample], tile + (p * bands + band) * sample, sample);
    }
    // Goes to a buffer of its own, as encodeThroughLibtiff() clears its output and would wipe the
    // bands already joined.
    if (!encodeThroughLibtiff(plane_.data(), &planeCompressed_)) return false;
    const auto bytes = static_cast<std::uint32_t>(planeCompressed_.size());
    std::memcpy(compressed->data() + 4 * band, &bytes, 4);  // little-endian, as it is read
    compressed->insert(compressed->end(), planeCompressed_.begin(), planeCompressed_.end());
  }
  return true;
}

}  // namespace korvane::quarnel
