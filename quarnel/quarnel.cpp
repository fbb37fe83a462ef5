// The reference raster library's five entry points. One map per process;
// CreateMap, ProcessData and CloseMap take turns under one lock (CloseMap on
// the converter's worker thread), GetMonitorData reads an atomic value and
// may be called at any time. The map options are read from the environment
// (and the file of options it may name) at CreateMap. No exception crosses
// into the caller.

#define KORVANE_RASTER_EXPORT __attribute__((visibility("default")))

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "converter/rasterlib/entry_points.h"
#include "mapdesc/option_file.h"
#include "quarnel/map_writer.h"

namespace {

std::mutex callLock;

korvane::quarnel::MapWriter& writer() {
  static korvane::quarnel::MapWriter map;
  return map;
}

// The text for a failure outside the writer's own checks.
std::string lastFailure;

template <typename Call>
std::int32_t guarded(Call call) {
  std::lock_guard<std::mutex> lock(callLock);
  lastFailure.clear();
  try {
    return call() ? 0 : 1;
  } catch (const std::bad_alloc&) {
    lastFailure = "out of memory while building the map.";
  } catch (const std::exception& error) {
    lastFailure = std::string("the map failed: ") + error.what();
  }
  return 1;
}

}  // namespace

// Inside extern "C", a definition that differs from its declaration is an
// error, not a new overload.
extern "C" {

std::int32_t CreateMap(const char* firstText, const char* thirdText, const char* secondText,
                       std::int32_t pixelsPerLine, std::int32_t negatedLineCount,
                       std::int32_t bitsPerPixel, std::int32_t valueCount,
                       const std::int32_t* values, std::int32_t* tileLines,
                       std::int32_t hasThirdText) {
  return guarded([&] {
    if (valueCount < 0 || (valueCount > 0 && values == nullptr) || tileLines == nullptr ||
        firstText == nullptr || secondText == nullptr || thirdText == nullptr) {
      lastFailure = valueCount < 0 ? "the value count must not be negative."
                                   : "CreateMap was given a null text, value list or tile height.";
      return false;
    }
    korvane::quarnel::MapRequest request;
    request.path = firstText;
    request.title = secondText;
    if (hasThirdText) request.attribution = thirdText;
    request.pixelsPerLine = pixelsPerLine;
    request.negatedLineCount = negatedLineCount;
    request.bitsPerPixel = bitsPerPixel;
    request.palette.assign(values, values + valueCount);
    korvane::mapdesc::OptionLookup lookup;
    korvane::mapdesc::MapOptions options;
    if (!korvane::mapdesc::withOptionFile(korvane::mapdesc::environmentOptions(),
                                          korvane::env::Env::posix(), &lookup, &lastFailure) ||
        !korvane::mapdesc::readMapOptions(lookup, &options, &lastFailure)) {
      return false;
    }
    if (!writer().create(request, options)) return false;
    *tileLines = writer().tileSize();
    return true;
  });
}

std::int32_t ProcessData(std::uint8_t* band, std::int32_t byteCount,
                         std::int32_t negatedBandLines) {
  return guarded([&] { return writer().process(band, byteCount, negatedBandLines); });
}

std::int32_t CloseMap() {
  return guarded([&] { return writer().close(); });
}

std::int32_t GetMonitorData() { return writer().progress(); }

void GetLastErrorQuarnel(char* buffer, std::int32_t capacity) {
  if (buffer == nullptr || capacity <= 0) return;
  std::lock_guard<std::mutex> lock(callLock);
  const std::string& text = lastFailure.empty() ? writer().error() : lastFailure;
  const std::size_t room = static_cast<std::size_t>(capacity) - 1;
  const std::size_t count = text.size() < room ? text.size() : room;
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
}

}  // extern "C"
