// Windows implementation of the platform seam (32-bit console program).

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "converter/platform/platform.h"

namespace korvane {
namespace {

constexpr const char kRasterLibraryFile[] = "Quarnel.dll";

// Standard input is read through its handle, which never translates: the
// header's CR LF line ends are the header reader's to handle, and bytes read
// ahead of the binary switch stay the pixel bytes they are.
HANDLE inputHandle() { return GetStdHandle(STD_INPUT_HANDLE); }

std::ptrdiff_t readHandle(void* destination, std::size_t size) {
  DWORD got = 0;
  const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (ReadFile(inputHandle(), destination, want, &got, nullptr)) return got;
  // A pipe whose writer has gone is the end of input.
  return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

class WindowsPlatform : public Platform, private ByteSource {
 public:
  void* loadRasterLibraryFile() override {
    return reinterpret_cast<void*>(LoadLibraryA(kRasterLibraryFile));
  }

  void* findExport(void* library, const char* name) override {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
  }

  bool standardHandleUsable(StandardHandle handle) override {
    const HANDLE h =
        GetStdHandle(handle == StandardHandle::kOutput ? STD_OUTPUT_HANDLE : STD_INPUT_HANDLE);
    // A process started without the handle gets none at all (null), which
    // is no more usable than the invalid-handle value.
    return h != INVALID_HANDLE_VALUE && h != nullptr;
  }

  bool setStandardInputBinary() override { return _setmode(_fileno(stdin), _O_BINARY) != -1; }

  ByteSource& standardInput() override { return *this; }

  void systemErrorText(char* buffer, std::size_t capacity) override {
    if (capacity == 0) return;
    if (strerror_s(buffer, capacity, errno) != 0) buffer[0] = '\0';
  }

 private:
  std::ptrdiff_t read(void* destination, std::size_t size) override {
    return readHandle(destination, size);
  }

  std::ptrdiff_t readLines(std::uint8_t* first, std::size_t lineBytes, std::size_t stride,
                           std::size_t lines) override {
    // No scatter read here: back-to-back lines in one read, padded ones one
    // at a time.
    return readHandle(first, stride == lineBytes ? lineBytes * lines : lineBytes);
  }
};

}  // namespace

namespace platform {

Platform& processPlatform() {
  static WindowsPlatform platform;
  return platform;
}

void prepareProcess() {
  // The library is searched for by the bare name in the program's folder
  // and the system's, never in the current folder (or PATH), where anyone
  // who can write there could plant one. Systems without the call (before
  // Windows 8 and its update for 7) at least lose the current folder.
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  const auto setDefaultDllDirectories =
      reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetDefaultDllDirectories")));
  if (setDefaultDllDirectories == nullptr ||
      !setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                                LOAD_LIBRARY_SEARCH_USER_DIRS)) {
    SetDllDirectoryA("");
  }
  // No error dialogs when the library or one it needs is missing.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

int processExitCode(int status) { return status; }

std::uint8_t* obtainZeroedMemory(std::size_t bytes) {
  // Committed pages read as zero and cost nothing until written.
  return static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

void releaseZeroedMemory(std::uint8_t* memory, std::size_t) { VirtualFree(memory, 0, MEM_RELEASE); }

void returnToZero(std::uint8_t* at, std::size_t bytes) { std::memset(at, 0, bytes); }

}  // namespace platform
}  // namespace korvane
