// A raster library that accepts every band and does nothing with it: what
// the converter costs on its own.

#include <cstdint>
#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT std::int32_t CreateMap(const char*, const char*, const char*, std::int32_t, std::int32_t,
                              std::int32_t, std::int32_t, const std::int32_t*, std::int32_t*,
                              std::int32_t) {
  return 0;
}
EXPORT std::int32_t ProcessData(std::uint8_t*, std::int32_t, std::int32_t) { return 0; }
EXPORT std::int32_t CloseMap() { return 0; }
EXPORT void GetLastErrorQuarnel(char* buffer, std::int32_t capacity) {
  if (capacity > 0) buffer[0] = '\0';
}
EXPORT std::int32_t GetMonitorData() { return 0; }
