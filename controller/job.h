// korvane-run's single job: one image made into one map through the
// converter and the raster library beside it, with its progress on standard
// error. Its outcome is a value: the exit status, why a job did not succeed
// and the words said of it, the bytes in and out and the placement chosen;
// a batch's job gives it back as a record over a pipe. Run by one thread at
// a time in a process (it catches the cancelling signals).
#ifndef KORVANE_CONTROLLER_JOB_H_
#define KORVANE_CONTROLLER_JOB_H_

#include <cstdint>
#include <string>

#include "controller/command_line.h"
#include "controller/placement.h"

namespace korvane::controller {

struct JobOutcome {
  // kDone, kFailed, kUsage, or 128 + the signal that cancelled the job.
  int status = kFailed;
  // Why a job did not succeed, in a line ("cannot read 'a.png': ..."), and
  // the whole lines said of it on standard error; empty when it succeeded.
  std::string reason;
  std::string message;
  // Of the input file (0 for a pipe) and of the map, once it is made.
  std::int64_t bytesIn = 0;
  std::int64_t bytesOut = 0;
  ChosenPlace place;  // where the map lies, as chosen for it
  // What was made, for the line that says so.
  int width = 0;
  int height = 0;
  std::string summary;  // the image's layout in words
  double seconds = 0;
};

// Makes the map `options` describe (options.batch() does not hold).
JobOutcome runJob(const Options& options);

// The first word of a job's korvane-run that a batch starts, then the
// descriptor to write the job's outcome record to ("--outcome-record=3").
constexpr char kOutcomeRecordWord[] = "--outcome-record=";

// `outcome`'s status, reason, message, bytes and placement summary as a
// record (CBOR: its texts are bytes, as file names are, UTF-8 or not).
std::string outcomeRecord(const JobOutcome& outcome);
// The outcome `record` holds; false when it holds none.
bool readOutcomeRecord(const std::string& record, JobOutcome* outcome);

// This program's path; empty where it cannot be told.
std::string selfPath();
// The size of the regular file at `path`; 0 where there is none.
std::int64_t fileBytes(const std::string& path);

}  // namespace korvane::controller

#endif  // KORVANE_CONTROLLER_JOB_H_
