// korvane: converts one raster image into a map by driving the raster
// library, on behalf of the controlling process at the other end of the
// standard streams. Takes no arguments.

#include <iostream>

#include "channel/input_buffer.h"
#include "job/job_driver.h"
#include "platform/platform.h"

int main() {
  korvane::platform::prepareProcess();
  korvane::StandardInputSource input;
  korvane::JobDriver driver(input, std::cout);
  return korvane::platform::processExitCode(static_cast<int>(driver.run()));
}
