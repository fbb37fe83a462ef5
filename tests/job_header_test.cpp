/*
 * Checks how the text header at the start of a job is read and what the library is then given.
 * Some tests call readJobHeader on text in memory and look at the fields; the others run a job
 * against the fake library and compare its record of calls, the output and the exit status. The
 * last two cover the border between header and pixel data, where one byte dropped too many or too
 * few would shift the blocks that follow.
 */
#include "converter/channel/job_header.h"

#include <gtest/gtest.h>

#include "tests/fake/fake_library.h"
#include "tests/support/in_process.h"
#include "tests/support/job_bytes.h"
#include "tests/support/memory_source.h"

namespace korvane {
namespace {

using fake::hex;
using testing::runInProcess;

// Each call starts with a fresh source and buffer, so nothing carries over from one header to the
// next. Callers assert the result before they look at the fields.
bool parse(const std::string& text, JobHeader* header) {
  testing::MemorySource source(text);
  InputBuffer in(source);
  return readJobHeader(in, header);
}

// The three texts are whole lines that keep their inner spaces, as the two in "Title  x" show,
// without the CR of a CR LF. After them any white space separates the fields, so all layouts must
// give the same header. The value count 2 decides that -1 and +5 are values and that the word
// comes next.
TEST(JobHeader, ReadsFieldsWhateverTheLayout) {
  static const struct {
    const char* name;
    const char* text;
  } kLayouts[] = {
      {"one line", "out map.tif\nTitle  x\n(c) Someone\n7 3 24 2 -1 +5 RGB\n"},
      {"one per line", "out map.tif\nTitle  x\n(c) Someone\n7\n3\n24\n2\n-1\n+5\nRGB\n"},
      {"CR LF", "out map.tif\r\nTitle  x\r\n(c) Someone\r\n7 3 24 2\r\n-1 +5\r\nRGB\r\n"},
      {"tabs and form feeds", "out map.tif\nTitle  x\n(c) Someone\n\t7\v3\f24\r2 -1\n\n+5 RGB"},
  };
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    JobHeader header;
    ASSERT_TRUE(parse(layout.text, &header));
    EXPECT_EQ(header.firstText, "out map.tif");
    EXPECT_EQ(header.secondText, "Title  x");
    EXPECT_EQ(header.thirdText, "(c) Someone");
    EXPECT_EQ(header.pixelsPerLine, 7);
    EXPECT_EQ(header.lineCount, 3);
    EXPECT_EQ(header.bitsPerPixel, 24);
    EXPECT_EQ(header.valueCount, 2);
    EXPECT_EQ(header.values, (std::vector<std::int32_t>{-1, 5}));
    EXPECT_EQ(header.channelOrder, "RGB");
    EXPECT_TRUE(header.rgbOrder);
    EXPECT_EQ(header.hasThirdText, 1);
  }
}

// Only the exact word RGB sets rgbOrder: lower case or a longer word such as RGBA does not. Any
// character makes a third text, even a single space; only an empty line gives 0.
TEST(JobHeader, DerivedFlags) {
  static const struct {
    const char* word;
    const char* third;
    bool rgbOrder;
    std::int32_t hasThirdText;
  } kCases[] = {
      {"RGB", "x", true, 1},   {"rgb", "x", false, 1}, {"BGR", "", false, 0},
      {"RGBA", " ", false, 1}, {"RG", "", false, 0},
  };
  for (const auto& c : kCases) {
    JobHeader header;
    ASSERT_TRUE(parse(std::string("a\nb\n") + c.third + "\n1 1 8 0 " + c.word + "\n", &header));
    EXPECT_EQ(header.rgbOrder, c.rgbOrder) << c.word;
    EXPECT_EQ(header.hasThirdText, c.hasThirdText) << c.third;
  }
}

// The empty line after the long text is the empty second text. Between the texts a line feed ends
// a field and is not skipped as it is between the numbers.
TEST(JobHeader, LongTextsAreReadWhole) {
  const std::string longText(200000, 'x');
  JobHeader header;
  ASSERT_TRUE(parse(longText + "\n\n\n1 1 8 0 X\n", &header));
  EXPECT_EQ(header.firstText, longText);
  EXPECT_EQ(header.secondText, "");
}

// None of these reaches the library: the run ends at once, without a line.
TEST(JobHeader, HeaderThatCannotBeReadEndsTheRunBeforeCreateMap) {
  // The second number is the line count, which CreateMap gets with its sign turned; that is why
  // -2147483648 is refused although it fits 32 bits itself. The text with the NUL is built with
  // its length, 20, because a string made from the bare literal would stop at the NUL.
  static const std::string kBroken[] = {
      "",                                            // nothing at all
      "a\nb\n",                                      // input ends in the texts
      "a\nb\nc\n1 2 8",                              // input ends in the numbers
      "a\nb\nc\n1 2 8 0",                            // input ends before the word
      "a\nb\nc\n1 2 8 0   \n",                       // only white space after the numbers
      "a\nb\nc\nx 2 8 0 RGB\n",                      // a number without digits
      "a\nb\nc\n1 - 8 0 RGB\n",                      // a sign without digits
      "a\nb\nc\n2147483648 2 8 0 RGB\n",             // beyond 32 bits
      "a\nb\nc\n1 -2147483649 8 0 RGB\n",            // below 32 bits
      "a\nb\nc\n1 -2147483648 8 0 RGB\n",            // its negation leaves 32 bits
      "a\nb\nc\n1 2 8 2000000000 1 2 3 RGB\n",       // far fewer values than counted
      std::string("a\nb\0x\nc\n1 2 8 0 RGB\n", 20),  // a NUL in a text
  };
  for (const std::string& text : kBroken) {
    SCOPED_TRACE(text);
    const testing::InProcessRun run = runInProcess(text);
    EXPECT_EQ(run.status, ExitStatus::kFailure);
    // Output from runInProcess holds no version line, so a run that ends in the header leaves it
    // quite empty.
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(run.record.empty());
  }
}

// The texts reach the library as first, third, second, and the line count with its sign turned:
// 1000 becomes -1000 and -7 becomes 7. A value count of 0 or below goes through unchanged, with
// null in place of the values. The last argument is hasThirdText.
TEST(JobHeader, CreateMapGetsTheArgumentsInItsOrder) {
  static const struct {
    const char* name;
    const char* text;
    const char* createMap;  // after the three hex texts
  } kCases[] = {
      {"values", "first\nsecond\nthird\n640 1000 8 3 1 -2 16777215 RGB\n",
       "640 -1000 8 3 1,-2,16777215 256 1"},
      {"no values", "first\nsecond\nthird\n640 -7 24 0 RGB\n", "640 7 24 0 null 256 1"},
      {"negative value count", "first\nsecond\nthird\n1 0 8 -3 RGB\n", "1 0 8 -3 null 256 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const testing::InProcessRun run = runInProcess(c.text);
    // The run may end before any call, and record[0] must not be read then.
    ASSERT_FALSE(run.record.empty());
    EXPECT_EQ(run.record[0], "CreateMap " + hex("first") + ' ' + hex("third") + ' ' +
                                 hex("second") + ' ' + c.createMap);
  }
}

TEST(JobHeader, EmptyThirdTextIsAnEmptyStringAndZero) {
  const testing::InProcessRun run = runInProcess("f\ns\n\n5 0 24 0 BGR\n");
  ASSERT_FALSE(run.record.empty());
  // The hex of an empty text is nothing, which leaves two spaces in a row. A null would be written
  // as the word null, as it is for the values.
  EXPECT_EQ(run.record[0], "CreateMap " + hex("f") + "  " + hex("s") + " 5 0 24 0 null 256 0");
}

TEST(JobHeader, FailedCreateMapReportsTheLibraryTextEvenWhenEmpty) {
  fake::FakeScript script;
  // A result other than success makes the driver ask the library for its text. The ERROR(1) line
  // is printed even when that text is empty, with the space after the colon kept.
  script.createResult = 3;
  script.errorText = "";
  const testing::InProcessRun empty = runInProcess("f\ns\nt\n5 2 24 0 BGR\n", script);
  EXPECT_EQ(empty.output, "ERROR(1): \n");
  EXPECT_EQ(empty.status, ExitStatus::kFailure);

  script.errorText = "cannot create map";
  const testing::InProcessRun text = runInProcess("f\ns\nt\n5 2 24 0 BGR\n", script);
  EXPECT_EQ(text.output, "ERROR(1): cannot create map\n");
  // The first entry is compared with itself, so this checks the second call and that no third one,
  // such as CloseMap, follows a failed CreateMap.
  EXPECT_EQ(text.record, (std::vector<std::string>{text.record[0], "GetLastErrorQuarnel 500"}));
}

TEST(JobHeader, CompleteHeaderAtEndOfInputIsNoFailure) {
  // The word ends with the input instead of with white space, and with 0 lines no block is due
  // after it.
  const testing::InProcessRun run = runInProcess("f\ns\nt\n5 0 24 0 BGR");
  EXPECT_EQ(run.output, "OK(0): CreateMap\nOK(2): Map conversion sucessfull!\n");
  EXPECT_EQ(run.status, ExitStatus::kSuccess);
}

// Whether the controller waits for "OK(0): CreateMap" or the whole job is
// already waiting in standard input, only the header's line end is dropped.
TEST(JobHeader, WholeJobInOneReadConverts) {
  testing::Header header;
  header.pixelsPerLine = 3;
  header.lineCount = 4;
  header.bitsPerPixel = 8;
  const auto lines = testing::imageLines(3, 4);
  for (const char* end : {"\n", "\r\n", " \t\r\n"}) {
    header.lineEnd = "\n";
    std::string text = testing::headerText(header);
    // Replaces the header's final line feed with the ending under test. White space ahead of the
    // line feed belongs to the header too and must not reach the first block.
    text.replace(text.size() - 1, 1, end);
    const testing::InProcessRun run = runInProcess(text + testing::blocks(lines, 3));
    EXPECT_EQ(run.status, ExitStatus::kSuccess);
    EXPECT_EQ(testing::callsNamed(run.record, "ProcessData"),
              testing::expectedBands(header, 256, lines));
  }
}

TEST(JobHeader, NothingBeyondTheBufferIsDroppedWhenNoLineFeedArrived) {
  // The header ends in a space and the buffer ends with it: what follows
  // is the first block, whatever its bytes.
  testing::Header header;
  header.pixelsPerLine = 1;
  header.lineCount = 1;
  header.bitsPerPixel = 8;
  std::string text = testing::headerText(header);
  text.back() = ' ';
  // The only pixel is itself a line feed byte, so code that went on looking for the header's line
  // end would eat into the block.
  const std::string job = text + testing::block({"\n"});
  // The size given makes the buffer end exactly at the header's last space, before any byte of the
  // block has arrived.
  const testing::InProcessRun run = runInProcess(job, {}, text.size());
  EXPECT_EQ(run.status, ExitStatus::kSuccess);
  EXPECT_EQ(testing::callsNamed(run.record, "ProcessData"),
            testing::expectedBands(header, 256, {"\n"}));
}

}  // namespace
}  // namespace korvane
