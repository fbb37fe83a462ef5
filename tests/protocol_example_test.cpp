// The protocol document proven by a program that uses only it: the Python
// controller in examples/ converts an image pixel-exactly through the real
// converter and the reference library.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "tests/support/child_process.h"
#include "tests/support/test_folder.h"
#include "tests/support/tiff_reader.h"

namespace korvane {
namespace {

TEST(ProtocolExample, PythonControllerConvertsExactly) {
  testing::TestFolder folder("korvane-example");
  const int width = 701, height = 1100;  // three blocks of 512 lines, padded lines
  std::mt19937 random(4);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (auto& sample : rgb) sample = static_cast<std::uint8_t>(random());
  {
    std::ofstream ppm(folder.file("in.ppm"), std::ios::binary);
    ppm << "P6\n# made by the test\n" << width << " " << height << "\n255\n";
    ppm.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  }
  testing::ChildOptions options;
  options.arguments = {KORVANE_EXAMPLE, "--converter", KORVANE_BINARY, folder.file("in.ppm"),
                       folder.file("map.tif")};
  options.unset = {"LD_LIBRARY_PATH"};
  options.mergeStandardError = true;
  const auto result = testing::runProgram("/usr/bin/python3", "", options);
  ASSERT_EQ(result.status, 0) << result.output;
  const auto levels = testing::readTiff(folder.file("map.tif"));
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels[0].width, static_cast<std::uint32_t>(width));
  EXPECT_EQ(levels[0].height, static_cast<std::uint32_t>(height));
  EXPECT_EQ(levels[0].samples, rgb);
}

}  // namespace
}  // namespace korvane
