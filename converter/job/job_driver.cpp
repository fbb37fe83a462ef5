/*
 * Runs one job and turns the first failing step into its exit status. The library record is filled
 * before any phase calls through it, and the header phase supplies the header and tile lines that
 * size the bands of the next.
 */
#include "converter/job/job_driver.h"

#include <cstdint>
#include <new>
#include <string>

#include "converter/channel/input_buffer.h"
#include "converter/channel/job_header.h"
#include "converter/channel/pixel_blocks.h"
#include "converter/channel/protocol_texts.h"
#include "converter/job/finishing_stage.h"

namespace korvane {

ExitStatus runJobPhases(const RasterLibrary& library, Platform& platform, StatusChannel& status) {
  // Memory that cannot be had for the header's texts and values ends the run
  // without a line, as every failure without one does.
  try {
    // Header and blocks read through this one buffer, so the blocks continue where the header
    // ended.
    InputBuffer in(platform.standardInput());
    JobHeader header;
    std::int32_t tileLines = 0;
    if (!readHeaderAndCreateMap(in, library, platform, status, &header, &tileLines)) {
      return ExitStatus::kFailure;
    }
    if (!streamPixelBlocks(in, library, status, header, tileLines)) {
      return ExitStatus::kFailure;
    }
    // Also reached with a line count of 0, when no block is read.
    if (!finishMapOnWorker(library, platform, status)) return ExitStatus::kFailure;
    return ExitStatus::kSuccess;
  } catch (const std::bad_alloc&) {
    return ExitStatus::kFailure;
  }
}

ExitStatus JobDriver::run() {
  status_.writeStatus(protocol::kVersionLine);

  RasterLibrary library;
  const BindResult bound = bindRasterLibrary(platform_, &library);
  if (!bound.loaded) {
    status_.writeStatus(protocol::kLibraryNotLoaded);
    return ExitStatus::kFailure;
  }
  if (bound.missingEntryPoint != 0) {
    // Entry point 3 gives "ERROR(0): Procedure not found! <3>".
    status_.writeStatus(protocol::kEntryPointMissing + std::to_string(bound.missingEntryPoint) +
                        ">");
    return ExitStatus::kFailure;
  }
  // Checked after binding, so a binding failure returns kFailure even when a handle is unusable
  // too.
  if (!platform_.standardHandleUsable(StandardHandle::kOutput) ||
      !platform_.standardHandleUsable(StandardHandle::kInput)) {
    return ExitStatus::kUnusableStandardHandle;
  }
  return runJobPhases(library, platform_, status_);
}

}  // namespace korvane
