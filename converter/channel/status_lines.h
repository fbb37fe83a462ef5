// The status channel: the one writer of standard output, where every event of
// the job is one line ("TAG(code): text"), flushed as soon as it is written
// so the controlling process sees it at once. Used from the main thread only.
// The lines themselves are listed in doc/protocol.md, their texts in
// converter/channel/protocol_texts.h.
#ifndef KORVANE_CONVERTER_CHANNEL_STATUS_LINES_H_
#define KORVANE_CONVERTER_CHANNEL_STATUS_LINES_H_

#include <cstdint>
#include <ostream>
#include <string_view>

#include "converter/platform/platform.h"
#include "converter/rasterlib/raster_library.h"

namespace korvane {

class StatusChannel {
 public:
  StatusChannel(std::ostream& out, Platform& platform) : out_(out), platform_(platform) {}

  // Writes `text` and a line end, then flushes.
  void writeStatus(std::string_view text);

  // Writes `prefix` followed by the library's last error text (at most 500
  // bytes, up to its first NUL, line breaks turned into spaces).
  void writeLibraryError(const RasterLibrary& library, std::string_view prefix);

  // Writes "STAT(FinishMap): " and the value in decimal.
  void writeProgress(std::int32_t value);

  // Writes `prefix` followed directly by the platform's text for the last
  // failed call (at most 200 bytes).
  void writeSystemError(std::string_view prefix);

 private:
  void writeLine(std::string_view prefix, std::string_view text);

  std::ostream& out_;
  Platform& platform_;
};

}  // namespace korvane

#endif  // KORVANE_CONVERTER_CHANNEL_STATUS_LINES_H_
