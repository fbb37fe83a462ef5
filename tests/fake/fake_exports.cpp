// The fake's exports, as the real program binds them from libQuarnel.so.
// FAKE_OMIT_* leave entry points out, for the binding tests.

// Plain C names: exported from the .so, or from the DLL undecorated.
#ifdef _WIN32
#define KORVANE_RASTER_EXPORT __declspec(dllexport)
#else
#define KORVANE_RASTER_EXPORT __attribute__((visibility("default")))
#endif

#include "converter/rasterlib/entry_points.h"
#include "tests/fake/fake_library.h"

using korvane::fake::FakeLibrary;

namespace {
// Scripted once, when the program loads the library.
[[maybe_unused]] const bool kScripted =
    (FakeLibrary::instance().reset(korvane::fake::scriptFromEnvironment()), true);
}  // namespace

// Inside extern "C", a definition that differs from its declaration is an
// error, not a new overload.
extern "C" {

std::int32_t CreateMap(const char* firstText, const char* thirdText, const char* secondText,
                       std::int32_t pixelsPerLine, std::int32_t negatedLineCount,
                       std::int32_t bitsPerPixel, std::int32_t valueCount,
                       const std::int32_t* values, std::int32_t* tileLines,
                       std::int32_t hasThirdText) {
  return FakeLibrary::instance().createMap(firstText, thirdText, secondText, pixelsPerLine,
                                           negatedLineCount, bitsPerPixel, valueCount, values,
                                           tileLines, hasThirdText);
}

#ifndef FAKE_OMIT_PROCESS_AND_CLOSE
std::int32_t ProcessData(std::uint8_t* band, std::int32_t byteCount,
                         std::int32_t negatedBandLines) {
  return FakeLibrary::instance().processData(band, byteCount, negatedBandLines);
}

std::int32_t CloseMap() { return FakeLibrary::instance().closeMap(); }
#endif

void GetLastErrorQuarnel(char* buffer, std::int32_t capacity) {
  FakeLibrary::instance().getLastError(buffer, capacity);
}

#ifndef FAKE_OMIT_MONITOR
std::int32_t GetMonitorData() { return FakeLibrary::instance().getMonitorData(); }
#endif

}  // extern "C"
