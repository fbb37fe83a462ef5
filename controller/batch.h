// korvane-run's batch: many maps, several at once, each made by a
// korvane-run of its own (so one that fails or is killed leaves the others
// and its old map as a single job does), with the cores shared among them.
#ifndef KORVANE_CONTROLLER_BATCH_H_
#define KORVANE_CONTROLLER_BATCH_H_

#include "controller/command_line.h"

namespace korvane::controller {

// Maps made at once by default on `cores` cores (see batch.cpp for how
// this was chosen); each library gets cores / jobs threads (at least 1),
// so that jobs x threads stays at the cores.
int defaultJobs(int cores);

// Makes every map of `batch` (Options::batch() holds); the exit status:
// kDone when none failed, kFailed when any did, kUsage for a wrong list,
// 128 + the signal when cancelled. `self` is this program, run for each
// job.
int runBatch(const Options& batch, const char* self);

}  // namespace korvane::controller

#endif  // KORVANE_CONTROLLER_BATCH_H_
