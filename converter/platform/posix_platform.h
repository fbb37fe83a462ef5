// The POSIX platform over any pair of descriptors: the process's standard
// streams in the program, a pipe or a closed descriptor in tests.
#ifndef KORVANE_CONVERTER_PLATFORM_POSIX_PLATFORM_H_
#define KORVANE_CONVERTER_PLATFORM_POSIX_PLATFORM_H_

#include "converter/platform/platform.h"

namespace korvane {

class PosixPlatform : public Platform, private ByteSource {
 public:
  PosixPlatform(int input, int output) : input_(input), output_(output) {}

  void* loadRasterLibraryFile() override;
  void* findExport(void* library, const char* name) override;
  bool standardHandleUsable(StandardHandle handle) override;
  bool setStandardInputBinary() override;
  ByteSource& standardInput() override { return *this; }
  void systemErrorText(char* buffer, std::size_t capacity) override;

 private:
  std::ptrdiff_t read(void* destination, std::size_t size) override;
  std::ptrdiff_t readLines(std::uint8_t* first, std::size_t lineBytes, std::size_t stride,
                           std::size_t lines) override;

  int input_;
  int output_;
};

}  // namespace korvane

#endif  // KORVANE_CONVERTER_PLATFORM_POSIX_PLATFORM_H_
