// Reads every line of an image as korvane-run does and throws it away: the
// cost of decoding alone, for the map benchmark.
//   read_image IMAGE

#include <cstdio>
#include <vector>

#include "imagein/image_source.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: read_image IMAGE\n");
    return 2;
  }
  std::string error;
  auto image = korvane::imagein::openImage(argv[1], &error);
  if (image == nullptr) {
    std::fprintf(stderr, "read_image: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::uint8_t> line(image->format().lineBytes());
  for (std::int32_t y = 0; y < image->format().height; ++y) {
    if (!image->readLine(line.data())) {
      std::fprintf(stderr, "read_image: %s\n", image->error().c_str());
      return 1;
    }
  }
  return 0;
}
