// korvane-run against damaged, hostile and unusual inputs: each must end in
// a clear refusal that names what is wrong, never in a map of lost or
// invented pixels, a crash, or memory and disk in proportion to what a
// small file declares.

#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/hand_tiff.h"
#include "tests/support/jpeg_files.h"
#include "tests/support/test_folder.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::HandTiffEntry;
using testing::kHandTiffDataAt;

// A JPEG's start-of-frame size set to `width` x `height`.
std::string withSize(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  for (std::size_t k = 2; k + 9 < jpeg.size(); ++k) {
    if (jpeg[k] == '\xff' && (jpeg[k + 1] == '\xc0' || jpeg[k + 1] == '\xc2')) {
      jpeg[k + 5] = static_cast<char>(height >> 8), jpeg[k + 6] = static_cast<char>(height);
      jpeg[k + 7] = static_cast<char>(width >> 8), jpeg[k + 8] = static_cast<char>(width);
      break;
    }
  }
  return jpeg;
}

std::string deflate(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
           static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

// An 8 x 8 grey TIFF in one strip, uncompressed unless told, at
// `offset` with `count` bytes.
std::string greyStrip(std::uint32_t offset, std::uint32_t count, const std::string& data,
                      std::vector<HandTiffEntry> more = {}) {
  std::vector<HandTiffEntry> entries = {
      {256, 4, {8}},      {257, 4, {8}}, {258, 3, {8}}, {259, 3, {1}},     {262, 3, {1}},
      {273, 4, {offset}}, {277, 3, {1}}, {278, 4, {8}}, {279, 4, {count}},
  };
  for (const HandTiffEntry& entry : more) {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const HandTiffEntry& e) { return e.tag == entry.tag; }),
                  entries.end());
    entries.push_back(entry);
  }
  return testing::handTiff(entries, data);
}

class HostileInputTest : public ::testing::Test {
 protected:
  testing::RunResult run(std::vector<std::string> arguments,
                         std::map<std::string, std::string> environment = {},
                         const std::string& input = "") {
    testing::ChildOptions options;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    options.unset = {"LD_LIBRARY_PATH"};
    options.mergeStandardError = true;
    return testing::runProgram(KORVANE_RUN, input, options);
  }

  // Converting `name` fails with exactly "cannot read NAME: `message`" and
  // leaves no map.
  void expectRefused(const std::string& name, const std::string& message) {
    const auto result = run({"-q", file(name), file("map.tif")});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(result.output,
              "korvane-run: error: cannot read '" + file(name) + "': " + message + "\n");
    EXPECT_FALSE(fs::exists(file("map.tif")));
  }

  // Writes a fixture, and keeps a copy for the fuzz corpus where
  // KORVANE_SAVE_FIXTURES names a folder (small ones: the corpus is
  // committed).
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(file(name), std::ios::binary) << bytes;
    const char* keep = std::getenv("KORVANE_SAVE_FIXTURES");
    if (keep != nullptr && bytes.size() <= (1u << 20)) {
      const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      std::ofstream(fs::path(keep) / (test + "-" + std::to_string(++saved_) + "-" + name),
                    std::ios::binary)
          << bytes;
    }
    return file(name);
  }

  std::string file(const std::string& name) const { return folder_.file(name); }

  testing::TestFolder folder_{"korvane-hostile"};
  int saved_ = 0;
};

// TIFFs whose strips and tiles cannot hold what they declare are refused
// before anything is decoded or allocated for them.
TEST_F(HostileInputTest, TiffsDeclaringMoreThanTheyHoldAreRefused) {
  const std::string zeros = deflate(std::string(4096, '\0'));
  const std::string kGuessed =
      "its strips' or tiles' sizes are wrong, and pixels read by a guess could be anything "
      "(libtiff: TIFFReadDirectory: Bogus \"StripByteCounts\" field, ignoring and calculating "
      "from imagelength)";
  // An 8 x 8 grey image in two strips, the first one whole.
  const auto twoStrips = [](std::uint32_t offset, std::uint32_t count) {
    return greyStrip(0, 0, std::string(64, 'x'),
                     {{273, 4, {kHandTiffDataAt, offset}}, {278, 4, {4}}, {279, 4, {32, count}}});
  };
  const auto size = [](const std::string& data) { return static_cast<std::uint32_t>(data.size()); };
  // The files twoStrips() makes are all of one size.
  const std::uint32_t fileEnd = size(twoStrips(0, 0));
  // Old-style JPEG of 16384 x 16384 in one strip, from a 96 x 40 JPEG.
  ASSERT_TRUE(testing::writeJpeg(file("small.jpg"), 96, 40, 3, JCS_RGB, false,
                                 std::vector<std::uint8_t>(96 * 40 * 3, 128)));
  const std::string jpeg = testing::readFile(file("small.jpg"));
  const std::string oldJpegBomb = testing::handTiff({{256, 4, {16384}},
                                                     {257, 4, {16384}},
                                                     {258, 3, {8, 8, 8}},
                                                     {259, 3, {COMPRESSION_OJPEG}},
                                                     {262, 3, {PHOTOMETRIC_YCBCR}},
                                                     {273, 4, {kHandTiffDataAt}},
                                                     {277, 3, {3}},
                                                     {278, 4, {16384}},
                                                     {279, 4, {size(jpeg)}},
                                                     {512, 3, {1}},
                                                     {513, 4, {kHandTiffDataAt}},
                                                     {514, 4, {size(jpeg)}},
                                                     {530, 3, {2, 2}}},
                                                    jpeg);
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } kCases[] = {
      // One 16384 x 16384 tile of 16-bit RGBA from a few stored bytes.
      {"tile bomb",
       testing::handTiff({{256, 4, {16384}},
                          {257, 4, {16384}},
                          {258, 3, {16, 16, 16, 16}},
                          {259, 3, {8}},
                          {262, 3, {2}},
                          {277, 3, {4}},
                          {322, 4, {16384}},
                          {323, 4, {16384}},
                          {324, 4, {kHandTiffDataAt}},
                          {325, 4, {size(zeros)}},
                          {338, 3, {2}}},
                         zeros),
       "the TIFF's tile 0 declares 2147483648 bytes of pixels in " + std::to_string(zeros.size()) +
           " stored bytes, more than its compression holds (the file is damaged)"},
      {"strip past the end", greyStrip(0xffffff00u, 64, ""),
       "the TIFF's strip 0 lies past the end of the file (it is truncated or damaged)"},
      // libtiff would put a size of its own in place of a single strip's.
      {"one strip longer than the file",
       greyStrip(kHandTiffDataAt, 0xfffffff0u, std::string(64, 'x')), kGuessed},
      {"one strip of no bytes", greyStrip(kHandTiffDataAt, 0, ""), kGuessed},
      // Two strips of four rows, the second one bad.
      {"a strip past the end", twoStrips(0xffffff00u, 32),
       "the TIFF's strip 1 lies past the end of the file (it is truncated or damaged)"},
      {"a strip longer than the file", twoStrips(kHandTiffDataAt + 32, 0x7ffffff0u),
       "the TIFF's strip 1 lies past the end of the file (it is truncated or damaged)"},
      {"a strip of no bytes", twoStrips(kHandTiffDataAt + 32, 0),
       "the TIFF's strip 1 holds no data (the file is damaged)"},
      // Its rows are read from where it starts whatever its byte count
      // says, but the file ends before them.
      {"an uncompressed strip cut short by the end of the file", twoStrips(fileEnd - 20, 20),
       "the TIFF's strip 1 declares 32 bytes of pixels in 20 stored bytes, more than its "
       "compression holds (the file is damaged)"},
      // One 16384 x 16384 tile of float32 from 20000 bytes of LZMA, which
      // can hold less than a fifth of it.
      {"LZMA tile bomb",
       testing::handTiff({{256, 4, {16384}},
                          {257, 4, {16384}},
                          {258, 3, {32}},
                          {259, 3, {COMPRESSION_LZMA}},
                          {262, 3, {1}},
                          {277, 3, {1}},
                          {322, 4, {16384}},
                          {323, 4, {16384}},
                          {324, 4, {kHandTiffDataAt}},
                          {325, 4, {20000}},
                          {339, 3, {SAMPLEFORMAT_IEEEFP}}},
                         std::string(20000, '\xfd')),
       "the TIFF's tile 0 declares 1073741824 bytes of pixels in 20000 stored bytes, more than "
       "its compression holds (the file is damaged)"},
      // LERC has no known bound (a tile of one value takes some 70 bytes
      // whatever its size): past 65536 times its bytes a tile may declare
      // the 64 MiB a row of tiles may hold beyond it, not 1 GiB.
      {"LERC tile bomb",
       testing::handTiff({{256, 4, {16384}},
                          {257, 4, {16384}},
                          {258, 3, {32}},
                          {259, 3, {COMPRESSION_LERC}},
                          {262, 3, {1}},
                          {277, 3, {1}},
                          {322, 4, {16384}},
                          {323, 4, {16384}},
                          {324, 4, {kHandTiffDataAt}},
                          {325, 4, {70}},
                          {339, 3, {SAMPLEFORMAT_IEEEFP}}},
                         std::string(70, '\0')),
       "the TIFF's tile 0 declares 1073741824 bytes of pixels in 70 stored bytes, more than "
       "korvane-run decodes of a compression without a known bound (65536 times the stored "
       "bytes, or 67108864 bytes in a row of tiles)"},
      {"old-style JPEG bomb", oldJpegBomb,
       "the TIFF declares 805306368 bytes of pixels in a file of " +
           std::to_string(oldJpegBomb.size()) +
           " bytes, more than old-style JPEG holds (the file is damaged)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write("in.tif", c.bytes);
    expectRefused("in.tif", c.message);
  }
}

// A decoder's complaint while it decodes means pixels lost or made up: a
// CCITT G4 strip with a bad code word, which libtiff reports and then
// decodes as if it were whole.
TEST_F(HostileInputTest, DamagedTiffDataFailsWithTheDecodersWords) {
  TIFF* tiff = TIFFOpen(file("fax.tif").c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  const std::uint32_t width = 64, height = 32;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t row[8];
    for (std::uint32_t k = 0; k < 8; ++k)
      row[k] = static_cast<std::uint8_t>((y * 7 + k * 13) & 0xa5);
    ASSERT_GE(TIFFWriteScanline(tiff, row, y, 0), 0);
  }
  TIFFClose(tiff);
  std::string bytes = testing::readFile(file("fax.tif"));
  // The strip's data starts after the header; codes of all ones are none.
  for (std::size_t k = 12; k < 24; ++k) bytes[k] = '\xff';
  write("fax.tif", bytes);
  const auto result = run({"-q", file("fax.tif"), file("map.tif")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output.rfind("korvane-run: error: cannot read '" + file("fax.tif") +
                                    "': its pixels are damaged (libtiff: Fax4Decode: ",
                                0),
            0u)
      << result.output;
  EXPECT_FALSE(fs::exists(file("map.tif")));
}

// JPEGs cut and closed with an end marker, or declaring more pixels than
// their data can hold: libjpeg would make up what is missing.
TEST_F(HostileInputTest, DamagedAndDeclaredSizeJpegsFailFast) {
  std::vector<std::uint8_t> rgb(300 * 200 * 3);
  for (std::size_t k = 0; k < rgb.size(); ++k) rgb[k] = static_cast<std::uint8_t>(k * 7 % 251);
  ASSERT_TRUE(testing::writeJpeg(file("base.jpg"), 300, 200, 3, JCS_RGB, false, rgb));
  ASSERT_TRUE(testing::writeJpeg(file("prog.jpg"), 300, 200, 3, JCS_RGB, true, rgb));
  const std::string baseline = testing::readFile(file("base.jpg"));
  const std::string progressive = testing::readFile(file("prog.jpg"));
  const std::string kDamaged =
      "its data is damaged (libjpeg: Corrupt JPEG data: premature end "
      "of data segment)";
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } kCases[] = {
      {"baseline cut at 40 %", baseline.substr(0, baseline.size() * 2 / 5) + "\xff\xd9", kDamaged},
      {"progressive cut at 40 %", progressive.substr(0, progressive.size() * 2 / 5) + "\xff\xd9",
       kDamaged},
      {"baseline declaring 65500 x 65500", withSize(baseline, 65500, 65500),
       "it declares 65500 x 65500 pixels but holds " + std::to_string(baseline.size()) +
           " bytes, too few for them (it is damaged or truncated)"},
      // Enough bytes for the blocks (after its end), but more coefficients
      // than a progressive decode is allowed to hold.
      {"progressive declaring 20000 x 20000",
       withSize(progressive, 20000, 20000) + std::string(10 << 20, '\0'),
       "it is a progressive JPEG of 20000 x 20000 pixels, which takes 1144 MiB to decode, more "
       "than the 1024 MiB korvane-run allows (make it baseline, or smaller)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write("in.jpg", c.bytes);
    expectRefused("in.jpg", c.message);
  }
  // From a pipe the size is learned by reading ahead.
  const auto piped = run({"-q", "-", file("map.tif")}, {}, withSize(baseline, 65500, 65500));
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.output,
            "korvane-run: error: cannot read '-': it declares 65500 x 65500 pixels "
            "but holds " +
                std::to_string(baseline.size()) +
                " bytes, too few for them (it is damaged or truncated)\n");
  // A whole JPEG from a pipe reads as from a file.
  EXPECT_EQ(run({"-q", "-", file("map.tif")}, {}, baseline).status, 0);
}

// An animated WebP holds frames, not one image: refused by name.
TEST_F(HostileInputTest, AnAnimatedWebpIsRefusedByName) {
  std::string chunks = "VP8X";
  chunks += std::string("\x0a\0\0\0", 4) + std::string("\x02\0\0\0", 4);
  chunks += std::string("\x0f\0\0\x0f\0\0", 6);  // a 16 x 16 canvas
  chunks += "ANIM" + std::string("\x06\0\0\0", 4) + std::string(6, '\0');
  std::string riff = "RIFF";
  const auto size = static_cast<std::uint32_t>(4 + chunks.size());
  for (int k = 0; k < 4; ++k) riff += static_cast<char>((size >> (8 * k)) & 0xff);
  write("anim.webp", riff + "WEBP" + chunks);
  expectRefused(
      "anim.webp",
      "it is an animated WebP, which korvane-run does not read (take one frame out first)");
}

// A TIFF cut short while it is read: libtiff reads it with read(), so the
// end of the file is an error, not SIGBUS. The stand-in converter cuts the
// input after korvane-run has opened it, before any pixel is read.
TEST_F(HostileInputTest, ATiffCutShortWhileItIsReadFailsClearly) {
  const std::uint32_t width = 512, height = 512;
  std::string data(width * height, '\0');
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 31);
  std::vector<std::uint32_t> offsets, counts;
  for (std::uint32_t y = 0; y < height; y += 16) {
    offsets.push_back(kHandTiffDataAt + y * width);
    counts.push_back(16 * width);
  }
  write("in.tif", greyStrip(0, 0, data,
                            {{256, 4, {width}},
                             {257, 4, {height}},
                             {273, 4, offsets},
                             {278, 4, {16}},
                             {279, 4, counts}}));
  const std::string converter =
      folder_.script("converter", "truncate -s 4096 '" + file("in.tif") + "'\nexec '" +
                                      std::string(KORVANE_BINARY) + "'\n");
  const auto result = run({"-q", "--converter", converter, file("in.tif"), file("map.tif")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output.rfind("korvane-run: error: cannot read '" + file("in.tif") +
                                    "': its pixels are damaged (libtiff: ",
                                0),
            0u)
      << result.output;
  EXPECT_FALSE(fs::exists(file("map.tif")));
}

// GeoTIFF keys that cannot be read: the map would lose its coordinate
// system, so the job fails instead of going on without it.
TEST_F(HostileInputTest, DamagedGeoTiffKeysFail) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> keys;
    const char* damage;
    std::vector<double> doubles = {};  // GeoDoubleParams; empty: none
  } kCases[] = {
      // A ProjectedCSTypeGeoKey whose value lies far past the double
      // parameters.
      {"keys.tif",
       {1, 1, 0, 2, 1024, 0, 1, 1, 3072, 34736, 1, 60000},
       "its key 3072 points outside its parameters"},
      // A directory shorter than the entries its header counts: the keys go
      // to the map as they are, so they must be whole.
      {"short.tif",
       {1, 1, 0, 3, 1024, 0, 1, 1, 3072, 0, 1, 32633},
       "its key directory holds 12 numbers where its 3 entries take 16"},
      // A false easting of NaN, which no map option or tag can carry as a
      // number: the input is named, not the option korvane-run set from it.
      {"nan.tif",
       {1, 1, 0, 2, 1024, 0, 1, 1, 3082, 34736, 1, 1},
       "its double parameter 2 is nan, no number",
       {0, std::nan("")}},
      {"inf.tif",
       {1, 1, 0, 1, 1024, 0, 1, 1},
       "its double parameter 1 is -inf, no number",
       {-HUGE_VAL}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<HandTiffEntry> tags = {{34735, 3, c.keys}};
    if (!c.doubles.empty()) tags.push_back({34736, 12, testing::doubleWords(c.doubles)});
    write(c.name, greyStrip(kHandTiffDataAt, 64, std::string(64, 'x'), tags));
    const auto result = run({"-q", file(c.name), file("map.tif")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "korvane-run: error: cannot read '" + file(c.name) +
                                 "': its GeoTIFF keys are damaged (" + c.damage + ")\n");
    EXPECT_FALSE(fs::exists(file("map.tif")));
  }
}

// GeoTIFF tags that are there but cannot say the image's place or system:
// a map without them would lie, so the job fails.
TEST_F(HostileInputTest, GeoTiffTagsThatCannotBeReadFail) {
  const HandTiffEntry tie = {33922, 4, {0, 0, 0, 500000, 4000000, 0}};
  const struct {
    const char* name;
    std::vector<HandTiffEntry> tags;
    std::string why;
  } kCases[] = {
      {"a pixel scale of text",
       {{33550, 2, {'1', '0', 0}}, tie},
       "its GeoTIFF placement is damaged (ModelPixelScaleTag holds no numbers where it takes at "
       "least 2)"},
      {"a pixel scale of one number",
       {{33550, 4, {10}}, tie},
       "its GeoTIFF placement is damaged (ModelPixelScaleTag holds 1 number where it takes at "
       "least 2)"},
      // Tie points without a pixel size are ground control points, as GDAL
      // reads them, carried; one of them that is nowhere cannot be.
      {"a tie point of too few numbers alone",
       {{33922, 4, {0, 0, 0, 500000}}},
       "its GeoTIFF placement is damaged (ModelTiepointTag without a ModelPixelScaleTag)"},
      {"a ground control point at infinity",
       {{33922, 12,
         testing::doubleWords({0, 0, 0, 500000, 4000000, 0, 10, 10, 0, HUGE_VAL, 3999900, 0})}},
       "its ground control points are damaged (point 2 holds a number that is not finite)"},
      {"RPC coefficients of NaN",
       {{50844, 12, testing::doubleWords({1, std::nan("")})}},
       "its RPC coefficients tag is damaged (it holds a number that is not finite)"},
      {"a matrix of too few numbers",
       {{34264, 4, {1, 0, 0, 5}}},
       "its GeoTIFF placement is damaged (ModelTransformationTag holds 4 numbers where it "
       "takes at least 8)"},
      {"a key directory of text",
       {{34735, 2, {'1', 0}}},
       "its GeoTIFF keys are damaged (the key directory is not stored as numbers)"},
      {"a key directory beyond SHORTs",
       {{34735, 4, {1, 1, 0, 1, 1024, 0, 1, 70000}}},
       "its GeoTIFF keys are damaged (the key directory holds values no SHORT can)"},
      {"a key directory shorter than its header",
       {{34735, 3, {1, 1}}},
       "its GeoTIFF keys are damaged (the key directory is shorter than its header)"},
      // Numbers a double holds, but whose pixels or corners lie beyond any
      // coordinate: the file is named, as for every other input.
      {"a pixel scale of 1e308",
       {{33550, 12, testing::doubleWords({1e308, 1e308, 0})},
        {33922, 12, testing::doubleWords({0, 0, 0, 0, 0, 0})}},
       "its GeoTIFF placement cannot be used (its pixels have no area, or one beyond measure)"},
      {"corners beyond any coordinate",
       {{33550, 12, testing::doubleWords({1e308, 1e-300, 0})},
        {33922, 12, testing::doubleWords({0, 0, 0, 1e308, 0, 0})}},
       "its GeoTIFF placement cannot be used (its corners lie beyond any coordinate)"},
      {"a matrix of NaN",
       {{34264, 12,
         testing::doubleWords({1, 0, 0, std::nan(""), 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}},
       "its GeoTIFF placement cannot be used (its corners lie beyond any coordinate)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write("in.tif", greyStrip(kHandTiffDataAt, 64, std::string(64, 'x'), c.tags));
    expectRefused("in.tif", c.why);
  }
}

}  // namespace
}  // namespace korvane
