// What a controller sends, built for tests: header texts, blocks, images,
// and an independent model of the bands the library must receive.
#ifndef KORVANE_TESTS_SUPPORT_JOB_BYTES_H_
#define KORVANE_TESTS_SUPPORT_JOB_BYTES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::testing {

struct Header {
  std::string firstText = "out/map.tif";
  std::string secondText = "A title";
  std::string thirdText;
  std::int32_t pixelsPerLine = 4;
  std::int32_t lineCount = 2;
  std::int32_t bitsPerPixel = 24;
  std::vector<std::int32_t> values;
  std::string channelOrder = "BGR";
  std::string lineEnd = "\n";
};

std::string headerText(const Header& header);
std::string lengthPrefix(std::int32_t length);
// A block holding these lines back to back.
std::string block(const std::vector<std::string>& lines);
// `count` lines of `lineBytes` pseudo-random bytes.
std::vector<std::string> imageLines(std::size_t lineBytes, std::size_t count,
                                    std::uint32_t seed = 1);
// The whole image in blocks of `linesPerBlock` lines.
std::string blocks(const std::vector<std::string>& lines, std::size_t linesPerBlock);

// The record lines ("ProcessData bytes -bandLines digest 1") the library
// must see for these lines, computed without the converter's code.
std::vector<std::string> expectedBands(const Header& header, std::int32_t tileLines,
                                       const std::vector<std::string>& lines);

// The record's lines that start with `call`.
std::vector<std::string> callsNamed(const std::vector<std::string>& record,
                                    const std::string& call);

}  // namespace korvane::testing

#endif  // KORVANE_TESTS_SUPPORT_JOB_BYTES_H_
