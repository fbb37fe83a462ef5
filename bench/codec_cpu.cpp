// The codec's share of a map: cuts an image into the map's tiles, every
// level, and times only their compression on one thread. The map benchmark
// divides it by the cores for the bound a conversion cannot beat, and sets
// it against a conversion's CPU time for what goes outside the codec.
//   codec_cpu IMAGE deflate|zstd|lzw|none LEVEL [TILESIZE]
// Prints the codec's CPU seconds and the compressed bytes.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagein/image_source.h"
#include "quarnel/map_writer.h"
#include "quarnel/pyramid.h"
#include "quarnel/tile_encoder.h"

namespace {

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: codec_cpu IMAGE deflate|zstd|lzw|none LEVEL [TILESIZE]\n");
    return 2;
  }
  std::string error;
  auto image = korvane::imagein::openImage(argv[1], &error);
  if (image == nullptr) {
    std::fprintf(stderr, "codec_cpu: %s\n", error.c_str());
    return 1;
  }
  const korvane::imagein::ImageFormat& f = image->format();
  korvane::quarnel::PixelLayout layout;
  if (!korvane::quarnel::pixelLayoutFor(f.bitsPerPixel, !f.palette.empty(), &layout)) {
    std::fprintf(stderr, "codec_cpu: %d bits per pixel are not mapped\n", f.bitsPerPixel);
    return 1;
  }
  const std::int32_t tileSize = argc == 5 ? std::atoi(argv[4]) : 256;
  const auto sizes = korvane::quarnel::levelSizes(f.width, f.height, tileSize);

  // Every level's tiles in memory, the main image's filled from the lines,
  // each overview's reduced from the level above as the writer does.
  std::vector<std::vector<korvane::quarnel::Tile>> levels(sizes.size());
  for (std::size_t level = 0; level < sizes.size(); ++level) {
    for (std::int64_t row = 0; row < sizes[level].tilesDown(); ++row) {
      for (std::int64_t column = 0; column < sizes[level].tilesAcross(); ++column) {
        levels[level].push_back(korvane::quarnel::makeTile(layout, sizes, level, column, row));
      }
    }
  }
  std::vector<std::uint8_t> line(f.lineBytes());
  const std::int64_t across = sizes[0].tilesAcross();
  for (std::int32_t y = 0; y < f.height; ++y) {
    if (!image->readLine(line.data())) {
      std::fprintf(stderr, "codec_cpu: %s\n", image->error().c_str());
      return 1;
    }
    for (std::int64_t column = 0; column < across; ++column) {
      korvane::quarnel::Tile& tile =
          levels[0][static_cast<std::size_t>((y / tileSize) * across + column)];
      const std::size_t rowBytes = layout.rowBytes(tile.width);
      std::memcpy(tile.pixels.get() + static_cast<std::size_t>(y % tileSize) * rowBytes,
                  line.data() + layout.rowBytes(column * tileSize), rowBytes);
    }
  }
  for (std::size_t level = 1; level < sizes.size(); ++level) {
    const std::int64_t parentsAcross = sizes[level].tilesAcross();
    for (const korvane::quarnel::Tile& child : levels[level - 1]) {
      korvane::quarnel::Tile& parent =
          levels[level]
                [static_cast<std::size_t>((child.row / 2) * parentsAcross + child.column / 2)];
      korvane::quarnel::reduceInto(layout, child, korvane::quarnel::Nodata(),
                                   layout.palette ? korvane::quarnel::Resampling::kNearest
                                                  : korvane::quarnel::Resampling::kAverage,
                                   &parent);
    }
  }

  // The tiles as a map of these options stores them.
  const std::string blockSize = std::to_string(tileSize);
  const korvane::mapdesc::OptionLookup lookup = [&](const std::string& name) -> const char* {
    if (name == "KORVANE_MAP_COMPRESS") return argv[2];
    if (name == "KORVANE_MAP_LEVEL") return argv[3];
    if (name == "KORVANE_MAP_BLOCKSIZE") return blockSize.c_str();
    return nullptr;
  };
  korvane::mapdesc::MapOptions options;
  if (!korvane::mapdesc::readMapOptions(lookup, &options, &error)) {
    std::fprintf(stderr, "codec_cpu: %s\n", error.c_str());
    return 2;
  }
  const korvane::quarnel::TileFormat format = korvane::quarnel::tileFormatFor(layout, options);
  korvane::quarnel::TileEncoder encoder(format);
  std::vector<std::uint8_t> stored(format.tileBytes());
  std::vector<std::uint8_t> compressed;
  double seconds = 0;
  std::uint64_t bytes = 0;
  for (const auto& level : levels) {
    for (const korvane::quarnel::Tile& tile : level) {
      if (encoder.takesPredicted()) {
        korvane::quarnel::storedPredictedTile(layout, tile, stored.data());
      } else {
        korvane::quarnel::storedTile(layout, tile, stored.data());
      }
      const double start = threadSeconds();
      if (!encoder.encode(stored.data(), &compressed)) {
        std::fprintf(stderr, "codec_cpu: %s\n", encoder.error().c_str());
        return 1;
      }
      seconds += threadSeconds() - start;
      bytes += compressed.size();
    }
  }
  std::printf("%.4f %llu\n", seconds, static_cast<unsigned long long>(bytes));
  return 0;
}
