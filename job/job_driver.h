// The job driver: one job per process, run on the main thread. It announces
// the program, binds the raster library, checks the standard handles and
// runs the phases in order: header and map creation, pixel blocks, finishing.
// It owns every resource of the job and decides the exit status.
#ifndef KORVANE_JOB_JOB_DRIVER_H_
#define KORVANE_JOB_JOB_DRIVER_H_

#include <ostream>

#include "channel/input_buffer.h"
#include "channel/status_lines.h"
#include "job/exit_status.h"
#include "rasterlib/raster_library.h"

namespace korvane {

class JobDriver {
 public:
  JobDriver(ByteSource& input, std::ostream& output) : input_(input), status_(output) {}

  // The whole run, from the version line to the final status.
  ExitStatus run();

 private:
  ByteSource& input_;
  StatusChannel status_;
};

// The phases after binding, against a library record that is already
// filled: header and map creation, pixel blocks, finishing.
ExitStatus runJobPhases(const RasterLibrary& library, ByteSource& input, StatusChannel& status);

}  // namespace korvane

#endif  // KORVANE_JOB_JOB_DRIVER_H_
