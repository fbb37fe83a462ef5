// TIFF files built byte by byte, for what libtiff will not write: damaged
// and hostile files, declared sizes without the data, old-style JPEG.
#ifndef KORVANE_TESTS_SUPPORT_HAND_TIFF_H_
#define KORVANE_TESTS_SUPPORT_HAND_TIFF_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::testing {

struct HandTiffEntry {
  std::uint16_t tag;
  std::uint16_t type;  // 2 ASCII (values are its bytes), 3 SHORT, 4 LONG
  std::vector<std::uint32_t> values;
};

// Where `data` starts in the file handTiff() makes.
constexpr std::uint32_t kHandTiffDataAt = 8;

// A little-endian TIFF of one directory: the header, `data` at
// kHandTiffDataAt, the directory (entries sorted by tag), then the values
// that do not fit in an entry.
inline std::string handTiff(std::vector<HandTiffEntry> entries, const std::string& data) {
  std::sort(entries.begin(), entries.end(),
            [](const HandTiffEntry& a, const HandTiffEntry& b) { return a.tag < b.tag; });
  std::string file = "II*";
  file += '\0';
  const auto put = [](std::string& to, std::uint32_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) to += static_cast<char>((value >> (8 * k)) & 0xff);
  };
  const std::uint32_t directoryAt = kHandTiffDataAt + static_cast<std::uint32_t>(data.size());
  put(file, directoryAt, 4);
  file += data;
  std::string directory, beyond;
  put(directory, static_cast<std::uint32_t>(entries.size()), 2);
  const std::uint32_t beyondAt =
      directoryAt + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  for (const HandTiffEntry& entry : entries) {
    const int size = entry.type == 2 ? 1 : entry.type == 3 ? 2 : 4;
    std::string value;
    for (std::uint32_t v : entry.values) put(value, v, size);
    put(directory, entry.tag, 2);
    put(directory, entry.type, 2);
    put(directory, static_cast<std::uint32_t>(entry.values.size()), 4);
    if (value.size() <= 4) {
      value.resize(4, '\0');
      directory += value;
    } else {
      put(directory, beyondAt + static_cast<std::uint32_t>(beyond.size()), 4);
      beyond += value;
      if (beyond.size() % 2 != 0) beyond += '\0';
    }
  }
  put(directory, 0, 4);
  return file + directory + beyond;
}

}  // namespace korvane::testing

#endif  // KORVANE_TESTS_SUPPORT_HAND_TIFF_H_
