// The operating-system seam of the converter. Everything the job asks of
// the system (loading the raster library, checking and reading the standard
// streams, error texts, and the clock of the finishing stage's waits) goes
// through a Platform the job driver is given, so a test can hand it a fake
// that fails any of these on demand. Each system has one source file that
// implements it. Every call is made from the main thread.
#ifndef KORVANE_CONVERTER_PLATFORM_PLATFORM_H_
#define KORVANE_CONVERTER_PLATFORM_PLATFORM_H_

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <cstdint>

namespace korvane {

// Where the job's bytes come from: standard input in the program, memory in
// tests and fuzzing.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes. Returns the count, 0 at end of input, -1 on an
  // error (with the reason left for Platform::systemErrorText). An
  // interrupted read is retried, never reported.
  virtual std::ptrdiff_t read(void* destination, std::size_t size) = 0;
  // Reads up to `lines` lines of `lineBytes` bytes, line k to
  // first + k * stride, in one call where the system can; results as for
  // read(), the count may end inside a line.
  // REQUIRES: lines > 0, stride >= lineBytes > 0.
  virtual std::ptrdiff_t readLines(std::uint8_t* first, std::size_t lineBytes, std::size_t stride,
                                   std::size_t lines) = 0;
};

enum class StandardHandle { kOutput, kInput };

class Platform {
 public:
  virtual ~Platform() = default;

  // Loads the raster library by its bare file name through the system's own
  // library search. Returns nullptr when it cannot be loaded. Never unloaded.
  virtual void* loadRasterLibraryFile() = 0;
  // The address of an export of a loaded library, nullptr when it is missing.
  virtual void* findExport(void* library, const char* name) = 0;

  // True when the handle is open and usable.
  virtual bool standardHandleUsable(StandardHandle handle) = 0;
  // Switches standard input to binary mode; false when that fails, with the
  // reason left for systemErrorText.
  virtual bool setStandardInputBinary() = 0;
  // Standard input, as the job reads it.
  virtual ByteSource& standardInput() = 0;

  // The system's message for the last failed call, NUL-terminated within
  // `capacity` bytes.
  virtual void systemErrorText(char* buffer, std::size_t capacity) = 0;

  // Waits up to `timeout` for `worker` to finish; true once it has. The
  // finishing stage's clock: a test may answer without waiting in real time.
  virtual bool timedJoin(boost::thread& worker, const boost::posix_time::time_duration& timeout) {
    return worker.timed_join(timeout);
  }
};

namespace platform {

// The process's own platform: its standard streams and the system's loader.
Platform& processPlatform();

// Readies the process before the job starts: a controller that goes away
// must make writes to standard output fail, not end the run midway;
// standard input gets the largest pipe buffer the system grants, so blocks
// stream at speed.
void prepareProcess();

// The process exit code for a job status (0, 1 or -1).
int processExitCode(int status);

// Memory for the band: `bytes` bytes that read as zero, costing nothing
// until written. nullptr when it cannot be had. REQUIRES: bytes > 0.
std::uint8_t* obtainZeroedMemory(std::size_t bytes);
void releaseZeroedMemory(std::uint8_t* memory, std::size_t bytes);
// Makes `bytes` bytes from `at` read as zero again, giving whole pages back
// to the system rather than writing them.
void returnToZero(std::uint8_t* at, std::size_t bytes);

}  // namespace platform
}  // namespace korvane

#endif  // KORVANE_CONVERTER_PLATFORM_PLATFORM_H_
