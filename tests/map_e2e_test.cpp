// Whole conversions through the real korvane and the reference raster
// library beside it, read back with libtiff and compared pixel for pixel.

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/job_bytes.h"
#include "tests/support/raster_image.h"
#include "tests/support/test_folder.h"
#include "tests/support/tiff_reader.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::Image;

// GoogleTest builds a new fixture for each test, so each one has a folder of its own and can check
// all that is left in it.
class MapTest : public ::testing::Test {
 protected:
  // The job for `image`, its lines sent with samples in `order`.
  std::string job(const Image& image, const std::string& channelOrder,
                  const std::vector<int>& order, const std::vector<std::int32_t>& palette,
                  std::int32_t lines) const {
    testing::Header header;
    header.firstText = path_;
    header.secondText = "Test map";
    header.thirdText = "(c) Korvane tests";
    header.pixelsPerLine = image.width;
    header.lineCount = image.height;
    header.bitsPerPixel = image.bitsPerPixel();
    header.values = palette;
    header.channelOrder = channelOrder;
    std::vector<std::string> rows;
    for (std::int32_t y = 0; y < lines; ++y) rows.push_back(testing::packedLine(image, y, order));
    return testing::headerText(header) + testing::blocks(rows, 100);
  }

  testing::RunResult convert(const std::string& input) const {
    testing::ChildOptions options;
    // A library path set in the caller's environment could bring in another library than the one
    // beside the program.
    options.unset = {"LD_LIBRARY_PATH"};
    return testing::runProgram(KORVANE_BINARY, input, options);
  }

  // Must stay ahead of path_, whose initialiser uses it: members are initialised in the order they
  // are declared.
  testing::TestFolder folder_{"korvane-map"};
  std::string path_ = folder_.file("map.tif");
};

// Several widths leave the last byte of a line partly filled: 13 pixels of 1 bit take 13 bits, so
// 3 bits of the second byte are padding. The samples must come back the same all the same.
TEST_F(MapTest, EveryPixelFormatComesBackExactly) {
  const std::vector<std::int32_t> twoColours = {0x102030, 0xffeedd};
  std::vector<std::int32_t> sixteen;
  // Gives sixteen greys from 0x000000 to 0xe1e1e1; 15 * 15 is 225, so no channel carries into the
  // next.
  for (int k = 0; k < 16; ++k) sixteen.push_back(k * 0x0f0f0f);
  const struct {
    const char* name;
    std::int32_t width, samples, bits;
    const char* channelOrder;
    // Says how the test packs the samples, while channelOrder is the word in the header. They
    // agree for 24 bits. The 32-bit case sends B, G, R, A under the word RGB and still expects its
    // colours back, so the word does not reorder four samples.
    std::vector<int> sentOrder;  // R, G, B (, A) indices as sent
    std::vector<std::int32_t> palette;
    std::uint16_t photometric;
  } kCases[] = {
      {"1-bit palette", 13, 1, 1, "BGR", {}, twoColours, PHOTOMETRIC_PALETTE},
      {"1-bit grey", 300, 1, 1, "BGR", {}, {}, PHOTOMETRIC_MINISBLACK},
      {"4-bit grey", 9, 1, 4, "BGR", {}, {}, PHOTOMETRIC_MINISBLACK},
      {"4-bit palette", 261, 1, 4, "BGR", {}, sixteen, PHOTOMETRIC_PALETTE},
      {"8-bit grey", 1001, 1, 8, "BGR", {}, {}, PHOTOMETRIC_MINISBLACK},
      {"8-bit palette", 258, 1, 8, "BGR", {}, twoColours, PHOTOMETRIC_PALETTE},
      {"24-bit sent as RGB", 1001, 3, 8, "RGB", {0, 1, 2}, {}, PHOTOMETRIC_RGB},
      {"24-bit sent as BGR", 301, 3, 8, "BGR", {2, 1, 0}, {}, PHOTOMETRIC_RGB},
      {"32-bit sent as BGRA", 301, 4, 8, "RGB", {2, 1, 0, 3}, {}, PHOTOMETRIC_RGB},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Image image = testing::randomImage(c.width, 600, c.samples, c.bits, 3);
    if (!c.palette.empty()) {
      // Keeps each sample a valid index into the palette: with two colours in 8 bits, a sample of
      // 201 becomes 1.
      for (auto& sample : image.samples)
        sample = static_cast<std::uint8_t>(sample % c.palette.size());
    }
    const auto result = convert(job(image, c.channelOrder, c.sentOrder, c.palette, image.height));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("OK(2): Map conversion sucessfull!\n"), std::string::npos);

    const auto levels = testing::readTiff(path_);
    // The main image comes first and is read from levels[0] below, so a wrong count has to stop
    // the test here.
    ASSERT_EQ(levels.size(), 3u);  // 600 lines give overviews of 300 and 150
    const auto& main = levels[0];
    EXPECT_EQ(main.width, static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(main.height, 600u);
    EXPECT_EQ(main.photometric, c.photometric);
    EXPECT_EQ(main.compression, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_EQ(main.description, "Test map");
    EXPECT_EQ(main.copyright, "(c) Korvane tests");
    // The image holds its samples as R, G, B whatever order they were sent in, so one comparison
    // serves both orders.
    EXPECT_EQ(main.samples, image.samples);
    EXPECT_EQ(main.extraSamples, c.samples == 4 ? std::vector<std::uint16_t>{EXTRASAMPLE_UNASSALPHA}
                                                : std::vector<std::uint16_t>{});
    for (std::size_t k = 0; k < c.palette.size(); ++k) {
      // TIFF colour maps hold 16 bits a channel. Multiplying by 257 repeats the byte, so 0xff
      // becomes 65535 and the 0x10 in 0x102030 becomes 0x1010.
      EXPECT_EQ(main.colormap[3 * k], ((c.palette[k] >> 16) & 0xff) * 257);
      EXPECT_EQ(main.colormap[3 * k + 1], ((c.palette[k] >> 8) & 0xff) * 257);
      EXPECT_EQ(main.colormap[3 * k + 2], (c.palette[k] & 0xff) * 257);
    }
  }
}

TEST_F(MapTest, AFailedJobLeavesNoMapAndTheOldFileUntouched) {
  // The temporary stream is closed at the end of this statement, so the old content is on disk
  // before the conversion starts.
  std::ofstream(path_) << "old map";
  const Image image = testing::randomImage(300, 600, 3, 8);
  const auto result = convert(job(image, "RGB", {0, 1, 2}, {}, 550));  // 50 lines short
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.output.find("OK(2)"), std::string::npos);
  // The one name left is the old file's, so no temporary file stays behind either.
  EXPECT_EQ(folder_.entries(), std::vector<std::string>{"map.tif"});
  EXPECT_EQ(korvane::testing::readFile(path_), "old map");
}

TEST_F(MapTest, RefusedJobReportsTheLibraryText) {
  const Image image = testing::randomImage(3, 3, 1, 8);
  std::string input = job(image, "BGR", {}, {}, 3);
  // Changes the bits per pixel from 8 to 12 in the finished job. The header comes before the pixel
  // data, so the first match is the one in its numbers. The lines stay as packed for 8 bits, since
  // CreateMap refuses the job before they matter.
  input.replace(input.find(" 8 0\n"), 5, " 12 0\n");
  const auto result = convert(input);
  EXPECT_EQ(result.status, 255);
  EXPECT_NE(result.output.find("ERROR(1): 12 bits per pixel are not supported; use 1, 4 or 8 "
                               "(palette or grey), 16 (grey), 24 (B, G, R), 32 (B, G, R, A), 48 "
                               "(B, G, R) or 64 (B, G, R, A).\n"),
            std::string::npos)
      << result.output;
  EXPECT_TRUE(folder_.entries().empty());
}

// tiffinfo, an independent reader, lists the main image and its overviews.
TEST_F(MapTest, AnIndependentReaderSeesTheOverviews) {
  if (!fs::exists("/usr/bin/tiffinfo")) GTEST_SKIP() << "tiffinfo is not installed";
  const Image image = testing::randomImage(1001, 700, 3, 8);
  ASSERT_EQ(convert(job(image, "RGB", {0, 1, 2}, {}, 700)).status, 0);
  testing::ChildOptions options;
  options.arguments = {path_};
  const auto info = testing::runProgram("/usr/bin/tiffinfo", "", options);
  EXPECT_EQ(info.status, 0);
  std::size_t reduced = 0;
  // Stepping one past each hit keeps find from returning the same one for ever.
  for (std::size_t at = 0;
       (at = info.output.find("reduced-resolution image", at)) != std::string::npos; ++at) {
    ++reduced;
  }
  EXPECT_EQ(reduced, 2u);
  // Each overview halves the one before and rounds up: 1001 by 700 gives 501 by 350, then 251 by
  // 175.
  EXPECT_NE(info.output.find("Image Width: 501 Image Length: 350"), std::string::npos);
  EXPECT_NE(info.output.find("Image Width: 251 Image Length: 175"), std::string::npos);
}

}  // namespace
}  // namespace korvane
