#include "job/job_driver.h"

#include <cstdint>
#include <new>
#include <string>

#include "channel/job_header.h"
#include "channel/pixel_blocks.h"
#include "job/finishing_stage.h"
#include "platform/platform.h"

namespace korvane {
namespace {

// A fixed text, build time included, that controllers match on.
constexpr const char kVersionLine[] =
    "VERSION(0.2): Korvane v 0.2 build time: Sun Jul 11 14:31:56 2010";

}  // namespace

ExitStatus runJobPhases(const RasterLibrary& library, ByteSource& input, StatusChannel& status) {
  // Memory that cannot be had for the header's texts and values ends the run
  // without a line, as every failure without one does.
  try {
    InputBuffer in(input);
    JobHeader header;
    std::int32_t tileLines = 0;
    if (!readHeaderAndCreateMap(in, library, status, &header, &tileLines)) {
      return ExitStatus::kFailure;
    }
    if (!streamPixelBlocks(in, library, status, header, tileLines)) {
      return ExitStatus::kFailure;
    }
    if (!finishMapOnWorker(library, status)) return ExitStatus::kFailure;
    return ExitStatus::kSuccess;
  } catch (const std::bad_alloc&) {
    return ExitStatus::kFailure;
  }
}

ExitStatus JobDriver::run() {
  status_.writeStatus(kVersionLine);

  RasterLibrary library;
  const BindResult bound = bindRasterLibrary(&library);
  if (!bound.loaded) {
    status_.writeStatus("ERROR(0): Unable to load Quarnel.dll");
    return ExitStatus::kFailure;
  }
  if (bound.missingEntryPoint != 0) {
    status_.writeStatus("ERROR(0): Procedure not found! <" +
                        std::to_string(bound.missingEntryPoint) + ">");
    return ExitStatus::kFailure;
  }
  if (!platform::standardHandleUsable(platform::StandardHandle::kOutput) ||
      !platform::standardHandleUsable(platform::StandardHandle::kInput)) {
    return ExitStatus::kUnusableStandardHandle;
  }
  return runJobPhases(library, input_, status_);
}

}  // namespace korvane
