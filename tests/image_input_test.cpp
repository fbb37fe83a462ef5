// The image-input library in-process, through a fault-injecting
// environment: its input's and scratch files' failures fail the read with
// the reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "imagein/image_source.h"
#include "imagein/input_file.h"
#include "tests/support/fault_env.h"
#include "tests/support/hand_tiff.h"
#include "tests/support/jpeg_files.h"
#include "tests/support/png_files.h"
#include "tests/support/test_folder.h"

namespace korvane::imagein {
namespace {

using korvane::testing::FaultEnv;

// Opens `path` and reads every line (into `lines`, where given); the first
// error, empty when none.
std::string readAll(const std::string& path, env::Env& env,
                    std::vector<std::uint8_t>* lines = nullptr,
                    const ReadCancel* cancel = nullptr) {
  std::string error;
  const std::unique_ptr<ImageSource> image =
      openImage(path, &error, env, Opening::kForLines, cancel);
  if (image == nullptr) return error;
  std::vector<std::uint8_t> line(image->format().lineBytes());
  for (std::int32_t row = 0; row < image->format().height; ++row) {
    if (!image->readLine(line.data())) return image->error();
    if (lines != nullptr) lines->insert(lines->end(), line.begin(), line.end());
  }
  return "";
}

// A grey TIFF of 64 x 64 in strips of 8 rows, uncompressed.
std::string stripTiff() {
  std::string data(64 * 64, '\0');
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 13);
  std::vector<std::uint32_t> offsets, counts;
  for (std::uint32_t y = 0; y < 64; y += 8) {
    offsets.push_back(korvane::testing::kHandTiffDataAt + y * 64);
    counts.push_back(8 * 64);
  }
  return korvane::testing::handTiff({{256, 4, {64}},
                                     {257, 4, {64}},
                                     {258, 3, {8}},
                                     {259, 3, {1}},
                                     {262, 3, {1}},
                                     {273, 4, offsets},
                                     {277, 3, {1}},
                                     {278, 4, {8}},
                                     {279, 4, counts}},
                                    data);
}

// Every format's reader reads its input through the environment: a read
// that fails while the pixels are read fails the image with the system's
// reason (or libtiff's words of it), never gives lines it did not read; a
// read that comes up short, as a pipe's does, is no fault.
TEST(ImageInputTest, InputReadFaultsFailTheRead) {
  korvane::testing::TestFolder folder("imagein");
  ASSERT_TRUE(korvane::testing::writePng(
      folder.file("in.png"), korvane::testing::randomPng(300, 200, PNG_COLOR_TYPE_RGB, 8)));
  std::vector<std::uint8_t> samples(256 * 256 * 3);
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<std::uint8_t>(k * 7);
  ASSERT_TRUE(
      korvane::testing::writeJpeg(folder.file("in.jpg"), 256, 256, 3, JCS_RGB, false, samples));
  std::string pnm = "P6\n256 256\n255\n";
  pnm.append(samples.begin(), samples.end());
  std::ofstream(folder.file("in.ppm"), std::ios::binary) << pnm;
  std::ofstream(folder.file("in.tif"), std::ios::binary) << stripTiff();

  using Call = FaultEnv::Call;
  const struct {
    const char* name;
    FaultEnv::Fault fault;
    std::string error;
  } kCases[] = {
      {"in.png", {Call::kRead, EIO, -1, 1}, "Input/output error"},
      {"in.jpg", {Call::kRead, EIO, -1, 1}, "Input/output error"},
      {"in.ppm", {Call::kRead, EIO, -1, 1}, "Input/output error"},
      // The header, the directory and the strips' tables are read first,
      // and again by the look for a mask after the image, then the strips:
      // the third fails.
      {"in.tif",
       {Call::kReadAt, EIO, -1, 19},
       "its pixels are damaged (libtiff: TIFFFillStrip: Read error at scanline 16; got 0 "
       "bytes, expected 512)"},
      // The look for a mask: its header, then its directories; a file that
      // fails there is no image without a mask.
      {"in.tif",
       {Call::kReadAt, EIO, -1, 6},
       "cannot read the TIFF's header again to find its mask"},
      {"in.tif",
       {Call::kReadAt, EIO, -1, 12},
       "cannot read the TIFF's directories to find its mask: Input/output error"},
      {"in.png", {Call::kRead, 0, -1, 0, true}, ""},
      {"in.jpg", {Call::kRead, 0, -1, 0, true}, ""},
      {"in.ppm", {Call::kRead, 0, -1, 0, true}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultEnv whole({Call::kThread});
    std::vector<std::uint8_t> wanted, read;
    ASSERT_EQ(readAll(folder.file(c.name), whole, &wanted), "");
    FaultEnv env(c.fault);
    EXPECT_EQ(readAll(folder.file(c.name), env, &read), c.error);
    EXPECT_TRUE(env.struck());
    if (c.error.empty()) {
      EXPECT_EQ(read, wanted);
    }
  }
}

// The job's cancel ends a read that waits for more of a pipe: once it is
// readable the image fails as cancelled, the pipe still open and silent.
TEST(ImageInputTest, TheJobsCancelEndsAReadThatWaits) {
  int image[2], cancel[2];
  ASSERT_EQ(pipe(image), 0);
  ASSERT_EQ(pipe(cancel), 0);
  // A PPM's header and its first row; the rest never comes.
  const std::string start = "P6\n16 16\n255\n" + std::string(48, 'x');
  ASSERT_EQ(write(image[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
  ReadCancel job;
  job.whenReadable(cancel[0]);
  // Should the cancel be missed, the pipe ends after a while, so the test
  // fails instead of waiting for ever.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread backstop([&] {
    if (finished.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      close(image[1]);
      image[1] = -1;
    }
  });
  FaultEnv env({FaultEnv::Call::kThread});
  std::string error;
  const std::unique_ptr<ImageSource> source =
      openImage("/dev/fd/" + std::to_string(image[0]), &error, env, Opening::kForLines, &job);
  std::vector<std::uint8_t> line(source != nullptr ? source->format().lineBytes() : 0);
  EXPECT_NE(source, nullptr) << error;
  if (source != nullptr) {
    EXPECT_TRUE(source->readLine(line.data())) << source->error();
    ASSERT_EQ(write(cancel[1], "x", 1), 1);
    EXPECT_FALSE(source->readLine(line.data()));
    EXPECT_EQ(source->error(), "cancelled");
  }
  done.set_value();
  backstop.join();
  for (const int end : {image[0], image[1], cancel[0], cancel[1]}) {
    if (end >= 0) close(end);
  }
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
