// The finishing stage: CloseMap runs on a worker thread while the main
// thread relays the library's progress value as "STAT(FinishMap): " lines,
// then writes the final line. Called from the main thread.
#ifndef KORVANE_CONVERTER_JOB_FINISHING_STAGE_H_
#define KORVANE_CONVERTER_JOB_FINISHING_STAGE_H_

#include <cstdint>

#include "converter/channel/status_lines.h"
#include "converter/platform/platform.h"
#include "converter/rasterlib/raster_library.h"

namespace korvane {

// The worker's function object. The worker writes *closeResult once; the
// main thread reads it only after the join has seen the worker finished,
// which orders the two, so the integer needs no lock.
struct FinishMap {
  CloseMapFn closeMap;
  std::int32_t* closeResult;

  void operator()() const { *closeResult = closeMap(); }
};

// True after "OK(2): Map conversion sucessfull!"; false after "ERROR(6): "
// with the library's text, or, without a line, when no worker could start.
// The waits go through `platform`, the finishing stage's clock.
bool finishMapOnWorker(const RasterLibrary& library, Platform& platform, StatusChannel& status);

}  // namespace korvane

#endif  // KORVANE_CONVERTER_JOB_FINISHING_STAGE_H_
