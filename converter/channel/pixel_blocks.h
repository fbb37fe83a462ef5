// The pixel block stream: after the header, standard input carries the
// image's lines in length-prefixed blocks (format in doc/protocol.md). This
// phase lays the lines out in bands of up to 2 x tileLines lines at a 4-byte
// stride, hands each band to the raster library and acknowledges every
// block. It owns the band buffer. Main thread only.
#ifndef KORVANE_CONVERTER_CHANNEL_PIXEL_BLOCKS_H_
#define KORVANE_CONVERTER_CHANNEL_PIXEL_BLOCKS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "converter/channel/input_buffer.h"
#include "converter/channel/job_header.h"
#include "converter/channel/status_lines.h"
#include "converter/rasterlib/raster_library.h"

namespace korvane {

struct LineGeometry {
  std::int32_t lineBytes = 0;   // a line as sent
  std::int32_t lineStride = 0;  // a line in the band: lineBytes rounded up to 4
  std::int32_t bandLines = 0;   // 2 x tileLines
  std::int32_t bandBytes = 0;   // bandLines x lineStride
};

// Computes the geometry of a job. Returns an empty text when it is usable,
// else what is wrong with it, for an "ERROR(4): " line: a width or pixel size
// below 1, a tileLines below 1, or a size that leaves the 32-bit range.
std::string computeLineGeometry(const JobHeader& header, std::int32_t tileLines,
                                LineGeometry* geometry);

// One band of lines, obtained once and reused for every band.
class BandBuffer {
 public:
  // Obtains `bytes` bytes that read as zero; false when the memory cannot be
  // had.
  bool obtain(std::int32_t bytes);
  std::uint8_t* data() { return bytes_.get(); }
  // Zeroes the bytes from `offset` to the end of the band, touching no page
  // it can give back instead.
  void clearFrom(std::size_t offset);

 private:
  struct Release {
    std::size_t size;
    void operator()(std::uint8_t* bytes) const;
  };
  std::unique_ptr<std::uint8_t[], Release> bytes_{nullptr, Release{0}};
  std::size_t size_ = 0;
};

// Reads blocks until every line of the image has been handed over. False
// when the run must end (its error line, if any, written).
bool streamPixelBlocks(InputBuffer& in, const RasterLibrary& library, StatusChannel& status,
                       const JobHeader& header, std::int32_t tileLines);

}  // namespace korvane

#endif  // KORVANE_CONVERTER_CHANNEL_PIXEL_BLOCKS_H_
