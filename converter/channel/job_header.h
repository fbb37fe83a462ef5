// The job header: the text that opens standard input and describes the map
// and the image (format in doc/protocol.md), and the phase that reads it,
// creates the map through the raster library and acknowledges it. Main
// thread only.
#ifndef KORVANE_CONVERTER_CHANNEL_JOB_HEADER_H_
#define KORVANE_CONVERTER_CHANNEL_JOB_HEADER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "converter/channel/input_buffer.h"
#include "converter/channel/status_lines.h"
#include "converter/platform/platform.h"
#include "converter/rasterlib/raster_library.h"

namespace korvane {

struct JobHeader {
  std::string firstText;
  std::string secondText;
  std::string thirdText;
  std::int32_t pixelsPerLine = 0;
  std::int32_t lineCount = 0;
  std::int32_t bitsPerPixel = 0;
  std::int32_t valueCount = 0;
  // Grows only as values arrive, never from the count alone.
  std::vector<std::int32_t> values;
  std::string channelOrder;

  // Derived as the header is read.
  bool rgbOrder = false;
  std::int32_t hasThirdText = 0;
};

// Reads a header; false when it cannot be read in full (a number without
// digits or beyond 32 bits, a line count whose negation leaves 32 bits, end
// of input before the channel order) or a text holds a NUL byte.
bool readJobHeader(InputBuffer& in, JobHeader* header);

// Reads the header, creates the map, switches standard input to binary,
// drops the header's line end and writes "OK(0): CreateMap". On return
// `tileLines` holds what CreateMap left in it and the value list is
// released. False when the run must end (its error line, if any, written).
bool readHeaderAndCreateMap(InputBuffer& in, const RasterLibrary& library, Platform& platform,
                            StatusChannel& status, JobHeader* header, std::int32_t* tileLines);

}  // namespace korvane

#endif  // KORVANE_CONVERTER_CHANNEL_JOB_HEADER_H_
