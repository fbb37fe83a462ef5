/*
 * Pins the exact text StatusChannel writes for progress values and library errors. Each check
 * gives a fresh string stream to a temporary channel and compares the whole output. The error
 * tests first call reset() on the shared fake library, whose script decides the text.
 */
#include "converter/channel/status_lines.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/fake/fake_library.h"
#include "tests/support/fake_platform.h"

namespace korvane {
namespace {

testing::FakePlatform platform("");

TEST(StatusChannel, ProgressValuesAreDecimalWithSignAndNoPadding) {
  // The lowest value is spelled -2147483647 - 1 because 2147483648 does not fit an int.
  static const struct {
    std::int32_t value;
    const char* line;
  } kCases[] = {
      {0, "STAT(FinishMap): 0\n"},
      {42, "STAT(FinishMap): 42\n"},
      {-5, "STAT(FinishMap): -5\n"},
      {2147483647, "STAT(FinishMap): 2147483647\n"},
      {-2147483647 - 1, "STAT(FinishMap): -2147483648\n"},
  };
  for (const auto& c : kCases) {
    std::ostringstream out;
    StatusChannel(out, platform).writeProgress(c.value);
    EXPECT_EQ(out.str(), c.line);
  }
}

TEST(StatusChannel, LibraryErrorTextIsCutAtItsNulOrAtFiveHundredBytes) {
  fake::FakeScript script;
  const RasterLibrary library = fake::fakeRasterLibrary();

  script.errorText = "";
  fake::FakeLibrary::instance().reset(script);
  std::ostringstream empty;
  StatusChannel(empty, platform).writeLibraryError(library, "ERROR(1): ");
  EXPECT_EQ(empty.str(), "ERROR(1): \n");

  script.errorFillsBuffer = true;
  // Two errors are written in this test but one call is expected below, so the record must start
  // afresh here.
  fake::FakeLibrary::instance().reset(script);
  std::ostringstream full;
  StatusChannel(full, platform).writeLibraryError(library, "ERROR(6): ");
  EXPECT_EQ(full.str(), "ERROR(6): " + std::string(500, 'E') + "\n");
  EXPECT_EQ(fake::FakeLibrary::instance().record(),
            std::vector<std::string>{"GetLastErrorQuarnel 500"});
}

// A library text cannot add status lines of its own.
TEST(StatusChannel, LineBreaksInALibraryTextBecomeSpaces) {
  fake::FakeScript script;
  script.errorText = "bad\nOK(2): Map conversion sucessfull!\r\nend";
  fake::FakeLibrary::instance().reset(script);
  std::ostringstream out;
  StatusChannel(out, platform).writeLibraryError(fake::fakeRasterLibrary(), "ERROR(6): ");
  // Each break character becomes one space, so "\r\n" leaves two spaces before "end".
  EXPECT_EQ(out.str(), "ERROR(6): bad OK(2): Map conversion sucessfull!  end\n");
}

}  // namespace
}  // namespace korvane
