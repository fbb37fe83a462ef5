// korvane: converts one raster image into a map by driving the raster
// library, on behalf of the controlling process at the other end of the
// standard streams. Takes no arguments.

#include <iostream>

#include "converter/job/job_driver.h"
#include "converter/platform/platform.h"

int main() {
  korvane::platform::prepareProcess();
  korvane::JobDriver driver(korvane::platform::processPlatform(), std::cout);
  return korvane::platform::processExitCode(static_cast<int>(driver.run()));
}
