// JPEG fixtures written with libjpeg itself.
#ifndef KORVANE_TESTS_SUPPORT_JPEG_FILES_H_
#define KORVANE_TESTS_SUPPORT_JPEG_FILES_H_

// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::testing {

// `samples` (rows of `components` 8-bit samples in `space`) as a JPEG at
// quality 85, progressive when asked.
bool writeJpeg(const std::string& path, int width, int height, int components, J_COLOR_SPACE space,
               bool progressive, const std::vector<std::uint8_t>& samples);

}  // namespace korvane::testing

#endif  // KORVANE_TESTS_SUPPORT_JPEG_FILES_H_
