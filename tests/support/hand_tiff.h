// TIFF files built byte by byte, for what libtiff will not write: damaged
// and hostile files, declared sizes without the data, old-style JPEG.
#ifndef KORVANE_TESTS_SUPPORT_HAND_TIFF_H_
#define KORVANE_TESTS_SUPPORT_HAND_TIFF_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace korvane::testing {

struct HandTiffEntry {
  std::uint16_t tag;
  // 2 ASCII (values are its bytes), 3 SHORT, 4 LONG, 12 DOUBLE (values are
  // two words a number, as doubleWords() gives them)
  std::uint16_t type;
  std::vector<std::uint32_t> values;
};

// The words of DOUBLE values, as a HandTiffEntry holds them.
inline std::vector<std::uint32_t> doubleWords(const std::vector<double>& numbers) {
  std::vector<std::uint32_t> words;
  for (const double number : numbers) {
    std::uint64_t bits;
    std::memcpy(&bits, &number, sizeof bits);
    words.push_back(static_cast<std::uint32_t>(bits));
    words.push_back(static_cast<std::uint32_t>(bits >> 32));
  }
  return words;
}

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
    const std::size_t count = entry.type == 12 ? entry.values.size() / 2 : entry.values.size();
    put(directory, static_cast<std::uint32_t>(count), 4);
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
