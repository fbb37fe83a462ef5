// The reference raster library's map writer: turns the bands the converter
// hands over into a tiled, deflate-compressed TIFF with overview levels.
// The map is written to an unnamed file in the target's folder and appears
// at its path only when it is complete, so a failed or abandoned run leaves
// nothing behind and an existing file untouched.
//
// One map per process. CreateMap, ProcessData and CloseMap are called one at
// a time (CloseMap on another thread than the rest); progress() may be
// called from any thread at any time.
#ifndef KORVANE_QUARNEL_MAP_WRITER_H_
#define KORVANE_QUARNEL_MAP_WRITER_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

typedef struct tiff TIFF;

namespace quarnel {

constexpr std::int32_t kTileSize = 256;

struct MapRequest {
  std::string path;
  std::string title;
  std::string attribution;  // empty: none
  std::int32_t pixelsPerLine = 0;
  std::int32_t negatedLineCount = 0;
  std::int32_t bitsPerPixel = 0;
  std::vector<std::int32_t> palette;  // 0x00RRGGBB entries; empty: grey
};

// The sizes of every level, the main image first, each half the one before
// (rounded up) until one fits in a tile.
struct LevelSize {
  std::int64_t width;
  std::int64_t height;
};
std::vector<LevelSize> levelSizes(std::int64_t width, std::int64_t height);

// Whether the map must be a BigTIFF: when the uncompressed image plus a third
// for overviews could pass what 32-bit offsets reach.
bool needsBigTiff(std::int64_t width, std::int64_t height, std::int32_t bitsPerPixel);

// A level's rows of one pixel size: the main image, or an overview computed
// from the level above it as rows arrive. Overview rows wait in an unnamed
// file until CloseMap writes them.
struct Level;

class MapWriter {
 public:
  // `unnamedFiles` false writes through a named temporary file, as on file
  // systems that have no unnamed ones.
  explicit MapWriter(bool unnamedFiles = true);
  ~MapWriter();

  // Each returns false with error() set when the call fails.
  bool create(const MapRequest& request);
  bool process(const std::uint8_t* band, std::int32_t byteCount, std::int32_t negatedBandLines);
  bool close();

  const std::string& error() const { return error_; }
  // Percent of the map's tiles written, 100 only once the map is complete.
  std::int32_t progress() const { return progress_.load(std::memory_order_relaxed); }

 private:
  bool fail(const std::string& text);
  void abandon();
  bool addRow(std::size_t level, const std::uint8_t* row);
  bool addReducedRow(std::size_t level, const std::uint8_t* top, const std::uint8_t* bottom);
  bool writeTileRow(std::size_t level, const std::uint8_t* rows, std::int64_t firstRow,
                    std::int64_t rowCount);
  bool describeLevel(std::size_t level);
  bool publish();
  void tileWritten();

  MapRequest request_;
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
  std::int32_t bitsPerSample_ = 0;  // as stored
  std::int32_t samples_ = 0;        // per pixel as stored
  std::size_t lineBytes_ = 0;       // a stored row of the main image
  std::size_t stride_ = 0;          // a line in a band
  std::int32_t bandArgument_ = 0;   // the third argument of the first band
  std::int64_t linesReceived_ = 0;

  std::vector<std::unique_ptr<Level>> levels_;
  TIFF* tiff_ = nullptr;
  int fileDescriptor_ = -1;     // the unnamed map file, ours to link
  std::string namedTemporary_;  // where unnamed files are not to be had
  std::int64_t tilesTotal_ = 0;
  std::int64_t tilesDone_ = 0;
  std::atomic<std::int32_t> progress_{0};
  std::string error_;
  std::string tiffMessage_;  // libtiff's last error on this map
  bool open_ = false;
  bool unnamedFiles_ = true;
};

}  // namespace quarnel

#endif  // KORVANE_QUARNEL_MAP_WRITER_H_
