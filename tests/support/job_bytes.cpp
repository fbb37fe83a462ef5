/*
 * Builds job input as header text and length-prefixed binary blocks, and works out the record
 * lines that input should lead to. Lines from imageLines can go through blocks to become input and
 * also to expectedBands, whose result has the same form as what callsNamed picks from a record.
 * The functions share no state, so they can be called in any order.
 */
#include "tests/support/job_bytes.h"

#include <random>

#include "tests/fake/fake_library.h"

namespace korvane::testing {

std::string headerText(const Header& header) {
  const std::string& end = header.lineEnd;
  // The defaults give "out/map.tif", "A title", an empty line, "4 2 24 0" and "BGR". The fourth
  // number counts the values that follow it.
  std::string text = header.firstText + end + header.secondText + end + header.thirdText + end +
                     std::to_string(header.pixelsPerLine) + ' ' + std::to_string(header.lineCount) +
                     ' ' + std::to_string(header.bitsPerPixel) + ' ' +
                     std::to_string(header.values.size());
  for (std::int32_t value : header.values) text += ' ' + std::to_string(value);
  return text + end + header.channelOrder + end;
}

std::string lengthPrefix(std::int32_t length) {
  // A negative length keeps its two's complement bits: -1 gives four ff bytes, while 300 gives 2c
  // 01 00 00, lowest byte first.
  const auto value = static_cast<std::uint32_t>(length);
  std::string bytes(4, '\0');
  for (int k = 0; k < 4; ++k) bytes[k] = static_cast<char>((value >> (8 * k)) & 0xff);
  return bytes;
}

std::string block(const std::vector<std::string>& lines) {
  std::string data;
  for (const std::string& line : lines) data += line;
  return lengthPrefix(static_cast<std::int32_t>(data.size())) + data;
}

std::vector<std::string> imageLines(std::size_t lineBytes, std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::string> lines(count, std::string(lineBytes, '\0'));
  for (std::string& line : lines) {
    for (char& byte : line) byte = static_cast<char>(random() & 0xff);
  }
  return lines;
}

std::string blocks(const std::vector<std::string>& lines, std::size_t linesPerBlock) {
  std::string out;
  // linesPerBlock must be above 0, or the loop never advances. Five lines by two make blocks of 2,
  // 2 and 1.
  for (std::size_t first = 0; first < lines.size(); first += linesPerBlock) {
    const std::size_t last = std::min(lines.size(), first + linesPerBlock);
    out += block({lines.begin() + first, lines.begin() + last});
  }
  return out;
}

std::vector<std::string> expectedBands(const Header& header, std::int32_t tileLines,
                                       const std::vector<std::string>& lines) {
  const std::size_t bandLines = 2 * static_cast<std::size_t>(tileLines);
  std::vector<std::string> bands;
  const std::size_t due = std::min(lines.size(), static_cast<std::size_t>(header.lineCount));
  for (std::size_t first = 0; first < due; first += bandLines) {
    std::string band;
    for (std::size_t k = first; k < std::min(due, first + bandLines); ++k) {
      // Each line is modelled as BGR, zero-padded to a multiple of 4 bytes: three 24-bit pixels, 9
      // bytes, become 12.
      std::string line = lines[k];
      if (header.bitsPerPixel == 24 && header.channelOrder == "RGB") {
        for (std::size_t p = 0; p + 2 < line.size(); p += 3) std::swap(line[p], line[p + 2]);
      }
      while (line.size() % 4 != 0) line += '\0';
      band += line;
    }
    // A short last band still names the full line count: five lines with tileLines 2 give bands of
    // 4 and 1 lines, both marked -4.
    bands.push_back(
        "ProcessData " + std::to_string(band.size()) + " -" + std::to_string(bandLines) + ' ' +
        fake::digest(reinterpret_cast<const std::uint8_t*>(band.data()), band.size()) + " 1");
  }
  return bands;
}

std::vector<std::string> callsNamed(const std::vector<std::string>& record,
                                    const std::string& call) {
  std::vector<std::string> calls;
  for (const std::string& line : record) {
    if (line.compare(0, call.size(), call) == 0) calls.push_back(line);
  }
  return calls;
}

}  // namespace korvane::testing
