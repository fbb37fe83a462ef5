#include "converter/channel/status_lines.h"

#include <charconv>
#include <cstring>

#include "converter/channel/protocol_texts.h"

namespace korvane {
namespace {

constexpr std::int32_t kLibraryTextCapacity = 500;
constexpr std::size_t kSystemTextCapacity = 200;

// A text from the library or the system goes out as it came, except that a
// line break in it becomes a space: one event is one line, and a text must
// not be able to add lines of its own (an "OK(2)" after a failure).
std::string_view oneLine(char* text) {
  const std::size_t length = std::strlen(text);
  for (std::size_t k = 0; k < length; ++k) {
    if (text[k] == '\n' || text[k] == '\r') text[k] = ' ';
  }
  return std::string_view(text, length);
}

}  // namespace

void StatusChannel::writeLine(std::string_view prefix, std::string_view text) {
  // Allocates nothing: the finishing stage reports while the worker runs and
  // must not fail there.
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
  writeLine(prefix, oneLine(text));
}

void StatusChannel::writeProgress(std::int32_t value) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  writeLine(protocol::kProgress, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void StatusChannel::writeSystemError(std::string_view prefix) {
  char text[kSystemTextCapacity + 1];
  text[0] = '\0';
  platform_.systemErrorText(text, kSystemTextCapacity);
  text[kSystemTextCapacity] = '\0';
  writeLine(prefix, oneLine(text));
}

}  // namespace korvane
