// A raster library that accepts every band and does nothing with it: what
// the converter costs on its own.

#define KORVANE_RASTER_EXPORT __attribute__((visibility("default")))

#include "converter/rasterlib/entry_points.h"

// Inside extern "C", a definition that differs from its declaration is an
// error, not a new overload.
extern "C" {

std::int32_t CreateMap(const char*, const char*, const char*, std::int32_t, std::int32_t,
                       std::int32_t, std::int32_t, const std::int32_t*, std::int32_t*,
                       std::int32_t) {
  return 0;
}
std::int32_t ProcessData(std::uint8_t*, std::int32_t, std::int32_t) { return 0; }
std::int32_t CloseMap() { return 0; }
void GetLastErrorQuarnel(char* buffer, std::int32_t capacity) {
  if (capacity > 0) buffer[0] = '\0';
}
std::int32_t GetMonitorData() { return 0; }

}  // extern "C"
