/*
 * Walks the directories of a TIFF file with libtiff and turns each into a plain in-memory level
 * that a test can compare value by value. Both readers follow the same path: collect the
 * directory's tags, have one shared helper stitch its tiles into byte-aligned rows, then rearrange
 * those rows into the level's layout. If a tile cannot be read, the result is empty rather than
 * the levels gathered so far. The conversion to 16-bit RGBA works on a finished level alone and
 * needs no open file.
 */
#include "tests/support/tiff_reader.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>

namespace korvane::testing {
namespace {

// The current directory's pixels, `width` x `height` of `pixelBits` each,
// as rows packed one after the other (each starting on a byte); false when
// it is not tiled or a tile cannot be read. Tiles start on whole bytes of a
// row: their widths are multiples of 16.
bool readTiledRows(TIFF* tiff, std::uint32_t width, std::uint32_t height, std::size_t pixelBits,
                   std::vector<std::uint8_t>* rows, std::uint16_t plane = 0) {
  std::uint32_t tileWidth = 0, tileHeight = 0;
  TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
  // TIFFGetField leaves its output alone when the tag is absent, so a striped directory keeps both
  // zeros. A zero would also stop the loops below from advancing.
  if (tileWidth == 0 || tileHeight == 0) return false;
  const std::size_t rowBytes = (width * pixelBits + 7) / 8;
  const std::size_t tileRowBytes = (tileWidth * pixelBits + 7) / 8;
  rows->assign(rowBytes * height, 0);
  std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize(tiff)));
  for (std::uint32_t y = 0; y < height; y += tileHeight) {
    for (std::uint32_t x = 0; x < width; x += tileWidth) {
      if (TIFFReadTile(tiff, tile.data(), x, y, 0, plane) < 0) return false;
      // The rightmost tile is padded to full width, so only its part inside the image is copied.
      // With width 20, 1 bit a pixel and 16-wide tiles, rows take 3 bytes; the tile at x = 16
      // gives (4 + 7) / 8 = 1 byte, written at offset 2.
      const std::size_t count = (std::min(tileWidth, width - x) * pixelBits + 7) / 8;
      for (std::uint32_t r = 0; r < tileHeight && y + r < height; ++r) {
        std::memcpy(rows->data() + (y + r) * rowBytes + x * pixelBits / 8,
                    tile.data() + r * tileRowBytes, count);
      }
    }
  }
  return true;
}

}  // namespace

std::vector<TiffLevel> readTiff(const std::string& path) {
  std::vector<TiffLevel> levels;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return levels;
  // TIFFOpen has already loaded the first directory, so the body runs before the first
  // TIFFReadDirectory.
  do {
    TiffLevel level;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &level.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &level.height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &level.bitsPerSample);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &level.samplesPerPixel);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &level.photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SUBFILETYPE, &level.subfileType);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &level.compression);
    // JPEG's YCbCr read back as R, G, B, as every reader asks for it.
    if (level.compression == COMPRESSION_JPEG && level.photometric == PHOTOMETRIC_YCBCR) {
      // Must be set before any tile is read, as it changes what libtiff decodes to and the tile
      // size it reports. level.photometric keeps the stored YCbCr value.
      TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    // The array belongs to libtiff and lasts only as long as the current directory, so it is
    // copied; the same goes for the strings and colour maps below.
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extra)) {
      level.extraSamples.assign(extra, extra + extraCount);
    }
    char* text = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &text)) level.description = text;
    if (TIFFGetField(tiff, TIFFTAG_COPYRIGHT, &text)) level.copyright = text;
    std::uint16_t *red, *green, *blue;
    if (level.photometric == PHOTOMETRIC_PALETTE &&
        TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue)) {
      // libtiff hands out three separate arrays of 2^bits entries; interleaving them puts entry i
      // at 3 * i, where levelToRgba16 looks it up.
      for (int k = 0; k < (1 << level.bitsPerSample); ++k) {
        level.colormap.insert(level.colormap.end(), {red[k], green[k], blue[k]});
      }
    }
    const std::size_t spp = level.samplesPerPixel;
    const int bits = level.bitsPerSample;
    std::vector<std::uint8_t> rows;
    if (!readTiledRows(tiff, level.width, level.height, spp * bits, &rows)) return {};
    const std::size_t rowBytes = (level.width * spp * bits + 7) / 8;
    const std::size_t count = std::size_t{level.width} * level.height * spp;
    // libtiff has already put 16-bit samples in the host's byte order, so whole rows can be copied
    // as they are.
    if (bits == 16) {
      level.samples16.resize(count);
      for (std::uint32_t y = 0; y < level.height; ++y) {
        std::memcpy(&level.samples16[y * std::size_t{level.width} * spp], &rows[y * rowBytes],
                    level.width * spp * 2);
      }
    } else {
      level.samples.resize(count);
      for (std::size_t k = 0; k < count; ++k) {
        // Rows start on a byte, so the row is found first and the bit offset counted within it.
        // For width 5, one 4-bit sample and k = 8: y = 1, bit = 12, the byte is rows[1 * 3 + 1],
        // and a shift of 8 - 4 - 4 = 0 with mask 15 takes its low half.
        const std::size_t y = k / (std::size_t{level.width} * spp);
        const std::size_t bit = (k % (std::size_t{level.width} * spp)) * bits;
        const std::uint8_t byte = rows[y * rowBytes + bit / 8];
        level.samples[k] = static_cast<std::uint8_t>(
            bits == 8 ? byte : (byte >> (8 - bits - bit % 8)) & ((1 << bits) - 1));
      }
    }
    levels.push_back(std::move(level));
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return levels;
}

std::vector<std::uint16_t> levelToRgba16(const TiffLevel& level) {
  std::vector<std::uint16_t> rgba;
  const std::size_t pixels = std::size_t{level.width} * level.height;
  const std::size_t spp = level.samplesPerPixel;
  const unsigned maximum = (1u << level.bitsPerSample) - 1;
  const auto sample = [&](std::size_t p, std::size_t s) -> unsigned {
    return level.bitsPerSample == 16 ? level.samples16[p * spp + s] : level.samples[p * spp + s];
  };
  // Multiplying before dividing keeps the precision: a 4-bit 7 becomes 7 * 65535 / 15 = 30583, and
  // the largest value becomes exactly 65535.
  const auto wide = [&](unsigned v) {
    return static_cast<std::uint16_t>(level.bitsPerSample == 16 ? v : v * 65535 / maximum);
  };
  for (std::size_t p = 0; p < pixels; ++p) {
    if (level.photometric == PHOTOMETRIC_PALETTE) {
      const unsigned index = sample(p, 0);
      // Colour map entries are 16-bit already, so they skip the widening.
      for (int c = 0; c < 3; ++c) rgba.push_back(level.colormap[3 * index + c]);
      rgba.push_back(65535);
    } else if (spp == 1) {
      const std::uint16_t grey = wide(sample(p, 0));
      rgba.insert(rgba.end(), {grey, grey, grey, 65535});
    } else {
      // Reads samples 1 and 2 unconditionally, so a level that gets here needs at least three
      // samples a pixel.
      rgba.insert(rgba.end(), {wide(sample(p, 0)), wide(sample(p, 1)), wide(sample(p, 2)),
                               spp == 4 ? wide(sample(p, 3)) : std::uint16_t{65535}});
    }
  }
  return rgba;
}

std::vector<DataLevel> readDataLevels(const std::string& path) {
  std::vector<DataLevel> levels;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return levels;
  do {
    DataLevel level;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &level.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &level.height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &level.format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &level.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &level.bands);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &level.predictor);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &level.planar);
    if (level.planar == PLANARCONFIG_SEPARATE) {
      // Each band's tiles in turn: read a band at a time, then interleaved.
      const std::size_t sample = level.bits / 8u;
      const std::size_t pixels = std::size_t{level.width} * level.height;
      level.bytes.assign(pixels * level.bands * sample, 0);
      std::vector<std::uint8_t> plane;
      for (std::uint16_t band = 0; band < level.bands; ++band) {
        if (!readTiledRows(tiff, level.width, level.height, level.bits, &plane, band)) return {};
        // Whole-byte samples leave no padding between rows, so p can run across the entire plane.
        // With 3 bands of 2 bytes, pixel 4 of band 1 moves from plane offset 8 to (4 * 3 + 1) * 2
        // = 26.
        for (std::size_t p = 0; p < pixels; ++p) {
          std::memcpy(&level.bytes[(p * level.bands + band) * sample], &plane[p * sample], sample);
        }
      }
    } else if (!readTiledRows(tiff, level.width, level.height,
                              std::size_t{level.bands} * level.bits, &level.bytes)) {
      return {};
    }
    levels.push_back(std::move(level));
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return levels;
}

}  // namespace korvane::testing
