#include "converter/channel/pixel_blocks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "converter/channel/pixel_swap.h"
#include "converter/channel/protocol_texts.h"
#include "converter/platform/platform.h"

namespace korvane {
namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

template <typename... Args>
std::string describe(const char* format, Args... args) {
  char text[160];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

std::int32_t decodeLittleEndian(const std::uint8_t bytes[4]) {
  const std::uint32_t value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                              std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  std::int32_t length;
  std::memcpy(&length, &value, sizeof length);
  return length;
}

// Brings freshly read lines into the library's layout: byte order for
// 24-bit "RGB" pixels, and zero padding up to the stride.
void prepareLines(std::uint8_t* first, std::int32_t lines, const LineGeometry& geometry,
                  bool swap) {
  const std::size_t lineBytes = static_cast<std::size_t>(geometry.lineBytes);
  const std::size_t stride = static_cast<std::size_t>(geometry.lineStride);
  if (stride == lineBytes) {
    // Back to back, the run is one long line of whole pixels.
    if (swap) swapPixelOrder(first, lineBytes * static_cast<std::size_t>(lines));
    return;
  }
  for (std::int32_t k = 0; k < lines; ++k) {
    std::uint8_t* line = first + static_cast<std::size_t>(k) * stride;
    if (swap) swapPixelOrder(line, lineBytes);
    std::memset(line + lineBytes, 0, stride - lineBytes);
  }
}

}  // namespace

std::string computeLineGeometry(const JobHeader& header, std::int32_t tileLines,
                                LineGeometry* geometry) {
  if (header.pixelsPerLine < 1) {
    return describe("pixels per line must be at least 1, got %d.", header.pixelsPerLine);
  }
  if (header.bitsPerPixel < 1) {
    return describe("bits per pixel must be at least 1, got %d.", header.bitsPerPixel);
  }
  if (tileLines < 1) {
    return describe("tile lines set by the library must be at least 1, got %d.", tileLines);
  }
  const std::int64_t lineBits = std::int64_t{header.pixelsPerLine} * header.bitsPerPixel;
  const std::int64_t lineBytes = (lineBits + 7) / 8;
  const std::int64_t lineStride = (lineBytes + 3) / 4 * 4;
  if (lineBits > kInt32Max || lineStride > kInt32Max) {
    return describe("a line of %d pixels at %d bits leaves the 32-bit range.", header.pixelsPerLine,
                    header.bitsPerPixel);
  }
  const std::int64_t bandLines = 2 * std::int64_t{tileLines};
  const std::int64_t bandBytes = bandLines * lineStride;
  if (bandLines > kInt32Max || bandBytes > kInt32Max) {
    return describe("a band of 2 x %d lines of %lld bytes leaves the 32-bit range.", tileLines,
                    static_cast<long long>(lineStride));
  }
  // The count of lines handed over grows a whole band at a time, past the
  // line count at the last band.
  if (header.lineCount > 0) {
    const std::int64_t bands = (header.lineCount + bandLines - 1) / bandLines;
    if (bands * bandLines > kInt32Max) {
      return describe("%d lines in bands of %lld lines leave the 32-bit range.", header.lineCount,
                      static_cast<long long>(bandLines));
    }
  }
  geometry->lineBytes = static_cast<std::int32_t>(lineBytes);
  geometry->lineStride = static_cast<std::int32_t>(lineStride);
  geometry->bandLines = static_cast<std::int32_t>(bandLines);
  geometry->bandBytes = static_cast<std::int32_t>(bandBytes);
  return {};
}

void BandBuffer::Release::operator()(std::uint8_t* bytes) const {
  platform::releaseZeroedMemory(bytes, size);
}

// Pages that read as zero until written (and page-aligned, which the kernel
// copies into fastest): every stored line writes its bytes and padding, and
// a short band is returned to zero after its lines before it is handed
// over, so no byte the library sees is left from before, and pages no line
// reaches never cost memory (a one-line image of 4 MB lines costs 4 MB, not
// a band of 512 such lines).
bool BandBuffer::obtain(std::int32_t bytes) {
  size_ = bytes == 0 ? 1 : static_cast<std::size_t>(bytes);
  bytes_ =
      std::unique_ptr<std::uint8_t[], Release>(platform::obtainZeroedMemory(size_), Release{size_});
  return bytes_ != nullptr;
}

void BandBuffer::clearFrom(std::size_t offset) {
  platform::returnToZero(bytes_.get() + offset, size_ - offset);
}

bool streamPixelBlocks(InputBuffer& in, const RasterLibrary& library, StatusChannel& status,
                       const JobHeader& header, std::int32_t tileLines) {
  LineGeometry geometry;
  const std::string problem = computeLineGeometry(header, tileLines, &geometry);
  if (!problem.empty()) {
    // Only a block that is due needs the geometry.
    if (header.lineCount <= 0) return true;
    status.writeStatus(protocol::kGeometryUnworkable + problem);
    return false;
  }
  BandBuffer band;
  if (!band.obtain(geometry.bandBytes)) return false;

  const bool swap = header.bitsPerPixel == 24 && header.rgbOrder;
  const auto lineBytes = static_cast<std::size_t>(geometry.lineBytes);
  const auto stride = static_cast<std::size_t>(geometry.lineStride);
  std::int32_t fillBytes = 0;
  std::int32_t linesHandedOver = 0;
  while (linesHandedOver < header.lineCount) {
    if (!in.good()) return false;
    std::uint8_t lengthBytes[4];
    if (!in.readExact(lengthBytes, sizeof lengthBytes)) return false;
    const std::int32_t blockLength = decodeLittleEndian(lengthBytes);
    // A negative length would make the block endless.
    if (blockLength < 0 || blockLength % geometry.lineBytes != 0) {
      status.writeStatus(protocol::kBlockLengthWrong);
      return false;
    }
    std::int32_t blockLines = blockLength / geometry.lineBytes;
    while (blockLines > 0) {
      // Lines are read in runs that end at the block's end, the band's end
      // or the last line due, whichever comes first.
      const std::int32_t bandLine = fillBytes / geometry.lineStride;
      const std::int32_t untilHandOver =
          std::min(geometry.bandLines, header.lineCount - linesHandedOver) - bandLine;
      const std::int32_t run = std::min(blockLines, untilHandOver);
      std::uint8_t* first = band.data() + fillBytes;
      if (!in.readLines(first, lineBytes, stride, static_cast<std::size_t>(run))) {
        status.writeStatus(protocol::kLineIncomplete);
        return false;
      }
      prepareLines(first, run, geometry, swap);
      blockLines -= run;
      fillBytes += run * geometry.lineStride;
      if (run < untilHandOver) continue;

      // The library sees the band as if it were cleared after every
      // hand-over: each stored line overwrites its bytes and padding, and a
      // last, shorter band gets zeros after its lines. Clearing the whole
      // band each time would cost a pass over memory per band.
      if (fillBytes < geometry.bandBytes) band.clearFrom(static_cast<std::size_t>(fillBytes));
      if (library.ProcessData(band.data(), fillBytes, -geometry.bandLines) != 0) {
        status.writeLibraryError(library, protocol::kBandRefused);
        return false;
      }
      linesHandedOver += geometry.bandLines;
      fillBytes = 0;
      if (linesHandedOver >= header.lineCount) break;  // surplus stays unread
    }
    status.writeStatus(protocol::kBlockConsumed);
  }
  return true;
}

}  // namespace korvane
