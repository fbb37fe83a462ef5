#include "converter/channel/pixel_blocks.h"

#include <gtest/gtest.h>

#include "tests/support/in_process.h"
#include "tests/support/job_bytes.h"

namespace korvane {
namespace {

using testing::blocks;
using testing::callsNamed;
using testing::expectedBands;
using testing::Header;
using testing::imageLines;
using testing::InProcessRun;
using testing::runInProcess;

// Bytes of one line as it stands in the job, rounded up to a whole byte but without the padding a
// band adds: 10 pixels at 1 bit give (10 + 7) / 8 = 2. The cast comes first so that the product is
// computed in std::size_t; a negative width would wrap to a huge value, so callers pass widths of
// zero or more.
std::size_t lineBytesOf(const Header& header) {
  return (static_cast<std::size_t>(header.pixelsPerLine) * header.bitsPerPixel + 7) / 8;
}

std::string repeated(const std::string& line, std::size_t count) {
  std::string all;
  for (std::size_t k = 0; k < count; ++k) all += line;
  return all;
}

// The expected values are line bytes, stride, band lines and band bytes. The stride rounds the
// line up to a multiple of 4 and a band holds twice the tile lines: 1001 pixels at 24 bits take
// 3003 bytes, padded to 3004, and 2 x 256 lines of that make 1538048 bytes.
TEST(LineGeometry, WorkedNumbers) {
  static const struct {
    std::int32_t pixels, bits, tileLines;
    LineGeometry expected;
  } kCases[] = {
      {1000, 24, 256, {3000, 3000, 512, 1536000}},
      {1001, 24, 256, {3003, 3004, 512, 1538048}},
      {10, 1, 256, {2, 4, 512, 2048}},
      {3, 4, 1, {2, 4, 2, 8}},
      {5, 32, 3, {20, 20, 6, 120}},
  };
  for (const auto& c : kCases) {
    JobHeader header;
    header.pixelsPerLine = c.pixels;
    header.bitsPerPixel = c.bits;
    header.lineCount = 10;
    LineGeometry geometry;
    EXPECT_EQ(computeLineGeometry(header, c.tileLines, &geometry), "");
    EXPECT_EQ(geometry.lineBytes, c.expected.lineBytes);
    EXPECT_EQ(geometry.lineStride, c.expected.lineStride);
    EXPECT_EQ(geometry.bandLines, c.expected.bandLines);
    EXPECT_EQ(geometry.bandBytes, c.expected.bandBytes);
  }
}

// An empty problem means the geometry is accepted. The limit is the signed 32-bit maximum,
// 2147483647, and for a line it applies to the bits: 100000 x 32000 is 3200000000 bits, refused
// although the 400000000 bytes would fit. A line of 2147483647 one-bit pixels just passes, so
// rounding up to bytes must not overflow. For a band it applies to the bytes: 2 x 400000 x 3000 is
// 2400000000.
TEST(LineGeometry, UnworkableGeometryIsNamed) {
  static const struct {
    std::int32_t pixels, lines, bits, tileLines;
    const char* problem;
  } kCases[] = {
      {0, 5, 24, 256, "pixels per line must be at least 1, got 0."},
      {-4, 5, 24, 256, "pixels per line must be at least 1, got -4."},
      {4, 5, 0, 256, "bits per pixel must be at least 1, got 0."},
      {4, 5, 24, 0, "tile lines set by the library must be at least 1, got 0."},
      {4, 5, 24, -256, "tile lines set by the library must be at least 1, got -256."},
      {100000, 5, 32000, 256, "a line of 100000 pixels at 32000 bits leaves the 32-bit range."},
      {2147483647, 5, 1, 1, ""},
      {2147483647, 5, 8, 1, "a line of 2147483647 pixels at 8 bits leaves the 32-bit range."},
      {1000, 5, 24, 1073741824,
       "a band of 2 x 1073741824 lines of 3000 bytes leaves the 32-bit range."},
      {1000, 5, 24, 400000, "a band of 2 x 400000 lines of 3000 bytes leaves the 32-bit range."},
      {1, 2147483647, 8, 256, "2147483647 lines in bands of 512 lines leave the 32-bit range."},
      {1, 2147483136, 8, 256, ""},
  };
  // The last two cases bracket the limit on the line count, which must still fit when rounded up
  // to whole bands. 2147483136 is exactly 4194303 bands of 512 lines and passes; 2147483647 would
  // round up to 2147483648 and is refused.
  for (const auto& c : kCases) {
    JobHeader header;
    header.pixelsPerLine = c.pixels;
    header.lineCount = c.lines;
    header.bitsPerPixel = c.bits;
    LineGeometry geometry;
    EXPECT_EQ(computeLineGeometry(header, c.tileLines, &geometry), c.problem);
  }
}

// One job shape together with the way it is cut up: linesPerBlock sets the framing in the input,
// tileLines the bands going out, and chunk the size of the reads, so each can be varied without
// the others.
struct StreamCase {
  const char* name;
  Header header;
  std::int32_t tileLines;  // 0: the library leaves 256
  std::size_t linesPerBlock;
  std::size_t chunk;  // most bytes one read returns
};

Header makeHeader(std::int32_t pixels, std::int32_t lines, std::int32_t bits, const char* order) {
  Header header;
  header.pixelsPerLine = pixels;
  header.lineCount = lines;
  header.bitsPerPixel = bits;
  header.channelOrder = order;
  return header;
}

// In "blocks cross bands" a tile of 3 lines gives bands of 6, fed by blocks of 5: the second block
// completes the first band with one line and starts the next with four, and the 20 lines leave as
// 6, 6, 6 and 2. In "short reads" a line has 15 bytes and a read returns at most 7, so no line
// arrives in a single read.
TEST(PixelBlocks, BandsMatchAnIndependentModel) {
  static const StreamCase kCases[] = {
      {"1100 lines give 512, 512 and 76", makeHeader(1000, 1100, 24, "BGR"), 0, 64, 1 << 20},
      {"padded RGB lines are swapped", makeHeader(1001, 600, 24, "RGB"), 0, 64, 1 << 20},
      {"one bit per pixel", makeHeader(10, 9, 1, "RGB"), 2, 4, 1 << 20},
      {"blocks cross bands", makeHeader(3, 20, 8, "BGR"), 3, 5, 1 << 20},
      {"one line a block", makeHeader(7, 13, 24, "RGB"), 2, 1, 1 << 20},
      {"short reads", makeHeader(5, 31, 24, "RGB"), 4, 7, 7},
      {"32 bits are never swapped", makeHeader(6, 5, 32, "RGB"), 0, 2, 1 << 20},
      {"24 bits in another order", makeHeader(6, 5, 24, "rgb"), 0, 2, 1 << 20},
      {"4 bits, odd width", makeHeader(5, 8, 4, "RGB"), 1, 3, 1 << 20},
  };
  for (const StreamCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto lines = imageLines(lineBytesOf(c.header), c.header.lineCount, 7);
    fake::FakeScript script;
    script.tileLines = c.tileLines;
    const InProcessRun run =
        runInProcess(headerText(c.header) + blocks(lines, c.linesPerBlock), script, c.chunk);
    ASSERT_EQ(run.status, ExitStatus::kSuccess) << run.output;
    EXPECT_EQ(callsNamed(run.record, "ProcessData"),
              expectedBands(c.header, c.tileLines == 0 ? 256 : c.tileLines, lines));
    // Progress is printed for each block, not for each band, so the count is the lines divided by
    // the block size, rounded up. The first case has 1100 lines in blocks of 64, which makes 18
    // messages for only 3 bands.
    const std::size_t blockCount = (lines.size() + c.linesPerBlock - 1) / c.linesPerBlock;
    EXPECT_EQ(run.output, "OK(0): CreateMap\n" +
                              repeated("OK(1): Process Data Tile\n", blockCount) +
                              "OK(2): Map conversion sucessfull!\n");
  }
}

// A block's length uses all four bytes: one of 16 MiB and more has its
// most significant byte set.
TEST(PixelBlocks, BlocksOfSixteenMebibytesAndMore) {
  // The width is 4097 so that a lower byte of the length is set as well as the top one. This
  // single block fills eight bands of 512 lines, and each line is padded from 4097 to 4100 bytes
  // on the way.
  const Header header = makeHeader(4097, 4096, 8, "BGR");  // 0x01001000 bytes in one block
  const auto lines = imageLines(4097, 4096, 4);
  const InProcessRun run = runInProcess(headerText(header) + blocks(lines, 4096));
  ASSERT_EQ(run.status, ExitStatus::kSuccess) << run.output;
  EXPECT_EQ(callsNamed(run.record, "ProcessData"), expectedBands(header, 256, lines));
}

TEST(PixelBlocks, WorkedBandSizes) {
  const Header header = makeHeader(1000, 1100, 24, "BGR");
  const InProcessRun run = runInProcess(headerText(header) + blocks(imageLines(3000, 1100), 100));
  const auto bands = callsNamed(run.record, "ProcessData");
  ASSERT_EQ(bands.size(), 3u);
  EXPECT_EQ(bands[0].substr(0, 25), "ProcessData 1536000 -512 ");
  EXPECT_EQ(bands[1].substr(0, 25), "ProcessData 1536000 -512 ");
  // The last band holds 1100 - 2 x 512 = 76 lines, and 76 x 3000 is 228000 bytes. Only the byte
  // count shrinks; the line count passed along stays at -512.
  EXPECT_EQ(bands[2].substr(0, 23), "ProcessData 228000 -512");
}

// The smallest padded line: three colour bytes reversed, then one zero byte to reach the stride of
// 4. The digest covers all four bytes, so a wrong padding byte fails the test too.
TEST(PixelBlocks, RgbPixelsArriveSwappedWithZeroPadding) {
  const Header header = makeHeader(1, 1, 24, "RGB");
  const InProcessRun run = runInProcess(headerText(header) + testing::block({"\x0a\x14\x1e"}));
  const std::uint8_t band[] = {0x1e, 0x14, 0x0a, 0x00};
  EXPECT_EQ(callsNamed(run.record, "ProcessData"),
            std::vector<std::string>{"ProcessData 4 -512 " + fake::digest(band, 4) + " 1"});
}

// Whatever the library does to a band, the next one it gets holds its lines,
// zero padding and zeros after the last line, as if the band were cleared.
TEST(PixelBlocks, ScribbledBandsComeBackClean) {
  // The first shape has 9-byte lines padded to 12, the second has 12-byte lines with no padding.
  // With 5 tile lines a band holds 10, so 23 lines make two full bands and one of 3, which reuses
  // space that held scribbled lines.
  for (const Header& header : {makeHeader(3, 23, 24, "RGB"), makeHeader(4, 23, 24, "BGR")}) {
    const auto lines = imageLines(lineBytesOf(header), 23, 9);
    fake::FakeScript script;
    script.tileLines = 5;
    script.scribble = true;
    const InProcessRun run = runInProcess(headerText(header) + blocks(lines, 4), script);
    EXPECT_EQ(callsNamed(run.record, "ProcessData"), expectedBands(header, 5, lines));
  }
}

// Length 0 counts as a whole number of lines, so the empty block is accepted and reports progress
// like any other. The next block carries five lines where three are due; the surplus two reach no
// band, and the run still succeeds.
TEST(PixelBlocks, EmptyBlocksAndSurplusLines) {
  const Header header = makeHeader(2, 3, 8, "BGR");
  const auto lines = imageLines(2, 5);
  const std::string prefix = headerText(header) + testing::lengthPrefix(0);
  const std::string job = prefix + testing::block(lines) + "trailing bytes stay unread";
  const InProcessRun run = runInProcess(job);
  EXPECT_EQ(run.status, ExitStatus::kSuccess);
  EXPECT_EQ(run.output,
            "OK(0): CreateMap\nOK(1): Process Data Tile\nOK(1): Process Data Tile\n"
            "OK(2): Map conversion sucessfull!\n");
  EXPECT_EQ(callsNamed(run.record, "ProcessData"),
            expectedBands(header, 256, {lines.begin(), lines.begin() + 3}));
}

// A negative line count behaves like zero: the map is created and finished without a band, and the
// text after the header is not taken for a block length, which would have ended the run with an
// error.
TEST(PixelBlocks, NoLinesDueReadsNoBlock) {
  for (std::int32_t lineCount : {0, -5}) {
    const Header header = makeHeader(2, lineCount, 8, "BGR");
    const InProcessRun run = runInProcess(headerText(header) + "not a block");
    EXPECT_EQ(run.status, ExitStatus::kSuccess);
    EXPECT_EQ(run.output, "OK(0): CreateMap\nOK(2): Map conversion sucessfull!\n");
    EXPECT_TRUE(callsNamed(run.record, "ProcessData").empty());
  }
}

// Input that ends inside a line prints an error, while input that ends at or inside a length fails
// with no error line. The length -3 divides evenly by the 3-byte line, so the sign has to be
// refused separately from the remainder. No case delivers a band, because the two lines that
// arrive are short of the four due and a failed run does not pass on a part-filled band; nor is
// the map closed.
TEST(PixelBlocks, StreamFailures) {
  const Header header = makeHeader(1, 4, 24, "BGR");  // 3-byte lines
  const std::string start = headerText(header);
  const std::string twoLines = testing::block({"abc", "def"});
  static const std::string kUnable = "ERROR(5): Unable to read data, not enough bytes to read.\n";
  static const std::string kFraming = "ERROR(4): datasize does not fit to full line lengths.\n";
  const struct {
    const char* name;
    std::string job;
    std::string output;  // after "OK(0): CreateMap"
    std::size_t bands;
  } kCases[] = {
      {"length not a multiple", start + testing::lengthPrefix(5) + "abcde", kFraming, 0},
      {"negative length", start + testing::lengthPrefix(-3) + "abc", kFraming, 0},
      {"end of input inside a line", start + testing::lengthPrefix(6) + "abcd", kUnable, 0},
      {"end of input where a length is due", start + twoLines, "OK(1): Process Data Tile\n", 0},
      {"end of input inside a length", start + twoLines + std::string("\x03\x00", 2),
       "OK(1): Process Data Tile\n", 0},
      {"end of input before any block", start, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const InProcessRun run = runInProcess(c.job);
    EXPECT_EQ(run.status, ExitStatus::kFailure);
    EXPECT_EQ(run.output, "OK(0): CreateMap\n" + c.output);
    EXPECT_EQ(callsNamed(run.record, "ProcessData").size(), c.bands);
    EXPECT_TRUE(callsNamed(run.record, "CloseMap").empty());
  }
}

TEST(PixelBlocks, FramingErrorComesBeforeAnyByteOfTheBlock) {
  const Header header = makeHeader(1, 4, 24, "BGR");
  const std::string job = headerText(header) + testing::lengthPrefix(5) + "abcde";
  const InProcessRun run = runInProcess(job, {}, 1);  // one byte a read: nothing read ahead
  // The header and the four-byte length are consumed, and the five bytes of the block are not: 5
  // is no multiple of the 3-byte line, which is known from the length alone.
  EXPECT_EQ(run.consumed, job.size() - 5);
}

// One tile line makes bands of 2 lines, so the single block of 10 lines would fill five. The
// second is refused, so the rest are not sent and the block gets no progress message. Asking for
// the error text is the last library call, so CloseMap does not follow it.
TEST(PixelBlocks, RefusedBandEndsTheRunWithTheLibraryText) {
  const Header header = makeHeader(2, 10, 8, "BGR");
  fake::FakeScript script;
  script.tileLines = 1;
  script.processFailAt = 2;
  script.errorText = "band refused";
  const InProcessRun run = runInProcess(headerText(header) + blocks(imageLines(2, 10), 10), script);
  EXPECT_EQ(run.status, ExitStatus::kFailure);
  EXPECT_EQ(run.output, "OK(0): CreateMap\nERROR(5): band refused\n");
  EXPECT_EQ(callsNamed(run.record, "ProcessData").size(), 2u);
  EXPECT_EQ(run.record.back(), "GetLastErrorQuarnel 500");
}

// The tile lines come from the library, so the geometry can be checked only after CreateMap has
// succeeded, which is why its OK line precedes the error. Reading one byte at a time shows that
// not even the length of the first block is taken.
TEST(PixelBlocks, UnworkableGeometryEndsTheRunBeforeAnyBlock) {
  fake::FakeScript script;
  script.tileLines = -1;
  const Header header = makeHeader(2, 3, 8, "BGR");
  const std::string start = headerText(header);
  const InProcessRun run = runInProcess(start + testing::block({"ab"}), script, 1);
  EXPECT_EQ(run.status, ExitStatus::kFailure);
  EXPECT_EQ(run.output,
            "OK(0): CreateMap\nERROR(4): tile lines set by the library must be at least 1, "
            "got -1.\n");
  EXPECT_EQ(run.consumed, start.size());
  EXPECT_EQ(run.record.size(), 1u);  // CreateMap only

  const InProcessRun zeroWidth = runInProcess(headerText(makeHeader(0, 3, 8, "BGR")));
  EXPECT_EQ(zeroWidth.output,
            "OK(0): CreateMap\nERROR(4): pixels per line must be at least 1, got 0.\n");
  // With no line due the geometry is never needed.
  const InProcessRun noLines = runInProcess(headerText(makeHeader(0, 0, 8, "BGR")));
  EXPECT_EQ(noLines.status, ExitStatus::kSuccess);
}

}  // namespace
}  // namespace korvane
