// The raster library as the converter sees it: the record of its five entry
// points, and the step that loads the library and binds them. The record is
// filled once on the main thread and read-only afterwards; CloseMap runs on
// the finishing stage's worker, everything else on the main thread.
//
// The contract (argument order, results, threads) is described in
// doc/protocol.md.
#ifndef KORVANE_RASTERLIB_RASTER_LIBRARY_H_
#define KORVANE_RASTERLIB_RASTER_LIBRARY_H_

#include <cstdint>

namespace korvane {

extern "C" {
// Creates the map. Note the order: the third text comes second, the second
// text third. Returns 0 when the map was created.
typedef std::int32_t (*CreateMapFn)(const char* firstText, const char* thirdText,
                                    const char* secondText, std::int32_t pixelsPerLine,
                                    std::int32_t negatedLineCount, std::int32_t bitsPerPixel,
                                    std::int32_t valueCount, const std::int32_t* values,
                                    std::int32_t* tileLines, std::int32_t hasThirdText);
// Takes a band of whole lines at the line stride. Returns 0 when accepted.
typedef std::int32_t (*ProcessDataFn)(std::uint8_t* band, std::int32_t byteCount,
                                      std::int32_t negatedBandLines);
// Finishes the map; runs on the worker thread. Returns 0 when finished.
typedef std::int32_t (*CloseMapFn)();
// Writes the last error text, at most `capacity` bytes, NUL-terminated unless
// it fills them all.
typedef void (*GetLastErrorQuarnelFn)(char* buffer, std::int32_t capacity);
// The current progress value; called while CloseMap runs.
typedef std::int32_t (*GetMonitorDataFn)();
}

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
BindResult bindRasterLibrary(RasterLibrary* library);

}  // namespace korvane

#endif  // KORVANE_RASTERLIB_RASTER_LIBRARY_H_
