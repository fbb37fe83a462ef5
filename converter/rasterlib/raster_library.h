// The raster library as the converter sees it: the record of its five entry
// points, and the step that loads the library and binds them. The record is
// filled once on the main thread and read-only afterwards; CloseMap runs on
// the finishing stage's worker, everything else on the main thread.
//
// The entry points are declared in converter/rasterlib/entry_points.h; the contract
// (argument order, results, threads) is described in doc/protocol.md.
#ifndef KORVANE_CONVERTER_RASTERLIB_RASTER_LIBRARY_H_
#define KORVANE_CONVERTER_RASTERLIB_RASTER_LIBRARY_H_

#include <cstdint>

#include "converter/rasterlib/entry_points.h"

namespace korvane {

class Platform;

struct RasterLibrary {
  CreateMapFn CreateMap = nullptr;
  ProcessDataFn ProcessData = nullptr;
  CloseMapFn CloseMap = nullptr;
  GetLastErrorQuarnelFn GetLastErrorQuarnel = nullptr;
  GetMonitorDataFn GetMonitorData = nullptr;
};

struct BindResult {
  bool loaded = false;
  // 0 when all five were found, else the number (1 to 5, in the record's
  // order) of the first one missing.
  int missingEntryPoint = 0;
};

// Loads the library and looks up all five entry points before testing any.
BindResult bindRasterLibrary(Platform& platform, RasterLibrary* library);

}  // namespace korvane

#endif  // KORVANE_CONVERTER_RASTERLIB_RASTER_LIBRARY_H_
