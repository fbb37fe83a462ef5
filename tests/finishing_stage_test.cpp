#include "converter/job/finishing_stage.h"

#include <gtest/gtest.h>

#include "tests/support/in_process.h"
#include "tests/support/job_bytes.h"

namespace korvane {
namespace {

using testing::InProcessRun;
using testing::runInProcess;

// What follows CloseMap in the record when the library is polled `polls`
// times: each poll comes after a 150 ms wait that found the worker running,
// and nothing after the wait that found it finished.
std::vector<std::string> pollingAfterClose(std::size_t polls) {
  std::vector<std::string> calls = {"CloseMap"};
  for (std::size_t k = 0; k < polls; ++k) {
    calls.push_back("Wait 150000 running");
    calls.push_back("GetMonitorData 1");
  }
  calls.push_back("Wait 150000 finished");
  return calls;
}

std::vector<std::string> fromCloseMap(const std::vector<std::string>& record) {
  const auto close = std::find(record.begin(), record.end(), "CloseMap");
  return {close, record.end()};
}

// The fake's CloseMap returns only after the scripted values have been
// polled, and the test's clock answers at once, so every sequence below is
// written exactly and no test waits in real time.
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
    EXPECT_EQ(fromCloseMap(run.record), pollingAfterClose(c.polled.size()));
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
  std::vector<std::string> calls = pollingAfterClose(1);
  calls.push_back("GetLastErrorQuarnel 500");
  EXPECT_EQ(fromCloseMap(run.record), calls);
}

}  // namespace
}  // namespace korvane
