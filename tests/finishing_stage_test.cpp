#include "job/finishing_stage.h"

#include <gtest/gtest.h>

#include "tests/support/in_process.h"
#include "tests/support/job_bytes.h"

namespace korvane {
namespace {

using testing::callsNamed;
using testing::InProcessRun;
using testing::runInProcess;

// The fake's CloseMap returns only after the scripted values have been
// polled, so every sequence below is written exactly, however slow the
// machine.
TEST(FinishingStage, ProgressIsWrittenWhenItChanges) {
  static const struct {
    std::vector<std::int32_t> polled;
    std::string lines;
  } kCases[] = {
      {{}, ""},
      {{-1}, ""},
      {{-1, -1, 4}, "STAT(FinishMap): 4\n"},
      {{7, 7, 7, 7}, "STAT(FinishMap): 7\n"},
      {{0, 0, 5, 5, 3}, "STAT(FinishMap): 0\nSTAT(FinishMap): 5\nSTAT(FinishMap): 3\n"},
      {{0, 5, 0}, "STAT(FinishMap): 0\nSTAT(FinishMap): 5\nSTAT(FinishMap): 0\n"},
      {{-5}, "STAT(FinishMap): -5\n"},
  };
  testing::Header header;
  header.lineCount = 1;
  const std::string job = headerText(header) + testing::blocks(testing::imageLines(12, 1), 1);
  for (const auto& c : kCases) {
    fake::FakeScript script;
    script.progress = c.polled;
    const InProcessRun run = runInProcess(job, script);
    EXPECT_EQ(run.status, ExitStatus::kSuccess);
    EXPECT_EQ(run.output, "OK(0): CreateMap\nOK(1): Process Data Tile\n" + c.lines +
                              "OK(2): Map conversion sucessfull!\n");

    // Polled only while CloseMap runs, or once just after it returned.
    const auto polls = callsNamed(run.record, "GetMonitorData");
    EXPECT_GE(polls.size(), c.polled.size());
    std::size_t afterReturn = 0;
    for (const std::string& poll : polls) {
      EXPECT_NE(poll, "GetMonitorData 0");
      afterReturn += poll == "GetMonitorData 2";
    }
    EXPECT_LE(afterReturn, 1u);
  }
}

TEST(FinishingStage, FailedCloseMapReportsTheLibraryText) {
  fake::FakeScript script;
  script.closeResult = 7;
  script.errorText = "map could not be closed";
  script.progress = {10};
  const InProcessRun run = runInProcess("f\ns\nt\n1 0 8 0 X\n", script);
  EXPECT_EQ(run.status, ExitStatus::kFailure);
  EXPECT_EQ(run.output,
            "OK(0): CreateMap\nSTAT(FinishMap): 10\nERROR(6): map could not be closed\n");
  EXPECT_EQ(run.record.back(), "GetLastErrorQuarnel 500");
}

}  // namespace
}  // namespace korvane
