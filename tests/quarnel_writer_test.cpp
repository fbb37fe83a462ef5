#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <random>
#include <thread>

#include "quarnel/map_writer.h"
#include "quarnel/pyramid.h"
#include "quarnel/tile_encoder.h"
#include "tests/support/fault_env.h"
#include "tests/support/raster_image.h"
#include "tests/support/test_folder.h"
#include "tests/support/tiff_reader.h"

namespace korvane::quarnel {
namespace {

namespace fs = std::filesystem;
using korvane::testing::Image;
using korvane::testing::packedLine;
using korvane::testing::randomImage;
using korvane::testing::readTiff;
using korvane::testing::reduced;

class MapWriterTest : public ::testing::Test {
 protected:
  // Describes the image as a top-down map: the line count goes in negated, so 600 lines are sent
  // as -600. The palette is left empty, and tests change single fields of the result before they
  // pass it to create.
  MapRequest request(const Image& image) const {
    MapRequest r;
    r.path = path_;
    r.title = "title";
    r.pixelsPerLine = image.width;
    r.negatedLineCount = -image.height;
    r.bitsPerPixel = image.bitsPerPixel();
    return r;
  }

  // Hands `lines` lines from `first` over in the converter's layout, in a
  // band of two tile rows.
  static bool sendLines(MapWriter& writer, const Image& image, std::int32_t first,
                        std::int32_t lines) {
    const std::int32_t bandLines = 2 * writer.tileSize();
    // Lines are padded to a multiple of 4 bytes: 5 bytes become (5 + 3) / 4 * 4 = 8, while 900
    // stay 900. The writer works out the same stride from the request, so a different rounding
    // here would be refused or shear the picture.
    const std::size_t stride = (image.lineBytes() + 3) / 4 * 4;
    // Images hold R, G, B and the writer takes B, G, R, so samples 0 and 2 change places and alpha
    // stays last; the single-sample case passes an empty order.
    const std::vector<int> order = image.samplesPerPixel == 3   ? std::vector<int>{2, 1, 0}
                                   : image.samplesPerPixel == 4 ? std::vector<int>{2, 1, 0, 3}
                                                                : std::vector<int>{};
    std::vector<std::uint8_t> band(stride * static_cast<std::size_t>(bandLines), 0);
    for (std::int32_t k = 0; k < lines; ++k) {
      const std::string line = packedLine(image, first + k, order);
      std::copy(line.begin(), line.end(), band.begin() + k * stride);
    }
    // The byte count covers just the lines sent, while the line count stays that of a full band.
    // The last 100 lines of a 612-line map at tile size 256 thus go as 100 strides announced as
    // -512, and the writer gets the number of lines from the bytes.
    return writer.process(band.data(), static_cast<std::int32_t>(lines * stride), -bandLines);
  }

  // The map's GDAL metadata tag at path_, empty where it has none.
  std::string metadataXml() const {
    std::string xml;
    TIFF* tiff = TIFFOpen(path_.c_str(), "r");
    if (tiff == nullptr) return xml;
    mapdesc::tagText(tiff, mapdesc::kMetadataTag, &xml);
    TIFFClose(tiff);
    return xml;
  }

  // Each directory's GDAL nodata tag at path_, empty for one without.
  std::vector<std::string> nodataTags() const {
    std::vector<std::string> tags;
    TIFF* tiff = TIFFOpen(path_.c_str(), "r");
    if (tiff == nullptr) return tags;
    do {
      std::string text;
      mapdesc::tagText(tiff, mapdesc::kNodataTag, &text);
      tags.push_back(text);
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return tags;
  }

  // Writes `image` with `options` at path_; false with the text when it fails.
  ::testing::AssertionResult writeMap(const Image& image, const MapOptions& options,
                                      const std::vector<std::int32_t>& palette = {}) {
    MapWriter writer;
    MapRequest r = request(image);
    r.palette = palette;
    if (!writer.create(r, options) || !sendAll(writer, image) || !writer.close()) {
      return ::testing::AssertionFailure() << writer.error();
    }
    return ::testing::AssertionSuccess();
  }

  // The first overview's samples of a three-level map of `image` whose
  // overviews are made by `method`, with `nodata` (-1: none).
  std::vector<std::uint8_t> firstOverview(const Image& image, Resampling method, int nodata) {
    MapOptions options;
    options.resampling = method;
    if (nodata >= 0) options.nodata = std::to_string(nodata);
    EXPECT_TRUE(writeMap(image, options));
    const auto levels = readTiff(path_);
    EXPECT_EQ(levels.size(), 3u);
    return levels.size() == 3 ? levels[1].samples : std::vector<std::uint8_t>();
  }

  // Writes a ramp of 16-bit samples with a little noise, as a scanned or
  // measured grey map is, in the converter's order (B, G, R).
  // REQUIRES: height is at most two tile rows, and a line a whole number of words of 4 bytes.
  ::testing::AssertionResult writeSixteenBitRamp(std::int32_t width, std::int32_t height,
                                                 std::int32_t samples, const MapOptions& options) {
    MapWriter writer;
    MapRequest r;
    r.path = path_;
    r.pixelsPerLine = width;
    r.negatedLineCount = -height;
    r.bitsPerPixel = 16 * samples;
    std::mt19937 random(5);
    std::vector<std::uint16_t> words(static_cast<std::size_t>(width) * height * samples);
    for (std::size_t k = 0; k < words.size(); ++k) {
      words[k] = static_cast<std::uint16_t>(k / samples % width * 97 + random() % 64);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(words.data());
    if (!writer.create(r, options) ||
        !writer.process(bytes, static_cast<std::int32_t>(words.size() * 2),
                        -2 * writer.tileSize()) ||
        !writer.close()) {
      return ::testing::AssertionFailure() << writer.error();
    }
    return ::testing::AssertionSuccess();
  }

  std::string fileBytes() const { return korvane::testing::readFile(path_); }

  static bool sendAll(MapWriter& writer, const Image& image) {
    const std::int32_t bandLines = 2 * writer.tileSize();
    for (std::int32_t first = 0; first < image.height; first += bandLines) {
      if (!sendLines(writer, image, first, std::min(bandLines, image.height - first))) return false;
    }
    return true;
  }

  // Declared before path_, whose initialiser asks the folder for a file name; members are
  // initialised in declaration order.
  korvane::testing::TestFolder folder_{"quarnel"};
  std::string path_ = folder_.file("map.tif");
};

TEST(MapLevels, HalveRoundingUpUntilOneTile) {
  // Sizes are halved rounding up until both sides fit one tile: 1001 becomes 501 and then 251, so
  // a tile size of 256 gives three levels, 512 stops at 501 with two, and 128 goes on to 126.
  const auto sizes = levelSizes(1001, 700, 256);
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[1].width, 501);
  EXPECT_EQ(sizes[1].height, 350);
  EXPECT_EQ(sizes[2].width, 251);
  EXPECT_EQ(sizes[2].height, 175);
  // A side equal to the tile size needs no overview, one pixel more does. A side of 1 stays 1
  // while the other keeps shrinking: 100000 goes through 3125, 1563, 782 and 391 to 196.
  EXPECT_EQ(levelSizes(256, 256, 256).size(), 1u);
  EXPECT_EQ(levelSizes(257, 1, 256).size(), 2u);
  EXPECT_EQ(levelSizes(1, 100000, 256).back().height, 196);
  EXPECT_EQ(levelSizes(1001, 700, 512).size(), 2u);
  EXPECT_EQ(levelSizes(1001, 700, 128).back().width, 126);
}

// A count of overviews: fewer than the halving makes, none, or more, on
// below a tile's size but never below one pixel.
TEST(MapLevels, ACountOfOverviewsIsKept) {
  struct Case {
    std::int64_t width, height;
    std::int32_t overviews;
    std::size_t levels;
    std::int64_t lastWidth, lastHeight;
  };
  const Case kCases[] = {
      {1001, 700, 1, 2, 501, 350}, {1001, 700, 0, 1, 1001, 700}, {1001, 700, 5, 6, 32, 22},
      {200, 3, 30, 9, 1, 1},       {100, 100, 2, 3, 25, 25},
  };
  for (const Case& c : kCases) {
    const auto sizes = levelSizes(c.width, c.height, 256, c.overviews);
    ASSERT_EQ(sizes.size(), c.levels) << c.width << " x " << c.height << ", " << c.overviews;
    EXPECT_EQ(sizes.back().width, c.lastWidth);
    EXPECT_EQ(sizes.back().height, c.lastHeight);
  }
}

// The file's size is known exactly once the tiles are compressed: a
// BigTIFF only when the tiles and their tables could pass 4 GiB less a
// margin for the directories (64 MiB).
TEST(MapLevels, BigTiffWhenTheTilesCouldPassFourGib) {
  // 4294967296 - 67108864 = 4227858432 bytes. The cases count 16 table bytes per tile: 10 tiles
  // take 160, so 160 below the limit still fits and 159 below does not. With 4200000000 bytes of
  // data, 1000000 tiles give 4216000000, under the limit, and 2000000 give 4232000000, over it.
  constexpr std::uint64_t kUnderMargin = (std::uint64_t{1} << 32) - (std::uint64_t{64} << 20);
  static const struct {
    std::uint64_t dataBytes;
    std::int64_t tiles;
    bool big;
  } kCases[] = {
      {1000000, 20, false},
      {kUnderMargin - 160, 10, false},  // exactly at the limit
      {kUnderMargin - 159, 10, true},
      {4260000000, 1000, true},     // under 4 GiB, but not by the margin
      {4200000000, 2000000, true},  // the tile tables tip it
      {4200000000, 1000000, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(needsBigTiff(c.dataBytes, c.tiles), c.big) << c.dataBytes << " in " << c.tiles;
  }
}

// Every tile table counts: a mask's tiles have entries of their own, and
// so has each band's tile of a planar map.
TEST(MapPlanTest, EveryTileTableCountsTowardsBigTiff) {
  using mapdesc::SampleType;
  const struct {
    const char* name;
    std::int32_t bitsPerPixel;
    SampleType samples;
    std::int32_t bands;
    Compression compression;
    std::int64_t tables;  // per tile
  } kCases[] = {
      {"RGB", 24, SampleType::kUnset, 1, Compression::kDeflate, 1},
      {"RGBA in JPEG and its mask", 32, SampleType::kUnset, 1, Compression::kJpeg, 2},
      {"three float32 bands in LERC", 96, SampleType::kFloat32, 3, Compression::kLerc, 3},
  };
  constexpr std::int64_t kLimit = std::int64_t{1} << 20;
  constexpr std::int64_t kTiles = 9 + 4 + 1;  // 600 x 600 in tiles of 256, and its overviews
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MapRequest r;
    r.path = "map.tif";
    r.pixelsPerLine = 600;
    r.negatedLineCount = -600;
    r.bitsPerPixel = c.bitsPerPixel;
    MapOptions options;
    options.samples = c.samples;
    options.bands = c.bands;
    options.compression = c.compression;
    PlanSetting setting;
    setting.classicTiffLimit = kLimit;
    MapPlan plan;
    std::string refusal;
    ASSERT_TRUE(planMap(r, options, setting, &plan, &refusal)) << refusal;
    ASSERT_EQ(plan.tiles, kTiles);
    const auto atLimit = static_cast<std::uint64_t>(kLimit - kTiles * c.tables * 16);
    EXPECT_FALSE(plan.bigTiff(atLimit));
    EXPECT_TRUE(plan.bigTiff(atLimit + 1));
  }
}

// Where the writer makes the choice: from the tiles it compressed and their
// count, against its limit (lowered here, as 4 GiB cannot be written in a
// test); either file holds the same levels.
TEST_F(MapWriterTest, BigTiffIsChosenFromTheTilesWritten) {
  const Image image = randomImage(600, 600, 3, 8, 9);  // about 1 MiB of tiles
  // The third byte of a little-endian TIFF is the low byte of its version: 42, an asterisk, for
  // classic files and 43, a plus sign, for BigTIFF. Random samples hardly compress, so the tiles
  // stay well below 4 MiB and well above 512 KiB, and the two lowered limits fall on either side.
  const struct {
    std::int64_t limit;
    const char* header;
  } kCases[] = {
      {kClassicTiffLimit, "II*"},
      {std::int64_t{4} << 20, "II*"},
      {std::int64_t{512} << 10, "II+"},
  };
  std::vector<korvane::testing::TiffLevel> first;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.limit);
    MapWriter writer(true, c.limit);
    ASSERT_TRUE(writer.create(request(image))) << writer.error();
    ASSERT_TRUE(sendAll(writer, image)) << writer.error();
    ASSERT_TRUE(writer.close()) << writer.error();
    EXPECT_EQ(fileBytes().substr(0, 3), c.header);
    const auto levels = readTiff(path_);
    ASSERT_EQ(levels.size(), 3u);
    if (first.empty()) first = levels;
    EXPECT_EQ(levels[0].samples, first[0].samples);
    EXPECT_EQ(levels[2].samples, first[2].samples);
  }
}

TEST_F(MapWriterTest, RefusalsSayWhatIsWrong) {
  const Image image = randomImage(4, 4, 1, 8);
  const struct {
    const char* name;
    void (*change)(MapRequest*);
    const char* text;
  } kCases[] = {
      {"no path", [](MapRequest* r) { r->path.clear(); },
       "the map path (the first text) is empty."},
      {"no width", [](MapRequest* r) { r->pixelsPerLine = 0; },
       "pixels per line must be at least 1, got 0."},
      {"positive line count", [](MapRequest* r) { r->negatedLineCount = 4; },
       "the line count must arrive negated, below 0 for rows sent top down, got 4."},
      {"zero line count", [](MapRequest* r) { r->negatedLineCount = 0; },
       "the line count must arrive negated, below 0 for rows sent top down, got 0."},
      {"12 bits", [](MapRequest* r) { r->bitsPerPixel = 12; },
       "12 bits per pixel are not supported; use 1, 4 or 8 (palette or grey), 16 (grey), 24 (B, "
       "G, R), 32 (B, G, R, A), 48 (B, G, R) or 64 (B, G, R, A)."},
      {"palette at 16 bits", [](MapRequest* r) { r->bitsPerPixel = 16, r->palette = {1}; },
       "a value list (palette) is only used with 1, 4 or 8 bits per pixel, got 1 values at 16 "
       "bits."},
      {"palette too large",
       [](MapRequest* r) {
         r->bitsPerPixel = 1, r->palette = {1, 2, 3};
       },
       "a palette of 3 entries does not fit 1 bits per pixel (at most 2)."},
      {"palette for RGB", [](MapRequest* r) { r->bitsPerPixel = 24, r->palette = {1}; },
       "a value list (palette) is only used with 1, 4 or 8 bits per pixel, got 1 values at 24 "
       "bits."},
      {"palette entry",
       [](MapRequest* r) {
         // 0x1000000 is 16777216, one past the largest 24-bit colour 0xFFFFFF. Entry 0 is valid,
         // so the text must name index 1, which shows the entries are counted from 0.
         r->palette = {0, 0x1000000};
       },
       "palette entry 1 is 16777216, outside 0x00RRGGBB."},
      {"too wide for a band", [](MapRequest* r) { r->pixelsPerLine = 4194304; },
       "a line of 4194304 pixels at 8 bits is too wide for bands of 512 lines."},
  };
  // In the last case a band would hold 4194304 x 512 = 2147483648 bytes, one more than the signed
  // 32-bit byte count of process can express, so create has to refuse it before a band arrives.
  for (const auto& c : kCases) {
    MapWriter writer;
    MapRequest r = request(image);
    c.change(&r);
    EXPECT_FALSE(writer.create(r)) << c.name;
    EXPECT_EQ(writer.error(), c.text) << c.name;
  }

  MapRequest missingFolder = request(image);
  missingFolder.path = folder_.file("missing/map.tif");
  MapWriter writer;
  EXPECT_FALSE(writer.create(missingFolder));
  EXPECT_EQ(writer.error(), "cannot create the map file in '" + folder_.file("missing") +
                                "': No such file or directory.");
  EXPECT_TRUE(folder_.entries().empty());
}

TEST_F(MapWriterTest, BandsOutsideTheContractAreRefused) {
  const Image image = randomImage(5, 612, 1, 8);  // 5-byte lines at a stride of 8
  // With a stride of 8, 12 bytes are one and a half lines. The announced count has to be twice the
  // tile height, negated, even when fewer lines are sent, so -256 is refused for a single line.
  const struct {
    const char* name;
    std::int32_t bytes, negatedLines;
    const char* text;
  } kCases[] = {
      {"not whole lines", 12, -512, "a band of 12 bytes is not a whole number of 8-byte lines."},
      {"empty", 0, -512, "a band of 0 bytes is not a whole number of 8-byte lines."},
      {"other band size", 8, -256,
       "a band must be announced as -512 lines, twice the tile height, got -256."},
      {"more than announced", 8 * 513, -512, "a band of 513 lines is more than the 512 announced."},
  };
  for (const auto& c : kCases) {
    // A writer of its own for each case, as a refusal abandons the map and later calls would
    // repeat the first text. The buffer of 600 lines is larger than the largest byte count
    // claimed, 513 lines, so no case describes memory that is not there.
    MapWriter writer;
    ASSERT_TRUE(writer.create(request(image)));
    std::vector<std::uint8_t> band(8 * 600, 0);
    EXPECT_FALSE(writer.process(band.data(), c.bytes, c.negatedLines)) << c.name;
    EXPECT_EQ(writer.error(), c.text) << c.name;
  }

  MapWriter writer;
  MapRequest shorter = request(image);
  shorter.negatedLineCount = -611;  // one line fewer than sent
  ASSERT_TRUE(writer.create(shorter));
  ASSERT_TRUE(sendLines(writer, image, 0, 512));
  EXPECT_FALSE(sendLines(writer, image, 512, 100));
  EXPECT_EQ(writer.error(), "the band brings lines 513 to 612 of a map of 611 lines.");

  MapWriter unopened;
  std::uint8_t band[8] = {};
  EXPECT_FALSE(unopened.process(band, 8, -512));
  EXPECT_EQ(unopened.error(), "no map is open: CreateMap was not called or failed.");
}

// With unnamed files, and through a named temporary file as on file
// systems without them.
TEST_F(MapWriterTest, FailedOrAbandonedMapsLeaveTheOldFile) {
  const Image image = randomImage(300, 600, 3, 8);
  for (const bool unnamedFiles : {true, false}) {
    SCOPED_TRACE(unnamedFiles ? "unnamed files" : "named temporary file");
    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before a writer looks at the path.
    std::ofstream(path_) << "old map";
    {
      MapWriter writer(unnamedFiles);
      ASSERT_TRUE(writer.create(request(image)));
      ASSERT_TRUE(sendLines(writer, image, 0, 512));
      // One band of 512 lines out of 600 was sent, so close refuses instead of padding the map.
      // The folder is listed while the writer still exists: its temporary file must be gone by the
      // time close returns, not merely once the writer is destroyed.
      EXPECT_FALSE(writer.close());
      EXPECT_EQ(writer.error(),
                "the map '" + path_ + "' is incomplete: received 512 of 600 lines.");
      EXPECT_EQ(folder_.entries(), std::vector<std::string>{"map.tif"});
    }
    {
      MapWriter abandoned(unnamedFiles);  // as when the converter ends without CloseMap
      // No close here: the destructor at the end of the block has to discard the unfinished map,
      // and both the listing and the old content are checked after it has run.
      ASSERT_TRUE(abandoned.create(request(image)));
      ASSERT_TRUE(sendLines(abandoned, image, 0, 512));
    }
    EXPECT_EQ(folder_.entries(), std::vector<std::string>{"map.tif"});
    EXPECT_EQ(korvane::testing::readFile(path_), "old map");

    MapWriter complete(unnamedFiles);
    ASSERT_TRUE(complete.create(request(image)));
    ASSERT_TRUE(sendAll(complete, image));
    ASSERT_TRUE(complete.close()) << complete.error();
    EXPECT_EQ(folder_.entries(), std::vector<std::string>{"map.tif"});
    EXPECT_EQ(readTiff(path_).size(), levelSizes(300, 600, 256).size());
  }
}

TEST_F(MapWriterTest, ProgressReachesOneHundredOnlyWhenTheMapIsInPlace) {
  const Image image = randomImage(700, 1100, 1, 8);
  MapWriter writer;
  ASSERT_TRUE(writer.create(request(image)));
  EXPECT_EQ(writer.progress(), 0);
  ASSERT_TRUE(sendAll(writer, image));
  // The workers may or may not have compressed tiles by now.
  EXPECT_LT(writer.progress(), 100);
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(writer.close());
  EXPECT_EQ(writer.progress(), 100);
  EXPECT_TRUE(fs::exists(path_));

  // A map that cannot be put in place (a folder took its path) is not done.
  MapWriter blocked;
  ASSERT_TRUE(blocked.create(request(image)));
  ASSERT_TRUE(sendAll(blocked, image));
  // Removes the map the first writer made, then puts a folder with something in it at that path,
  // after create and the bands succeeded. A file cannot be renamed over a folder, so close fails
  // when it puts the map in place, and progress has to stay below 100.
  fs::remove(path_);
  fs::create_directories(folder_.file("map.tif/inside"));
  EXPECT_FALSE(blocked.close());
  EXPECT_LT(blocked.progress(), 100);
  EXPECT_NE(blocked.error().find("cannot put the map at '" + path_ + "'"), std::string::npos)
      << blocked.error();
}

// Every failure of the environment under the writer is a refusal with the
// system's reason that leaves no file behind and the old map (or none) at
// the path. Files are made in this order: the map (0), the tiles (1).
TEST_F(MapWriterTest, FaultsOfTheEnvironmentAreRefusalsThatLeaveTheOldMap) {
  using Call = korvane::testing::FaultEnv::Call;
  using Fault = korvane::testing::FaultEnv::Fault;
  // For the file faults the third value of a Fault picks the file by the order given above, so 0
  // strikes the map and 1 the tiles.
  const struct {
    const char* name;
    Fault fault;
    bool oldMap;
    std::string error;   // the start of the refusal; "P" stands for the path
    bool named = false;  // named temporary files
  } cases[] = {
      {"the map's fsync",
       {Call::kSyncFile, EIO},
       true,
       "cannot store the map 'P': Input/output error."},
      {"the folder's sync, over an old map",
       {Call::kSyncFolder, EIO},
       true,
       "cannot store the map 'P': Input/output error (its folder could not be synced)."},
      {"the folder's sync, where there was none",
       {Call::kSyncFolder, EIO},
       false,
       "cannot store the map 'P': Input/output error (its folder could not be synced)."},
      {"reading the tiles back",
       {Call::kReadAt, EIO, 1},
       true,
       "cannot read back the compressed tiles of 'P': Input/output error."},
      {"a short read of the tiles",
       {Call::kReadAt, 0, 1, 3, true},
       true,
       "cannot read back the compressed tiles of 'P': their file ended early."},
      {"keeping a tile",
       {Call::kWriteAt, ENOSPC, 1, 5},
       true,
       "cannot keep the compressed tiles beside 'P': No space left on device."},
      {"writing the map",
       {Call::kWriteAt, ENOSPC, 0, 2},
       true,
       "cannot write the map 'P': No space left on device ("},
      {"naming the map",
       {Call::kLinkUnnamed, EMLINK},
       true,
       "cannot name the map beside 'P': Too many links."},
      {"the rename",
       {Call::kRename, EXDEV},
       true,
       "cannot put the map at 'P': Invalid cross-device link."},
      {"the rename of a named map",
       {Call::kRename, EXDEV},
       true,
       "cannot put the map at 'P': Invalid cross-device link.",
       true},
      {"the folder's sync after a named map",
       {Call::kSyncFolder, EIO},
       true,
       "cannot store the map 'P': Input/output error (its folder could not be synced).",
       true},
      {"a worker that cannot start",
       {Call::kThread, EAGAIN, -1, 2},
       true,
       "cannot start 4 threads to compress the map: Resource temporarily unavailable."},
      {"a worker out of memory",
       {Call::kWriteAt, 0, 1, 2, false, true},
       true,
       "out of memory while compressing the map."},
  };
  const Image image = randomImage(700, 600, 3, 8);
  MapOptions options;
  // Pinned, as the refusal for a worker that cannot start names the number of threads.
  options.threads = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied for each case, so a name found afterwards comes from this case. env is
    // declared before the writer and so outlives it, which matters because the writer's destructor
    // may still have files to clean up through it.
    fs::remove_all(folder_.path());
    fs::create_directories(folder_.path());
    if (c.oldMap) std::ofstream(path_) << "the old map";
    korvane::testing::FaultEnv env(c.fault);
    MapWriter writer(env);
    options.namedTemporaries = c.named;
    const bool written =
        writer.create(request(image), options) && sendAll(writer, image) && writer.close();
    EXPECT_FALSE(written);
    EXPECT_TRUE(env.struck());
    std::string expected = c.error;
    // Looks for the letter together with its quotes, since a bare P could match elsewhere, and
    // replaces the middle character alone. The texts about threads and memory hold no path and
    // stay as they are.
    if (const std::size_t at = expected.find("'P'"); at != std::string::npos) {
      expected.replace(at + 1, 1, path_);
    }
    // rfind with a start of 0 can match at the beginning only, so this is a prefix test that
    // ignores what follows. The case of writing the map stops at an opening bracket for this
    // reason: libtiff's own words come after it.
    EXPECT_EQ(writer.error().rfind(expected, 0), 0u) << writer.error();
    EXPECT_LT(writer.progress(), 100);
    // Listed while the writer is still alive, so the failed call itself must have cleaned up.
    // Where the folder's sync fails the map may already have its name, and the old content, or
    // nothing where there was none, has to be back at the path.
    const std::vector<std::string> left = folder_.entries();
    if (c.oldMap) {
      EXPECT_EQ(left, std::vector<std::string>{"map.tif"});
      EXPECT_TRUE(korvane::testing::readFile(path_) == "the old map");
    } else {
      // left.front() is reached only when the expectation fails, that is when left has an element,
      // because googletest evaluates the streamed message on failure alone.
      EXPECT_TRUE(left.empty()) << left.front();
    }
  }
}

// Asked for named temporaries, the map is made under a name of its own
// beside its path (the tiles' room has none), and only the map is left.
TEST_F(MapWriterTest, NamedTemporariesAreMadeBesideTheMap) {
  const Image image = randomImage(300, 300, 1, 8);
  MapOptions options;
  options.namedTemporaries = true;
  MapWriter writer;
  ASSERT_TRUE(writer.create(request(image), options)) << writer.error();
  const std::vector<std::string> made = folder_.entries();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NE(made[0], "map.tif");
  ASSERT_TRUE(sendAll(writer, image) && writer.close()) << writer.error();
  EXPECT_EQ(folder_.entries(), std::vector<std::string>{"map.tif"});
}

// After a refusal, every later call says the map was abandoned and why.
TEST_F(MapWriterTest, CallsAfterARefusalRepeatIt) {
  const Image image = randomImage(300, 300, 1, 8);
  MapWriter writer;
  ASSERT_TRUE(writer.create(request(image)));
  std::vector<std::uint8_t> band(301, 0);
  EXPECT_FALSE(writer.process(band.data(), 301, -512));
  // Copied, since the next call is expected to change the error text. The band of 300 bytes that
  // follows would be in order on its own, so its refusal comes from the abandoned map, and the old
  // reason is repeated once, not nested, when close is refused too.
  const std::string refusal = writer.error();
  EXPECT_EQ(refusal, "a band of 301 bytes is not a whole number of 300-byte lines.");
  EXPECT_FALSE(writer.process(band.data(), 300, -512));
  EXPECT_EQ(writer.error(), "the map was abandoned after a refusal: " + refusal);
  EXPECT_FALSE(writer.close());
  EXPECT_EQ(writer.error(), "the map was abandoned after a refusal: " + refusal);
  MapWriter unopened;
  EXPECT_FALSE(unopened.close());
  EXPECT_EQ(unopened.error(), "no map is open: CreateMap was not called or failed.");
}

// A whole stored tile with the predictor as TIFF defines it: each sample
// less the same sample of the pixel to its left, row by row (16-bit samples
// little-endian).
std::vector<std::uint8_t> predictedByHand(const std::vector<std::uint8_t>& stored, int samples,
                                          int bits, std::int32_t tileSize) {
  const std::size_t sampleBytes = static_cast<std::size_t>(bits / 8);
  const std::size_t rowSamples = static_cast<std::size_t>(tileSize) * samples;
  std::vector<std::uint8_t> predicted = stored;
  for (std::size_t y = 0; y < static_cast<std::size_t>(tileSize); ++y) {
    // The test decrements k after comparing, so k runs from rowSamples - 1 down to samples and
    // stops without wrapping below 0. For RGB at 256 that is 767 down to 3, leaving samples 0 to
    // 2, the row's first pixel, as they are.
    for (std::size_t k = rowSamples; k-- > static_cast<std::size_t>(samples);) {
      const auto at = [&](std::size_t i) {
        const std::uint8_t* p = stored.data() + (y * rowSamples + i) * sampleBytes;
        return sampleBytes == 1 ? p[0] : static_cast<unsigned>(p[0] | p[1] << 8);
      };
      // Unsigned arithmetic wraps and the casts keep the low 8 or 16 bits, which the decoder's
      // addition undoes: 5 - 250 is stored as 11, and 250 + 11 = 261 gives 5 again modulo 256. At
      // 16 bits 0x0100 - 0x0001 = 0x00FF is stored as FF, 00.
      const unsigned difference = at(k) - at(k - static_cast<std::size_t>(samples));
      std::uint8_t* q = predicted.data() + (y * rowSamples + k) * sampleBytes;
      q[0] = static_cast<std::uint8_t>(difference);
      if (sampleBytes == 2) q[1] = static_cast<std::uint8_t>(difference >> 8);
    }
  }
  return predicted;
}

// One tile as libtiff itself stores it: written through a libtiff handle
// with the codec, level and predictor, read back raw.
std::vector<std::uint8_t> libtiffTile(const TileFormat& format, int libtiffLevel,
                                      const std::vector<std::uint8_t>& tile,
                                      const std::string& path) {
  // The file holds one tile and its image is exactly that tile, so tile 0 is the whole content.
  // The path is overwritten on each call, and a caller has to be done with what was there before.
  TIFF* out = TIFFOpen(path.c_str(), "w");
  const auto size = static_cast<std::uint32_t>(format.tileSize);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, size);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, size);
  TIFFSetField(out, TIFFTAG_TILEWIDTH, size);
  TIFFSetField(out, TIFFTAG_TILELENGTH, size);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, format.bitsPerSample);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, format.samplesPerPixel);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, format.photometric);
  // Set before the level and the predictor: libtiff adds those tags when the codec is chosen and
  // refuses them earlier. The branch below knows two codecs, and a format that is not deflate is
  // taken as zstd.
  TIFFSetField(out, TIFFTAG_COMPRESSION, format.compression);
  if (format.compression == COMPRESSION_ADOBE_DEFLATE) {
    TIFFSetField(out, TIFFTAG_ZIPQUALITY, libtiffLevel);
  } else {
    TIFFSetField(out, TIFFTAG_ZSTD_LEVEL, libtiffLevel);
  }
  if (format.horizontalPredictor) TIFFSetField(out, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  // libtiff takes a buffer it may change, for instance by applying the predictor in place, so it
  // gets a copy and the caller's tile stays good for later comparisons.
  std::vector<std::uint8_t> copy = tile;
  TIFFWriteEncodedTile(out, 0, copy.data(), static_cast<tmsize_t>(copy.size()));
  TIFFClose(out);
  TIFF* in = TIFFOpen(path.c_str(), "r");
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(TIFFGetStrileByteCount(in, 0)));
  TIFFReadRawTile(in, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
  TIFFClose(in);
  return raw;
}

// Tiles compressed by libdeflate and zstd directly, predicted before they
// reach the encoder: what libtiff decodes is the tile, for every sample
// layout and level; zstd writes the bytes libtiff wrote at the same level,
// and libdeflate's level 7 those of libtiff's own level 6.
TEST_F(MapWriterTest, DirectCodecsWriteWhatLibtiffReads) {
  const struct {
    const char* name;
    int samples, bits;
    std::uint16_t photometric;
  } layouts[] = {
      {"grey 8", 1, 8, PHOTOMETRIC_MINISBLACK}, {"grey 16", 1, 16, PHOTOMETRIC_MINISBLACK},
      {"RGB 8", 3, 8, PHOTOMETRIC_RGB},         {"RGBA 8", 4, 8, PHOTOMETRIC_RGB},
      {"RGB 16", 3, 16, PHOTOMETRIC_RGB},       {"RGBA 16", 4, 16, PHOTOMETRIC_RGB}};
  std::mt19937 random(7);
  for (const auto& layout : layouts) {
    for (const std::uint16_t compression : {COMPRESSION_ADOBE_DEFLATE, COMPRESSION_ZSTD}) {
      for (const bool predictor : {false, true}) {
        SCOPED_TRACE(std::string(layout.name) + (compression == COMPRESSION_ZSTD ? " zstd" : "") +
                     (predictor ? " predicted" : ""));
        TileFormat format;
        format.bitsPerSample = layout.bits;
        format.samplesPerPixel = layout.samples;
        format.photometric = layout.photometric;
        format.compression = compression;
        format.horizontalPredictor = predictor;
        // Smooth ramps with noise, as imagery is: runs the predictor helps.
        std::vector<std::uint8_t> tile(format.tileBytes());
        for (std::size_t k = 0; k < tile.size(); ++k) {
          // The ramp rises by one every 7 bytes and the noise adds 0 to 3; the sum wraps at 256
          // when cut to a byte. At 16 bits the same bytes are read in pairs as samples.
          tile[k] = static_cast<std::uint8_t>(k / 7 + random() % 4);
        }
        const std::vector<std::uint8_t> input =
            predictor ? predictedByHand(tile, layout.samples, layout.bits, format.tileSize) : tile;
        for (const int level : compression == COMPRESSION_ZSTD ? std::vector<int>{1, 9, 15}
                                                               : std::vector<int>{1, 6, 7, 12}) {
          format.level = level;
          TileEncoder encoder(format);
          std::vector<std::uint8_t> compressed;
          ASSERT_EQ(encoder.takesPredicted(), predictor);
          ASSERT_TRUE(encoder.encode(input.data(), &compressed)) << encoder.error();
          // Decoded by libtiff from a file holding the tile as it is.
          const std::string path = folder_.file("tile.tif");
          TIFF* out = TIFFOpen(path.c_str(), "w");
          TIFFSetField(out, TIFFTAG_IMAGEWIDTH, 256u);
          TIFFSetField(out, TIFFTAG_IMAGELENGTH, 256u);
          TIFFSetField(out, TIFFTAG_TILEWIDTH, 256u);
          TIFFSetField(out, TIFFTAG_TILELENGTH, 256u);
          TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, layout.bits);
          TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
          TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
          TIFFSetField(out, TIFFTAG_PHOTOMETRIC, layout.photometric);
          TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
          if (predictor) TIFFSetField(out, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
          // Stores the encoder's bytes untouched under a directory that names codec and predictor,
          // so libtiff has to decompress them and undo the differences to get the tile back.
          TIFFWriteRawTile(out, 0, compressed.data(), static_cast<tmsize_t>(compressed.size()));
          TIFFClose(out);
          TIFF* in = TIFFOpen(path.c_str(), "r");
          std::vector<std::uint8_t> decoded(tile.size());
          EXPECT_EQ(
              TIFFReadEncodedTile(in, 0, decoded.data(), static_cast<tmsize_t>(decoded.size())),
              static_cast<tmsize_t>(decoded.size()));
          TIFFClose(in);
          EXPECT_TRUE(decoded == tile) << "level " << level;
          if (compression == COMPRESSION_ZSTD) {
            EXPECT_TRUE(compressed == libtiffTile(format, level, tile, path)) << "level " << level;
          } else if (level == 7) {
            // Deflate is compared byte for byte at this one level, where the two sides use
            // different numbers, 7 here and 6 in libtiff; at the other deflate levels the decoded
            // tile is the check.
            EXPECT_TRUE(compressed == libtiffTile(format, 6, tile, path));
          }
        }
      }
    }
  }
}

// The tile copied, swapped and predicted in one pass is the plain stored
// tile with the predictor applied after, for every sample layout, on whole,
// narrow and edge tiles, of the default and the least tile size.
TEST(PyramidTest, OnePassPredictionIsThePlainOne) {
  std::mt19937 random(3);
  for (const std::int32_t bits : {8, 16, 24, 32, 48, 64}) {
    PixelLayout layout;
    ASSERT_TRUE(pixelLayoutFor(bits, false, &layout));
    for (const auto& [width, height, tileSize] :
         std::vector<std::tuple<std::int64_t, std::int64_t, std::int32_t>>{{256, 256, 256},
                                                                           {1, 1, 256},
                                                                           {37, 3, 256},
                                                                           {255, 256, 256},
                                                                           {300, 290, 256},
                                                                           {128, 128, 128},
                                                                           {127, 65, 128}}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(width) + " x " +
                   std::to_string(height) + " in tiles of " + std::to_string(tileSize));
      // One level with the size under test, so tile 0, 0 of level 0 is either the whole image or,
      // for 300 x 290, a full tile cut from a larger one.
      const std::vector<LevelSize> sizes = {{width, height, tileSize}};
      const Tile tile = makeTile(layout, sizes, 0, 0, 0);
      // Counts the bytes the tile really holds, 37 pixels by 3 rows in the third case. The stored
      // tile is then still 256 x 256, and the rest is padding that both functions must produce
      // alike.
      const std::size_t bytes = layout.rowBytes(tile.width) * static_cast<std::size_t>(tile.height);
      for (std::size_t k = 0; k < bytes; ++k) tile.pixels[k] = static_cast<std::uint8_t>(random());
      const std::size_t tileBytes = layout.rowBytes(tileSize) * static_cast<std::size_t>(tileSize);
      // fused starts as 0xEE instead of 0, so a byte the one-pass function leaves unwritten, in
      // the padding for example, shows as a difference.
      std::vector<std::uint8_t> plain(tileBytes), fused(tileBytes, 0xee);
      storedTile(layout, tile, plain.data());
      const std::vector<std::uint8_t> expected =
          predictedByHand(plain, layout.samples, layout.bitsPerSample, tileSize);
      storedPredictedTile(layout, tile, fused.data());
      EXPECT_TRUE(fused == expected);
    }
  }
}

// Under a mask, a lossy codec's tile has its hidden colours filled from the
// shown pixels: one colour shown fills them all with it, a ramp goes on
// smoothly past the edge; shown pixels and the samples past the colours
// (alpha) stay as they were, and a tile shown or hidden whole is as it was.
TEST(TileEncoderTest, HiddenColoursComeFromTheShownOnesBesideThem) {
  constexpr std::int32_t kSize = 64;
  struct Case {
    const char* name;
    std::int32_t samples;
    bool (*shown)(std::int32_t x, std::int32_t y);
    bool ramp;  // else one colour
  };
  const Case cases[] = {
      {"a disc of one colour", 3,
       [](int x, int y) { return (x - 30) * (x - 30) + (y - 20) * (y - 20) < 200; }, false},
      {"a ramp's left part, with alpha", 4, [](int x, int) { return x < 21; }, true},
      {"a ramp's lower right corner", 3, [](int x, int y) { return x + y > 90; }, true},
      {"nothing shown", 4, [](int, int) { return false; }, true},
      {"everything shown", 3, [](int, int) { return true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(kSize) * kSize * c.samples),
        shown(kSize * kSize);
    for (std::int32_t y = 0; y < kSize; ++y) {
      for (std::int32_t x = 0; x < kSize; ++x) {
        const std::size_t p = static_cast<std::size_t>(y) * kSize + x;
        shown[p] = c.shown(x, y) ? 255 : 0;
        std::uint8_t* pixel = &tile[p * c.samples];
        if (shown[p] != 0) {
          pixel[0] = static_cast<std::uint8_t>(c.ramp ? 3 * x : 200);
          pixel[1] = static_cast<std::uint8_t>(c.ramp ? 2 * y : 90);
          pixel[2] = 17;
        }
        if (c.samples == 4) pixel[3] = static_cast<std::uint8_t>(shown[p] != 0 ? 255 : x);
      }
    }
    const std::vector<std::uint8_t> before = tile;
    fillHidden(tile.data(), kSize, c.samples, 3, shown.data());
    const bool partly = std::count(shown.begin(), shown.end(), 0) % (kSize * kSize) != 0;
    for (std::int32_t y = 0; y < kSize; ++y) {
      for (std::int32_t x = 0; x < kSize; ++x) {
        const std::size_t p = static_cast<std::size_t>(y) * kSize + x;
        const std::uint8_t* pixel = &tile[p * c.samples];
        const std::uint8_t* was = &before[p * c.samples];
        if (shown[p] != 0 || !partly) {
          ASSERT_TRUE(std::equal(pixel, pixel + c.samples, was)) << x << ", " << y;
          continue;
        }
        if (c.samples == 4) {
          ASSERT_EQ(pixel[3], was[3]) << x << ", " << y;
        }
        if (!c.ramp) {
          ASSERT_EQ(pixel[0], 200) << x << ", " << y;
          ASSERT_EQ(pixel[1], 90) << x << ", " << y;
          ASSERT_EQ(pixel[2], 17) << x << ", " << y;
          continue;
        }
        ASSERT_EQ(pixel[2], 17) << x << ", " << y;
        // Beside a shown pixel, close to it.
        for (const auto& [dx, dy] : {std::pair{-1, 0}, {0, -1}, {1, 0}, {0, 1}}) {
          const std::int32_t nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= kSize || ny >= kSize) continue;
          const std::size_t n = static_cast<std::size_t>(ny) * kSize + nx;
          if (shown[n] == 0) continue;
          for (int s = 0; s < 2; ++s) {
            EXPECT_LE(std::abs(pixel[s] - tile[n * c.samples + s]), 8)
                << "sample " << s << " at " << x << ", " << y;
          }
        }
      }
    }
  }
}

// With alpha as a mask, a 2 x 2 whose one shown pixel is faint (alpha 1)
// is shown by every method, in that pixel's colours: the mean rounds its
// alpha to 0, the least, mode, median and top-left are hidden ones.
TEST(PyramidTest, AMaskShowsA2x2WhereAnyOfItIsShown) {
  PixelLayout layout;
  ASSERT_TRUE(pixelLayoutFor(32, false, &layout));
  const std::vector<LevelSize> sizes = {{2, 2, 64}, {1, 1, 64}};
  Tile child = makeTile(layout, sizes, 0, 0, 0);
  const std::uint8_t pixels[16] = {9, 9, 9, 0, 50, 100, 200, 1, 7, 7, 7, 0, 5, 5, 5, 0};
  std::copy(pixels, pixels + 16, child.pixels.get());
  for (const Resampling method :
       {Resampling::kAverage, Resampling::kNearest, Resampling::kMin, Resampling::kMode,
        Resampling::kMedian, Resampling::kRms, Resampling::kMax}) {
    SCOPED_TRACE(mapdesc::resamplingName(method));
    Tile parent = makeTile(layout, sizes, 1, 0, 0);
    reduceInto(layout, child, Nodata(), method, &parent);
    showWhereAnyIsShown(layout, child, method, &parent);
    EXPECT_EQ(std::vector<int>(parent.pixels.get(), parent.pixels.get() + 4),
              (std::vector<int>{50, 100, 200, 1}));
  }
}

// A file size limit stands in for a full disk: writes past it fail.
class FileSizeLimit {
 public:
  // Lowers the soft limit of the whole process for as long as the object lives, so it also applies
  // to the writer's worker threads. SIGXFSZ has to be ignored first: by default it ends the
  // process, whereas ignored it lets the write fail with EFBIG, the "File too large" of the
  // expected texts.
  explicit FileSizeLimit(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    // The hard limit is left alone, because an unprivileged process could not raise it again and
    // the destructor would be unable to restore the old value.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &previous_); }

 private:
  rlimit previous_;
};

int globalTiffMessages = 0;
void countTiffMessage(const char*, const char*, va_list) { ++globalTiffMessages; }

// libtiff's messages reach the map's error text, never the handlers of the
// program hosting the library.
TEST_F(MapWriterTest, LibtiffMessagesStayWithTheMap) {
  // The setters return the handlers in force, kept to be put back at the end, since they are
  // global to the process and other tests share them.
  const TIFFErrorHandler previousError = TIFFSetErrorHandler(countTiffMessage);
  const TIFFErrorHandler previousWarning = TIFFSetWarningHandler(countTiffMessage);
  globalTiffMessages = 0;
  const Image image = randomImage(600, 600, 3, 8);
  MapWriter complete;
  ASSERT_TRUE(complete.create(request(image)));
  ASSERT_TRUE(sendAll(complete, image) && complete.close());
  // The first map is made to learn the size. One byte less cannot hold the second map of the same
  // image, while the tiles' own file, which lacks directories and tables, still fits, so the
  // failure comes in libtiff's writing and not in keeping tiles.
  const auto size = fs::file_size(path_);
  fs::remove(path_);
  {
    // Room for the compressed tiles, not for the whole map: libtiff fails.
    FileSizeLimit limit(size - 1);
    MapWriter writer;
    ASSERT_TRUE(writer.create(request(image)));
    const bool written = sendAll(writer, image) && writer.close();
    EXPECT_FALSE(written);
    // The system's reason first, libtiff's words after.
    EXPECT_EQ(writer.error().rfind("cannot write the map '" + path_ + "': File too large (", 0), 0u)
        << writer.error();
    EXPECT_NE(writer.error().find("Write error"), std::string::npos) << writer.error();
  }
  EXPECT_EQ(globalTiffMessages, 0);
  EXPECT_TRUE(folder_.entries().empty());
  TIFFSetErrorHandler(previousError);
  TIFFSetWarningHandler(previousWarning);
}

// Overviews against the independent model, for every stored layout, on an
// even and an odd size, and at every kind of tile size: the least, the
// default, larger, and the most.
TEST_F(MapWriterTest, OverviewsHoldTheMeanOrForAPaletteTheTopLeftPixel) {
  const struct {
    const char* name;
    std::int32_t width, height, samples, bits;
    bool palette;
    std::int32_t tileSize;
  } kCases[] = {
      {"RGB even", 1024, 520, 3, 8, false, 256},
      {"RGB odd", 1001, 521, 3, 8, false, 256},
      {"RGBA odd", 515, 300, 4, 8, false, 256},
      {"grey odd", 777, 259, 1, 8, false, 256},
      {"palette odd", 701, 301, 1, 8, true, 256},
      {"4-bit grey odd", 333, 513, 1, 4, false, 256},
      {"1-bit palette odd", 1025, 257, 1, 1, true, 256},
      {"RGB odd, 128 tiles", 501, 263, 3, 8, false, 128},
      {"1-bit palette odd, 128 tiles", 389, 270, 1, 1, true, 128},
      {"4-bit grey odd, 512 tiles", 1100, 1029, 1, 4, false, 512},
      {"RGBA odd, 4096 tiles", 4097, 9, 4, 8, false, 4096},
  };
  // Odd sizes make the last block of a row or column cover one pixel instead of two, and do so
  // again further down: 1025 x 257 gives 513 x 129, 257 x 65 and 129 x 33. At 4097 x 9 with tiles
  // of 4096 the second tile column is one pixel wide.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Image image = randomImage(c.width, c.height, c.samples, c.bits, 5);
    MapRequest r = request(image);
    if (c.palette) r.palette = {0x000000, 0xffffff};
    MapOptions options;
    options.tileSize = c.tileSize;
    MapWriter writer;
    ASSERT_TRUE(writer.create(r, options)) << writer.error();
    EXPECT_EQ(writer.tileSize(), c.tileSize);
    ASSERT_TRUE(sendAll(writer, image)) << writer.error();
    ASSERT_TRUE(writer.close()) << writer.error();

    TIFF* tiff = TIFFOpen(path_.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    std::uint32_t tileWidth = 0, tileLength = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength);
    TIFFClose(tiff);
    EXPECT_EQ(tileWidth, static_cast<std::uint32_t>(c.tileSize));
    EXPECT_EQ(tileLength, static_cast<std::uint32_t>(c.tileSize));
    const auto levels = readTiff(path_);
    const auto sizes = levelSizes(c.width, c.height, c.tileSize);
    ASSERT_EQ(levels.size(), sizes.size());
    Image expected = image;
    for (std::size_t k = 0; k < levels.size(); ++k) {
      EXPECT_EQ(levels[k].subfileType, k == 0 ? 0u : 1u);
      EXPECT_EQ(levels[k].width, expected.width);
      EXPECT_EQ(levels[k].height, expected.height);
      EXPECT_EQ(levels[k].samples, expected.samples) << "level " << k;
      // The model is reduced from its own previous level, as the expected chain must be: a level
      // made straight from the full image would round once where the chain rounds at each step.
      expected = reduced(expected, c.palette);
    }
  }
}

// The main directory names the software and the creation time (the clock's,
// or the one given, as SOURCE_DATE_EPOCH gives it), and holds the
// metadata items as GDAL's XML, escaped as GDAL escapes them; with the time
// given, maps made at different times are the same bytes. The time is UTC
// whatever the machine's time zone (here Tokyo's, nine hours east).
TEST_F(MapWriterTest, MetadataTagsReadBack) {
  const Image image = randomImage(300, 280, 3, 8, 4);
  const auto write = [&](std::int64_t now, const MapOptions& options) {
    korvane::testing::FaultEnv env;
    env.setNow(now);
    MapWriter writer(env);
    const char* zone = std::getenv("TZ");
    const std::string machineZone = zone != nullptr ? zone : "";
    setenv("TZ", "JST-9", 1);
    tzset();
    const bool written =
        writer.create(request(image), options) && sendAll(writer, image) && writer.close();
    if (zone != nullptr) {
      setenv("TZ", machineZone.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    return written;
  };
  const auto tagText = [&](ttag_t tag) {
    TIFF* tiff = TIFFOpen(path_.c_str(), "r");
    if (tiff == nullptr) return std::string("(unreadable)");
    std::string text;
    if (!mapdesc::tagText(tiff, tag, &text)) text = "(none)";
    TIFFClose(tiff);
    return text;
  };
  ASSERT_TRUE(write(1700000000, {}));
  EXPECT_EQ(tagText(TIFFTAG_DATETIME), "2023:11:14 22:13:20");
  EXPECT_EQ(tagText(TIFFTAG_SOFTWARE).rfind("Korvane reference raster library 0.", 0), 0u);
  EXPECT_EQ(tagText(mapdesc::kMetadataTag), "(none)");

  MapOptions options;
  options.metadata = {{"AUTHOR", "A & B <c>"}, {"SOURCE", "\"x\""}};
  options.bandDescriptions = {"red & co", "", "blue"};
  options.creationTime = 0;
  ASSERT_TRUE(write(1700000000, options));
  EXPECT_EQ(tagText(TIFFTAG_DATETIME), "1970:01:01 00:00:00");
  EXPECT_EQ(tagText(mapdesc::kMetadataTag),
            "<GDALMetadata>\n"
            "  <Item name=\"AUTHOR\">A &amp;amp; B &amp;lt;c&amp;gt;</Item>\n"
            "  <Item name=\"SOURCE\">&amp;quot;x&amp;quot;</Item>\n"
            "  <Item name=\"DESCRIPTION\" sample=\"0\" role=\"description\">red &amp;amp; "
            "co</Item>\n"
            "  <Item name=\"DESCRIPTION\" sample=\"1\" role=\"description\"></Item>\n"
            "  <Item name=\"DESCRIPTION\" sample=\"2\" role=\"description\">blue</Item>\n"
            "</GDALMetadata>\n");
  const std::string first = fileBytes();
  ASSERT_TRUE(write(1800000000, options));
  EXPECT_TRUE(fileBytes() == first);

  // No more descriptions than bands; with JPEG, alpha is no band.
  options.bandDescriptions.push_back("alpha");
  MapWriter rgb;
  EXPECT_FALSE(rgb.create(request(image), options));
  EXPECT_EQ(rgb.error(),
            "the map option KORVANE_MAP_DESCRIPTIONS describes 4 bands; the map has 3.");
  options.compression = Compression::kJpeg;
  MapWriter jpeg;
  EXPECT_FALSE(jpeg.create(request(randomImage(30, 20, 4, 8)), options));
  EXPECT_EQ(jpeg.error(),
            "the map option KORVANE_MAP_DESCRIPTIONS describes 4 bands; the map has 3 (with JPEG, "
            "alpha is its mask).");
}

// A data raster's colours: bands 1 to 3 red, green and blue make it RGB
// (unless one of them is alpha); every other colour the tags do not say is
// a band item of GDAL's metadata, a picture's too. More colours than bands
// are refused.
TEST_F(MapWriterTest, ADataRastersColoursAreItsTagsAndItems) {
  using mapdesc::BandColour;
  const BandColour R = BandColour::kRed, G = BandColour::kGreen, B = BandColour::kBlue,
                   U = BandColour::kUndefined, A = BandColour::kAlpha, K = BandColour::kGray;
  const auto item = [](int band, const char* colour) {
    return "  <Item name=\"COLORINTERP\" sample=\"" + std::to_string(band) +
           "\" role=\"colorinterp\">" + colour + "</Item>\n";
  };
  const struct {
    const char* name;
    std::vector<BandColour> colours;
    std::int32_t alpha;
    std::uint16_t photometric;
    std::vector<std::uint16_t> extras;
    std::string items;  // the metadata tag's, "" for none
  } kCases[] = {
      {"RGB and a band", {R, G, B, U}, 0, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNSPECIFIED}, ""},
      {"RGB and alpha", {R, G, B, A}, 4, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNASSALPHA}, ""},
      {"grey and three", {K, U, U, U}, 0, PHOTOMETRIC_MINISBLACK, {0, 0, 0}, ""},
      {"none given", {}, 0, PHOTOMETRIC_MINISBLACK, {0, 0, 0}, ""},
      {"blue, green, red",
       {B, G, R, U},
       0,
       PHOTOMETRIC_MINISBLACK,
       {0, 0, 0},
       item(0, "Blue") + item(1, "Green") + item(2, "Red")},
      {"red, green, alpha",
       {R, G, A},
       3,
       PHOTOMETRIC_MINISBLACK,
       {0, EXTRASAMPLE_UNASSALPHA, 0},
       item(0, "Red") + item(1, "Green")},
      {"first of no meaning", {U}, 0, PHOTOMETRIC_MINISBLACK, {0, 0, 0}, item(0, "Undefined")},
  };
  MapRequest r;
  r.path = path_;
  r.pixelsPerLine = 20;
  r.negatedLineCount = -10;
  r.bitsPerPixel = 32;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MapOptions options;
    options.samples = mapdesc::SampleType::kUint8;
    options.bands = 4;
    options.bandColours = c.colours;
    options.alphaBand = c.alpha;
    MapWriter writer;
    ASSERT_TRUE(writer.create(r, options)) << writer.error();
    std::vector<std::uint8_t> band(20 * 4 * 512, 7);
    ASSERT_TRUE(writer.process(band.data(), 20 * 4 * 10, -512));
    ASSERT_TRUE(writer.close()) << writer.error();
    const auto levels = korvane::testing::readTiff(path_);
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels[0].photometric, c.photometric);
    EXPECT_EQ(levels[0].extraSamples, c.extras);
    EXPECT_EQ(metadataXml(),
              c.items.empty() ? "" : "<GDALMetadata>\n" + c.items + "</GDALMetadata>\n");
  }
  MapOptions five;
  five.samples = mapdesc::SampleType::kUint8;
  five.bands = 4;
  five.bandColours = {R, G, B, U, U};
  MapWriter tooMany;
  EXPECT_FALSE(tooMany.create(r, five));
  EXPECT_EQ(tooMany.error(),
            "the map option KORVANE_MAP_COLOURS gives 5 bands' colours; the map has 4.");
  // A picture's colours against its own tags': a palette and 1-bit grey
  // (which GDAL shows through a palette), grey, RGB and alpha, and with
  // JPEG three bands.
  const BandColour P = BandColour::kPalette;
  const struct {
    const char* name;
    int samples, bits;
    std::vector<std::int32_t> palette;
    std::vector<BandColour> colours;
    Compression compression;
    std::string items;
  } kPictures[] = {
      {"grey as red", 1, 8, {}, {R}, Compression::kDeflate, item(0, "Red")},
      {"grey", 1, 8, {}, {K}, Compression::kDeflate, ""},
      {"palette", 1, 8, {0, 0xffffff}, {P}, Compression::kDeflate, ""},
      {"1-bit grey", 1, 1, {}, {P}, Compression::kDeflate, ""},
      {"1-bit grey as grey", 1, 1, {}, {K}, Compression::kDeflate, item(0, "Gray")},
      {"RGBA", 4, 8, {}, {R, G, B, A}, Compression::kDeflate, ""},
      {"RGBA, the last of no meaning",
       4,
       8,
       {},
       {R, G, B, U},
       Compression::kDeflate,
       item(3, "Undefined")},
      {"RGB as JPEG", 3, 8, {}, {R, G, B}, Compression::kJpeg, ""},
  };
  for (const auto& c : kPictures) {
    SCOPED_TRACE(c.name);
    MapOptions options;
    options.bandColours = c.colours;
    options.compression = c.compression;
    Image image = randomImage(30, 20, c.samples, c.bits);
    if (!c.palette.empty()) {
      for (auto& sample : image.samples) sample %= 2;
    }
    ASSERT_TRUE(writeMap(image, options, c.palette));
    EXPECT_EQ(metadataXml(),
              c.items.empty() ? "" : "<GDALMetadata>\n" + c.items + "</GDALMetadata>\n");
  }
  MapOptions jpeg;
  jpeg.bandColours = {R, G, B, A};
  jpeg.compression = Compression::kJpeg;
  MapWriter masked;
  EXPECT_FALSE(masked.create(request(randomImage(30, 20, 4, 8)), jpeg));
  EXPECT_EQ(masked.error(),
            "the map option KORVANE_MAP_COLOURS gives 4 bands' colours; the map has 3 (with JPEG, "
            "alpha is its mask).");
}

// The first overview by each method that picks or combines values, against
// a model written from the methods' definitions, on odd sizes (edges of 1
// and 2 pixels), with alpha (colours from the pixels shown) and with nodata
// (left out, never made by valid ones).
TEST_F(MapWriterTest, EachResamplingMethodMakesWhatItsDefinitionSays) {
  const auto model = [](const Image& image, Resampling method, int nodata) {
    Image next = image;
    next.width = (image.width + 1) / 2;
    next.height = (image.height + 1) / 2;
    next.samples.clear();
    const int samples = image.samplesPerPixel;
    const auto pick = [method](std::vector<int> v) {
      if (method == Resampling::kMin) return *std::min_element(v.begin(), v.end());
      if (method == Resampling::kMax) return *std::max_element(v.begin(), v.end());
      if (method == Resampling::kMode) {
        std::map<int, int> counts;
        int mode = v[0], most = 0;
        for (const int value : v) {
          if (++counts[value] > most) most = counts[value], mode = value;
        }
        return mode;
      }
      if (method == Resampling::kRms) {
        long long squares = 0;
        for (const int value : v) squares += value * value;
        const long long mean = (squares + (static_cast<long long>(v.size()) - 1) / 2) /
                               static_cast<long long>(v.size());
        return static_cast<int>(std::lround(std::sqrt(static_cast<double>(mean))));
      }
      std::sort(v.begin(), v.end());  // the median
      return v[(v.size() - 1) / 2];
    };
    for (std::int32_t y = 0; y < next.height; ++y) {
      for (std::int32_t x = 0; x < next.width; ++x) {
        std::vector<const std::uint8_t*> block;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            if (2 * x + dx < image.width && 2 * y + dy < image.height) {
              block.push_back(image.pixel(2 * x + dx, 2 * y + dy));
            }
          }
        }
        for (int s = 0; s < samples; ++s) {
          std::vector<int> values;
          bool shown = samples != 4;
          for (const std::uint8_t* p : block) {
            if (samples == 4 && s < 3 && p[3] == 0) continue;
            shown = true;
            if (s < 3 && p[s] == nodata) continue;
            values.push_back(p[s]);
          }
          int value = !shown ? 0 : values.empty() ? nodata : pick(values);
          if (!values.empty() && value == nodata) ++value;
          next.samples.push_back(static_cast<std::uint8_t>(value));
        }
      }
    }
    return next;
  };
  const struct {
    const char* name;
    std::int32_t samples;
    int values;  // samples from 0 to values - 1: few values make ties and repeats
    int nodata;  // -1: none
  } kCases[] = {
      {"grey", 1, 256, -1},
      {"grey of few values", 1, 3, -1},
      {"RGB with nodata", 3, 5, 2},
      {"RGBA of few values", 4, 3, -1},
  };
  for (const Resampling method : {Resampling::kRms, Resampling::kMode, Resampling::kMin,
                                  Resampling::kMax, Resampling::kMedian}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(mapdesc::resamplingName(method)) + ", " + c.name);
      Image image = randomImage(515, 263, c.samples, 8, 9);
      for (auto& sample : image.samples) sample = static_cast<std::uint8_t>(sample % c.values);
      EXPECT_EQ(firstOverview(image, method, c.nodata), model(image, method, c.nodata).samples);
    }
  }
  // A mean of valid samples that comes out as the nodata value would make a
  // valid pixel read as none: it is the next value up, as GDAL makes it.
  Image straddling{512, 2, 1, 8, std::vector<std::uint8_t>(1024, 3)};
  straddling.samples[0] = 2, straddling.samples[1] = 4;
  MapOptions average;
  average.nodata = "3";
  ASSERT_TRUE(writeMap(straddling, average));
  const auto levels = readTiff(path_);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[1].samples[0], 4);
  EXPECT_EQ(levels[1].samples[1], 3);

  // A palette's indices are no quantities: nearest and mode only.
  MapWriter writer;
  MapRequest r = request(randomImage(20, 20, 1, 8));
  r.palette = {0, 0xffffff};
  MapOptions mode;
  mode.resampling = Resampling::kMode;
  EXPECT_TRUE(writer.create(r, mode));
  for (const Resampling method : {Resampling::kRms, Resampling::kCubic}) {
    MapWriter refusing;
    MapOptions refused;
    refused.resampling = method;
    EXPECT_FALSE(refusing.create(r, refused));
    EXPECT_EQ(refusing.error(), "the map option KORVANE_MAP_RESAMPLING is '" +
                                    std::string(mapdesc::resamplingName(method)) +
                                    "'; a palette's overviews take nearest or mode, as its "
                                    "indices are no quantities.");
  }
}

// The first overview by each kernel, against a model of its definition
// over the whole image: each output pixel centred at (x + 1/2) times the
// levels' ratio (515 / 258 across: no exact half), the kernel scaled by
// that ratio and cut at the image's edges; the separable kernels take each
// row's mean of its valid pixels (with alpha, weighed by it) and then the
// mean of those rows, gauss the 3 x 3's valid pixels (alpha above 0) at
// once. The tiles of 256 make every kernel reach across tile edges.
TEST_F(MapWriterTest, EachKernelWeighsThePixelsAroundAsItsDefinitionSays) {
  const auto weight = [](Resampling method, double x) {
    x = std::fabs(x);
    const double pi = std::acos(-1.0);
    switch (method) {
      case Resampling::kBilinear:
        return x < 1 ? 1 - x : 0.0;
      case Resampling::kCubic:  // a = -1/2
        return x < 1   ? 1.5 * x * x * x - 2.5 * x * x + 1
               : x < 2 ? -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2
                       : 0.0;
      case Resampling::kCubicSpline:
        return x < 1 ? 0.5 * x * x * x - x * x + 2.0 / 3 : x < 2 ? std::pow(2 - x, 3) / 6 : 0.0;
      default:  // lanczos, 3 lobes
        return x == 0  ? 1.0
               : x < 3 ? std::sin(pi * x) / (pi * x) * std::sin(pi * x / 3) / (pi * x / 3)
                       : 0.0;
    }
  };
  // weights[j][i]: how output pixel j weighs pixel i of an axis.
  const auto axis = [&](Resampling method, int from, int to) {
    std::vector<std::vector<double>> weights(to, std::vector<double>(from, 0.0));
    const double ratio = static_cast<double>(from) / to;
    for (int j = 0; j < to; ++j) {
      for (int i = 0; i < from; ++i) {
        if (method == Resampling::kGauss) {
          const int first = static_cast<int>(0.5 + j * ratio);
          weights[j][i] = i == first + 1 ? 2 : i == first || i == first + 2 ? 1 : 0;
        } else {
          weights[j][i] = weight(method, (i + 0.5 - (j + 0.5) * ratio) / ratio);
        }
      }
    }
    return weights;
  };
  const auto model = [&](const Image& image, Resampling method, int nodata) {
    Image next = image;
    next.width = (image.width + 1) / 2;
    next.height = (image.height + 1) / 2;
    next.samples.clear();
    const auto across = axis(method, image.width, next.width);
    const auto down = axis(method, image.height, next.height);
    const int samples = image.samplesPerPixel;
    const bool gauss = method == Resampling::kGauss;
    // Cubic and lanczos, whose lobes go negative, need half of each pass's
    // kernel weight on valid pixels; the others any of it.
    const double leastShare =
        method == Resampling::kCubic || method == Resampling::kLanczos ? 0.5 : 0.0;
    const auto valid = [&](const std::uint8_t* p, int s) {
      if (s < 3 && p[s] == nodata) return 0.0;
      if (samples != 4) return 1.0;
      return gauss ? (p[3] != 0 ? 1.0 : 0.0) : static_cast<double>(p[3]);
    };
    // A pass's sum: its valid pixels weighed, the kernel's weight on them
    // and on all, their range, and whether the weights were renormalised.
    struct Pass {
      double sum = 0, weight = 0, share = 0, total = 0, least = 1e9, largest = -1e9;
      bool renormalised = false;
      bool enough(double leastShare) const {
        return weight > 0 && (leastShare == 0 || share >= (leastShare - 1e-9) * total);
      }
      double mean() const {
        return renormalised ? std::clamp(sum / weight, least, largest) : sum / weight;
      }
    };
    for (int y = 0; y < next.height; ++y) {
      for (int x = 0; x < next.width; ++x) {
        for (int s = 0; s < samples; ++s) {
          Pass column;
          // Past 3 pixels of the output (6 of the image), every kernel is 0.
          for (int i = std::max(0, 2 * y - 7); i < std::min(image.height, 2 * y + 9); ++i) {
            if (down[y][i] == 0) continue;
            Pass row;
            double firstValid = -1;
            for (int k = std::max(0, 2 * x - 7); k < std::min(image.width, 2 * x + 9); ++k) {
              if (across[x][k] == 0) continue;
              const double v = valid(image.pixel(k, i), s), w = across[x][k];
              const double value = image.pixel(k, i)[s];
              if (firstValid < 0) firstValid = v;
              row.renormalised = row.renormalised || v != firstValid;
              row.total += w;
              if (v == 0) continue;
              row.sum += w * v * value, row.weight += w * v, row.share += w;
              row.least = std::min(row.least, value), row.largest = std::max(row.largest, value);
            }
            const bool rowValid = row.enough(leastShare);
            column.total += down[y][i] * (gauss ? row.total : 1);
            column.renormalised = column.renormalised || row.renormalised || !rowValid;
            if (!rowValid) continue;
            column.sum += down[y][i] * (gauss ? row.sum : row.mean());
            column.weight += down[y][i] * (gauss ? row.weight : 1);
            column.share += down[y][i] * (gauss ? row.share : 1);
            column.least = std::min(column.least, row.least);
            column.largest = std::max(column.largest, row.largest);
          }
          const bool made = column.enough(leastShare);
          const bool colour = s < 3 || samples != 4;
          int value =
              !made ? (colour && nodata >= 0 ? nodata : 0)
                    : static_cast<int>(std::clamp(std::floor(column.mean() + 0.5), 0.0, 255.0));
          if (made && colour && value == nodata) ++value;
          next.samples.push_back(static_cast<std::uint8_t>(value));
        }
      }
    }
    return next;
  };
  const struct {
    const char* name;
    std::int32_t samples;
    int nodata;         // -1: none
    bool transparency;  // a third of the pixels wholly transparent, and a patch
  } kCases[] = {
      {"grey", 1, -1, false},
      {"RGB with nodata", 3, 7, false},
      {"RGBA", 4, -1, true},
  };
  for (const Resampling method :
       {Resampling::kBilinear, Resampling::kCubic, Resampling::kCubicSpline, Resampling::kLanczos,
        Resampling::kGauss}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(mapdesc::resamplingName(method)) + ", " + c.name);
      Image image = randomImage(515, 263, c.samples, 8, 11);
      for (std::size_t k = 0; k < image.samples.size(); ++k) {
        std::uint8_t& sample = image.samples[k];
        if (c.nodata >= 0 && sample % 5 == 0) sample = static_cast<std::uint8_t>(c.nodata);
        const std::size_t pixel = k / 4;
        const bool patch = pixel % 515 < 40 && pixel / 515 < 30;
        if (c.transparency && k % 4 == 3 && (sample % 3 == 0 || patch)) sample = 0;
      }
      EXPECT_EQ(firstOverview(image, method, c.nodata), model(image, method, c.nodata).samples);
    }
  }
}

// The first overview of a data raster by the plain mean, as a model: NaN
// and nodata left out, integers rounded half away from zero, a 2 x 2 of no
// values nodata (NaN for floating samples without one).
template <typename T>
std::vector<std::uint8_t> dataMeanModel(const std::vector<std::uint8_t>& bytes, int width,
                                        int height, int bands, bool hasNodata, double nodata) {
  const int outWidth = (width + 1) / 2, outHeight = (height + 1) / 2;
  std::vector<T> out;
  const auto at = [&](int x, int y, int b) {
    T value;
    std::memcpy(&value, &bytes[((static_cast<std::size_t>(y) * width + x) * bands + b) * sizeof(T)],
                sizeof(T));
    return value;
  };
  for (int y = 0; y < outHeight; ++y) {
    for (int x = 0; x < outWidth; ++x) {
      for (int b = 0; b < bands; ++b) {
        double sum = 0;
        int n = 0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            if (2 * x + dx >= width || 2 * y + dy >= height) continue;
            const T value = at(2 * x + dx, 2 * y + dy, b);
            // NaN has to be tested for itself, because it is unequal to every number, nodata
            // included, and one NaN in the sum would make the mean NaN. For integer types the test
            // is false.
            if (std::isnan(static_cast<double>(value))) continue;
            if (hasNodata && static_cast<double>(value) == nodata) continue;
            sum += static_cast<double>(value), ++n;
          }
        }
        T value;
        if (n == 0) {
          // An integer raster without nodata skips no sample, so n is at least 1 there and NaN is
          // converted for floating types alone.
          value = hasNodata ? static_cast<T>(nodata) : static_cast<T>(NAN);
        } else if (std::is_floating_point_v<T>) {
          value = static_cast<T>(sum / n);
        } else {
          // llround takes halves away from zero: 2.5 gives 3 and -2.5 gives -3, where adding 0.5
          // and rounding down would give -2.
          value = static_cast<T>(std::llround(sum / n));
        }
        if (n > 0 && hasNodata && static_cast<double>(value) == nodata) {
          // An integer mean equal to nodata goes up by one, as 6 and 8 do with a nodata of 7,
          // which become 8. A floating mean gets 0 added and keeps its value.
          value = static_cast<T>(value + (std::is_floating_point_v<T> ? 0 : 1));
        }
        out.push_back(value);
      }
    }
  }
  std::vector<std::uint8_t> result(out.size() * sizeof(T));
  std::memcpy(result.data(), out.data(), result.size());
  return result;
}

// Every sample type, one band and many: the main level holds every byte as
// sent, the directory says the type (and the predictor that suits it), and
// the first overview is the model's mean, nodata and NaN left out.
TEST_F(MapWriterTest, DataRastersKeepEverySampleOfEveryType) {
  // An empty nodata text means that none is set. -128 and -32768 are the smallest values of their
  // types, and 4000000000 does not fit a signed 32-bit number, which a conversion through int
  // would spoil.
  const struct {
    mapdesc::SampleType type;
    std::uint16_t format, predictor;
    const char* nodata;
  } kTypes[] = {
      {mapdesc::SampleType::kUint8, SAMPLEFORMAT_UINT, PREDICTOR_HORIZONTAL, "7"},
      {mapdesc::SampleType::kInt8, SAMPLEFORMAT_INT, PREDICTOR_HORIZONTAL, "-128"},
      {mapdesc::SampleType::kUint16, SAMPLEFORMAT_UINT, PREDICTOR_HORIZONTAL, ""},
      {mapdesc::SampleType::kInt16, SAMPLEFORMAT_INT, PREDICTOR_HORIZONTAL, "-32768"},
      {mapdesc::SampleType::kUint32, SAMPLEFORMAT_UINT, PREDICTOR_HORIZONTAL, "4000000000"},
      {mapdesc::SampleType::kInt32, SAMPLEFORMAT_INT, PREDICTOR_HORIZONTAL, ""},
      {mapdesc::SampleType::kFloat32, SAMPLEFORMAT_IEEEFP, PREDICTOR_FLOATINGPOINT, "-9999"},
      {mapdesc::SampleType::kFloat64, SAMPLEFORMAT_IEEEFP, PREDICTOR_FLOATINGPOINT, ""},
  };
  std::mt19937 random(11);
  for (const auto& t : kTypes) {
    for (const std::int32_t bands : {1, 6}) {
      const int bits = mapdesc::sampleBits(t.type);
      SCOPED_TRACE(std::string(mapdesc::sampleTypeName(t.type)) + ", " + std::to_string(bands) +
                   " bands");
      const int width = 301, height = 263;
      const std::size_t pixel = static_cast<std::size_t>(bands * bits / 8);
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * pixel);
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
      double nodata = 0;
      const bool hasNodata = t.nodata[0] != '\0';
      if (hasNodata) nodata = std::atof(t.nodata);
      // Floating samples: small finite values, NaN and nodata scattered in.
      for (std::size_t k = 0; k < bytes.size(); k += bits / 8) {
        const std::uint32_t pick = random() % 16;
        if (bits == 32 && t.format == SAMPLEFORMAT_IEEEFP) {
          // Values are multiples of 1/8 from -1000 to 1499.875, so the sum of four is exact in
          // double and does not depend on the order of adding. That lets the overview be compared
          // bit by bit; -9999 lies outside this range.
          float value = pick == 0                ? NAN
                        : pick == 1 && hasNodata ? static_cast<float>(nodata)
                                                 : (random() % 20000) / 8.0f - 1000;
          std::memcpy(&bytes[k], &value, 4);
        } else if (bits == 64 && t.format == SAMPLEFORMAT_IEEEFP) {
          double value = pick == 0 ? NAN : (random() % 20000) / 8.0 - 1000;
          std::memcpy(&bytes[k], &value, 8);
        } else if (pick == 1 && hasNodata) {
          // The low bytes of the 64-bit number are the sample in two's complement on a
          // little-endian machine: -128 leaves the byte 0x80, and 4000000000 its four low bytes
          // unchanged.
          const auto whole = static_cast<long long>(nodata);
          std::memcpy(&bytes[k], &whole, static_cast<std::size_t>(bits / 8));
        }
      }
      MapOptions options;
      options.samples = t.type;
      options.bands = bands;
      options.nodata = t.nodata;
      // Each type and band count with another codec, the predictor as it suits.
      static const Compression kCodecs[] = {Compression::kDeflate, Compression::kZstd,
                                            Compression::kLzw, Compression::kNone};
      // t refers into kTypes, so the difference of addresses is the type's index. Index 0 with 1
      // band takes entry 1, zstd, and with 6 bands entry 6 % 4 = 2, LZW; one band and six are 5
      // apart, so a type meets two different codecs.
      options.compression = kCodecs[(&t - kTypes + bands) % 4];
      options.threads = 1 + static_cast<std::int32_t>(random() % 4);
      options.statistics = bands == 6;
      MapWriter writer;
      MapRequest r;
      r.path = path_;
      r.pixelsPerLine = width;
      r.negatedLineCount = -height;
      r.bitsPerPixel = bands * bits;
      ASSERT_TRUE(writer.create(r, options)) << writer.error();
      const std::size_t line = width * pixel, stride = (line + 3) / 4 * 4;
      std::vector<std::uint8_t> band(stride * 512, 0);
      for (int first = 0; first < height; first += 512) {
        const int lines = std::min(512, height - first);
        for (int k = 0; k < lines; ++k) {
          // Bands go over in the order they are to be stored, without the exchange of first and
          // third sample that pictures need. A line of 301 one-byte samples is copied to a stride
          // of 304.
          std::memcpy(&band[k * stride], &bytes[(first + k) * line], line);
        }
        ASSERT_TRUE(writer.process(band.data(), static_cast<std::int32_t>(lines * stride), -512))
            << writer.error();
      }
      ASSERT_TRUE(writer.close()) << writer.error();
      const auto levels = korvane::testing::readDataLevels(path_);
      ASSERT_EQ(levels.size(), 2u);
      EXPECT_EQ(levels[0].format, t.format);
      EXPECT_EQ(levels[0].bits, bits);
      EXPECT_EQ(levels[0].bands, bands);
      if (options.compression == Compression::kNone) {
        EXPECT_LE(levels[0].predictor, PREDICTOR_NONE);  // no codec, no predictor tag
      } else {
        EXPECT_EQ(levels[0].predictor, t.predictor);
      }
      EXPECT_TRUE(levels[0].bytes == bytes);
      std::vector<std::uint8_t> expected;
      switch (t.type) {
        case mapdesc::SampleType::kInt8:
          expected = dataMeanModel<std::int8_t>(bytes, width, height, bands, hasNodata, nodata);
          break;
        case mapdesc::SampleType::kUint16:
          expected = dataMeanModel<std::uint16_t>(bytes, width, height, bands, hasNodata, nodata);
          break;
        case mapdesc::SampleType::kInt16:
          expected = dataMeanModel<std::int16_t>(bytes, width, height, bands, hasNodata, nodata);
          break;
        case mapdesc::SampleType::kUint32:
          expected = dataMeanModel<std::uint32_t>(bytes, width, height, bands, hasNodata, nodata);
          break;
        case mapdesc::SampleType::kInt32:
          expected = dataMeanModel<std::int32_t>(bytes, width, height, bands, hasNodata, nodata);
          break;
        case mapdesc::SampleType::kFloat32:
          expected = dataMeanModel<float>(bytes, width, height, bands, hasNodata, nodata);
          break;
        case mapdesc::SampleType::kFloat64:
          expected = dataMeanModel<double>(bytes, width, height, bands, hasNodata, nodata);
          break;
        default:
          expected = dataMeanModel<std::uint8_t>(bytes, width, height, bands, hasNodata, nodata);
      }
      EXPECT_TRUE(levels[1].bytes == expected);
    }
  }
}

// rms of a 2 x 2 of a signed type's least value is one past its largest:
// held at the largest, as gdaladdo makes it, never wrapped to the least.
TEST_F(MapWriterTest, RmsOfTheLeastSignedSamplesIsTheLargest) {
  const struct {
    mapdesc::SampleType type;
    std::int64_t least, largest;
  } kTypes[] = {{mapdesc::SampleType::kInt8, -128, 127},
                {mapdesc::SampleType::kInt16, -32768, 32767},
                {mapdesc::SampleType::kInt32, -2147483648LL, 2147483647}};
  for (const auto& t : kTypes) {
    SCOPED_TRACE(mapdesc::sampleTypeName(t.type));
    const int bytes = mapdesc::sampleBits(t.type) / 8, width = 300, height = 4;
    std::vector<std::uint8_t> band(static_cast<std::size_t>(width) * bytes * 512);
    for (std::size_t k = 0; k < band.size(); k += static_cast<std::size_t>(bytes)) {
      std::memcpy(&band[k], &t.least, static_cast<std::size_t>(bytes));  // little-endian
    }
    MapOptions options;
    options.samples = t.type;
    options.bands = 1;
    options.resampling = Resampling::kRms;
    MapRequest r;
    r.path = path_;
    r.pixelsPerLine = width;
    r.negatedLineCount = -height;
    r.bitsPerPixel = bytes * 8;
    MapWriter writer;
    ASSERT_TRUE(writer.create(r, options)) << writer.error();
    ASSERT_TRUE(writer.process(band.data(), width * bytes * height, -512)) << writer.error();
    ASSERT_TRUE(writer.close()) << writer.error();
    const auto levels = korvane::testing::readDataLevels(path_);
    ASSERT_EQ(levels.size(), 2u);
    std::int64_t first = 0;
    std::memcpy(&first, levels[1].bytes.data(), static_cast<std::size_t>(bytes));
    if (first >> (bytes * 8 - 1) & 1) first -= std::int64_t{1} << (bytes * 8);  // sign
    EXPECT_EQ(first, t.largest);
  }
}

// Statistics: each band's minimum, maximum, mean and population deviation
// over its valid samples (NaN and nodata left out), against a direct
// computation; a picture's bands in R, G, B order.
TEST_F(MapWriterTest, StatisticsAreEachBandsOverItsValidSamples) {
  const auto item = [](const std::string& xml, const std::string& name, int band) {
    const std::string key = "<Item name=\"" + name + "\" sample=\"" + std::to_string(band) + "\">";
    const std::size_t at = xml.find(key);
    return at == std::string::npos ? NAN : std::atof(xml.c_str() + at + key.size());
  };
  const auto direct = [](const std::vector<double>& values) {
    double sum = 0, squares = 0;
    for (const double v : values) sum += v;
    const double mean = sum / static_cast<double>(values.size());
    for (const double v : values) squares += (v - mean) * (v - mean);
    return std::array<double, 4>{*std::max_element(values.begin(), values.end()), mean,
                                 *std::min_element(values.begin(), values.end()),
                                 std::sqrt(squares / static_cast<double>(values.size()))};
  };
  std::mt19937 random(5);
  std::string xml;
  // A float32 raster of two bands with NaN and nodata, the nodata one that
  // a float32 holds only rounded (0.1 is 0.1f there).
  for (const char* nodata : {"-9999", "0.1"}) {
    SCOPED_TRACE(std::string("nodata ") + nodata);
    const int width = 300, height = 270;
    std::vector<float> samples(static_cast<std::size_t>(width) * height * 2);
    std::vector<double> valid[2];
    for (std::size_t k = 0; k < samples.size(); ++k) {
      const std::uint32_t pick = random() % 10;
      samples[k] = pick == 0   ? NAN
                   : pick == 1 ? std::strtof(nodata, nullptr)
                               : 1000 + (random() % 40000) / 64.0f;
      if (pick > 1) valid[k % 2].push_back(samples[k]);
    }
    MapOptions options;
    options.samples = mapdesc::SampleType::kFloat32;
    options.bands = 2;
    options.nodata = nodata;
    options.statistics = true;
    MapRequest r;
    r.path = path_;
    r.pixelsPerLine = width;
    r.negatedLineCount = -height;
    r.bitsPerPixel = 64;
    MapWriter writer;
    ASSERT_TRUE(writer.create(r, options)) << writer.error();
    const std::size_t line = static_cast<std::size_t>(width) * 8;
    std::vector<std::uint8_t> band(line * 512);
    std::memcpy(band.data(), samples.data(), line * height);
    ASSERT_TRUE(writer.process(band.data(), static_cast<std::int32_t>(line * height), -512));
    ASSERT_TRUE(writer.close()) << writer.error();
    xml = metadataXml();
    const char* kNames[] = {"STATISTICS_MAXIMUM", "STATISTICS_MEAN", "STATISTICS_MINIMUM",
                            "STATISTICS_STDDEV"};
    for (int b = 0; b < 2; ++b) {
      const auto expected = direct(valid[b]);
      for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(item(xml, kNames[k], b), expected[k], 1e-9 * std::max(1.0, expected[k]))
            << kNames[k] << " of band " << b;
      }
    }
  }
  // With JPEG, alpha is a mask and no band: statistics for R, G, B only.
  MapOptions jpeg;
  jpeg.statistics = true;
  jpeg.compression = Compression::kJpeg;
  ASSERT_TRUE(writeMap(randomImage(200, 100, 4, 8, 7), jpeg));
  xml = metadataXml();
  EXPECT_FALSE(std::isnan(item(xml, "STATISTICS_MEAN", 2)));
  EXPECT_EQ(xml.find("sample=\"3\""), std::string::npos) << xml;
  // RGB: band 0 is red, though it comes third.
  const Image image = randomImage(200, 100, 3, 8, 6);
  MapOptions rgb;
  rgb.statistics = true;
  ASSERT_TRUE(writeMap(image, rgb));
  xml = metadataXml();
  for (int b = 0; b < 3; ++b) {
    std::vector<double> values;
    for (std::size_t k = static_cast<std::size_t>(b); k < image.samples.size(); k += 3) {
      values.push_back(image.samples[k]);
    }
    EXPECT_NEAR(item(xml, "STATISTICS_MEAN", b), direct(values)[1], 1e-9) << "band " << b;
  }
}

// LERC tiles: lossless at a largest error of 0, within it otherwise, for
// floating and integer samples, NaN kept in bands of their own; a picture
// is refused.
TEST_F(MapWriterTest, LercKeepsSamplesWithinTheLargestError) {
  std::mt19937 random(8);
  for (const double error : {0.0, 2.0}) {
    for (const auto type : {mapdesc::SampleType::kFloat32, mapdesc::SampleType::kInt16}) {
      SCOPED_TRACE(std::string(mapdesc::sampleTypeName(type)) + " within " + std::to_string(error));
      const int width = 300, height = 200;
      std::vector<double> values(static_cast<std::size_t>(width) * height);
      for (std::size_t k = 0; k < values.size(); ++k) {
        values[k] = std::sin(static_cast<double>(k % width) / 9) * 300 + (random() % 50);
      }
      const std::size_t sampleBytes = type == mapdesc::SampleType::kFloat32 ? 4 : 2;
      std::vector<std::uint8_t> bytes(values.size() * sampleBytes);
      for (std::size_t k = 0; k < values.size(); ++k) {
        if (sampleBytes == 4) {
          const auto v = static_cast<float>(values[k] / 3);
          std::memcpy(&bytes[k * 4], &v, 4);
        } else {
          const auto v = static_cast<std::int16_t>(values[k]);
          std::memcpy(&bytes[k * 2], &v, 2);
        }
      }
      MapOptions options;
      options.samples = type;
      options.bands = 1;
      options.compression = Compression::kLerc;
      options.maxZError = error;
      MapRequest r;
      r.path = path_;
      r.pixelsPerLine = width;
      r.negatedLineCount = -height;
      r.bitsPerPixel = static_cast<std::int32_t>(sampleBytes * 8);
      MapWriter writer;
      ASSERT_TRUE(writer.create(r, options)) << writer.error();
      const std::size_t line = width * sampleBytes, stride = (line + 3) / 4 * 4;
      std::vector<std::uint8_t> band(stride * 512, 0);
      for (int y = 0; y < height; ++y) std::memcpy(&band[y * stride], &bytes[y * line], line);
      ASSERT_TRUE(writer.process(band.data(), static_cast<std::int32_t>(height * stride), -512));
      ASSERT_TRUE(writer.close()) << writer.error();
      const auto levels = korvane::testing::readDataLevels(path_);
      ASSERT_EQ(levels.size(), 2u);
      double largest = 0;
      for (std::size_t k = 0; k < values.size(); ++k) {
        double a, b;
        if (sampleBytes == 4) {
          float x, y;
          std::memcpy(&x, &bytes[k * 4], 4), std::memcpy(&y, &levels[0].bytes[k * 4], 4);
          a = x, b = y;
        } else {
          std::int16_t x, y;
          std::memcpy(&x, &bytes[k * 2], 2), std::memcpy(&y, &levels[0].bytes[k * 2], 2);
          a = x, b = y;
        }
        largest = std::max(largest, std::fabs(a - b));
      }
      // Within the error, give or take the samples' own rounding as floats (their
      // values stay below 400, where a float's step is 3e-5).
      EXPECT_LE(largest, error + 1e-4) << std::setprecision(17) << largest;
    }
  }
  // Several floating bands with NaN in every band of some pixels and in
  // one band of others: lossless, NaN and all, each band a tile of its own.
  for (const auto type : {mapdesc::SampleType::kFloat32, mapdesc::SampleType::kFloat64}) {
    SCOPED_TRACE(std::string(mapdesc::sampleTypeName(type)) + ", 3 bands with NaN");
    const int width = 300, height = 200, bands = 3;
    const std::size_t sampleBytes = mapdesc::sampleBits(type) / 8u;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * bands * sampleBytes);
    for (std::size_t p = 0; p < static_cast<std::size_t>(width) * height; ++p) {
      const std::uint32_t pick = random() % 10;
      for (int b = 0; b < bands; ++b) {
        const double value = pick == 0 || (pick == 1 && b == 1) ? NAN : (random() % 100000) / 7.0;
        const float single = static_cast<float>(value);
        std::memcpy(&bytes[(p * bands + b) * sampleBytes],
                    sampleBytes == 4 ? static_cast<const void*>(&single) : &value, sampleBytes);
      }
    }
    MapOptions options;
    options.samples = type;
    options.bands = bands;
    options.compression = Compression::kLerc;
    MapRequest r;
    r.path = path_;
    r.pixelsPerLine = width;
    r.negatedLineCount = -height;
    r.bitsPerPixel = static_cast<std::int32_t>(bands * sampleBytes * 8);
    MapWriter writer;
    ASSERT_TRUE(writer.create(r, options)) << writer.error();
    const std::size_t line = width * bands * sampleBytes;
    std::vector<std::uint8_t> band(line * 512, 0);
    std::memcpy(band.data(), bytes.data(), bytes.size());
    ASSERT_TRUE(writer.process(band.data(), static_cast<std::int32_t>(bytes.size()), -512));
    ASSERT_TRUE(writer.close()) << writer.error();
    const auto levels = korvane::testing::readDataLevels(path_);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].planar, PLANARCONFIG_SEPARATE);
    EXPECT_TRUE(levels[0].bytes == bytes);  // NaN's bits too
  }
  MapWriter picture;
  MapOptions lerc;
  lerc.compression = Compression::kLerc;
  EXPECT_FALSE(picture.create(request(randomImage(20, 20, 3, 8)), lerc));
  EXPECT_EQ(picture.error(),
            "LERC tiles take a data raster's bands (KORVANE_MAP_SAMPLES); use deflate, zstd or "
            "lzw.");
}

// What a data raster cannot be is refused before any work, saying why.
TEST_F(MapWriterTest, DataRastersRefuseWhatDoesNotAgree) {
  const struct {
    const char* name;
    mapdesc::SampleType type;
    std::int32_t bands, bitsPerPixel, tileSize;
    Compression compression;
    Predictor predictor;
    const char* nodata;
    bool palette;
    const char* error;
  } kCases[] = {
      {"bits that are not the bands' samples", mapdesc::SampleType::kFloat32, 3, 64, 256,
       Compression::kDeflate, Predictor::kAuto, "", false,
       "64 bits per pixel do not hold 3 bands of float32 (96 bits); the map options "
       "KORVANE_MAP_SAMPLES and KORVANE_MAP_BANDS and the bits per pixel must agree."},
      {"a palette", mapdesc::SampleType::kUint8, 1, 8, 256, Compression::kDeflate, Predictor::kAuto,
       "", true, "a data raster has no palette; the value list must be empty."},
      {"tiles too large to hold", mapdesc::SampleType::kFloat64, 255, 255 * 64, 512,
       Compression::kDeflate, Predictor::kAuto, "", false,
       "tiles of 512 x 512 pixels of 16320 bits are 534773760 bytes, more than 268435456; use a "
       "smaller KORVANE_MAP_BLOCKSIZE."},
      {"JPEG", mapdesc::SampleType::kUint8, 3, 24, 256, Compression::kJpeg, Predictor::kAuto, "",
       false,
       "JPEG tiles take grey and colour, not a data raster's bands; use deflate, zstd or lzw."},
      {"the horizontal predictor on floats", mapdesc::SampleType::kFloat32, 1, 32, 256,
       Compression::kDeflate, Predictor::kHorizontal, "", false,
       "the map option KORVANE_MAP_PREDICTOR is 'horizontal'; float32 samples take auto (the "
       "floating-point predictor) or none."},
      {"a fraction for integers", mapdesc::SampleType::kInt16, 1, 16, 256, Compression::kDeflate,
       Predictor::kAuto, "2.5", false,
       "the map option KORVANE_MAP_NODATA is '2.5'; it takes a whole number from -32768 to 32767 "
       "for int16 samples."},
      {"NaN for integers", mapdesc::SampleType::kUint32, 1, 32, 256, Compression::kDeflate,
       Predictor::kAuto, "nan", false,
       "the map option KORVANE_MAP_NODATA is 'nan'; it takes a whole number from 0 to 4294967295 "
       "for uint32 samples."},
      {"out of the type's range", mapdesc::SampleType::kInt8, 1, 8, 256, Compression::kDeflate,
       Predictor::kAuto, "200", false,
       "the map option KORVANE_MAP_NODATA is '200'; it takes a whole number from -128 to 127 for "
       "int8 samples."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MapRequest r;
    r.path = path_;
    r.pixelsPerLine = 10;
    r.negatedLineCount = -10;
    r.bitsPerPixel = c.bitsPerPixel;
    if (c.palette) r.palette = {0, 0xffffff};
    MapOptions options;
    options.samples = c.type;
    options.bands = c.bands;
    options.tileSize = c.tileSize;
    options.compression = c.compression;
    options.predictor = c.predictor;
    options.nodata = c.nodata;
    MapWriter writer;
    EXPECT_FALSE(writer.create(r, options));
    EXPECT_EQ(writer.error(), c.error);
  }
  // NaN is a floating raster's nodata value where asked for.
  MapRequest r;
  r.path = path_;
  r.pixelsPerLine = 10;
  r.negatedLineCount = -10;
  r.bitsPerPixel = 32;
  MapOptions nan;
  nan.samples = mapdesc::SampleType::kFloat32;
  nan.bands = 1;
  nan.nodata = "nan";
  MapWriter writer;
  EXPECT_TRUE(writer.create(r, nan)) << writer.error();
}

// How tiles are scheduled never shows in the file.
TEST_F(MapWriterTest, AnyNumberOfThreadsGivesTheSameBytes) {
  const Image image = randomImage(700, 900, 4, 8, 21);
  std::string first;
  for (const std::int32_t threads : {1, 3, 8}) {
    MapOptions options;
    options.threads = threads;
    // Fixed, or two runs in different seconds would differ in the creation time and the comparison
    // would fail for a reason that has nothing to do with threads.
    options.creationTime = 0;
    ASSERT_TRUE(writeMap(image, options));
    if (first.empty()) {
      first = fileBytes();
    } else {
      EXPECT_TRUE(fileBytes() == first) << threads << " threads";
    }
  }
}

// Where each directory and tile landed, as a reader sees it.
struct FileLayout {
  // File offsets, with index 0 for the main level in both vectors and one overview per further
  // index.
  std::vector<std::uint64_t> directories;
  std::vector<std::vector<std::uint64_t>> tiles;  // per level, in tile order
};

FileLayout readLayout(const std::string& path) {
  FileLayout layout;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  // An unreadable file gives an empty layout; the tests compare the level count first, so this
  // ends them before front() is called on nothing.
  if (tiff == nullptr) return layout;
  do {
    layout.directories.push_back(TIFFCurrentDirOffset(tiff));
    std::vector<std::uint64_t> offsets;
    for (std::uint32_t k = 0; k < TIFFNumberOfTiles(tiff); ++k) {
      offsets.push_back(TIFFGetStrileOffset(tiff, k));
    }
    layout.tiles.push_back(offsets);
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return layout;
}

TEST_F(MapWriterTest, CloudOptimisedLayoutHasDirectoriesFirstAndTheSmallestLevelNext) {
  const Image image = randomImage(2600, 900, 3, 8, 4);
  ASSERT_TRUE(writeMap(image, {}));
  const FileLayout layout = readLayout(path_);
  // 2600 x 900 gives widths 2600, 1300, 650, 325 and 163, five levels. Offset 8 is directly after
  // the header of a classic TIFF, so the main directory is found with the first bytes a reader
  // fetches.
  ASSERT_EQ(layout.tiles.size(), levelSizes(2600, 900, 256).size());
  EXPECT_EQ(layout.directories.front(), 8u);
  // Side by side: the tile tables come later, not between them.
  for (std::size_t k = 1; k < layout.directories.size(); ++k) {
    EXPECT_GT(layout.directories[k], layout.directories[k - 1]);
    EXPECT_LT(layout.directories[k] - layout.directories[k - 1], 400u) << "directory " << k;
  }
  for (std::size_t level = 0; level < layout.tiles.size(); ++level) {
    const auto& tiles = layout.tiles[level];
    // Tiles within a level follow in index order, and the next smaller level ends before this one
    // starts, so the file runs directories, level 4, then 3, 2, 1 and 0. A reader that takes the
    // start of the file gets the directories and the small overviews without seeking.
    EXPECT_TRUE(std::is_sorted(tiles.begin(), tiles.end())) << "level " << level;
    EXPECT_GT(tiles.front(), layout.directories.back()) << "level " << level;
    if (level + 1 < layout.tiles.size()) {
      EXPECT_LT(layout.tiles[level + 1].back(), tiles.front()) << "level " << level;
    }
  }
  const auto levels = readTiff(path_);
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels[0].samples, image.samples);
}

TEST_F(MapWriterTest, PlainLayoutPutsEachLevelBeforeItsDirectory) {
  const Image image = randomImage(1100, 900, 3, 8, 4);
  MapOptions options;
  options.layout = Layout::kPlain;
  ASSERT_TRUE(writeMap(image, options));
  // The other order: tiles of level 0 from offset 8, its directory, tiles of level 1, its
  // directory, and so on through the four levels of 1100 x 900.
  const FileLayout layout = readLayout(path_);
  ASSERT_EQ(layout.tiles.size(), levelSizes(1100, 900, 256).size());
  EXPECT_EQ(layout.tiles[0].front(), 8u);
  for (std::size_t level = 0; level < layout.tiles.size(); ++level) {
    EXPECT_LT(layout.tiles[level].back(), layout.directories[level]) << "level " << level;
    if (level + 1 < layout.tiles.size()) {
      EXPECT_LT(layout.directories[level], layout.tiles[level + 1].front()) << "level " << level;
    }
  }
  EXPECT_EQ(readTiff(path_)[0].samples, image.samples);
}

// A smooth image, where differences from the left are small.
Image smoothImage(std::int32_t width, std::int32_t height, std::int32_t samples) {
  Image image{width, height, samples, 8, {}};
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      for (std::int32_t s = 0; s < samples; ++s) {
        // From one pixel to the next a sample grows by s + 1, so after the predictor a row is a
        // run of equal small numbers, apart from its first pixel and padding, and compresses far
        // better than the ramp itself. The mask wraps the ramp at 256, which the difference modulo
        // 256 does not notice.
        image.samples.push_back(static_cast<std::uint8_t>((x * (s + 1) + y / 3) & 0xff));
      }
    }
  }
  return image;
}

TEST_F(MapWriterTest, EveryCompressionAndPredictorKeepsThePixels) {
  const struct {
    const char* name;
    Compression compression;
    Predictor predictor;
    std::uint16_t tiffCompression;
    std::uint16_t tiffPredictor;
  } kCases[] = {
      {"deflate", Compression::kDeflate, Predictor::kAuto, COMPRESSION_ADOBE_DEFLATE,
       PREDICTOR_HORIZONTAL},
      {"deflate without predictor", Compression::kDeflate, Predictor::kNone,
       COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE},
      {"zstd", Compression::kZstd, Predictor::kAuto, COMPRESSION_ZSTD, PREDICTOR_HORIZONTAL},
      {"lzw", Compression::kLzw, Predictor::kHorizontal, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
      {"none", Compression::kNone, Predictor::kAuto, COMPRESSION_NONE, PREDICTOR_NONE},
  };
  const Image image = smoothImage(700, 600, 3);
  std::map<std::string, std::uintmax_t> sizes;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MapOptions options;
    options.compression = c.compression;
    options.predictor = c.predictor;
    ASSERT_TRUE(writeMap(image, options));
    sizes[c.name] = fs::file_size(path_);
    TIFF* tiff = TIFFOpen(path_.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    std::uint16_t compression = 0, predictor = PREDICTOR_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    // Without a codec there is no predictor to ask for.
    if (compression != COMPRESSION_NONE) TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
    TIFFClose(tiff);
    EXPECT_EQ(compression, c.tiffCompression);
    EXPECT_EQ(predictor, c.tiffPredictor);
    const auto levels = readTiff(path_);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].samples, image.samples);
    EXPECT_EQ(levels[1].samples, reduced(image, false).samples);
  }
  // The predictor changes the file, never the pixels.
  EXPECT_LT(sizes["deflate"], sizes["deflate without predictor"]);

  // So does the level.
  MapOptions fast, small;
  fast.level = 1;
  small.level = 12;
  ASSERT_TRUE(writeMap(image, fast));
  const auto fastSize = fs::file_size(path_);
  ASSERT_TRUE(writeMap(image, small));
  EXPECT_LT(fs::file_size(path_), fastSize);
  EXPECT_EQ(readTiff(path_)[0].samples, image.samples);
}

// Every directory says its pixels are square (baseline TIFF asks for a
// resolution), and a tile's pixels past the image's right edge repeat the
// row's last pixel.
TEST_F(MapWriterTest, ResolutionTagsAndEdgeTiles) {
  const Image image = randomImage(258, 300, 3, 8, 6);  // 2 pixels in the edge tile
  ASSERT_TRUE(writeMap(image, {}));
  TIFF* tiff = TIFFOpen(path_.c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  int directories = 0;
  do {
    float x = 0, y = 0;
    std::uint16_t unit = 0;
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x) && x == 1.0f);
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y) && y == 1.0f);
    EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit) && unit == RESUNIT_NONE);
    ++directories;
  } while (TIFFReadDirectory(tiff));
  EXPECT_EQ(directories, 2);
  TIFFSetDirectory(tiff, 0);
  std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize(tiff)));
  ASSERT_GT(TIFFReadTile(tiff, tile.data(), 256, 0, 0, 0), 0);
  TIFFClose(tiff);
  for (std::int32_t row = 0; row < 256; ++row) {
    for (std::int32_t column = 0; column < 256; ++column) {
      // The tile starts at image column 256, and the image ends at 257. Column 0 of the tile is
      // pixel 256, and from column 1 on min gives 1, the last pixel, which the padding repeats 254
      // times.
      const std::uint8_t* pixel = image.pixel(256 + std::min(column, 1), row);
      const std::uint8_t* stored = tile.data() + (row * 256 + column) * 3;
      ASSERT_TRUE(std::equal(pixel, pixel + 3, stored)) << row << ", " << column;
    }
  }
}

// Continuous tones, as photographs have: what lossy codecs are for.
Image photoLikeImage(std::int32_t width, std::int32_t height, std::int32_t samples) {
  Image image{width, height, samples, 8, {}};
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      for (std::int32_t s = 0; s < samples; ++s) {
        // Each sample has its own wavelengths, so the colours are not copies of one another. The
        // products stay within -1 and 1 and the samples within 7.5 and 247.5, away from the ends
        // where an overshoot of the codec would be cut off.
        const double wave = std::sin(x / (17.0 + 5 * s)) * std::cos(y / (23.0 - 3 * s));
        // Alpha is 255 in the left half and a diagonal ramp in the right one, so there are opaque,
        // partly transparent and wholly transparent pixels, the last where x + y is a multiple of
        // 256.
        image.samples.push_back(s == 3
                                    ? static_cast<std::uint8_t>(x < width / 2 ? 255 : (x + y) % 256)
                                    : static_cast<std::uint8_t>(127.5 + 120 * wave));
      }
    }
  }
  return image;
}

// Peak signal to noise ratio of `decoded` against the samples it was made
// from, in dB; infinite when they are equal.
double psnr(const std::vector<std::uint8_t>& decoded, const std::vector<std::uint8_t>& original) {
  // Different lengths give -1, below the bounds the tests set, so a wrong size fails the
  // comparison instead of reading past an end.
  if (decoded.size() != original.size()) return -1;
  double squares = 0;
  for (std::size_t k = 0; k < decoded.size(); ++k) {
    const double difference = static_cast<double>(decoded[k]) - original[k];
    squares += difference * difference;
  }
  // Equal data would divide by 0, and infinity lets a test ask for exactness by a bound of
  // infinity. As a measure, samples that are off by 4 throughout have a mean square of 16 and give
  // 10 * log10(65025 / 16) = 36.1 dB, about the bound used for RGB JPEG and WebP.
  return squares == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * decoded.size() / squares);
}

// JPEG (YCbCr for colour, as readers asking for RGB get it back) and WebP
// tiles decode through libtiff close to the image, lossless WebP exactly;
// every level is there and decodes; the bytes do not depend on the threads.
TEST_F(MapWriterTest, LossyTilesDecodeCloseToTheImage) {
  const struct {
    const char* name;
    std::int32_t samples;
    Compression compression;
    std::int32_t quality;
    bool lossless;
    std::uint16_t tiffCompression, photometric;
    double leastPsnr;
  } kCases[] = {
      {"RGB JPEG", 3, Compression::kJpeg, 0, false, COMPRESSION_JPEG, PHOTOMETRIC_YCBCR, 36},
      {"RGB JPEG at 95", 3, Compression::kJpeg, 95, false, COMPRESSION_JPEG, PHOTOMETRIC_YCBCR, 42},
      {"grey JPEG", 1, Compression::kJpeg, 0, false, COMPRESSION_JPEG, PHOTOMETRIC_MINISBLACK, 38},
      {"RGB WebP", 3, Compression::kWebp, 0, false, COMPRESSION_WEBP, PHOTOMETRIC_RGB, 36},
      {"RGBA WebP", 4, Compression::kWebp, 0, false, COMPRESSION_WEBP, PHOTOMETRIC_RGB, 30},
      {"RGB WebP lossless", 3, Compression::kWebp, 0, true, COMPRESSION_WEBP, PHOTOMETRIC_RGB,
       INFINITY},
      {"RGBA WebP lossless", 4, Compression::kWebp, 0, true, COMPRESSION_WEBP, PHOTOMETRIC_RGB,
       INFINITY},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Image image = photoLikeImage(601, 517, c.samples);
    std::string first;
    // The first round, with one thread, is kept for comparison; the second leaves the file of four
    // threads at path_, and that is the one read and measured below.
    for (const std::int32_t threads : {1, 4}) {
      MapOptions options;
      options.compression = c.compression;
      options.quality = c.quality;
      options.lossless = c.lossless;
      options.threads = threads;
      options.creationTime = 0;
      ASSERT_TRUE(writeMap(image, options));
      if (first.empty()) first = fileBytes();
    }
    EXPECT_TRUE(fileBytes() == first);
    const auto levels = readTiff(path_);
    ASSERT_EQ(levels.size(), 3u);
    for (const auto& level : levels) {
      EXPECT_EQ(level.compression, c.tiffCompression);
      EXPECT_EQ(level.photometric, c.photometric);
      EXPECT_EQ(level.samplesPerPixel, c.samples);
    }
    EXPECT_GE(psnr(levels[0].samples, image.samples), c.leastPsnr);
    // The overview may be 6 dB worse, about twice the error, as halving packs the same tones into
    // fewer pixels. For lossless cases infinity less 6 is still infinity, so the overview has to
    // be exact as well.
    EXPECT_GE(psnr(levels[1].samples, reduced(image, false).samples), c.leastPsnr - 6);
  }
}

// JPEG holds no alpha: each level's colours go into JPEG and a mask of
// their own follows each level (1 bit, set where alpha is above 0; in an
// overview, where any of its 2 x 2 is), marked as a mask, of a reduced
// image for overviews.
TEST_F(MapWriterTest, JpegKeepsAlphaAsAMaskOfEachLevel) {
  // The mask of the level below: set where any of its 2 x 2 is.
  const auto anyOf = [](const std::vector<std::uint8_t>& mask, std::uint32_t width,
                        std::uint32_t height) {
    std::vector<std::uint8_t> next;
    for (std::uint32_t y = 0; y < height; y += 2) {
      for (std::uint32_t x = 0; x < width; x += 2) {
        std::uint8_t any = 0;
        for (std::uint32_t dy = 0; dy < 2 && y + dy < height; ++dy) {
          for (std::uint32_t dx = 0; dx < 2 && x + dx < width; ++dx)
            any |= mask[(y + dy) * width + x + dx];
        }
        next.push_back(any);
      }
    }
    return next;
  };
  const Image photo = photoLikeImage(601, 517, 4);
  // Faint alpha (1 to 3) on a pixel in twenty: each 2 x 2's mean, least,
  // mode and top-left would hide most of it.
  Image faint = randomImage(601, 517, 4, 8, 12);
  for (std::size_t k = 3; k < faint.samples.size(); k += 4)
    faint.samples[k] = faint.samples[k] % 20 == 0 ? 1 + faint.samples[k] % 3 : 0;
  const struct {
    const char* name;
    const Image& image;
    Resampling method;
    Layout layout;
    std::int32_t tileSize = 256;
  } kCases[] = {
      {"photo, cog", photo, Resampling::kAverage, Layout::kCloudOptimised},
      {"photo, plain", photo, Resampling::kAverage, Layout::kPlain},
      {"photo, tiles of 128", photo, Resampling::kAverage, Layout::kCloudOptimised, 128},
      {"photo, tiles of 512", photo, Resampling::kAverage, Layout::kCloudOptimised, 512},
      {"faint, average", faint, Resampling::kAverage, Layout::kCloudOptimised},
      {"faint, nearest", faint, Resampling::kNearest, Layout::kCloudOptimised},
      {"faint, min", faint, Resampling::kMin, Layout::kCloudOptimised},
      {"faint, mode", faint, Resampling::kMode, Layout::kCloudOptimised},
      {"faint, med", faint, Resampling::kMedian, Layout::kCloudOptimised},
      {"faint, rms", faint, Resampling::kRms, Layout::kCloudOptimised},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MapOptions options;
    options.compression = Compression::kJpeg;
    options.layout = c.layout;
    options.resampling = c.method;
    options.tileSize = c.tileSize;
    ASSERT_TRUE(writeMap(c.image, options));
    const auto levels = readTiff(path_);
    const std::size_t levelCount = levelSizes(c.image.width, c.image.height, c.tileSize).size();
    ASSERT_EQ(levels.size(), 2 * levelCount);
    std::vector<std::uint8_t> rgb, shown;
    for (std::size_t p = 0; p < c.image.samples.size(); p += 4) {
      rgb.insert(rgb.end(), c.image.samples.begin() + p, c.image.samples.begin() + p + 3);
      shown.push_back(c.image.samples[p + 3] != 0 ? 1 : 0);
    }
    for (std::size_t k = 0; k < levelCount; ++k) {
      const auto& colours = levels[2 * k];
      const auto& mask = levels[2 * k + 1];
      EXPECT_EQ(colours.subfileType, k == 0 ? 0u : 1u);
      EXPECT_EQ(colours.photometric, PHOTOMETRIC_YCBCR);
      EXPECT_EQ(colours.samplesPerPixel, 3);
      EXPECT_TRUE(colours.extraSamples.empty());
      EXPECT_EQ(mask.subfileType, k == 0 ? 4u : 5u);
      EXPECT_EQ(mask.photometric, PHOTOMETRIC_MASK);
      EXPECT_EQ(mask.bitsPerSample, 1);
      EXPECT_EQ(mask.width, colours.width);
      EXPECT_EQ(mask.samples, shown) << "level " << k;
      if (k == 0 && &c.image == &photo) {
        EXPECT_GE(psnr(colours.samples, rgb), 36);
      }
      if (mask.samples.size() != shown.size()) break;
      shown = anyOf(shown, mask.width, mask.height);
    }
  }
}

// JPEG and WebP take only the 8-bit samples they code; the refusal says
// what to use instead.
TEST_F(MapWriterTest, LossyCodecsRefuseWhatTheyCannotHold) {
  const struct {
    const char* name;
    std::int32_t samples, bits;
    bool palette;
    Compression compression;
    const char* error;
  } kCases[] = {
      {"palette, JPEG", 1, 8, true, Compression::kJpeg,
       "JPEG tiles cannot hold a palette's indices; use deflate, zstd or lzw."},
      {"palette, WebP", 1, 8, true, Compression::kWebp,
       "WebP tiles cannot hold a palette's indices; use deflate, zstd or lzw."},
      {"16-bit RGB, WebP", 3, 16, false, Compression::kWebp,
       "WebP tiles take 8 bits per sample, not 16; use deflate, zstd or lzw."},
      {"16-bit grey, JPEG", 1, 16, false, Compression::kJpeg,
       "JPEG tiles take 8 bits per sample, not 16; use deflate, zstd or lzw."},
      {"4-bit grey, JPEG", 1, 4, false, Compression::kJpeg,
       "JPEG tiles take 8 bits per sample, not 4; use deflate, zstd or lzw."},
      {"grey, WebP", 1, 8, false, Compression::kWebp,
       "WebP tiles take R, G, B (and alpha), not grey; use jpeg, deflate, zstd or lzw."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MapRequest r = request(randomImage(40, 30, c.samples, c.bits));
    if (c.palette) r.palette = {0, 0xffffff};
    MapOptions options;
    options.compression = c.compression;
    MapWriter writer;
    EXPECT_FALSE(writer.create(r, options));
    EXPECT_EQ(writer.error(), c.error);
  }
  EXPECT_TRUE(folder_.entries().empty());
}

TEST_F(MapWriterTest, PredictorIsLeftOffWhereItDoesNotHelp) {
  const struct {
    const char* name;
    std::int32_t samples, bits;
    bool palette;
    Predictor option;
    std::uint16_t predictor;  // in every level's directory
  } kCases[] = {
      {"8-bit grey", 1, 8, false, Predictor::kAuto, PREDICTOR_HORIZONTAL},
      {"RGB", 3, 8, false, Predictor::kAuto, PREDICTOR_HORIZONTAL},
      {"RGBA", 4, 8, false, Predictor::kAuto, PREDICTOR_HORIZONTAL},
      {"16-bit grey", 1, 16, false, Predictor::kAuto, PREDICTOR_HORIZONTAL},
      {"16-bit RGB", 3, 16, false, Predictor::kAuto, PREDICTOR_HORIZONTAL},
      {"16-bit grey, horizontal asked for", 1, 16, false, Predictor::kHorizontal,
       PREDICTOR_HORIZONTAL},
      {"8-bit palette", 1, 8, true, Predictor::kAuto, PREDICTOR_NONE},
      {"4-bit grey", 1, 4, false, Predictor::kAuto, PREDICTOR_NONE},
      {"1-bit palette", 1, 1, true, Predictor::kAuto, PREDICTOR_NONE},
      {"RGB, none asked for", 3, 8, false, Predictor::kNone, PREDICTOR_NONE},
      {"8-bit palette, horizontal asked for", 1, 8, true, Predictor::kHorizontal,
       PREDICTOR_HORIZONTAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MapOptions options;
    options.predictor = c.option;
    if (c.bits == 16) {
      ASSERT_TRUE(writeSixteenBitRamp(600, 300, c.samples, options));
    } else {
      const Image image = randomImage(600, 300, c.samples, c.bits, 2);
      ASSERT_TRUE(writeMap(
          image, options,
          c.palette ? std::vector<std::int32_t>{0, 0xffffff} : std::vector<std::int32_t>{}));
    }
    TIFF* tiff = TIFFOpen(path_.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    int levels = 0;
    do {
      std::uint16_t predictor = 0;
      TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
      EXPECT_EQ(predictor, c.predictor) << "level " << levels;
      ++levels;
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    EXPECT_EQ(levels, 3);
  }
  MapWriter writer;
  MapOptions horizontal;
  horizontal.predictor = Predictor::kHorizontal;
  EXPECT_FALSE(writer.create(request(randomImage(8, 8, 1, 4)), horizontal));
  EXPECT_EQ(writer.error(),
            "the map option KORVANE_MAP_PREDICTOR is 'horizontal'; it takes horizontal only with "
            "8 bits per sample or more, not 4.");
}

// Colours are weighted by alpha: white next to transparent black stays
// white, only more transparent; an opaque 2 x 2 gets the plain mean, a
// wholly transparent one colour 0.
TEST_F(MapWriterTest, OverviewsWeighColoursByAlpha) {
  Image image{512, 2, 4, 8, {}};
  const auto set = [&image](std::int32_t x, std::int32_t y, std::vector<std::uint8_t> rgba) {
    std::copy(rgba.begin(), rgba.end(),
              image.samples.begin() + (static_cast<std::size_t>(y) * image.width + x) * 4);
  };
  image.samples.assign(512 * 2 * 4, 0);
  set(0, 0, {255, 255, 255, 255}), set(1, 0, {255, 255, 255, 255});  // white, opaque
  set(0, 1, {0, 0, 0, 0}), set(1, 1, {0, 0, 0, 0});                  // black, transparent
  set(2, 0, {200, 10, 0, 0}), set(3, 0, {100, 20, 0, 0});            // all transparent
  set(2, 1, {0, 30, 0, 0}), set(3, 1, {0, 40, 1, 0});
  set(4, 0, {200, 10, 0, 255}), set(5, 0, {100, 20, 0, 255});  // all opaque
  set(4, 1, {0, 30, 0, 255}), set(5, 1, {0, 41, 1, 255});
  set(6, 0, {90, 0, 0, 10}), set(7, 0, {30, 0, 0, 30});  // weights 10 and 30
  ASSERT_TRUE(writeMap(image, {}));
  const auto levels = readTiff(path_);
  ASSERT_EQ(levels.size(), 2u);
  const std::vector<std::uint8_t> overview(levels[1].samples.begin(),
                                           levels[1].samples.begin() + 16);
  EXPECT_EQ(overview, (std::vector<std::uint8_t>{255, 255, 255, 128,  // not grey
                                                 0, 0, 0, 0,          // colour 0
                                                 75, 25, 0, 255,      // plain mean
                                                 45, 0, 0, 10}));     // (900 + 900) / 40
  EXPECT_EQ(levels[1].samples, reduced(image, false).samples);
  // The colours are not premultiplied: every level says its alpha is
  // unassociated.
  for (const auto& level : levels) {
    EXPECT_EQ(level.extraSamples, std::vector<std::uint16_t>{EXTRASAMPLE_UNASSALPHA});
  }
}

// A colour sample equal to nodata is left out of the overview's mean, and a
// 2 x 2 of nothing else stays nodata, at 8 and 16 bits, grey and colour;
// a nodata the samples cannot hold is refused.
TEST_F(MapWriterTest, NodataStaysOutOfTheOverviews) {
  const struct {
    const char* name;
    std::int32_t bitsPerPixel;
    std::uint16_t value;  // of the odd columns; the even ones are 0
  } kCases[] = {
      {"grey 8", 8, 200}, {"grey 16", 16, 40000}, {"RGB 8", 24, 90}, {"RGBA 16", 64, 65535}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::int32_t width = 512, height = 2;
    PixelLayout layout;
    ASSERT_TRUE(pixelLayoutFor(c.bitsPerPixel, false, &layout));
    const std::size_t sampleBytes = static_cast<std::size_t>(layout.bitsPerSample / 8);
    const std::size_t stride = (layout.rowBytes(width) + 3) / 4 * 4;
    std::vector<std::uint8_t> band(stride * height, 0);
    for (std::int32_t y = 0; y < height; ++y) {
      // Columns 0 and 1 are both nodata: their overview pixel is too.
      for (std::int32_t x = 3; x < width; x += 2) {
        for (std::int32_t s = 0; s < layout.samples; ++s) {
          std::uint8_t* at = band.data() + y * stride + (x * layout.samples + s) * sampleBytes;
          at[0] = static_cast<std::uint8_t>(c.value);
          if (sampleBytes == 2) at[1] = static_cast<std::uint8_t>(c.value >> 8);
        }
      }
    }
    MapRequest r;
    r.path = path_;
    r.pixelsPerLine = width;
    r.negatedLineCount = -height;
    r.bitsPerPixel = c.bitsPerPixel;
    MapOptions options;
    options.nodata = "0";
    MapWriter writer;
    ASSERT_TRUE(writer.create(r, options)) << writer.error();
    ASSERT_TRUE(writer.process(band.data(), static_cast<std::int32_t>(band.size()), -512))
        << writer.error();
    ASSERT_TRUE(writer.close()) << writer.error();
    const auto levels = readTiff(path_);
    ASSERT_EQ(levels.size(), 2u);
    // Readers take an overview's nodata from its own directory.
    EXPECT_EQ(nodataTags(), std::vector<std::string>(2, "0"));
    const auto& overview = levels[1];
    const std::size_t samples = static_cast<std::size_t>(layout.samples);
    for (std::size_t x = 0; x < 256; ++x) {
      for (std::size_t s = 0; s < samples; ++s) {
        const unsigned got = sampleBytes == 2 ? overview.samples16[x * samples + s]
                                              : overview.samples[x * samples + s];
        // Alpha is coverage, the plain mean of all four.
        const unsigned expected = x == 0 ? 0u : s == 3 ? (2u * c.value + 2) / 4 : c.value;
        ASSERT_EQ(got, expected) << "pixel " << x << ", sample " << s;
      }
    }
  }
  const struct {
    std::int32_t bitsPerPixel;
    const char* nodata;
    const char* takes;
  } kRefused[] = {
      {8, "256", "a whole number from 0 to 255 for 8-bit samples"},
      {8, "-1", "a whole number from 0 to 255 for 8-bit samples"},
      {24, "1.5", "a whole number from 0 to 255 for 8-bit samples"},
      {16, "65536", "a whole number from 0 to 65535 for 16-bit samples"},
      {4, "16", "a whole number from 0 to 15 for 4-bit samples"},
  };
  for (const auto& c : kRefused) {
    MapRequest r;
    r.path = path_;
    r.pixelsPerLine = 8;
    r.negatedLineCount = -8;
    r.bitsPerPixel = c.bitsPerPixel;
    MapOptions options;
    options.nodata = c.nodata;
    MapWriter writer;
    EXPECT_FALSE(writer.create(r, options));
    EXPECT_EQ(writer.error(), std::string("the map option KORVANE_MAP_NODATA is '") + c.nodata +
                                  "'; it takes " + c.takes + ".");
  }
  MapRequest r;
  r.path = path_;
  r.pixelsPerLine = 8;
  r.negatedLineCount = -8;
  r.bitsPerPixel = 16;
  MapOptions highest;
  highest.nodata = "65535";
  MapWriter writer;
  EXPECT_TRUE(writer.create(r, highest)) << writer.error();
}

// 16-bit overviews, read back and compared with the mean worked out here:
// plain for grey, weighed by alpha for colour with alpha.
TEST_F(MapWriterTest, SixteenBitOverviewsHoldTheMean) {
  for (const std::int32_t bitsPerPixel : {16, 48, 64}) {
    SCOPED_TRACE(bitsPerPixel);
    const std::int32_t width = 512, height = 4;
    const int samples = bitsPerPixel / 16;
    std::mt19937 random(static_cast<std::uint32_t>(bitsPerPixel));
    // B, G, R (, A) as delivered; a few pixels wholly transparent.
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(width) * height * samples);
    for (auto& v : pixels) v = static_cast<std::uint16_t>(random());
    if (samples == 4) {
      // A step of 28 samples is 7 pixels, so single transparent pixels fall into many blocks. The
      // loop after it clears the alpha of the first 2 x 2, pixels 0, 1, 512 and 513, which makes
      // sure that a block with no visible pixel occurs.
      for (std::size_t p = 0; p < pixels.size(); p += 4 * 7) pixels[p + 3] = 0;
      for (int k = 0; k < 4; ++k)
        pixels[static_cast<std::size_t>((k / 2) * width + k % 2) * 4 + 3] = 0;
    }
    MapRequest r;
    r.path = path_;
    r.pixelsPerLine = width;
    r.negatedLineCount = -height;
    r.bitsPerPixel = bitsPerPixel;
    MapWriter writer;
    ASSERT_TRUE(writer.create(r)) << writer.error();
    ASSERT_TRUE(writer.process(reinterpret_cast<const std::uint8_t*>(pixels.data()),
                               static_cast<std::int32_t>(pixels.size() * 2), -512))
        << writer.error();
    ASSERT_TRUE(writer.close()) << writer.error();
    const auto levels = readTiff(path_);
    ASSERT_EQ(levels.size(), 2u);
    const auto at = [&](std::int32_t x, std::int32_t y, int s) -> std::uint64_t {
      // Returned as 64 bits on purpose: four products of a colour and an alpha can reach 4 * 65535
      // * 65535, about 1.7e10, past 32 bits.
      return pixels[(static_cast<std::size_t>(y) * width + x) * samples + s];
    };
    for (std::int32_t y = 0; y < height / 2; ++y) {
      for (std::int32_t x = 0; x < width / 2; ++x) {
        // k runs over the block as k % 2 for the column and k / 2 for the row. The sum stays 0
        // without alpha, which is told apart from hidden colours by the sample count below.
        std::uint64_t alphas = 0;
        for (int k = 0; k < 4; ++k)
          alphas += samples == 4 ? at(2 * x + k % 2, 2 * y + k / 2, 3) : 0;
        for (int s = 0; s < samples; ++s) {
          std::uint64_t sum = 0, weighed = 0;
          for (int k = 0; k < 4; ++k) {
            const std::uint64_t v = at(2 * x + k % 2, 2 * y + k / 2, s);
            sum += v;
            if (samples == 4) weighed += v * at(2 * x + k % 2, 2 * y + k / 2, 3);
          }
          const bool byAlpha = samples == 4 && s < 3 && alphas > 0;
          const bool hidden = samples == 4 && s < 3 && alphas == 0;  // colour 0
          // Halves round up in both means: half the divisor is added first, 2 for the plain mean
          // of four and alphas / 2 for the weighted one. Alpha takes the plain mean, and a block
          // with alphas of 0 gets colour 0 before a division by 0 can happen.
          const std::uint64_t mean = hidden    ? 0
                                     : byAlpha ? (weighed + alphas / 2) / alphas
                                               : (sum + 2) / 4;
          // Stored R, G, B (, A): delivered B and R change places.
          const int stored = samples >= 3 && s < 3 ? 2 - s : s;
          ASSERT_EQ(levels[1].samples16[(static_cast<std::size_t>(y) * 256 + x) * samples + stored],
                    mean)
              << "pixel " << x << ", " << y << ", sample " << s;
        }
      }
    }
  }
}

// A worker that cannot keep its tile (the disk is full) fails the next call,
// with the reason, and nothing is left behind.
TEST_F(MapWriterTest, AWorkersFailureIsTheNextCallsRefusal) {
  const Image image = randomImage(1024, 1024, 3, 8, 9);
  {
    // 200 KiB hold one raw RGB tile of 256 x 256, 196608 bytes, and not a second. Random samples
    // hardly compress, so it is the tiles' file that hits the limit, while bands are still
    // arriving or in close, and the text is the one about keeping tiles.
    FileSizeLimit limit(200 << 10);
    MapWriter writer;
    ASSERT_TRUE(writer.create(request(image)));
    // Whether a band or close reports the failure depends on how far the workers have got, so the
    // test asks for a refusal from either.
    const bool written = sendAll(writer, image) && writer.close();
    EXPECT_FALSE(written);
    EXPECT_EQ(writer.error(),
              "cannot keep the compressed tiles beside '" + path_ + "': File too large.");
  }
  EXPECT_TRUE(folder_.entries().empty());
}

// Workers slower than the lines arrive hold the converter back: the tiles
// queued or being handled stay within the row being filled, two a worker and
// the overview tiles those complete, however tall the image. Every tile the
// workers keep takes a while here, so without the bound the whole image
// would wait in memory.
TEST_F(MapWriterTest, SlowWorkersHoldTheLinesBackWhateverTheHeight) {
  class SlowEnv : public korvane::env::EnvWrapper {
   public:
    SlowEnv() : EnvWrapper(korvane::env::Env::posix()) {}
    int writeAt(int file, const void* data, std::size_t size, std::uint64_t offset) override {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      return EnvWrapper::writeAt(file, data, size, offset);
    }
  } slow;
  const struct {
    Resampling resampling;
    std::int32_t threads;
  } kCases[] = {{Resampling::kAverage, 1}, {Resampling::kCubic, 1}, {Resampling::kAverage, 3}};
  const std::int32_t across = 4, tileRows = 64;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(mapdesc::resamplingName(c.resampling)) + ", " +
                 std::to_string(c.threads) + " threads");
    MapOptions options;
    options.resampling = c.resampling;
    options.threads = c.threads;
    MapWriter writer(slow);
    MapRequest r = request(Image{256 * across, 256 * tileRows, 1, 8, {}});
    ASSERT_TRUE(writer.create(r, options)) << writer.error();
    const std::vector<std::uint8_t> band(256 * across * 512, 0);
    for (std::int32_t row = 0; row < tileRows; row += 2) {
      ASSERT_TRUE(writer.process(band.data(), static_cast<std::int32_t>(band.size()), -512))
          << writer.error();
    }
    ASSERT_TRUE(writer.close()) << writer.error();
    EXPECT_LE(writer.mostTilesInFlight(), 2 * (across + 2 * c.threads));
  }
}

}  // namespace
}  // namespace korvane::quarnel
