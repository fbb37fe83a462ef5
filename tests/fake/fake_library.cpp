/*
 * Plays the raster library from one process-wide object that answers by script and keeps a text
 * record of the calls. A run starts with reset(), which clears the record, the counters and the
 * close state along with the old script. createMap then derives the line stride from which
 * processData works out a band's full size. closeMap and getMonitorData, called from different
 * threads, meet on one mutex and one condition variable: closing sleeps until enough polls have
 * come, and closeWantsPoll watches the same state for the test's clock.
 */
#include "tests/fake/fake_library.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace korvane::fake {
namespace {

// The fallback serves an unset variable alone: text that does not start with a number, the empty
// text included, gives 0.
std::int32_t envNumber(const char* name, std::int32_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
}

std::int32_t fakeCreateMap(const char* a, const char* b, const char* c, std::int32_t d,
                           std::int32_t e, std::int32_t f, std::int32_t g, const std::int32_t* h,
                           std::int32_t* i, std::int32_t j) {
  return FakeLibrary::instance().createMap(a, b, c, d, e, f, g, h, i, j);
}
std::int32_t fakeProcessData(std::uint8_t* band, std::int32_t bytes, std::int32_t lines) {
  return FakeLibrary::instance().processData(band, bytes, lines);
}
std::int32_t fakeCloseMap() { return FakeLibrary::instance().closeMap(); }
void fakeGetLastError(char* buffer, std::int32_t capacity) {
  FakeLibrary::instance().getLastError(buffer, capacity);
}
std::int32_t fakeGetMonitorData() { return FakeLibrary::instance().getMonitorData(); }

}  // namespace

FakeScript scriptFromEnvironment() {
  FakeScript script;
  script.createResult = envNumber("FAKE_QUARNEL_CREATE_RESULT", 0);
  script.processResult = envNumber("FAKE_QUARNEL_PROCESS_RESULT", 9);
  script.processFailAt = envNumber("FAKE_QUARNEL_PROCESS_FAIL_AT", 0);
  script.closeResult = envNumber("FAKE_QUARNEL_CLOSE_RESULT", 0);
  script.tileLines = envNumber("FAKE_QUARNEL_TILE_LINES", 0);
  if (const char* progress = std::getenv("FAKE_QUARNEL_PROGRESS")) {
    std::stringstream values(progress);
    std::string value;
    // "10,20" gives two values and an empty variable none. Unlike envNumber, std::stol throws on
    // an item that does not start with a number.
    while (std::getline(values, value, ',')) {
      script.progress.push_back(static_cast<std::int32_t>(std::stol(value)));
    }
  }
  if (const char* text = std::getenv("FAKE_QUARNEL_ERROR_TEXT")) script.errorText = text;
  script.errorFillsBuffer = envNumber("FAKE_QUARNEL_ERROR_FILL", 0) == 1;
  script.scribble = envNumber("FAKE_QUARNEL_SCRIBBLE", 0) == 1;
  script.crashAt = envNumber("FAKE_QUARNEL_CRASH_AT", 0);
  if (const char* path = std::getenv("FAKE_QUARNEL_RECORD")) script.recordPath = path;
  return script;
}

std::string digest(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t k = 0; k < size; ++k) {
    hash = (hash ^ bytes[k]) * 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    // Two digits per byte keep spaces and line breaks out of the record's fields: "A b" becomes
    // 412062.
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

FakeLibrary& FakeLibrary::instance() {
  static FakeLibrary library;
  return library;
}

void FakeLibrary::reset(FakeScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
  record_.clear();
  processCalls_ = 0;
  lineStride_ = 0;
  monitorCalls_ = 0;
  closeState_ = 0;
}

std::vector<std::string> FakeLibrary::record() {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

void FakeLibrary::note(const std::string& line) {
  record_.push_back(line);
  if (script_.recordPath.empty()) return;
  // The file is opened and closed for each line, so the lines already written survive when
  // processData aborts the process later.
  if (FILE* file = std::fopen(script_.recordPath.c_str(), "ab")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

std::int32_t FakeLibrary::createMap(const char* firstText, const char* thirdText,
                                    const char* secondText, std::int32_t pixelsPerLine,
                                    std::int32_t negatedLineCount, std::int32_t bitsPerPixel,
                                    std::int32_t valueCount, const std::int32_t* values,
                                    std::int32_t* tileLines, std::int32_t hasThirdText) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream line;
  line << "CreateMap " << hex(firstText) << ' ' << hex(thirdText) << ' ' << hex(secondText) << ' '
       << pixelsPerLine << ' ' << negatedLineCount << ' ' << bitsPerPixel << ' ' << valueCount
       << ' ';
  if (values == nullptr) {
    line << "null";
  } else {
    for (std::int32_t k = 0; k < valueCount; ++k) line << (k ? "," : "") << values[k];
  }
  // The caller's own value goes into the record, before the script may replace it below.
  line << ' ' << *tileLines << ' ' << hasThirdText;
  note(line.str());
  // Bits are rounded up to bytes, then bytes to a multiple of four: 173 pixels of 24 bits take 519
  // bytes and a stride of 520. The product is formed in 64 bits so that a wide line cannot
  // overflow.
  const std::int64_t lineBytes = (std::int64_t{pixelsPerLine} * bitsPerPixel + 7) / 8;
  lineStride_ = lineBytes > 0 ? static_cast<std::size_t>((lineBytes + 3) / 4 * 4) : 0;
  if (script_.tileLines != 0) *tileLines = script_.tileLines;
  return script_.createResult;
}

std::int32_t FakeLibrary::processData(std::uint8_t* band, std::int32_t byteCount,
                                      std::int32_t negatedBandLines) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++processCalls_;
  // The call that crashes leaves no line in the record. Counting starts at 1, so a crashAt of 0
  // matches no call.
  if (processCalls_ == script_.crashAt) std::abort();
  const auto bytes = static_cast<std::size_t>(byteCount);
  // The line count arrives negated: -7 at a stride of 520 means 3640 bytes.
  const std::size_t capacity = static_cast<std::size_t>(-negatedBandLines) * lineStride_;
  bool tailZero = true;
  for (std::size_t k = bytes; k < capacity; ++k) tailZero = tailZero && band[k] == 0;
  note("ProcessData " + std::to_string(byteCount) + ' ' + std::to_string(negatedBandLines) + ' ' +
       digest(band, bytes) + ' ' + (tailZero ? '1' : '0'));
  // Overwriting comes after the digest and the tail check, which must describe the band as it was
  // sent.
  if (script_.scribble) std::memset(band, 0xaa, capacity);
  return processCalls_ == script_.processFailAt ? script_.processResult : 0;
}

std::int32_t FakeLibrary::closeMap() {
  std::unique_lock<std::mutex> lock(mutex_);
  note("CloseMap");
  closeState_ = 1;
  polled_.notify_all();
  // The wait gives up the mutex, which lets getMonitorData in. Polls made before the close count
  // too, and an empty script ends the wait at once.
  polled_.wait(lock, [this] { return monitorCalls_ >= script_.progress.size(); });
  closeState_ = 2;
  polled_.notify_all();
  return script_.closeResult;
}

void FakeLibrary::noteEvent(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  note(line);
}

bool FakeLibrary::closeWantsPoll() {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto wantsPoll = [this] {
    return closeState_ == 1 && monitorCalls_ < script_.progress.size();
  };
  // After the last scripted poll neither condition holds until closeMap sets state 2, so the
  // caller sleeps through that gap and then gets false.
  polled_.wait(lock, [&] { return closeState_ == 2 || wantsPoll(); });
  return wantsPoll();
}

void FakeLibrary::getLastError(char* buffer, std::int32_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  note("GetLastErrorQuarnel " + std::to_string(capacity));
  const auto room = static_cast<std::size_t>(capacity);
  if (script_.errorFillsBuffer) {
    std::memset(buffer, 'E', room);
    return;
  }
  // strncpy fills the rest of the buffer with zeros, but writes no NUL when the text is as long as
  // the capacity or longer.
  std::strncpy(buffer, script_.errorText.c_str(), room);
}

std::int32_t FakeLibrary::getMonitorData() {
  std::lock_guard<std::mutex> lock(mutex_);
  note("GetMonitorData " + std::to_string(closeState_));
  const auto& progress = script_.progress;
  std::int32_t value = -1;
  if (!progress.empty()) {
    // A script of 7, 9 answers 7, 9, 9 and so on; an empty one answers -1.
    value = progress[monitorCalls_ < progress.size() ? monitorCalls_ : progress.size() - 1];
  }
  ++monitorCalls_;
  polled_.notify_all();
  return value;
}

RasterLibrary fakeRasterLibrary() {
  RasterLibrary library;
  library.CreateMap = fakeCreateMap;
  library.ProcessData = fakeProcessData;
  library.CloseMap = fakeCloseMap;
  library.GetLastErrorQuarnel = fakeGetLastError;
  library.GetMonitorData = fakeGetMonitorData;
  return library;
}

}  // namespace korvane::fake
