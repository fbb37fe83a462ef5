#include "converter/channel/job_header.h"

#include <limits>

#include "converter/channel/protocol_texts.h"

namespace korvane {
namespace {

constexpr std::int32_t kTileLinesDefault = 256;

}  // namespace

bool readJobHeader(InputBuffer& in, JobHeader* header) {
  if (!in.readLine(&header->firstText) || !in.readLine(&header->secondText) ||
      !in.readLine(&header->thirdText) || !in.readNumber(&header->pixelsPerLine) ||
      !in.readNumber(&header->lineCount) || !in.readNumber(&header->bitsPerPixel) ||
      !in.readNumber(&header->valueCount)) {
    return false;
  }
  // The library gets each text up to its first NUL: a text holding one
  // cannot reach it as read.
  for (const std::string* text : {&header->firstText, &header->secondText, &header->thirdText}) {
    if (text->find('\0') != std::string::npos) return false;
  }
  // CreateMap gets the line count negated.
  if (header->lineCount == std::numeric_limits<std::int32_t>::min()) {
    return false;
  }
  header->values.clear();
  for (std::int32_t k = 0; k < header->valueCount; ++k) {
    std::int32_t value;
    if (!in.readNumber(&value)) return false;
    header->values.push_back(value);
  }
  if (!in.readWord(&header->channelOrder)) return false;
  header->rgbOrder = header->channelOrder == "RGB";
  header->hasThirdText = header->thirdText.empty() ? 0 : 1;
  return true;
}

bool readHeaderAndCreateMap(InputBuffer& in, const RasterLibrary& library, Platform& platform,
                            StatusChannel& status, JobHeader* header, std::int32_t* tileLines) {
  // A header that cannot be read ends the run before the library hears of
  // it, as a stream that fails where a pixel block is due does.
  if (!readJobHeader(in, header)) return false;

  *tileLines = kTileLinesDefault;
  const std::int32_t created = library.CreateMap(
      header->firstText.c_str(), header->thirdText.c_str(), header->secondText.c_str(),
      header->pixelsPerLine, -header->lineCount, header->bitsPerPixel, header->valueCount,
      header->values.empty() ? nullptr : header->values.data(), tileLines, header->hasThirdText);
  if (created != 0) {
    status.writeLibraryError(library, protocol::kCreateMapFailed);
    return false;
  }
  if (!platform.setStandardInputBinary()) {
    status.writeSystemError(protocol::kBinarySwitchFailed);
    return false;
  }
  // Only the header's line end is dropped: a job replayed from a file has
  // its first block in the buffer too.
  in.discardThroughLineFeed();
  status.writeStatus(protocol::kMapCreated);
  header->values = std::vector<std::int32_t>();
  return true;
}

}  // namespace korvane
