// Fuzzes the reference raster library's map writer with sequences of
// CreateMap, ProcessData and CloseMap, fuzzed arguments and bands, writing to
// a temporary folder: no crash, no leak, a text for every refusal, and no
// file left behind but a finished map.
//
// Input: [width:2] [height:2] [bits] [palette size] [sign] [codec and
// resampling] [tile size, nodata and threads] then operations, each [kind]
// [bytes:2] [band lines] and, for a band, the band's bytes.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "quarnel/map_writer.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

const std::string& folder() {
  static const std::string path = [] {
    char name[] = "/tmp/quarnel-fuzz-XXXXXX";
    require(mkdtemp(name) != nullptr);
    return std::string(name);
  }();
  return path;
}

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t next = 0;
  unsigned byte() { return next < size ? data[next++] : 0; }
  unsigned word() { return byte() | byte() << 8; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  Reader in{data, size};
  static const std::int32_t kBits[] = {1, 4, 8, 24, 32, 2, 16, 0};
  korvane::quarnel::MapRequest request;
  request.path = folder() + "/map.tif";
  request.title = "fuzz";
  request.pixelsPerLine = static_cast<std::int32_t>(in.word() % 1200) - 2;
  request.negatedLineCount = -static_cast<std::int32_t>(in.word() % 1200) + 2;
  request.bitsPerPixel = kBits[in.byte() % 8];
  const unsigned entries = in.byte() % 20;
  for (unsigned k = 0; k < entries; ++k)
    request.palette.push_back(static_cast<std::int32_t>(k * 0x10101));
  if (in.byte() % 16 == 0) request.negatedLineCount = -request.negatedLineCount;
  using korvane::mapdesc::Compression;
  using korvane::mapdesc::Resampling;
  static const Compression kCodecs[] = {Compression::kDeflate, Compression::kZstd,
                                        Compression::kLzw,     Compression::kNone,
                                        Compression::kJpeg,    Compression::kWebp};
  static const Resampling kMethods[] = {
      Resampling::kDefault,  Resampling::kNearest, Resampling::kAverage,     Resampling::kRms,
      Resampling::kMode,     Resampling::kMin,     Resampling::kMax,         Resampling::kMedian,
      Resampling::kBilinear, Resampling::kCubic,   Resampling::kCubicSpline, Resampling::kLanczos,
      Resampling::kGauss};
  static const std::int32_t kTileSizes[] = {256, 128, 512, 256};
  korvane::quarnel::MapOptions options;
  const unsigned codec = in.byte();
  options.compression = kCodecs[codec % 6];
  options.resampling = kMethods[(codec / 6) % std::size(kMethods)];
  options.lossless = codec >= 128;
  const unsigned more = in.byte();
  options.tileSize = kTileSizes[more % 4];
  if (more & 4) options.nodata = std::to_string(more >> 5);
  options.threads = 1 + static_cast<std::int32_t>((more >> 3) % 3);
  options.creationTime = 0;

  {
    korvane::quarnel::MapWriter writer;
    bool open = writer.create(request, options);
    require(open || !writer.error().empty());
    const std::int64_t stride =
        ((std::int64_t{request.pixelsPerLine} * request.bitsPerPixel + 7) / 8 + 3) / 4 * 4;
    while (open && in.next < in.size) {
      const unsigned kind = in.byte() % 4;
      if (kind == 3) {
        open = writer.close();
        require(open || !writer.error().empty());
        break;
      }
      // Mostly whole lines, now and then any byte count.
      const unsigned lines = in.word() % 600;
      const std::int32_t bytes = kind == 2 ? static_cast<std::int32_t>(in.word())
                                           : static_cast<std::int32_t>(lines * stride);
      const std::int32_t announced = in.byte() % 8 == 0 ? -256 : -2 * options.tileSize;
      std::vector<std::uint8_t> band(static_cast<std::size_t>(std::max(bytes, 0)) + 1);
      for (std::size_t k = 0; k + 1 < band.size() && in.next < in.size; ++k)
        band[k] = static_cast<std::uint8_t>(in.byte());
      open = writer.process(band.data(), bytes, announced);
      require(open || !writer.error().empty());
      require(writer.error().size() < 500);
    }
  }
  // Only a finished map may remain; nothing partial is left.
  for (const auto& entry : fs::directory_iterator(folder())) {
    require(entry.path().filename() == "map.tif");
    fs::remove(entry.path());
  }
  return 0;
}
