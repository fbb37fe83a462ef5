#include "channel/status_lines.h"

#include <charconv>
#include <cstring>

#include "platform/platform.h"

namespace korvane {
namespace {

constexpr std::int32_t kLibraryTextCapacity = 500;
constexpr std::size_t kSystemTextCapacity = 200;

}  // namespace

void StatusChannel::writeLine(std::string_view prefix, std::string_view text) {
  // Writes nothing on the heap: the finishing stage reports while the worker
  // runs and must not fail there.
  out_.write(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.put('\n');
  out_.flush();
}

void StatusChannel::writeStatus(std::string_view text) { writeLine(text, {}); }

void StatusChannel::writeLibraryError(const RasterLibrary& library, std::string_view prefix) {
  char text[kLibraryTextCapacity + 1];
  // A library that writes nothing must not leave stack garbage in the line.
  text[0] = '\0';
  library.GetLastErrorQuarnel(text, kLibraryTextCapacity);
  text[kLibraryTextCapacity] = '\0';
  writeLine(prefix, std::string_view(text, std::strlen(text)));
}

void StatusChannel::writeProgress(std::int32_t value) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  writeLine("STAT(FinishMap): ", std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void StatusChannel::writeSystemError(std::string_view prefix) {
  char text[kSystemTextCapacity + 1];
  text[0] = '\0';
  platform::systemErrorText(text, kSystemTextCapacity);
  text[kSystemTextCapacity] = '\0';
  writeLine(prefix, std::string_view(text, std::strlen(text)));
}

}  // namespace korvane
