// Samples converted as gdal_translate -ot and -scale convert them: the
// rounding, clipping and working precision of one sample, and the
// converting image source over an image of many lines, with a first pass
// for the bands' ranges.
#include "imagein/sample_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/fault_env.h"
#include "tests/support/test_folder.h"

namespace korvane::imagein {
namespace {

using mapdesc::SampleType;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What GDAL 3.6 makes of each (gdal_translate of a float64 GeoTIFF).
TEST(SampleConversionTest, ASampleIsRoundedAndClippedAsGdalCopiesIt) {
  const struct {
    double value;
    SampleType type;
    double want;
  } cases[] = {
      {-2.5, SampleType::kInt16, -3},  // halves away from 0
      {-0.5, SampleType::kInt16, -1},
      {2.5, SampleType::kInt16, 3},
      {254.5, SampleType::kUint8, 255},
      {300, SampleType::kUint8, 255},  // clipped, not wrapped
      {-3, SampleType::kUint8, 0},
      {-3, SampleType::kUint16, 0},
      {65535.5, SampleType::kUint16, 65535},
      {32767.5, SampleType::kInt16, 32767},
      {-32768.5, SampleType::kInt16, -32768},
      {4294967295.5, SampleType::kUint32, 4294967295.0},
      {1e10, SampleType::kInt32, 2147483647},
      {-1e10, SampleType::kInt32, -2147483648.0},
      {kNan, SampleType::kUint8, 0},
      {kNan, SampleType::kInt32, 0},
      {kInf, SampleType::kInt16, 32767},
      {1e40, SampleType::kFloat32, kInf},
      {0.1, SampleType::kFloat32, static_cast<double>(0.1f)},
      {0.1, SampleType::kFloat64, 0.1},
      // The half is added in float64: the float64 below 0.5 is 1.
      {0.49999999999999994, SampleType::kInt16, 1},
      {-0.49999999999999994, SampleType::kInt16, -1},
      {2.4999999999999996, SampleType::kUint8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " to " + gdalNameOf(c.type));
    EXPECT_EQ(convertedSample(c.value, c.type), c.want);
  }
  // And in float32 for a float32 sample: the float32 below 0.5 is 1.
  const double belowHalf = std::nextafter(0.5f, 0.0f);
  EXPECT_EQ(convertedSample(belowHalf, SampleType::kUint16, true), 1);
  EXPECT_EQ(convertedSample(-belowHalf, SampleType::kInt32, true), -1);
  EXPECT_EQ(convertedSample(belowHalf, SampleType::kUint16), 0);
  EXPECT_TRUE(std::isnan(convertedSample(kNan, SampleType::kFloat32)));
}

// A scaled sample is worked in float32 for Byte, UInt16, Int16 and
// Float32, in float64 for the wider types: 1000.4999999 is 1000.5 in
// float32, 1001 as Int16, where Int32 keeps 1000.
TEST(SampleConversionTest, AScaledSampleIsWorkedInTheTypesPrecision) {
  const LinearScale nearHalf{1, 0.4999999};
  const LinearScale half{0.5, -10};
  const struct {
    double value;
    LinearScale scale;
    SampleType type;
    double want;
  } cases[] = {
      {1000, nearHalf, SampleType::kInt16, 1001},
      {1000, nearHalf, SampleType::kUint16, 1001},
      {100, nearHalf, SampleType::kUint8, 101},
      {1000, nearHalf, SampleType::kInt32, 1000},
      {1000, nearHalf, SampleType::kUint32, 1000},
      {1000, nearHalf, SampleType::kFloat64, 1000.4999999},
      {1000, nearHalf, SampleType::kFloat32, 1000.5},
      // The float32 below 0.5, rounded as a float32.
      {0, {1, std::nextafter(0.5f, 0.0f)}, SampleType::kUint16, 1},
      {0, {1, std::nextafter(0.5f, 0.0f)}, SampleType::kUint8, 1},
      {1, half, SampleType::kInt16, -10},  // -9.5, away from 0
      {41, half, SampleType::kUint8, 11},  // 10.5, up
      {1, half, SampleType::kUint8, 0},    // clipped
      {600, half, SampleType::kUint8, 255},
      {kNan, half, SampleType::kUint8, 0},
      {kNan, half, SampleType::kInt16, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " to " + gdalNameOf(c.type));
    EXPECT_EQ(scaledSample(c.value, c.scale, c.type), c.want);
  }
}

TEST(SampleConversionTest, NodataIsRoundedUpAndClipped) {
  EXPECT_EQ(convertedNodata(-2.5, SampleType::kInt16), -2);  // where a sample goes to -3
  EXPECT_EQ(convertedNodata(2.5, SampleType::kUint8), 3);
  EXPECT_EQ(convertedNodata(65535, SampleType::kUint8), 255);
  EXPECT_EQ(convertedNodata(-9999, SampleType::kUint16), 0);
  EXPECT_EQ(convertedNodata(kNan, SampleType::kInt16), 0);
  EXPECT_EQ(convertedNodata(1e39, SampleType::kFloat32), std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isnan(convertedNodata(kNan, SampleType::kFloat32)));
}

TEST(SampleConversionTest, ARangeOfOneValueIsWidenedByATenth) {
  ScaleRange range;
  LinearScale scale;
  ASSERT_TRUE(linearScaleOf(range, 5, 5, &scale));
  EXPECT_EQ(scale.ratio, 255.999 / ((5 + 0.1) - 5));
  EXPECT_DOUBLE_EQ(scale.offset, -5 * scale.ratio);
  EXPECT_FALSE(linearScaleOf(range, 1e17, 1e17, &scale));
  range = {true, 4000, 0, 10, 20};
  ASSERT_TRUE(linearScaleOf(range, 0, 0, &scale));  // the given range, not the band's
  EXPECT_DOUBLE_EQ(scale.ratio, -10.0 / 4000);
  EXPECT_DOUBLE_EQ(scale.offset, 20);
}

// An image of `width` x `height` pixels of `bands` uint16 samples, each
// from its column, row and band; counts the lines read.
class Uint16Lines : public ImageSource {
 public:
  Uint16Lines(int width, int height, int bands, bool picture) {
    format_.width = width;
    format_.height = height;
    format_.bitsPerPixel = 16 * bands;
    if (!picture) {
      format_.sampleType = SampleType::kUint16;
      format_.bands = bands;
    }
    format_.description = "test lines";
  }
  static std::uint16_t sample(int x, int y, int band) {
    return static_cast<std::uint16_t>((x * 7 + y * 3) % 5000 + 100 * band + 10);
  }
  bool readLine(std::uint8_t* line) override {
    const int bands = format_.bitsPerPixel / 16;
    for (int x = 0; x < format_.width; ++x) {
      for (int band = 0; band < bands; ++band) {
        const std::uint16_t value = sample(x, read, band);
        std::memcpy(line + 2 * (x * bands + band), &value, 2);
      }
    }
    ++read;
    return true;
  }
  int read = 0;
  ImageFormat& own() { return format_; }
};

// Every line of `image`, each as its bytes.
std::vector<std::vector<std::uint8_t>> linesOf(ImageSource& image) {
  std::vector<std::vector<std::uint8_t>> lines;
  for (int y = 0; y < image.format().height; ++y) {
    lines.emplace_back(image.format().lineBytes());
    if (!image.readLine(lines.back().data())) {
      ADD_FAILURE() << "line " << y << ": " << image.error();
      break;
    }
  }
  return lines;
}

// Without a range, each band is scaled by its least and greatest sample,
// nodata left out, found by a first pass over the whole image (far more
// lines than a block) whose lines then come back from the scratch file.
TEST(SampleConversionTest, ABandsOwnRangeComesFromAFirstPass) {
  korvane::testing::TestFolder folder("conversion");
  korvane::testing::FaultEnv env;
  env.setTemporaryFolder(folder.path().string());
  auto given = std::make_unique<Uint16Lines>(301, 700, 2, false);
  Uint16Lines* lines = given.get();
  given->own().place.nodata = "10";  // band 0's least sample, at (0, 0)
  SampleConversion conversion{SampleType::kUint8, {ScaleRange{}}, ""};
  std::string error;
  auto image = convertSamples(std::move(given), conversion, env, &error);
  ASSERT_NE(image, nullptr) << error;
  EXPECT_EQ(image->format().sampleType, SampleType::kUint8);
  EXPECT_EQ(image->format().bitsPerPixel, 16);
  EXPECT_EQ(image->format().place.nodata, "10");
  std::vector<std::uint8_t> first(image->format().lineBytes());
  ASSERT_TRUE(image->readLine(first.data())) << image->error();
  EXPECT_EQ(lines->read, 700);
  const std::vector<std::vector<std::uint8_t>> rest = linesOf(*image);
  EXPECT_EQ(lines->read, 700);
  double least[2] = {1e9, 1e9}, most[2] = {0, 0};
  for (int y = 0; y < 700; ++y) {
    for (int x = 0; x < 301; ++x) {
      for (int band = 0; band < 2; ++band) {
        const double value = Uint16Lines::sample(x, y, band);
        if (band == 0 && value == 10) continue;
        least[band] = std::min(least[band], value);
        most[band] = std::max(most[band], value);
      }
    }
  }
  LinearScale scales[2];
  for (int band = 0; band < 2; ++band) {
    scales[band].ratio = 255.999 / (most[band] - least[band]);
    scales[band].offset = -least[band] * scales[band].ratio;
  }
  int wrong = 0;
  for (int y = 0; y < 700; ++y) {
    const std::uint8_t* line = y == 0 ? first.data() : rest[static_cast<std::size_t>(y - 1)].data();
    for (int x = 0; x < 301; ++x) {
      for (int band = 0; band < 2; ++band) {
        const double value = Uint16Lines::sample(x, y, band);
        const double want =
            band == 0 && value == 10 ? 10 : scaledSample(value, scales[band], SampleType::kUint8);
        wrong += line[2 * x + band] != want;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(first[0], 10);  // nodata stays nodata
  EXPECT_EQ(first[1], 0);
}

// A band's STATISTICS_MINIMUM and STATISTICS_MAXIMUM give its range, as
// GDAL takes them, and no first pass is made.
TEST(SampleConversionTest, StatisticsItemsGiveTheRangeWithoutAFirstPass) {
  korvane::testing::FaultEnv env;
  auto given = std::make_unique<Uint16Lines>(50, 40, 1, false);
  Uint16Lines* lines = given.get();
  given->own().bandMetadata = {
      {0, "STATISTICS_MINIMUM", "100"}, {0, "STATISTICS_MAXIMUM", "355"}, {0, "WAVELENGTH", "665"}};
  given->own().bandUnits = {"metre"};
  std::string error;
  auto image =
      convertSamples(std::move(given), {SampleType::kUint8, {ScaleRange{}}, ""}, env, &error);
  ASSERT_NE(image, nullptr) << error;
  std::vector<std::uint8_t> line(image->format().lineBytes());
  ASSERT_TRUE(image->readLine(line.data()));
  EXPECT_EQ(lines->read, 1);
  EXPECT_EQ(line[1], scaledSample(17, {255.999 / 255, -100 * 255.999 / 255}, SampleType::kUint8));
  // The items speak of the samples before the scale; the unit goes with them.
  ASSERT_EQ(image->format().bandMetadata.size(), 1u);
  EXPECT_EQ(image->format().bandMetadata[0].name, "WAVELENGTH");
  EXPECT_TRUE(image->format().bandUnits.empty());
}

// A picture's B, G, R lines made Int16 bands go R, G, B, coloured so; made
// Byte they stay a picture, B, G, R.
TEST(SampleConversionTest, APicturesColoursBecomeBandsInTheirOrder) {
  korvane::testing::FaultEnv env;
  for (const SampleType type : {SampleType::kInt16, SampleType::kUint8}) {
    SCOPED_TRACE(gdalNameOf(type));
    auto given = std::make_unique<Uint16Lines>(4, 2, 3, true);
    std::string error;
    auto image = convertSamples(std::move(given), {type, {}, ""}, env, &error);
    ASSERT_NE(image, nullptr) << error;
    std::vector<std::uint8_t> line(image->format().lineBytes());
    ASSERT_TRUE(image->readLine(line.data()));
    if (type == SampleType::kInt16) {
      EXPECT_EQ(image->format().sampleType, SampleType::kInt16);
      EXPECT_EQ(image->format().bands, 3);
      EXPECT_EQ(
          image->format().bandColours,
          (std::vector<mapdesc::BandColour>{mapdesc::BandColour::kRed, mapdesc::BandColour::kGreen,
                                            mapdesc::BandColour::kBlue}));
      std::int16_t first[3];
      std::memcpy(first, line.data() + 6, sizeof first);  // pixel 1
      EXPECT_EQ(first[0], Uint16Lines::sample(1, 0, 2));
      EXPECT_EQ(first[2], Uint16Lines::sample(1, 0, 0));
    } else {
      EXPECT_EQ(image->format().sampleType, SampleType::kUnset);
      EXPECT_EQ(image->format().bitsPerPixel, 24);
      EXPECT_EQ(line[3], Uint16Lines::sample(1, 0, 0));
      EXPECT_EQ(line[5], Uint16Lines::sample(1, 0, 2));
    }
  }
}

TEST(SampleConversionTest, AScratchFileThatCannotBeMadeFailsTheRead) {
  korvane::testing::TestFolder folder("conversion");
  korvane::testing::FaultEnv env;
  env.setTemporaryFolder(folder.file("missing"));
  std::string error;
  auto image = convertSamples(std::make_unique<Uint16Lines>(5, 5, 1, false),
                              {SampleType::kUint8, {ScaleRange{}}, ""}, env, &error);
  ASSERT_NE(image, nullptr) << error;
  std::vector<std::uint8_t> line(image->format().lineBytes());
  EXPECT_FALSE(image->readLine(line.data()));
  EXPECT_EQ(image->error(), "cannot make room in '" + folder.file("missing") +
                                "' (TMPDIR): No such file or directory");
}

}  // namespace
}  // namespace korvane::imagein
