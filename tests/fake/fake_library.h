// A scripted stand-in for the raster library. The same state serves the
// in-process tests (through fakeRasterLibrary()) and the fake libQuarnel.so
// that the real program loads (scripted by environment variables, see
// scriptFromEnvironment). Every call is recorded, one text line each; the
// .so also appends each line to a file the test reads back.
//
// CloseMap is deterministic for the polling tests: with a progress script of
// N values it returns only after GetMonitorData has been called N times, the
// k-th call returning the k-th value (later calls repeat the last one). A
// test's clock (tests/support/fake_platform.h) can ask whether CloseMap is
// waiting for a poll, so the finishing stage runs without real waits.
#ifndef KORVANE_TESTS_FAKE_FAKE_LIBRARY_H_
#define KORVANE_TESTS_FAKE_FAKE_LIBRARY_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "converter/rasterlib/raster_library.h"

namespace korvane::fake {

struct FakeScript {
  std::int32_t createResult = 0;
  std::int32_t processResult = 9;  // returned by call number processFailAt
  int processFailAt = 0;           // 1-based; 0: every band is accepted
  std::int32_t closeResult = 0;
  std::int32_t tileLines = 0;  // set by CreateMap unless 0
  std::vector<std::int32_t> progress;
  std::string errorText = "fake library error";
  bool errorFillsBuffer = false;  // the whole capacity, no NUL
  bool scribble = false;          // ProcessData overwrites the whole band
  int crashAt = 0;                // ProcessData call (1-based) that aborts the process
  std::string recordPath;         // empty: keep the record in memory only
};

// FAKE_QUARNEL_CREATE_RESULT, _PROCESS_RESULT, _PROCESS_FAIL_AT,
// _CLOSE_RESULT, _TILE_LINES, _PROGRESS (comma-separated), _ERROR_TEXT,
// _ERROR_FILL (1: fill the buffer), _SCRIBBLE (1), _CRASH_AT, _RECORD (file
// path).
//
// A band is recorded as "ProcessData <bytes> <third> <digest> <tail>", where
// tail is 1 when every byte after the lines, up to the band's full size
// (lines of the third argument at the stride CreateMap implied), is zero.
FakeScript scriptFromEnvironment();

// FNV-1a, 64 bits, as lowercase hex: the record's digest of a band.
std::string digest(const std::uint8_t* bytes, std::size_t size);
std::string hex(const std::string& text);

class FakeLibrary {
 public:
  static FakeLibrary& instance();

  void reset(FakeScript script);
  std::vector<std::string> record();

  std::int32_t createMap(const char* firstText, const char* thirdText, const char* secondText,
                         std::int32_t pixelsPerLine, std::int32_t negatedLineCount,
                         std::int32_t bitsPerPixel, std::int32_t valueCount,
                         const std::int32_t* values, std::int32_t* tileLines,
                         std::int32_t hasThirdText);
  std::int32_t processData(std::uint8_t* band, std::int32_t byteCount,
                           std::int32_t negatedBandLines);
  std::int32_t closeMap();
  void getLastError(char* buffer, std::int32_t capacity);
  std::int32_t getMonitorData();

  // Adds a line to the record, for what the test's platform sees.
  void noteEvent(const std::string& line);
  // For a clock that never waits in real time: blocks until CloseMap either
  // waits for its next scripted poll (true) or has returned (false).
  bool closeWantsPoll();

 private:
  void note(const std::string& line);  // REQUIRES: mutex_ held

  std::mutex mutex_;
  std::condition_variable polled_;  // a poll, or CloseMap starting or returning
  FakeScript script_;
  std::vector<std::string> record_;
  int processCalls_ = 0;
  std::size_t lineStride_ = 0;
  std::size_t monitorCalls_ = 0;
  int closeState_ = 0;  // 0 not started, 1 running, 2 returned
};

// A record filled with the fake's entry points, for in-process runs.
RasterLibrary fakeRasterLibrary();

}  // namespace korvane::fake

#endif  // KORVANE_TESTS_FAKE_FAKE_LIBRARY_H_
