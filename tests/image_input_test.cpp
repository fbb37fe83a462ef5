// The image-input library in-process, through a fault-injecting
// environment: its scratch files' failures fail the read with the reason.
#include <gtest/gtest.h>
#include <png.h>

#include <fstream>
#include <string>
#include <vector>

#include "imagein/image_source.h"
#include "tests/support/fault_env.h"
#include "tests/support/hand_tiff.h"
#include "tests/support/jpeg_files.h"
#include "tests/support/png_files.h"
#include "tests/support/test_folder.h"

namespace korvane::imagein {
namespace {

using korvane::testing::FaultEnv;

// Opens `path` and reads every line; the first error, empty when none.
std::string readAll(const std::string& path, env::Env& env) {
  std::string error;
  const std::unique_ptr<ImageSource> image = openImage(path, &error, env);
  if (image == nullptr) return error;
  std::vector<std::uint8_t> line(image->format().lineBytes());
  for (std::int32_t row = 0; row < image->format().height; ++row) {
    if (!image->readLine(line.data())) return image->error();
  }
  return "";
}

// An interlaced PNG keeps its rows in a scratch file until its last pass.
TEST(ImageInputTest, ScratchFileFaultsFailTheRead) {
  korvane::testing::TestFolder folder("imagein");
  korvane::testing::PngImage png = korvane::testing::randomPng(300, 200, PNG_COLOR_TYPE_RGB, 8);
  png.interlaced = true;
  const std::string path = folder.file("interlaced.png");
  ASSERT_TRUE(korvane::testing::writePng(path, png));
  const std::string scratch = folder.file("scratch");
  std::filesystem::create_directories(scratch);
  using Call = FaultEnv::Call;
  const struct {
    const char* name;
    FaultEnv::Fault fault;
    std::string folder;
    std::string error;
  } cases[] = {
      {"none", {Call::kThread}, scratch, ""},
      {"a write",
       {Call::kWriteAt, ENOSPC, -1, 3},
       scratch,
       "cannot keep the image in '" + scratch + "' (TMPDIR): No space left on device"},
      {"a read back",
       {Call::kReadAt, EIO, -1, 2},
       scratch,
       "cannot read back the image from '" + scratch + "' (TMPDIR): Input/output error"},
      {"a folder that is not there",
       {Call::kThread},
       folder.file("missing"),
       "cannot make room in '" + folder.file("missing") + "' (TMPDIR): No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultEnv env(c.fault);
    env.setTemporaryFolder(c.folder);
    EXPECT_EQ(readAll(path, env), c.error);
    EXPECT_TRUE(folder.entries().size() == 2 && std::filesystem::is_empty(scratch));
  }
}

// Headers alone give the format without a pixel decoded: an interlaced PNG
// is not gathered (so no scratch file is needed) and a progressive JPEG
// cut short after its headers still opens, where both fail for lines.
TEST(ImageInputTest, HeadersAloneGiveTheFormatWithoutDecoding) {
  korvane::testing::TestFolder folder("imagein");
  korvane::testing::PngImage png = korvane::testing::randomPng(300, 200, PNG_COLOR_TYPE_RGB, 8);
  png.interlaced = true;
  ASSERT_TRUE(korvane::testing::writePng(folder.file("interlaced.png"), png));
  std::vector<std::uint8_t> samples(64 * 48 * 3);
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<std::uint8_t>(k * 7);
  ASSERT_TRUE(
      korvane::testing::writeJpeg(folder.file("whole.jpg"), 64, 48, 3, JCS_RGB, true, samples));
  // The headers and the first scan's start: most of the coefficients gone.
  std::ifstream whole(folder.file("whole.jpg"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(whole)), {});
  std::ofstream(folder.file("cut.jpg"), std::ios::binary)
      << bytes.substr(0, bytes.find("\xff\xda") + 40);
  FaultEnv env({FaultEnv::Call::kThread});
  env.setTemporaryFolder(folder.file("missing"));
  const struct {
    const char* name;
    std::int32_t width, height;
  } kCases[] = {{"interlaced.png", 300, 200}, {"cut.jpg", 64, 48}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto headers = openImage(folder.file(c.name), &error, env, Opening::kHeaders);
    ASSERT_NE(headers, nullptr) << error;
    EXPECT_EQ(headers->format().width, c.width);
    EXPECT_EQ(headers->format().height, c.height);
    EXPECT_NE(readAll(folder.file(c.name), env), "");
  }
}

// A sparse TIFF's tiles that store nothing cost nothing to read: a row of
// 4096 x 2^29 tiles across 2^20 pixels, none of them stored, gives its
// lines of nodata one by one, where a row of tiles held whole would be
// 2^49 bytes.
TEST(ImageInputTest, EmptyTilesOfASparseTiffTakeNoRoom) {
  korvane::testing::TestFolder folder("imagein");
  const std::uint32_t width = 1 << 20, height = 1 << 30, tileHeight = 1 << 29;
  const std::vector<std::uint32_t> none(2 * (width / 4096), 0);
  std::string nodata = "7";
  nodata += '\0';
  std::ofstream(folder.file("sparse.tif"), std::ios::binary)
      << korvane::testing::handTiff({{256, 4, {width}},
                                     {257, 4, {height}},
                                     {258, 3, {8}},
                                     {259, 3, {8}},
                                     {262, 3, {1}},
                                     {277, 3, {1}},
                                     {322, 4, {4096}},
                                     {323, 4, {tileHeight}},
                                     {324, 4, none},
                                     {325, 4, none},
                                     {42113, 2, {nodata.begin(), nodata.end()}}},
                                    "");
  FaultEnv env({FaultEnv::Call::kThread});
  std::string error;
  const std::unique_ptr<ImageSource> image = openImage(folder.file("sparse.tif"), &error, env);
  ASSERT_NE(image, nullptr) << error;
  std::vector<std::uint8_t> line(image->format().lineBytes());
  ASSERT_EQ(line.size(), width);
  for (int row = 0; row < 64; ++row) {
    std::fill(line.begin(), line.end(), 0);
    ASSERT_TRUE(image->readLine(line.data())) << image->error();
    ASSERT_EQ(std::count(line.begin(), line.end(), 7), width) << "row " << row;
  }
}

}  // namespace
}  // namespace korvane::imagein
