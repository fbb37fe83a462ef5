// The raster library's five C entry points, declared once. The converter's
// record takes its pointer types from these declarations, and every
// implementation (the reference library, the test fakes, the benchmark's
// null library) includes this header before defining them, so a definition
// that drifts from the contract fails to compile.
//
// An implementation defines KORVANE_RASTER_EXPORT (its export attribute)
// before including this header; the converter leaves it empty.
//
// The contract (argument order, results, threads) is described in
// doc/protocol.md, section 4.
#ifndef KORVANE_CONVERTER_RASTERLIB_ENTRY_POINTS_H_
#define KORVANE_CONVERTER_RASTERLIB_ENTRY_POINTS_H_

#include <cstdint>

#ifndef KORVANE_RASTER_EXPORT
#define KORVANE_RASTER_EXPORT
#endif

extern "C" {

// Creates the map. Note the order: the third text comes second, the second
// text third. Returns 0 when the map was created.
KORVANE_RASTER_EXPORT std::int32_t CreateMap(const char* firstText, const char* thirdText,
                                             const char* secondText, std::int32_t pixelsPerLine,
                                             std::int32_t negatedLineCount,
                                             std::int32_t bitsPerPixel, std::int32_t valueCount,
                                             const std::int32_t* values, std::int32_t* tileLines,
                                             std::int32_t hasThirdText);

// Takes a band of whole lines at the line stride. Returns 0 when accepted.
KORVANE_RASTER_EXPORT std::int32_t ProcessData(std::uint8_t* band, std::int32_t byteCount,
                                               std::int32_t negatedBandLines);

// Finishes the map; runs on the converter's worker thread. Returns 0 when
// finished.
KORVANE_RASTER_EXPORT std::int32_t CloseMap();

// Writes the last error text, at most `capacity` bytes, NUL-terminated
// unless it fills them all.
KORVANE_RASTER_EXPORT void GetLastErrorQuarnel(char* buffer, std::int32_t capacity);

// The current progress value; called while CloseMap runs, from another
// thread than CloseMap's.
KORVANE_RASTER_EXPORT std::int32_t GetMonitorData();

}  // extern "C"

namespace korvane {

using CreateMapFn = decltype(&::CreateMap);
using ProcessDataFn = decltype(&::ProcessData);
using CloseMapFn = decltype(&::CloseMap);
using GetLastErrorQuarnelFn = decltype(&::GetLastErrorQuarnel);
using GetMonitorDataFn = decltype(&::GetMonitorData);

}  // namespace korvane

#endif  // KORVANE_CONVERTER_RASTERLIB_ENTRY_POINTS_H_
