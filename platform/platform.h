// The operating-system seam of the converter. Everything the job asks of the
// platform (loading the raster library, checking and reading the standard
// streams, error texts, exit codes) goes through these calls, and each
// platform has one source file that implements them. All calls are made from
// the main thread.
#ifndef KORVANE_PLATFORM_PLATFORM_H_
#define KORVANE_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>

namespace korvane::platform {

// Readies the process before the job starts: a controller that goes away must
// make writes to standard output fail, not end the run midway; standard input
// gets the largest pipe buffer the system grants, so blocks stream at speed.
void prepareProcess();

// Loads the raster library by its bare file name through the platform's own
// library search. Returns nullptr when it cannot be loaded. Never unloaded.
void* loadRasterLibraryFile();

// The address of an export of a loaded library, nullptr when it is missing.
void* findExport(void* library, const char* name);

enum class StandardHandle { kOutput, kInput };

// True when the handle is open and usable.
bool standardHandleUsable(StandardHandle handle);

// Switches standard input to binary mode; false when that fails, with the
// reason left for systemErrorText.
bool setStandardInputBinary();

// The platform's message for the last failed call, NUL-terminated within
// `capacity` bytes.
void systemErrorText(char* buffer, std::size_t capacity);

// Reads up to `size` bytes of standard input. Returns the count read, 0 at
// end of input, -1 on an error.
std::ptrdiff_t readStandardInput(void* destination, std::size_t size);

// Reads up to `lines` lines of `lineBytes` bytes each, line k going to
// first + k * stride, in one call where the platform can. Returns the bytes
// read (possibly ending inside a line), 0 at end of input, -1 on an error.
// REQUIRES: lines > 0, stride >= lineBytes > 0.
std::ptrdiff_t readStandardInputLines(std::uint8_t* first, std::size_t lineBytes,
                                      std::size_t stride, std::size_t lines);

// The process exit code for a job status (0, 1 or -1).
int processExitCode(int status);

}  // namespace korvane::platform

#endif  // KORVANE_PLATFORM_PLATFORM_H_
