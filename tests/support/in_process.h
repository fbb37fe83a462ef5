// Runs the job's phases in-process against the fake library record.
#ifndef KORVANE_TESTS_SUPPORT_IN_PROCESS_H_
#define KORVANE_TESTS_SUPPORT_IN_PROCESS_H_

#include <sstream>
#include <string>
#include <vector>

#include "job/job_driver.h"
#include "tests/fake/fake_library.h"
#include "tests/support/memory_source.h"

namespace korvane::testing {

struct InProcessRun {
  std::string output;
  ExitStatus status = ExitStatus::kSuccess;
  std::vector<std::string> record;
  std::size_t consumed = 0;  // input bytes read by the converter
};

inline InProcessRun runInProcess(const std::string& input, fake::FakeScript script = {},
                                 std::size_t chunk = 1 << 20) {
  fake::FakeLibrary::instance().reset(std::move(script));
  MemorySource source(input, chunk);
  std::ostringstream output;
  StatusChannel status(output);
  InProcessRun run;
  run.status = runJobPhases(fake::fakeRasterLibrary(), source, status);
  run.output = output.str();
  run.record = fake::FakeLibrary::instance().record();
  run.consumed = source.consumed();
  return run;
}

}  // namespace korvane::testing

#endif  // KORVANE_TESTS_SUPPORT_IN_PROCESS_H_
