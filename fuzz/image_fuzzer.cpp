// Fuzzes korvane-run's image readers: any bytes, as a file, opened and read
// line by line within a bound on the work: no crash, no leak, a text for
// every refusal and every failed line.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "imagein/image_source.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The most line bytes one input may make the reader decode.
constexpr std::size_t kMostBytesRead = std::size_t{64} << 20;

const std::string& scratchPath() {
  static const std::string path = [] {
    char name[] = "/tmp/image-fuzz-XXXXXX";
    const int descriptor = mkstemp(name);
    require(descriptor >= 0);
    close(descriptor);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream file(scratchPath(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    require(file.good());
  }
  std::string error;
  const auto image = korvane::imagein::openImage(scratchPath(), &error);
  if (image == nullptr) {
    require(!error.empty());
    return 0;
  }
  const korvane::imagein::ImageFormat& format = image->format();
  require(format.width > 0 && format.height > 0 && format.lineBytes() > 0);
  if (format.lineBytes() > kMostBytesRead) return 0;
  std::vector<std::uint8_t> line(format.lineBytes());
  std::size_t read = 0;
  for (std::int32_t y = 0; y < format.height && read + line.size() <= kMostBytesRead; ++y) {
    if (!image->readLine(line.data())) {
      require(!image->error().empty());
      break;
    }
    read += line.size();
  }
  return 0;
}
