// Compresses whole tiles outside any map file, the bytes a TIFF reader
// decodes: deflate and zstd by calling libdeflate and zstd directly, on
// tiles the caller has predicted (storedPredictedTile), and WebP by
// calling libwebp; LZW and JPEG, and LZW's predictor, through a private
// libtiff handle writing to memory. Each
// worker thread compresses with its own encoder; one thread uses an
// encoder at a time.
#ifndef KORVANE_QUARNEL_TILE_ENCODER_H_
#define KORVANE_QUARNEL_TILE_ENCODER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "mapdesc/tiff_glue.h"
#include "quarnel/tile_format.h"

typedef struct tiff TIFF;
struct libdeflate_compressor;
typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace korvane::quarnel {

// Where band `plane` of a planar tile lies in what encode() made of it:
// each band's size (4 bytes, little-endian) first, then the bands in
// order. False when `size` bytes cannot hold it.
bool planeOfTile(const std::uint8_t* data, std::size_t size, std::int32_t planes,
                 std::int32_t plane, std::size_t* offset, std::size_t* planeSize);

// The colours of a tile's hidden pixels (`shown` 0) made from the shown
// pixels around them, the first `colours` of each pixel's `samples`: each
// hidden pixel takes the mean of the shown ones in the smallest square of
// 2^k pixels about it, blended between squares so the fill is smooth. A
// lossy codec then codes an edge's blocks as if the picture went on, so
// the shown pixels there are as close as the interior's (a hidden black
// darkens them) and the blocks cost fewer bytes. Shown pixels, and every
// sample past `colours`, are untouched; so is a tile with no pixel shown.
void fillHidden(std::uint8_t* pixels, std::int32_t size, std::int32_t samples, std::int32_t colours,
                const std::uint8_t* shown);

class TileEncoder {
 public:
  explicit TileEncoder(const TileFormat& format);
  ~TileEncoder();
  TileEncoder(const TileEncoder&) = delete;
  TileEncoder& operator=(const TileEncoder&) = delete;

  // Compresses one whole tile (format.tileBytes() bytes, rows top down),
  // a planar format's bands one after the other (see planeOfTile).
  // False with error() set when libtiff fails.
  // REQUIRES: where takesPredicted(), the tile has the horizontal
  // predictor applied already.
  bool encode(const std::uint8_t* tile, std::vector<std::uint8_t>* compressed);
  // Whether the tiles are to come predicted: the format has the predictor
  // and its codec is called directly, not through libtiff.
  bool takesPredicted() const;
  const std::string& error() const { return messages_.error; }

  // JPEG's tables, which every tile's stream leaves out and the map's
  // directories carry (the quantisation tables: each tile has Huffman
  // tables of its own, fitted to it). A blank tile is encoded first when
  // none was. False with error() set when libtiff fails.
  bool jpegTables(std::vector<std::uint8_t>* tables);

 private:
  bool open();
  void close();
  bool encodeThroughLibtiff(const std::uint8_t* tile, std::vector<std::uint8_t>* compressed);
  bool encodePlanes(const std::uint8_t* tile, std::vector<std::uint8_t>* compressed);
  std::size_t handleTileBytes() const;  // a tile of the libtiff handle's image
  bool encodeWebp(const std::uint8_t* tile, std::vector<std::uint8_t>* compressed);

  TileFormat format_;
  TIFF* tiff_ = nullptr;
  std::uint32_t nextTile_ = 0;  // tiles of the handle's tall image used so far
  std::vector<std::uint8_t>* capture_ = nullptr;
  std::uint64_t written_ = 0;
  mapdesc::TiffMessages messages_;
  libdeflate_compressor* deflate_ = nullptr;
  ZSTD_CCtx* zstd_ = nullptr;
  std::vector<std::uint8_t> plane_, planeCompressed_;  // planar: one band's tile

  friend struct TileEncoderIo;
};

}  // namespace korvane::quarnel

#endif  // KORVANE_QUARNEL_TILE_ENCODER_H_
