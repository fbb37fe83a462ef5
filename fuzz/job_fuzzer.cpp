// Fuzzes a whole job in-process: the input is standard input (header and
// blocks) after a few bytes that script the raster library, so library
// misbehaviour is fuzzed with the stream. The library checks the contract on
// every call and aborts when the converter breaks it.
//
// Input: [flags] [tile] [chunk] [text length] [error text ...] [standard input ...]

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "converter/channel/status_lines.h"
#include "converter/job/job_driver.h"
#include "tests/support/fake_platform.h"

namespace {

// The library's answers for one input; the defaults accept every call and leave the tile size
// alone.
struct Script {
  std::int32_t createResult = 0;
  // Counted from 1; 0 refuses no call, because the count is raised before it is compared.
  int processFailAt = 0;
  std::int32_t closeResult = 0;
  bool fillErrorBuffer = false;
  bool setTileLines = false;
  std::int32_t tileLines = 256;
  std::string errorText;
};

// What the library has been told, to check each call against.
struct Seen {
  bool created = false;
  std::int64_t lineCount = 0;
  std::int64_t lineBytes = 0;
  std::int64_t stride = 0;
  std::int32_t tileLines = 0;
  std::int64_t linesReceived = 0;
  bool shortBandSeen = false;
  int processCalls = 0;
  bool closed = false;
};

// Global because the entry points are plain C functions with no context argument to carry them.
Script script;
Seen seen;

void require(bool condition) {
  if (!condition) std::abort();
}

std::int32_t fuzzCreateMap(const char* firstText, const char* thirdText, const char* secondText,
                           std::int32_t pixelsPerLine, std::int32_t negatedLineCount,
                           std::int32_t bitsPerPixel, std::int32_t valueCount,
                           const std::int32_t* values, std::int32_t* tileLines,
                           std::int32_t hasThirdText) {
  require(!seen.created && firstText && thirdText && secondText && tileLines);
  // The converter must set 256 before the call, so a library that leaves the value alone still
  // gets a usable tile size.
  require(*tileLines == 256);
  require(hasThirdText == (thirdText[0] != '\0' ? 1 : 0));
  require((valueCount > 0) == (values != nullptr));
  for (std::int32_t k = 0; k < valueCount; ++k) (void)values[k];  // readable, every one
  seen.created = true;
  // Widened before the sign is turned, so even the lowest 32-bit value negates without overflow.
  seen.lineCount = -std::int64_t{negatedLineCount};
  // Bits round up to whole bytes, then bytes to a multiple of four: 10 pixels of 1 bit make 2 line
  // bytes and a stride of 4.
  seen.lineBytes = (std::int64_t{pixelsPerLine} * bitsPerPixel + 7) / 8;
  seen.stride = (seen.lineBytes + 3) / 4 * 4;
  if (script.setTileLines) *tileLines = script.tileLines;
  seen.tileLines = *tileLines;
  return script.createResult;
}

std::int32_t fuzzProcessData(std::uint8_t* band, std::int32_t byteCount,
                             std::int32_t negatedBandLines) {
  // Bands may come only after a successful create, before the close, and not after a short band.
  require(seen.created && script.createResult == 0 && !seen.closed && !seen.shortBandSeen);
  require(seen.lineBytes > 0 && seen.tileLines > 0);
  // A band is two tiles high, 512 lines for a tile of 256. The line argument stays at the full
  // -512 even for a short last band; only byteCount tells how many lines it holds.
  const std::int64_t bandLines = 2 * std::int64_t{seen.tileLines};
  require(negatedBandLines == -bandLines);
  require(byteCount > 0 && byteCount % seen.stride == 0 && byteCount <= bandLines * seen.stride);
  const std::int64_t lines = byteCount / seen.stride;
  for (std::int64_t k = 0; k < lines; ++k) {
    // The padding between the line's bytes and the stride must be zero.
    for (std::int64_t b = seen.lineBytes; b < seen.stride; ++b)
      require(band[k * seen.stride + b] == 0);
    (void)band[k * seen.stride];
  }
  // Only the last band may be shorter, and it ends the image.
  seen.linesReceived += lines;
  require(seen.linesReceived <= seen.lineCount);
  if (lines < bandLines) {
    seen.shortBandSeen = true;
    require(seen.linesReceived == seen.lineCount);
  }
  return ++seen.processCalls == script.processFailAt ? 1 : 0;
}

std::int32_t fuzzCloseMap() {
  require(seen.created && !seen.closed);
  // Closing is allowed only once every line has arrived; a negative line count expects none.
  require(seen.linesReceived == (seen.lineCount > 0 ? seen.lineCount : 0));
  seen.closed = true;
  return script.closeResult;
}

void fuzzGetLastErrorQuarnel(char* buffer, std::int32_t capacity) {
  require(capacity == 500);
  if (script.fillErrorBuffer) {
    // Fills the buffer to its last byte with no terminating NUL, so the converter has to stop at
    // the capacity by itself.
    std::memset(buffer, 'e', 500);
  } else {
    std::strncpy(buffer, script.errorText.c_str(), 500);
  }
}

// fuzzCloseMap leaves this count alone, so another thread can read it while the close runs.
std::int32_t fuzzGetMonitorData() { return seen.processCalls; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // One process runs many inputs, so nothing may carry over from the last one.
  script = Script();
  seen = Seen();
  const std::uint8_t flags = data[0];
  // Creation fails only when both low bits are set; the next two bits pick the refused band, 1 to
  // 3, or none.
  script.createResult = (flags & 3) == 3 ? 1 : 0;
  script.processFailAt = (flags >> 2) & 3;
  script.closeResult = (flags >> 4) & 1;
  script.fillErrorBuffer = (flags >> 5) & 1;
  switch (flags >> 6) {
    case 0:
      break;
    case 1:
      script.setTileLines = true, script.tileLines = 1 + data[1] % 8;
      break;
    case 2:
      script.setTileLines = true, script.tileLines = 1 + data[1];
      break;
    default:
      // Covers zero and negative tile sizes: a byte of 5 gives -5, 0 gives 0 and 251 gives 5.
      // fuzzProcessData aborts if a band arrives with a size that is not positive.
      script.setTileLines = true, script.tileLines = -static_cast<std::int8_t>(data[1]);
      break;
  }
  const std::size_t chunk = data[2] == 0 ? 1 << 20 : data[2];
  // The stated length is cut to the bytes present: with 10 bytes of input and a length of 200, the
  // text takes 6 and standard input is empty.
  const std::size_t textLength = std::min<std::size_t>(data[3], size - 4);
  script.errorText.assign(reinterpret_cast<const char*>(data + 4), textLength);
  const std::size_t start = 4 + textLength;

  korvane::testing::PlatformScript platformScript;
  platformScript.chunk = chunk;
  korvane::testing::FakePlatform platform(
      std::string(reinterpret_cast<const char*>(data + start), size - start), platformScript,
      nullptr);

  // Filled by hand, so the loading and binding step is not part of the run.
  korvane::RasterLibrary library;
  library.CreateMap = fuzzCreateMap;
  library.ProcessData = fuzzProcessData;
  library.CloseMap = fuzzCloseMap;
  library.GetLastErrorQuarnel = fuzzGetLastErrorQuarnel;
  library.GetMonitorData = fuzzGetMonitorData;
  std::ostringstream output;
  korvane::StatusChannel status(output, platform);
  const korvane::ExitStatus result = korvane::runJobPhases(library, platform, status);

  // Success only with every line handed over and the map closed; failure
  // never with the success line, whatever the library's texts hold.
  std::istringstream lines(output.str());
  bool successLine = false;
  for (std::string line; std::getline(lines, line);) {
    // Whole lines are compared, so the same words inside a longer line do not count.
    successLine = successLine || line == "OK(2): Map conversion sucessfull!";
  }
  if (result == korvane::ExitStatus::kSuccess) {
    require(seen.closed && script.closeResult == 0 && successLine);
  } else {
    require(result == korvane::ExitStatus::kFailure && !successLine);
  }
  return 0;
}
