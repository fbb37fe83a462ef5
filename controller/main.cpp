// korvane-run: converts one image into a map through the converter and the
// raster library beside it, showing progress on standard error, or many
// images into maps as a batch.

#include <cstdio>
#include <string>

#include "controller/batch.h"
#include "controller/command_line.h"
#include "controller/job.h"

using korvane::controller::kDone;
using korvane::controller::kFailed;

int main(int argc, char** argv) {
  korvane::controller::Options options;
  if (int status; !korvane::controller::parseCommandLine(argc, argv, &options, &status)) {
    return status;
  }
  if (options.batch()) {
    const std::string self = korvane::controller::selfPath();
    if (self.empty()) {
      std::fprintf(stderr,
                   "korvane-run: error: cannot tell where this program is to run its jobs\n");
      return kFailed;
    }
    return korvane::controller::runBatch(options, self.c_str());
  }
  const korvane::controller::JobOutcome outcome = korvane::controller::runJob(options);
  if (outcome.status != kDone) return outcome.status;
  if (!options.quiet) {
    std::printf("korvane-run: wrote %s, %d x %d pixels (%s), in %.1f s\n", options.output.c_str(),
                outcome.width, outcome.height, outcome.summary.c_str(), outcome.seconds);
    if (!outcome.place.summary.empty()) {
      std::printf("korvane-run: georeferenced: %s\n", outcome.place.summary.c_str());
    }
  }
  return kDone;
}
