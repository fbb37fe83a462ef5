// Runs a job in-process against the fake library and the fake platform:
// the phases after binding (runInProcess), or the whole driver from the
// version line (runDriverInProcess).
#ifndef KORVANE_TESTS_SUPPORT_IN_PROCESS_H_
#define KORVANE_TESTS_SUPPORT_IN_PROCESS_H_

#include <sstream>
#include <string>
#include <vector>

#include "converter/job/job_driver.h"
#include "tests/fake/fake_library.h"
#include "tests/support/fake_platform.h"

namespace korvane::testing {

struct InProcessRun {
  std::string output;
  ExitStatus status = ExitStatus::kSuccess;
  std::vector<std::string> record;
  std::size_t consumed = 0;  // input bytes read by the converter
};

inline InProcessRun runInProcess(const std::string& input, fake::FakeScript script = {},
                                 std::size_t chunk = 1 << 20, PlatformScript platformScript = {}) {
  fake::FakeLibrary::instance().reset(std::move(script));
  platformScript.chunk = chunk;
  FakePlatform platform(input, platformScript);
  std::ostringstream output;
  StatusChannel status(output, platform);
  InProcessRun run;
  run.status = runJobPhases(fake::fakeRasterLibrary(), platform, status);
  run.output = output.str();
  run.record = fake::FakeLibrary::instance().record();
  run.consumed = platform.source().consumed();
  return run;
}

inline InProcessRun runDriverInProcess(const std::string& input, PlatformScript platformScript,
                                       fake::FakeScript script = {}) {
  fake::FakeLibrary::instance().reset(std::move(script));
  FakePlatform platform(input, platformScript);
  std::ostringstream output;
  InProcessRun run;
  run.status = JobDriver(platform, output).run();
  run.output = output.str();
  run.record = fake::FakeLibrary::instance().record();
  run.consumed = platform.source().consumed();
  return run;
}

}  // namespace korvane::testing

#endif  // KORVANE_TESTS_SUPPORT_IN_PROCESS_H_
