// Job bytes from memory, handed out in pieces of at most `chunk` bytes, so
// tests can show that short reads change nothing. At the end comes the end
// of input, or a read error when `errorAtEnd` names one.
#ifndef KORVANE_TESTS_SUPPORT_MEMORY_SOURCE_H_
#define KORVANE_TESTS_SUPPORT_MEMORY_SOURCE_H_

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "converter/platform/platform.h"

namespace korvane::testing {

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string bytes, std::size_t chunk = 1 << 20, int errorAtEnd = 0)
      : bytes_(std::move(bytes)), chunk_(chunk), errorAtEnd_(errorAtEnd) {}

  std::ptrdiff_t read(void* destination, std::size_t size) override {
    if (next_ == bytes_.size() && errorAtEnd_ != 0) {
      errno = errorAtEnd_;
      return -1;
    }
    const std::size_t count = std::min({size, chunk_, bytes_.size() - next_});
    std::memcpy(destination, bytes_.data() + next_, count);
    next_ += count;
    return static_cast<std::ptrdiff_t>(count);
  }

  std::ptrdiff_t readLines(std::uint8_t* first, std::size_t lineBytes, std::size_t stride,
                           std::size_t lines) override {
    std::size_t done = 0;
    for (std::size_t k = 0; k < lines; ++k) {
      const std::ptrdiff_t got = read(first + k * stride, lineBytes);
      if (got < 0) return done > 0 ? static_cast<std::ptrdiff_t>(done) : -1;
      done += static_cast<std::size_t>(got);
      if (static_cast<std::size_t>(got) < lineBytes) break;
    }
    return static_cast<std::ptrdiff_t>(done);
  }

  std::size_t consumed() const { return next_; }

 private:
  std::string bytes_;
  std::size_t chunk_;
  int errorAtEnd_;
  std::size_t next_ = 0;
};

}  // namespace korvane::testing

#endif  // KORVANE_TESTS_SUPPORT_MEMORY_SOURCE_H_
