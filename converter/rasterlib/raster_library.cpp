/*
 * Loads the library through the platform seam and turns its five untyped export addresses into the
 * typed pointers of the record. The record is written only after every lookup has succeeded, so a
 * failed bind leaves it as it was.
 */
#include "converter/rasterlib/raster_library.h"

#include "converter/platform/platform.h"

namespace korvane {
namespace {

template <typename Fn>
Fn entryPoint(void* address) {
  return reinterpret_cast<Fn>(address);
}

}  // namespace

BindResult bindRasterLibrary(Platform& platform, RasterLibrary* library) {
  BindResult result;
  void* handle = platform.loadRasterLibraryFile();
  if (handle == nullptr) return result;
  result.loaded = true;

  static constexpr const char* kNames[] = {"CreateMap", "ProcessData", "CloseMap",
                                           "GetLastErrorQuarnel", "GetMonitorData"};
  void* found[5];
  for (int k = 0; k < 5; ++k) found[k] = platform.findExport(handle, kNames[k]);
  for (int k = 0; k < 5; ++k) {
    if (found[k] == nullptr) {
      // The names stand in the record's order: with CloseMap alone missing, k is 2 and the result
      // is 3.
      result.missingEntryPoint = k + 1;
      return result;
    }
  }
  library->CreateMap = entryPoint<CreateMapFn>(found[0]);
  library->ProcessData = entryPoint<ProcessDataFn>(found[1]);
  library->CloseMap = entryPoint<CloseMapFn>(found[2]);
  library->GetLastErrorQuarnel = entryPoint<GetLastErrorQuarnelFn>(found[3]);
  library->GetMonitorData = entryPoint<GetMonitorDataFn>(found[4]);
  return result;
}

}  // namespace korvane
