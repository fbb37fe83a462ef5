// The job driver: one job per process, run on the main thread. It announces
// the program, binds the raster library, checks the standard handles and
// runs the phases in order: header and map creation, pixel blocks,
// finishing. Each phase owns what it obtains (the header's texts, the band);
// the driver decides the exit status.
#ifndef KORVANE_CONVERTER_JOB_JOB_DRIVER_H_
#define KORVANE_CONVERTER_JOB_JOB_DRIVER_H_

#include <ostream>

#include "converter/channel/status_lines.h"
#include "converter/job/exit_status.h"
#include "converter/platform/platform.h"
#include "converter/rasterlib/raster_library.h"

namespace korvane {

class JobDriver {
 public:
  // Everything the job asks of the system goes through `platform`; status
  // lines go to `output`.
  JobDriver(Platform& platform, std::ostream& output)
      : platform_(platform), status_(output, platform) {}

  // The whole run, from the version line to the final status.
  ExitStatus run();

 private:
  Platform& platform_;
  StatusChannel status_;
};

// The phases after binding, against a library record that is already
// filled: header and map creation, pixel blocks, finishing.
ExitStatus runJobPhases(const RasterLibrary& library, Platform& platform, StatusChannel& status);

}  // namespace korvane

#endif  // KORVANE_CONVERTER_JOB_JOB_DRIVER_H_
