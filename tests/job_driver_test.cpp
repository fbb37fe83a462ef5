// The whole driver in-process, from the version line on, against the fake
// library and a platform that fails on demand.
#include "converter/job/job_driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "tests/support/in_process.h"
#include "tests/support/job_bytes.h"

namespace korvane {
namespace {

using testing::InProcessRun;
using testing::PlatformScript;
using testing::runDriverInProcess;

// Each expected output below starts with this line, even where the library does not load or a
// standard handle cannot be used. The comparison is exact, down to the line feed.
const std::string kVersion = "VERSION(0.2): Korvane v 0.2 build time: Sun Jul 11 14:31:56 2010\n";

// The job counts 0 lines, so its header alone is a complete job and the last case can end with
// OK(2) without any pixel data.
TEST(JobDriver, BindingAndHandleFailures) {
  const std::string job = "f\ns\nt\n1 0 8 0 X\n";
  const struct {
    const char* name;
    bool loads;
    // The number in the expected text is that of the lowest-numbered missing export: CreateMap is
    // 1, ProcessData 2, GetMonitorData 5. With both ProcessData and CloseMap gone only 2 is
    // reported, and the order within the set plays no part.
    std::set<std::string> missing;
    // An unusable handle adds no text, only a status of its own. A missing export is found first
    // and wins: the case that lacks both CreateMap and the output expects the error text and
    // kFailure.
    bool outputUsable, inputUsable;
    std::string output;  // after the version line
    ExitStatus status;
  } kCases[] = {
      {"no library",
       false,
       {},
       true,
       true,
       "ERROR(0): Unable to load Quarnel.dll\n",
       ExitStatus::kFailure},
      // The handles are checked only once the library is bound.
      {"no library and no input",
       false,
       {},
       true,
       false,
       "ERROR(0): Unable to load Quarnel.dll\n",
       ExitStatus::kFailure},
      {"no GetMonitorData",
       true,
       {"GetMonitorData"},
       true,
       true,
       "ERROR(0): Procedure not found! <5>\n",
       ExitStatus::kFailure},
      {"no ProcessData and CloseMap",
       true,
       {"CloseMap", "ProcessData"},
       true,
       true,
       "ERROR(0): Procedure not found! <2>\n",
       ExitStatus::kFailure},
      {"all missing but the first",
       true,
       {"ProcessData", "CloseMap", "GetLastErrorQuarnel", "GetMonitorData"},
       true,
       true,
       "ERROR(0): Procedure not found! <2>\n",
       ExitStatus::kFailure},
      {"missing export and no output",
       true,
       {"CreateMap"},
       false,
       true,
       "ERROR(0): Procedure not found! <1>\n",
       ExitStatus::kFailure},
      {"no output", true, {}, false, true, "", ExitStatus::kUnusableStandardHandle},
      {"no input", true, {}, true, false, "", ExitStatus::kUnusableStandardHandle},
      {"everything there",
       true,
       {},
       true,
       true,
       "OK(0): CreateMap\nOK(2): Map conversion sucessfull!\n",
       ExitStatus::kSuccess},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PlatformScript platform;
    platform.libraryLoads = c.loads;
    platform.missingExports = c.missing;
    platform.outputUsable = c.outputUsable;
    platform.inputUsable = c.inputUsable;
    const InProcessRun run = runDriverInProcess(job, platform);
    EXPECT_EQ(run.output, kVersion + c.output);
    EXPECT_EQ(run.status, c.status);
    // A run that ends this early has called no library function and taken no byte of the job from
    // the input.
    if (c.status != ExitStatus::kSuccess) {
      EXPECT_TRUE(run.record.empty());
      EXPECT_EQ(run.consumed, 0u);
    }
  }
}

TEST(JobDriver, BinarySwitchFailureEndsAfterCreateMapWithTheSystemText) {
  PlatformScript platform;
  platform.binarySwitchError = EBADF;
  testing::Header header;
  header.lineCount = 1;
  const std::string job = headerText(header) + testing::blocks(testing::imageLines(12, 1), 1);
  const InProcessRun run = runDriverInProcess(job, platform);
  EXPECT_EQ(run.status, ExitStatus::kFailure);
  // CreateMap has been called, yet its OK(0) line is not expected: the switch to binary comes
  // between the call and its report.
  EXPECT_EQ(run.output,
            kVersion + "ERROR(2): while converting cin to binary:" + std::strerror(EBADF) + "\n");
  ASSERT_EQ(run.record.size(), 1u);
  // The ten characters are the name and the space after it; the JobHeader tests check the
  // arguments.
  EXPECT_EQ(run.record[0].substr(0, 10), "CreateMap ");
}

// A read error is no end of input: a header that the end of input completes
// converts, the same header cut short by a read error does not.
TEST(JobDriver, ReadErrorIsNotTheEndOfInput) {
  // No line feed follows BGR, so the word could still go on; only a real end of input shows that
  // it is whole.
  const std::string header = "f\ns\nt\n5 0 24 0 BGR";
  PlatformScript atEnd;
  EXPECT_EQ(runDriverInProcess(header, atEnd).status, ExitStatus::kSuccess);

  PlatformScript failing;
  // The bytes of the job are still delivered; EIO takes the place of the end of input after them.
  failing.readErrorAtEnd = EIO;
  const InProcessRun run = runDriverInProcess(header, failing);
  EXPECT_EQ(run.status, ExitStatus::kFailure);
  EXPECT_EQ(run.output, kVersion);
  EXPECT_TRUE(run.record.empty());

  // Where lines are due, a read error inside one is the short line it makes.
  testing::Header twoLines;
  twoLines.pixelsPerLine = 1;
  const std::string job = headerText(twoLines) + testing::lengthPrefix(6) + "abcd";
  const InProcessRun inLine = runDriverInProcess(job, failing);
  EXPECT_EQ(inLine.output, kVersion +
                               "OK(0): CreateMap\n"
                               "ERROR(5): Unable to read data, not enough bytes to read.\n");
}

}  // namespace
}  // namespace korvane
