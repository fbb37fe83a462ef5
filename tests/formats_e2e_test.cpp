// korvane-run on JPEG, TIFF and WebP (and, with files larger than every
// reader's buffers, PNG and PNM too): fixtures written here with each
// format's own library, the maps read back with libtiff and compared pixel
// for pixel with the source (lossless formats) or with the format's library
// decoding the same file (lossy ones).

// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "tests/support/child_process.h"
#include "tests/support/hand_tiff.h"
#include "tests/support/jpeg_files.h"
#include "tests/support/png_files.h"
#include "tests/support/test_folder.h"
#include "tests/support/tiff_reader.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// An image as 16-bit R, G, B, A, the form every map is compared in.
using Rgba16 = std::vector<std::uint16_t>;

// The seed fixes the bytes: the standard specifies the sequence of mt19937, so a failing case
// fails the same way on another run or platform. One byte is the low 8 bits of one 32-bit draw.
std::vector<std::uint8_t> randomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Smooth colours, so lossy codecs keep them close (the comparison is with
// the codec's own decode, so closeness is not what is tested).
std::vector<std::uint8_t> smoothRgb(int width, int height) {
  // The casts keep the low 8 bits, so the ramps wrap: x = 85 gives 255 in red, x = 86 gives 258,
  // stored as 2. Green wraps the same way at y = 128. Images wider than 86 pixels therefore hold a
  // few sharp edges between the smooth stretches.
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      rgb.insert(rgb.end(), {static_cast<std::uint8_t>(x * 3), static_cast<std::uint8_t>(y * 2),
                             static_cast<std::uint8_t>((x + y) % 256)});
    }
  }
  return rgb;
}

// Brings 8-bit samples to the form the maps are compared in. Grey is repeated into R, G and B, and
// a missing alpha becomes 65535, fully opaque. The size of samples must be a multiple of channels,
// since the loop reads a whole pixel at each step.
Rgba16 widen(const std::vector<std::uint8_t>& samples, int channels) {
  Rgba16 rgba;
  for (std::size_t k = 0; k < samples.size(); k += channels) {
    // Multiplying by 257 copies the byte into both halves of the 16-bit value: 0x12 becomes 0x1212
    // and 255 becomes 65535, so both ends of the range map exactly. The product is computed as int
    // and fits 16 bits.
    const auto at = [&](int c) { return static_cast<std::uint16_t>(samples[k + c] * 257); };
    if (channels == 1) rgba.insert(rgba.end(), {at(0), at(0), at(0), 65535});
    if (channels == 2) rgba.insert(rgba.end(), {at(0), at(0), at(0), at(1)});
    if (channels == 3) rgba.insert(rgba.end(), {at(0), at(1), at(2), 65535});
    if (channels == 4) rgba.insert(rgba.end(), {at(0), at(1), at(2), at(3)});
  }
  return rgba;
}

// ---- JPEG ------------------------------------------------------------------

// libjpeg's own decode, to grey or R, G, B.
std::vector<std::uint8_t> decodeJpeg(const std::string& path, int* channels) {
  // The reference the JPEG maps are checked against. It returns tightly packed rows, top row
  // first, and sets channels to 1 or 3, which the callers hand on to widen().
  std::FILE* file = std::fopen(path.c_str(), "rb");
  jpeg_decompress_struct jpeg;
  jpeg_error_mgr errors;
  // The error manager has to be in place before jpeg_create_decompress, because creating the
  // decoder can already report an error through it.
  jpeg.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&jpeg);
  jpeg_stdio_src(&jpeg, file);
  jpeg_read_header(&jpeg, TRUE);
  // This belongs between the two calls around it: jpeg_read_header fills in the file's colour
  // space and a default output, and jpeg_start_decompress fixes output_components from what is set
  // here. A grey file stays at one component, so it is compared as grey; other files are asked for
  // as RGB.
  jpeg.out_color_space = jpeg.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&jpeg);
  *channels = jpeg.output_components;
  std::vector<std::uint8_t> samples(static_cast<std::size_t>(jpeg.output_width) *
                                    jpeg.output_height * jpeg.output_components);
  // jpeg_read_scanlines advances output_scanline itself, so the row's address is worked out from
  // it at each turn and no separate counter is kept. All rows must be read before
  // jpeg_finish_decompress, which treats an early call as an error.
  while (jpeg.output_scanline < jpeg.output_height) {
    JSAMPROW row = samples.data() + static_cast<std::size_t>(jpeg.output_scanline) *
                                        jpeg.output_width * jpeg.output_components;
    jpeg_read_scanlines(&jpeg, &row, 1);
  }
  jpeg_finish_decompress(&jpeg);
  jpeg_destroy_decompress(&jpeg);
  std::fclose(file);
  return samples;
}

// ---- TIFF ------------------------------------------------------------------

struct TiffFixture {
  int width = 0, height = 0;
  int bits = 8;
  // Samples of a pixel in all, the extra ones included: RGBA is 4 and grey with alpha is 2.
  int samples = 1;
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t compression = COMPRESSION_NONE;
  // Affects only how the file is laid out. The data field stays chunky, and writeTiff takes the
  // planes out of it.
  bool planar = false;
  bool tiled = false;
  std::uint16_t extra = 0;            // EXTRASAMPLE_* of a last sample, 0: none
  std::vector<std::uint16_t> extras;  // when set, the extra samples instead
  std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  std::vector<std::uint16_t> colormap;  // 3 x 2^bits entries
  std::vector<std::uint8_t> data;       // chunky rows as stored (16-bit native)
};

// Rows start on a byte, so the bit count is rounded up: 75 pixels of one 1-bit sample are 75 bits,
// and (75 + 7) / 8 gives 10 bytes, the last with 5 unused bits.
std::size_t rowBytes(const TiffFixture& f, int samples) {
  return (static_cast<std::size_t>(f.width) * samples * f.bits + 7) / 8;
}

// Writes the fixture as strips or tiles, chunky or planar, from the one chunky buffer. The data
// must hold height rows of rowBytes(f, f.samples) bytes. The result is false when the file cannot
// be opened or when libtiff refuses a strip row or a tile.
bool writeTiff(const std::string& path, const TiffFixture& f) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  // The order of the tags matters further down: libtiff checks the number of extra samples against
  // SAMPLESPERPIXEL and takes the length of the colour map from BITSPERSAMPLE, so both are set
  // before EXTRASAMPLES and COLORMAP.
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, f.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, f.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, f.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, f.samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, f.photometric);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, f.compression);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, f.sampleFormat);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, f.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  // The list wins over the single value. It is also the way to write an extra sample of
  // unspecified meaning, whose code is 0, because 0 in the extra field means that there is no
  // extra sample.
  if (!f.extras.empty()) {
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(f.extras.size()),
                 f.extras.data());
  } else if (f.extra != 0) {
    const std::uint16_t extra[] = {f.extra};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (!f.colormap.empty()) {
    // The colour map is three runs one after another, all red entries, then green, then blue. With
    // 4 bits a run has 16 entries, so green starts at index 16 and blue at 32.
    const std::size_t entries = std::size_t{1} << f.bits;
    TIFFSetField(tiff, TIFFTAG_COLORMAP, f.colormap.data(), f.colormap.data() + entries,
                 f.colormap.data() + 2 * entries);
  }
  // Lets the caller pass RGB rows although the file is declared YCbCr: the codec converts them
  // while compressing. The tag belongs to the JPEG codec and is known to libtiff only once
  // COMPRESSION has been set, so it cannot move above that.
  if (f.compression == COMPRESSION_JPEG) {
    TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  // In a planar file a row holds one sample per pixel and the rows are written once per plane. In
  // a chunky file there is one pass with all samples together. These two numbers let the strip and
  // tile loops below serve both layouts.
  const int rowSamples = f.planar ? 1 : f.samples;
  const int planes = f.planar ? f.samples : 1;
  const std::size_t chunky = rowBytes(f, f.samples);
  // A row of one plane taken out of the chunky data (8 or 16 bits).
  const auto planeRow = [&](int y, int plane, std::uint32_t x0, std::uint32_t count) {
    // Whole bytes only: a depth below 8 bits would give 0 here. The strip branch therefore copies
    // such rows without this helper, and a tiled fixture needs 8 bits or more.
    const std::size_t sampleBytes = f.bits / 8;
    std::vector<std::uint8_t> out;
    const std::uint8_t* row = f.data.data() + static_cast<std::size_t>(y) * chunky;
    for (std::uint32_t x = x0; x < x0 + count; ++x) {
      for (int s = 0; s < rowSamples; ++s) {
        const int sample = f.planar ? plane : s;
        // For plane 1 of a 16-bit RGB image, pixel 2 starts at byte (2 * 3 + 1) * 2 = 14 of the
        // chunky row.
        const std::uint8_t* at = row + (x * f.samples + sample) * sampleBytes;
        out.insert(out.end(), at, at + sampleBytes);
      }
    }
    return out;
  };
  bool ok = true;
  if (f.tiled) {
    // libtiff wants tile sides that are multiples of 16. A tile wider than it is high also makes a
    // reader that mixes up the two sides fail the comparison.
    const std::uint32_t tileWidth = 32;
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tileWidth);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
    for (int plane = 0; plane < planes; ++plane) {
      for (int y = 0; y < f.height; y += 16) {
        for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(f.width); x += tileWidth) {
          // The tile starts as zeros and is filled only where the image reaches. TIFFTileSize
          // already allows for planar files, where a tile holds one sample per pixel, so dividing
          // by 16 rows gives the right row length in both layouts.
          std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize(tiff)), 0);
          const std::size_t tileRow = tile.size() / 16;
          // With a width of 75 the tiles start at 0, 32 and 64, and the last takes min(32, 11) =
          // 11 columns; the other 21 stay zero. The row loop below stops at the image's last row
          // in the same way.
          const std::uint32_t count = std::min(tileWidth, static_cast<std::uint32_t>(f.width) - x);
          for (int r = 0; r < 16 && y + r < f.height; ++r) {
            const auto part = planeRow(y + r, plane, x, count);
            std::copy(part.begin(), part.end(), tile.begin() + r * tileRow);
          }
          // Once a write has failed, ok short-circuits the later calls, so the first failure is
          // what the caller sees.
          ok = ok && TIFFWriteTile(tiff, tile.data(), x, static_cast<std::uint32_t>(y), 0,
                                   static_cast<std::uint16_t>(plane)) >= 0;
        }
      }
    }
  } else {
    // Seven rows do not divide the heights used with strips evenly: 40 rows make five full strips
    // and one of 5 rows, so the short last strip is read as well. Planes form the outer loop
    // because a planar file keeps each plane in strips of its own, and compressed rows have to be
    // written in order.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 7);
    for (int plane = 0; plane < planes; ++plane) {
      for (int y = 0; y < f.height; ++y) {
        std::vector<std::uint8_t> row;
        // Packed rows are copied whole, since one pixel is less than a byte. This relies on
        // fixtures below 8 bits having a single sample, so that there are no planes to take apart.
        if (f.bits >= 8) {
          row = planeRow(y, plane, 0, static_cast<std::uint32_t>(f.width));
        } else {
          row.assign(f.data.begin() + static_cast<std::ptrdiff_t>(y * chunky),
                     f.data.begin() + static_cast<std::ptrdiff_t>((y + 1) * chunky));
        }
        ok = ok && TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y),
                                     static_cast<std::uint16_t>(plane)) >= 0;
      }
    }
  }
  // Closing also writes the directory, without which the file cannot be read back, so it has to
  // happen before a test opens the file.
  TIFFClose(tiff);
  return ok;
}

// libtiff's own decode through its RGBA interface, as 16-bit R, G, B, A;
// empty when it fails.
Rgba16 decodeThroughRgba(const std::string& path, std::uint32_t width, std::uint32_t height) {
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return {};
  // One 32-bit word per pixel, in the layout TIFFGetR and its companions take apart. The size
  // comes from the caller and must be the image's own for the whole picture to be compared.
  std::vector<std::uint32_t> raster(std::size_t{width} * height);
  // Top-left orientation gives the rows from the top down, as the maps are compared; libtiff's
  // plain call would start with the bottom row. The last argument makes it stop at an error, so a
  // damaged file counts as a failure and not as a partly filled picture.
  const bool read =
      TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 1) != 0;
  TIFFClose(tiff);
  Rgba16 rgba;
  // After a failed read the loop runs over an empty vector, so the caller gets no pixels rather
  // than a raster of zeros. Alpha is set to opaque because the files decoded this way have none.
  for (std::uint32_t pixel : read ? raster : std::vector<std::uint32_t>{}) {
    rgba.insert(rgba.end(), {static_cast<std::uint16_t>(TIFFGetR(pixel) * 257),
                             static_cast<std::uint16_t>(TIFFGetG(pixel) * 257),
                             static_cast<std::uint16_t>(TIFFGetB(pixel) * 257), 65535});
  }
  return rgba;
}

// ---- WebP ------------------------------------------------------------------

bool writeWebp(const std::string& path, int width, int height, bool alpha, bool lossless,
               const std::vector<std::uint8_t>& samples) {
  // libwebp allocates the encoded buffer, which is why it is released with WebPFree and not with
  // delete or free. The encoders report failure by a size of 0, before anything is written to the
  // path.
  std::uint8_t* encoded = nullptr;
  const int stride = width * (alpha ? 4 : 3);
  std::size_t size;
  if (lossless) {
    size = alpha ? WebPEncodeLosslessRGBA(samples.data(), width, height, stride, &encoded)
                 : WebPEncodeLosslessRGB(samples.data(), width, height, stride, &encoded);
  } else {
    size = alpha ? WebPEncodeRGBA(samples.data(), width, height, stride, 80, &encoded)
                 : WebPEncodeRGB(samples.data(), width, height, stride, 80, &encoded);
  }
  if (size == 0) return false;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // caller reads the file or starts the converter on it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<char*>(encoded), static_cast<std::streamsize>(size));
  WebPFree(encoded);
  return true;
}

// Runs the real korvane-run as a child process on files in a folder. GoogleTest builds a new
// fixture object for each test, so the folder_ member is new each time too, while the cases inside
// one test share it and overwrite each other's files.
class FormatsTest : public ::testing::Test {
 protected:
  // The input becomes the child's standard input, which the tests use with "-" as the input path.
  // Standard error is merged into the output, so the summaries and the error messages are all
  // checked through result.output.
  testing::RunResult run(std::vector<std::string> arguments, const std::string& input = "") {
    testing::ChildOptions options;
    options.arguments = std::move(arguments);
    options.unset = {"LD_LIBRARY_PATH"};
    options.mergeStandardError = true;
    return testing::runProgram(KORVANE_RUN, input, options);
  }

  // Converts `name` and returns the map's main image as 16-bit RGBA.
  Rgba16 convert(const std::string& name, std::string* summary = nullptr,
                 testing::TiffLevel* main = nullptr) {
    // EXPECT and not ASSERT, since the ASSERT macros return without a value and this method has to
    // return one. A failed run is recorded here, and a map without levels gives an empty image,
    // which then differs from what the caller expects.
    const auto result = run({"-v", file(name), file("map.tif")});
    EXPECT_EQ(result.status, 0) << result.output;
    if (summary != nullptr) *summary = result.output;
    // The first level is the main image; the callers that pass main get its metadata too, such as
    // the bits per sample.
    const auto levels = testing::readTiff(file("map.tif"));
    if (levels.empty()) return {};
    if (main != nullptr) *main = levels[0];
    return testing::levelToRgba16(levels[0]);
  }

  std::string file(const std::string& name) const { return folder_.file(name); }

  testing::TestFolder folder_{"korvane-formats"};
};

TEST_F(FormatsTest, JpegsConvertAsTheirDecoderSeesThem) {
  // Neither side is a multiple of the 8-pixel JPEG block: 173 = 21 * 8 + 5 and 91 = 11 * 8 + 3.
  // The blocks at the right and bottom edges are therefore cut, which a reader has to handle.
  const int width = 173, height = 91;
  const struct {
    const char* name;
    int components;
    J_COLOR_SPACE space;
    bool progressive;
    const char* summary;
  } kCases[] = {
      {"baseline colour", 3, JCS_RGB, false, "(JPEG, colour, sent as 24-bit B, G, R)"},
      {"progressive colour", 3, JCS_RGB, true,
       "(JPEG, colour, progressive, sent as 24-bit B, G, R)"},
      {"baseline grey", 1, JCS_GRAYSCALE, false, "(JPEG, grey, sent as 8-bit grey)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> samples = smoothRgb(width, height);
    if (c.components == 1) {
      // Keeps the red sample of each pixel as grey, in place. Sample k is read from 3 * k, which
      // is never before k, so no sample is overwritten before it has been read.
      for (std::size_t k = 0; k < samples.size() / 3; ++k) samples[k] = samples[3 * k];
      samples.resize(samples.size() / 3);
    }
    ASSERT_TRUE(testing::writeJpeg(file("in.jpg"), width, height, c.components, c.space,
                                   c.progressive, samples));
    int channels = 0;
    const std::vector<std::uint8_t> decoded = decodeJpeg(file("in.jpg"), &channels);
    const auto expected = widen(decoded, channels);
    std::string summary;
    // Compared inside EXPECT_TRUE, here and in the tests below, so that a mismatch does not make
    // GoogleTest print both images: this one alone has 173 * 91 * 4 = 62972 values.
    EXPECT_TRUE(convert("in.jpg", &summary) == expected);
    EXPECT_NE(summary.find(c.summary), std::string::npos) << summary;
  }
  // The same from a pipe.
  const auto piped = run({"-q", "-", file("piped.tif")},
                         [&] { return korvane::testing::readFile(file("in.jpg")); }());
  // The file is the one the last case left, the grey JPEG. Only the exit status is looked at here;
  // the pixels of piped input are compared in FilesLargerThanEveryReadBufferConvertExactly.
  EXPECT_EQ(piped.status, 0) << piped.output;
}

TEST_F(FormatsTest, BrokenAndUnreadJpegsAreRefused) {
  const std::vector<std::uint8_t> cmyk = randomBytes(40 * 30 * 4, 3);
  ASSERT_TRUE(testing::writeJpeg(file("cmyk.jpg"), 40, 30, 4, JCS_CMYK, false, cmyk));
  ASSERT_TRUE(
      testing::writeJpeg(file("whole.jpg"), 400, 300, 3, JCS_RGB, false, smoothRgb(400, 300)));
  const std::string bytes = korvane::testing::readFile(file("whole.jpg"));
  // Half the bytes keep the header intact, so the image is recognised and its size known, and the
  // loss shows only once the pixels are being read.
  std::ofstream(file("cut.jpg"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  // An output that already exists, to check that a refused conversion leaves it as it was, even
  // when the failure comes after reading has begun, as with cut.jpg.
  std::ofstream(file("old.tif")) << "old map";
  const struct {
    const char* name;
    std::string message;
  } kCases[] = {
      {"cmyk.jpg", "it is a CMYK JPEG, which korvane-run does not read (convert it to RGB first)"},
      {"cut.jpg", "the file ends before the image does (it is truncated)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = run({file(c.name), file("old.tif")});
    EXPECT_EQ(result.status, 1);
    // The output may start with other lines, so the message is looked up first. The comparison
    // then runs to the end of the output, which means that nothing may follow the error.
    const std::size_t at = result.output.find("korvane-run: error:");
    ASSERT_NE(at, std::string::npos) << result.output;
    EXPECT_EQ(result.output.substr(at),
              "korvane-run: error: cannot read '" + file(c.name) + "': " + c.message + "\n");
    EXPECT_EQ(korvane::testing::readFile(file("old.tif")), "old map");
  }
}

// Bytes before a marker that belong to no block are passed over by
// libjpeg with a warning and change no pixel: such files are read as libjpeg
// decodes them. A warning of lost data after them still fails the read.
TEST_F(FormatsTest, BytesBeforeAJpegMarkerAreSkippedButLostDataIsNot) {
  ASSERT_TRUE(
      testing::writeJpeg(file("whole.jpg"), 200, 150, 3, JCS_RGB, false, smoothRgb(200, 150)));
  const std::string whole = korvane::testing::readFile(file("whole.jpg"));
  // The search starts at offset 2, after the two bytes of the start-of-image marker, and the junk
  // goes in before the first match. The length 5 is given explicitly because the junk starts with
  // a NUL, where a plain C string would end at once. A marker that is not found would make insert
  // throw.
  const auto junkBefore = [&](const char* marker, const std::string& bytes) {
    std::string jpeg = bytes;
    jpeg.insert(jpeg.find(marker, 2), std::string("\0junk", 5));
    return jpeg;
  };
  const struct {
    const char* name;
    // In the last case the end-of-image marker FF D9 is put back after two fifths of the file. The
    // stream then ends in proper form, and the loss is seen as a libjpeg warning about missing
    // data, not as the truncated file of the test above.
    std::string bytes;
    const char* refusal;  // nullptr: read
  } kCases[] = {
      {"junk before the quantisation tables", junkBefore("\xff\xdb", whole), nullptr},
      {"junk before the scan", junkBefore("\xff\xda", whole), nullptr},
      {"junk, then the data cut",
       junkBefore("\xff\xdb", whole.substr(0, whole.size() * 2 / 5) + "\xff\xd9"),
       "its data is damaged (libjpeg: Corrupt JPEG data: premature end of data segment)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file("in.jpg"), std::ios::binary) << c.bytes;
    if (c.refusal == nullptr) {
      int channels = 0;
      const std::vector<std::uint8_t> decoded = decodeJpeg(file("in.jpg"), &channels);
      EXPECT_TRUE(convert("in.jpg") == widen(decoded, channels));
      continue;
    }
    // With -q the error is the whole output, so it can be compared from its first character.
    const auto result = run({"-q", file("in.jpg"), file("refused.tif")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              "korvane-run: error: cannot read '" + file("in.jpg") + "': " + c.refusal + "\n");
  }
}

TEST_F(FormatsTest, TiffsOfEveryKindConvertExactly) {
  // 75 is a multiple of neither 8 nor the 32-pixel tile width, so 1-bit rows end inside a byte (75
  // = 9 * 8 + 3) and the last tile of a row is partly padding. The height of 40 likewise ends in
  // the middle of a 16-row tile.
  const int width = 75, height = 40;
  const struct {
    const char* name;
    int bits, samples;
    std::uint16_t photometric, compression;
    bool planar, tiled;
    std::uint16_t extra;
    // Bits per sample the map must have: those of the source, except that 2-bit grey becomes 4
    // bits.
    int mapBits;
  } kCases[] = {
      {"RGB, LZW strips", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, false, false, 0, 8},
      {"RGB 16, deflate tiles, planar", 16, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, true,
       true, 0, 16},
      {"RGB, planar strips", 8, 3, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, true, false, 0, 8},
      {"RGBA, unassociated", 8, 4, PHOTOMETRIC_RGB, COMPRESSION_NONE, false, true,
       EXTRASAMPLE_UNASSALPHA, 8},
      {"RGBA 16, associated", 16, 4, PHOTOMETRIC_RGB, COMPRESSION_ZSTD, false, false,
       EXTRASAMPLE_ASSOCALPHA, 16},
      {"RGBA, associated", 8, 4, PHOTOMETRIC_RGB, COMPRESSION_LZW, false, false,
       EXTRASAMPLE_ASSOCALPHA, 8},
      {"RGBA 16, planar strips", 16, 4, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, true, false,
       EXTRASAMPLE_UNASSALPHA, 16},
      {"grey and alpha, min is white, planar tiles", 8, 2, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE,
       true, true, EXTRASAMPLE_UNASSALPHA, 8},
      {"grey 16", 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, false, true, 0, 16},
      {"grey and alpha", 8, 2, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, false, false,
       EXTRASAMPLE_UNASSALPHA, 8},
      {"grey 1, min is white", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, false, false, 0,
       1},
      {"grey 2", 2, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, false, false, 0, 4},
      {"grey 2, min is white", 2, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE, false, false, 0, 4},
      {"palette 4", 4, 1, PHOTOMETRIC_PALETTE, COMPRESSION_LZW, false, false, 0, 4},
      // A palette with alpha: each index's colour and its alpha.
      {"palette 8 and alpha", 8, 2, PHOTOMETRIC_PALETTE, COMPRESSION_NONE, false, false,
       EXTRASAMPLE_UNASSALPHA, 8},
      {"palette 8 and alpha, planar tiles", 8, 2, PHOTOMETRIC_PALETTE, COMPRESSION_ADOBE_DEFLATE,
       true, true, EXTRASAMPLE_ASSOCALPHA, 8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TiffFixture f;
    f.width = width, f.height = height, f.bits = c.bits, f.samples = c.samples;
    f.photometric = c.photometric, f.compression = c.compression, f.planar = c.planar;
    f.tiled = c.tiled, f.extra = c.extra;
    const int entries = 1 << c.bits;
    // Since 37 is odd, k * 37 modulo 256 differs for all indices below 256, so a wrong index
    // always shows as a wrong colour. Entry 10 of green is (370 + 80) % 256 = 194, stored as 194 *
    // 257 = 49858. Multiples of 257 come through 8 bits unchanged.
    std::vector<std::uint16_t> colormap;
    for (int ch = 0; ch < 3; ++ch) {
      for (int k = 0; k < entries; ++k)
        colormap.push_back(static_cast<std::uint16_t>(((k * 37 + ch * 80) % 256) * 257));
    }
    if (c.photometric == PHOTOMETRIC_PALETTE) f.colormap = colormap;
    // The unused bits at the end of packed rows are random as well, so a reader that took them for
    // pixels would be noticed.
    f.data = randomBytes(rowBytes(f, c.samples) * height, 5);
    const bool associated = c.extra == EXTRASAMPLE_ASSOCALPHA;
    // What the map must show, from the data written.
    Rgba16 expected;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Reads one sample straight from the written bytes, independently of libtiff. A 16-bit
        // value is copied with memcpy because the data is in native byte order and the bytes have
        // no guaranteed alignment.
        const auto sample = [&](int s) -> unsigned {
          const std::size_t at = static_cast<std::size_t>(y) * rowBytes(f, c.samples);
          if (c.bits == 16) {
            std::uint16_t v;
            std::memcpy(&v, &f.data[at + (x * c.samples + s) * 2], 2);
            return v;
          }
          if (c.bits == 8) return f.data[at + x * c.samples + s];
          // Packed samples run from the high bit down: with 2 bits, x = 5 starts at bit 10, which
          // is byte 1 shifted right by 8 - 2 - 2 = 4. The sample number is not used, as the cases
          // below 8 bits have one sample per pixel.
          const std::size_t bit = static_cast<std::size_t>(x) * c.bits;
          return (f.data[at + bit / 8] >> (8 - c.bits - bit % 8)) & ((1 << c.bits) - 1);
        };
        const unsigned maximum = (1u << c.bits) - 1;
        const auto wide = [&](unsigned v) {
          // Exact for the depths used, because 1, 3, 15 and 255 all divide 65535: a 2-bit 1
          // becomes 21845, a 4-bit 1 becomes 4369, and an 8-bit value is multiplied by 257 as in
          // widen().
          return static_cast<std::uint16_t>(c.bits == 16 ? v : v * 65535 / maximum);
        };
        if (c.photometric == PHOTOMETRIC_PALETTE) {
          // An index's alpha is taken as it is, associated or not.
          const unsigned k = sample(0);
          for (int ch = 0; ch < 3; ++ch) expected.push_back(colormap[ch * entries + k]);
          expected.push_back(c.samples == 2 ? wide(sample(1)) : std::uint16_t{65535});
          continue;
        }
        if (c.samples <= 2) {
          unsigned grey = sample(0);
          // Only the grey sample is turned round. The alpha next to it keeps its meaning in a
          // min-is-white file.
          if (c.photometric == PHOTOMETRIC_MINISWHITE) grey = maximum - grey;
          const auto g = wide(grey);
          expected.insert(expected.end(),
                          {g, g, g, c.samples == 2 ? wide(sample(1)) : std::uint16_t{65535}});
          continue;
        }
        const unsigned alpha = c.samples == 4 ? sample(3) : maximum;
        for (int ch = 0; ch < 3; ++ch) {
          unsigned v = sample(ch);
          // Associated colour was multiplied by alpha, and the map holds it divided out again,
          // rounded to nearest. In 8 bits, 100 at alpha 200 gives (25500 + 100) / 200 = 128.
          // Random data can have colour above alpha, as 200 at alpha 100, which would give 510 and
          // is held at 255. Alpha 0 keeps the stored colour and avoids the division. At 16 bits
          // the largest sum is 4294868992, which still fits 32 bits.
          if (associated && alpha != 0) v = std::min(maximum, (v * maximum + alpha / 2) / alpha);
          expected.push_back(wide(v));
        }
        expected.push_back(wide(alpha));
      }
    }
    ASSERT_TRUE(writeTiff(file("in.tif"), f));
    testing::TiffLevel main;
    EXPECT_TRUE(convert("in.tif", nullptr, &main) == expected);
    EXPECT_EQ(main.bitsPerSample, c.mapBits);
  }
}

// Tiles whose rows end inside a byte (libtiff writes no such tiles, other
// writers do): each tile's rows go on at the bit where the tile starts.
TEST_F(FormatsTest, TilesWhoseRowsEndInsideAByteJoinAtTheBit) {
  // With tiles 12 wide at 1 bit, the second tile starts at pixel 12, in the middle of the row's
  // second byte, so its bits have to be shifted into place. The sides of 29 and 9 also leave the
  // last tiles partly outside the image.
  const int width = 29, height = 9;
  const struct {
    const char* name;
    int bits;
    std::uint16_t photometric;
    std::uint32_t tileWidth;
  } kCases[] = {
      {"grey 1, tiles 12 wide", 1, PHOTOMETRIC_MINISBLACK, 12},
      {"grey 2, tiles 10 wide", 2, PHOTOMETRIC_MINISWHITE, 10},
      {"palette 4, tiles 7 wide", 4, PHOTOMETRIC_PALETTE, 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t tileHeight = 4;
    // Rounded up, so that a partly covered tile counts: 29 pixels in tiles of 12 give (29 + 11) /
    // 12 = 3 across, and 9 rows in tiles of 4 give 3 down.
    const std::uint32_t across = (width + c.tileWidth - 1) / c.tileWidth;
    const std::uint32_t down = (height + tileHeight - 1) / tileHeight;
    // Each tile row is padded to a byte on its own: 12 bits take 2 bytes, 20 bits take 3 and 28
    // bits take 4. This padding is what must not turn up between two tiles in the map.
    const std::size_t tileRowBytes = (c.tileWidth * c.bits + 7) / 8;
    const std::vector<std::uint8_t> random = randomBytes(width * height, 11);
    const unsigned maximum = (1u << c.bits) - 1;
    // The single source of the pixels, used both to pack the tiles and to build the expected
    // image, so the two cannot drift apart.
    const auto value = [&](int x, int y) { return random[y * width + x] & maximum; };
    std::string data;
    std::vector<std::uint32_t> offsets, counts;
    for (std::uint32_t ty = 0; ty < down; ++ty) {
      for (std::uint32_t tx = 0; tx < across; ++tx) {
        std::string tile(tileRowBytes * tileHeight, '\0');
        for (std::uint32_t r = 0; r < tileHeight; ++r) {
          for (std::uint32_t k = 0; k < c.tileWidth; ++k) {
            const int x = static_cast<int>(tx * c.tileWidth + k),
                      y = static_cast<int>(ty * tileHeight + r);
            // Positions outside the image are left at the zeros the tile was created with; value()
            // would index past the random bytes there.
            if (x >= width || y >= height) continue;
            const std::size_t bit = k * c.bits;
            // Packs from the high bit down: at 1 bit, k = 9 lands in byte 1 shifted left by 8 - 1
            // - 1 = 6. The OR relies on the tile starting as zeros.
            tile[r * tileRowBytes + bit / 8] |=
                static_cast<char>(value(x, y) << (8 - c.bits - bit % 8));
          }
        }
        // Offsets in a TIFF count from the start of the file, so the place where handTiff puts the
        // data is added. This must come before the tile is appended, while data.size() is still
        // the tile's start.
        offsets.push_back(korvane::testing::kHandTiffDataAt +
                          static_cast<std::uint32_t>(data.size()));
        counts.push_back(static_cast<std::uint32_t>(tile.size()));
        data += tile;
      }
    }
    // An entry is a tag, its TIFF field type and its values. Offsets and counts have one value per
    // tile, from left to right and then down, which is the order in which TIFF numbers tiles and
    // in which the loops above built them.
    std::vector<korvane::testing::HandTiffEntry> entries = {
        {256, 4, {width}},
        {257, 4, {height}},
        {258, 3, {static_cast<std::uint32_t>(c.bits)}},
        {259, 3, {1}},
        {262, 3, {c.photometric}},
        {277, 3, {1}},
        {322, 4, {c.tileWidth}},
        {323, 4, {tileHeight}},
        {324, 4, offsets},
        {325, 4, counts},
    };
    std::vector<std::uint32_t> colormap;
    if (c.photometric == PHOTOMETRIC_PALETTE) {
      for (int ch = 0; ch < 3; ++ch) {
        for (unsigned k = 0; k <= maximum; ++k)
          colormap.push_back(((k * 41 + ch * 90) % 256) * 257);
      }
      entries.push_back({320, 3, colormap});
    }
    std::ofstream(file("in.tif"), std::ios::binary) << korvane::testing::handTiff(entries, data);
    Rgba16 expected;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned v = value(x, y);
        if (c.photometric == PHOTOMETRIC_PALETTE) {
          // The three colour runs have maximum + 1 entries each, so with 4 bits the green of index
          // v is at 16 + v.
          for (int ch = 0; ch < 3; ++ch)
            expected.push_back(static_cast<std::uint16_t>(colormap[ch * (maximum + 1) + v]));
          expected.push_back(65535);
          continue;
        }
        const unsigned grey = c.photometric == PHOTOMETRIC_MINISWHITE ? maximum - v : v;
        const auto g = static_cast<std::uint16_t>(grey * 65535 / maximum);
        expected.insert(expected.end(), {g, g, g, 65535});
      }
    }
    EXPECT_TRUE(convert("in.tif") == expected);
  }
}

TEST_F(FormatsTest, JpegInTiffAndTheMapsOwnOutputReadBack) {
  // The data is RGB although the photometric says YCbCr, because writeTiff has the codec convert
  // it. The 120 columns end inside a 32-pixel tile, so the last tile of each row has padding to be
  // cut off.
  TiffFixture f;
  f.width = 120, f.height = 64, f.bits = 8, f.samples = 3;
  f.photometric = PHOTOMETRIC_YCBCR, f.compression = COMPRESSION_JPEG, f.tiled = true;
  f.data = smoothRgb(120, 64);
  ASSERT_TRUE(writeTiff(file("jpeg.tif"), f));
  // libtiff's own conversion, through its RGBA interface.
  const Rgba16 expected = decodeThroughRgba(file("jpeg.tif"), 120, 64);
  // An empty reference has to stop the test here: convert() also returns an empty image when it
  // finds no levels, and two empty images would compare as equal.
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(convert("jpeg.tif") == expected);

  // A map of ours, overviews and all, converts to the same main image.
  const Rgba16 first = convert("jpeg.tif");
  // convert() always writes map.tif, so the first map is moved away to be the input of the next
  // run and not its output too.
  fs::rename(file("map.tif"), file("ours.tif"));
  EXPECT_TRUE(convert("ours.tif") == first);
  EXPECT_EQ(testing::readTiff(file("map.tif")).size(), 1u);
}

// Old-style JPEG in a TIFF (a whole JPEG stream the directory points at),
// which only libtiff's RGBA interface decodes: the map shows what it shows.
TEST_F(FormatsTest, OldStyleJpegTiffsConvertAsLibtiffDecodesThem) {
  const int width = 96, height = 40;
  ASSERT_TRUE(testing::writeJpeg(file("in.jpg"), width, height, 3, JCS_RGB, false,
                                 smoothRgb(width, height)));
  const std::string jpeg = korvane::testing::readFile(file("in.jpg"));
  // The directory names the same bytes twice, as its one strip (273 and 279) and as the JPEG
  // stream (513 and 514), so both pairs must carry this offset and this length.
  const auto at = korvane::testing::kHandTiffDataAt;
  const auto length = static_cast<std::uint32_t>(jpeg.size());
  std::ofstream(file("ojpeg.tif"), std::ios::binary)
      << korvane::testing::handTiff({{256, 4, {width}},
                                     {257, 4, {height}},
                                     {258, 3, {8, 8, 8}},
                                     {259, 3, {COMPRESSION_OJPEG}},
                                     {262, 3, {PHOTOMETRIC_YCBCR}},
                                     {273, 4, {at}},
                                     {277, 3, {3}},
                                     {278, 4, {height}},
                                     {279, 4, {length}},
                                     {512, 3, {1}},
                                     {513, 4, {at}},
                                     {514, 4, {length}},
                                     {530, 3, {2, 2}}},
                                    jpeg);
  const Rgba16 expected = decodeThroughRgba(file("ojpeg.tif"), width, height);
  ASSERT_FALSE(expected.empty());
  std::string summary;
  EXPECT_TRUE(convert("ojpeg.tif", &summary) == expected);
  EXPECT_NE(summary.find("(TIFF, old-style JPEG, 8 bits per sample, sent as 24-bit B, G, R)"),
            std::string::npos)
      << summary;
}

TEST_F(FormatsTest, UnreadTiffsAreRefusedByName) {
  const struct {
    const char* name;
    std::uint16_t sampleFormat;
    int bits;
    std::uint16_t photometric;
    int samples;
    std::string message;
    // The default lets the cases without extra samples leave the field out.
    std::vector<std::uint16_t> extras = {};
  } kCases[] = {
      {"16-bit floating point", SAMPLEFORMAT_IEEEFP, 16, PHOTOMETRIC_MINISBLACK, 1,
       "its samples are 16-bit floating point; korvane-run reads 32 and 64 bits"},
      {"64-bit signed", SAMPLEFORMAT_INT, 64, PHOTOMETRIC_MINISBLACK, 1,
       "its samples are 64-bit signed integers; korvane-run reads 8, 16 and 32 bits"},
      {"64-bit unsigned", SAMPLEFORMAT_UINT, 64, PHOTOMETRIC_MINISBLACK, 1,
       "its samples have 64 bits; korvane-run reads 1, 2, 4, 8, 16 and 32"},
      {"complex", SAMPLEFORMAT_COMPLEXINT, 32, PHOTOMETRIC_MINISBLACK, 1,
       "its samples are complex numbers, which korvane-run does not read"},
      {"cmyk", SAMPLEFORMAT_UINT, 8, PHOTOMETRIC_SEPARATED, 4,
       "it is a TIFF of CMYK, which korvane-run does not read"},
      {"12 bits", SAMPLEFORMAT_UINT, 12, PHOTOMETRIC_MINISBLACK, 1,
       "its samples have 12 bits; korvane-run reads 1, 2, 4, 8, 16 and 32"},
      {"16-bit palette", SAMPLEFORMAT_UINT, 16, PHOTOMETRIC_PALETTE, 1,
       "it is a TIFF of a palette of 16-bit indices (a map's palette has up to 256 colours), "
       "which korvane-run does not read"},
      // GDAL shows the first band through a palette of greys from white.
      {"min-is-white and a band",
       SAMPLEFORMAT_UINT,
       8,
       PHOTOMETRIC_MINISWHITE,
       2,
       "it is a TIFF of bands of 8-bit samples where 0 is white (photometric 0; GDAL shows the "
       "first through a palette of greys), which korvane-run does not read",
       {EXTRASAMPLE_UNSPECIFIED}},
      // Bands that are not grey or colour: a map would have to drop them.
      {"palette and a band",
       SAMPLEFORMAT_UINT,
       8,
       PHOTOMETRIC_PALETTE,
       2,
       "it is a TIFF of palette indices with more bands (2 samples a pixel), which korvane-run "
       "does not read",
       {EXTRASAMPLE_UNSPECIFIED}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TiffFixture f;
    f.width = 8, f.height = 4, f.bits = c.bits, f.samples = c.samples;
    f.photometric = c.photometric, f.sampleFormat = c.sampleFormat, f.extras = c.extras;
    // Three runs of 2^bits entries, as writeTiff expects: 768 for 8 bits and 196608 for 16. The
    // colours can be zero, because the refusal comes from the kind of image and no pixel is
    // compared.
    if (c.photometric == PHOTOMETRIC_PALETTE) f.colormap.assign(3 << c.bits, 0);
    f.data = randomBytes(rowBytes(f, c.samples) * 4, 1);
    // writeTiff copies samples as whole bytes, so it takes the 8, 16, 32 and 64-bit cases, and the
    // 12-bit one is written by hand in the other branch.
    if (c.bits >= 8 && c.bits % 8 == 0) {
      ASSERT_TRUE(writeTiff(file("in.tif"), f));
    } else {
      // libtiff writes 12-bit rows packed as they are.
      TIFF* tiff = TIFFOpen(file("in.tif").c_str(), "w");
      TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 8);
      TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 4);
      TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 12);
      TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      // Eight pixels of 12 bits are 96 bits, so a row is 12 bytes, the same length that rowBytes()
      // gave the data.
      for (std::uint32_t y = 0; y < 4; ++y) TIFFWriteScanline(tiff, f.data.data() + y * 12, y, 0);
      TIFFClose(tiff);
    }
    const auto result = run({file("in.tif"), file("map.tif")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              "korvane-run: error: cannot read '" + file("in.tif") + "': " + c.message + "\n");
  }
  // Checked once after the loop: the folder is new for this test and nothing removes files between
  // the cases, so a map left by any of the refused runs would still be there.
  EXPECT_FALSE(fs::exists(file("map.tif")));
}

// TIFFs of data: every sample type a map holds, and bands beyond grey or
// colour, chunky or planar, strips or tiles, are carried whole: the map's
// main level is every byte of every band, and the summary says what it is.
TEST_F(FormatsTest, DataTiffsCarryEveryBand) {
  const struct {
    const char* name;
    std::uint16_t sampleFormat;
    int bits, samples;
    std::uint16_t photometric;
    // One value per sample beyond the grey or the three colours. A 0 here is a sample of
    // unspecified meaning, which is what makes the file bands of data and not a picture with
    // alpha.
    std::vector<std::uint16_t> extras;
    bool planar, tiled;
    const char* summary;
  } kCases[] = {
      {"a float32 elevation model",
       SAMPLEFORMAT_IEEEFP,
       32,
       1,
       PHOTOMETRIC_MINISBLACK,
       {},
       false,
       false,
       "TIFF, float32, 1 band"},
      {"float64, tiled",
       SAMPLEFORMAT_IEEEFP,
       64,
       1,
       PHOTOMETRIC_MINISBLACK,
       {},
       false,
       true,
       "TIFF, float64, 1 band, tiled"},
      {"int16 bathymetry",
       SAMPLEFORMAT_INT,
       16,
       1,
       PHOTOMETRIC_MINISBLACK,
       {},
       false,
       false,
       "TIFF, int16, 1 band"},
      {"int8",
       SAMPLEFORMAT_INT,
       8,
       1,
       PHOTOMETRIC_MINISBLACK,
       {},
       false,
       false,
       "TIFF, int8, 1 band"},
      {"uint32, planar",
       SAMPLEFORMAT_UINT,
       32,
       2,
       PHOTOMETRIC_MINISBLACK,
       {0},
       true,
       false,
       "TIFF, uint32, 2 bands, planar"},
      {"grey and a band",
       SAMPLEFORMAT_UINT,
       16,
       2,
       PHOTOMETRIC_MINISBLACK,
       {0},
       false,
       false,
       "TIFF, uint16, 2 bands"},
      {"six bands, planar tiles",
       SAMPLEFORMAT_UINT,
       8,
       6,
       PHOTOMETRIC_MINISBLACK,
       {0, 0, 0, 0, 0},
       true,
       true,
       "TIFF, uint8, 6 bands, tiled, planar"},
      {"RGB and near infrared",
       SAMPLEFORMAT_UINT,
       8,
       4,
       PHOTOMETRIC_RGB,
       {0},
       false,
       false,
       "TIFF, uint8, 4 bands"},
      {"RGBA and a band",
       SAMPLEFORMAT_UINT,
       8,
       5,
       PHOTOMETRIC_RGB,
       {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED},
       false,
       false,
       "TIFF, uint8, 5 bands"},
      {"int32 float-free",
       SAMPLEFORMAT_INT,
       32,
       3,
       PHOTOMETRIC_MINISBLACK,
       {0, 0},
       false,
       true,
       "TIFF, int32, 3 bands, tiled"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TiffFixture f;
    f.width = 70, f.height = 37, f.bits = c.bits, f.samples = c.samples;
    f.photometric = c.photometric, f.sampleFormat = c.sampleFormat, f.extras = c.extras;
    f.planar = c.planar, f.tiled = c.tiled;
    f.data = randomBytes(rowBytes(f, c.samples) * f.height, 3);
    if (c.sampleFormat == SAMPLEFORMAT_IEEEFP) {
      // Finite values: random bytes would make NaN of every kind.
      for (std::size_t k = 0; k < f.data.size(); k += c.bits / 8) {
        // The values are whole numbers, exact in binary: floats run from -100 to 149, since k goes
        // in steps of 4, and doubles from -50 to 74 in steps of 8 bytes. At k = 4 a float is 4 / 4
        // - 100 = -99.
        if (c.bits == 32) {
          const float value = static_cast<float>(k % 1000) / 4 - 100;
          std::memcpy(&f.data[k], &value, 4);
        } else {
          const double value = static_cast<double>(k % 1000) / 8 - 50;
          std::memcpy(&f.data[k], &value, 8);
        }
      }
    }
    ASSERT_TRUE(writeTiff(file("in.tif"), f));
    const auto result = run({"-v", file("in.tif"), file("map.tif")});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(std::string("(") + c.summary + ")"), std::string::npos)
        << result.output;
    const auto levels = testing::readDataLevels(file("map.tif"));
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels[0].bands, c.samples);
    EXPECT_EQ(levels[0].bits, c.bits);
    EXPECT_EQ(levels[0].format, c.sampleFormat);
    // The data is chunky in the planar cases too, so the bands are compared pixel by pixel
    // whatever the layout of the source. Comparing bytes and not numbers also catches a value that
    // was converted on the way.
    EXPECT_TRUE(levels[0].bytes == f.data);
    // RGB stays RGB; an alpha the TIFF names stays alpha, among extra
    // samples of no meaning.
    TIFF* map = TIFFOpen(file("map.tif").c_str(), "r");
    ASSERT_NE(map, nullptr);
    std::uint16_t photometric = 0;
    TIFFGetField(map, TIFFTAG_PHOTOMETRIC, &photometric);
    EXPECT_EQ(photometric, c.photometric);
    // With a count of 0 and a null pointer to start from, a map without the tag compares as an
    // empty list, which is what the one-band cases expect.
    std::uint16_t count = 0;
    std::uint16_t* extras = nullptr;
    TIFFGetField(map, TIFFTAG_EXTRASAMPLES, &count, &extras);
    const int colours = c.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    // Starts with every sample beyond the colours as unspecified, and the loop then marks the
    // alphas the source named. For RGBA and a band that is 5 - 3 = 2 entries, the first
    // unassociated alpha and the second unspecified.
    std::vector<std::uint16_t> expected(static_cast<std::size_t>(c.samples - colours),
                                        EXTRASAMPLE_UNSPECIFIED);
    for (std::size_t k = 0; k < c.extras.size(); ++k) {
      if (c.extras[k] == EXTRASAMPLE_UNASSALPHA) {
        expected[expected.size() - c.extras.size() + k] = EXTRASAMPLE_UNASSALPHA;
      }
    }
    // The array belongs to libtiff and lasts only while the file is open, so it is copied and
    // compared before TIFFClose.
    EXPECT_EQ(std::vector<std::uint16_t>(extras, extras + count), expected);
    TIFFClose(map);
  }
}

// Forms GDAL reads as their samples' values, built byte by byte: a pixel
// of 1 bit without a photometric (0 is black, as GDAL and libtiff's own
// reader take it), samples below 8 bits beside others or in colour (8-bit
// bands of the same values), and RGB with a fourth sample that no
// ExtraSamples tag counts. The map keeps every value and the photometric.
TEST_F(FormatsTest, TiffsGdalReadsAsValuesKeepThem) {
  const struct {
    const char* name;
    int width, bits, samples;
    std::vector<korvane::testing::HandTiffEntry> more;  // photometric, extra samples
    std::uint16_t photometric;                          // the map's
    const char* summary;
  } kCases[] = {
      {"1 bit without a photometric",
       1,
       1,
       1,
       {},
       PHOTOMETRIC_MINISBLACK,
       "(TIFF, grey, 1 bits per sample, sent as 1-bit grey)"},
      {"grey of 1 bit and a band",
       5,
       1,
       2,
       {{262, 3, {PHOTOMETRIC_MINISBLACK}}, {338, 3, {EXTRASAMPLE_UNSPECIFIED}}},
       PHOTOMETRIC_MINISBLACK,
       "(TIFF, uint8, 2 bands of 1-bit samples)"},
      {"RGB of 2 bits",
       3,
       2,
       3,
       {{262, 3, {PHOTOMETRIC_RGB}}},
       PHOTOMETRIC_RGB,
       "(TIFF, uint8, 3 bands of 2-bit samples)"},
      {"RGB of 4 bits and a band",
       3,
       4,
       4,
       {{262, 3, {PHOTOMETRIC_RGB}}, {338, 3, {EXTRASAMPLE_UNSPECIFIED}}},
       PHOTOMETRIC_RGB,
       "(TIFF, uint8, 4 bands of 4-bit samples)"},
      {"RGB and an uncounted sample",
       2,
       8,
       4,
       {{262, 3, {PHOTOMETRIC_RGB}}},
       PHOTOMETRIC_RGB,
       "(TIFF, uint8, 4 bands)"},
  };
  const int height = 2;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Samples are packed without a gap within a row, and only the row is padded: 5 pixels of two
    // 1-bit samples are 10 bits, so 2 bytes. The name hides the function rowBytes() inside this
    // loop.
    const std::size_t rowBytes = (static_cast<std::size_t>(c.width) * c.samples * c.bits + 7) / 8;
    std::string data(rowBytes * height, '\0');
    std::vector<std::uint8_t> values;
    for (int y = 0; y < height; ++y) {
      for (int k = 0; k < c.width * c.samples; ++k) {
        // Every value a sample can take, the largest too.
        const unsigned value = (y == 0 && k == 0 && c.width == 1)
                                   ? 0
                                   : static_cast<unsigned>(y * 7 + k * 3) % (1u << c.bits);
        values.push_back(static_cast<std::uint8_t>(value));
        const std::size_t bit = static_cast<std::size_t>(k) * c.bits;
        // High bit first, across pixels as well as samples. With 2 bits, k = 5 in the first row
        // has the value 15 % 4 = 3 and starts at bit 10, so byte 1 gets 3 << 4, which is 0x30.
        data[y * rowBytes + bit / 8] |= static_cast<char>(value << (8 - c.bits - bit % 8));
      }
    }
    // The case that is one pixel wide is cut to a single black pixel, in the values and in the
    // bytes, and rows below follows. The comma operator puts both calls under the if.
    if (c.width == 1) values.resize(1), data.resize(1);
    const int rows = c.width == 1 ? 1 : height;
    // These entries name no photometric. The cases add it through their own list, and the first
    // one leaves it out, which is the situation it tests.
    std::vector<korvane::testing::HandTiffEntry> entries = {
        {256, 4, {static_cast<std::uint32_t>(c.width)}},
        {257, 4, {static_cast<std::uint32_t>(rows)}},
        {258, 3, std::vector<std::uint32_t>(c.samples, c.bits)},
        {259, 3, {1}},
        {273, 4, {korvane::testing::kHandTiffDataAt}},
        {277, 3, {static_cast<std::uint32_t>(c.samples)}},
        {278, 4, {static_cast<std::uint32_t>(rows)}},
        {279, 4, {static_cast<std::uint32_t>(data.size())}},
    };
    entries.insert(entries.end(), c.more.begin(), c.more.end());
    std::ofstream(file("in.tif"), std::ios::binary) << korvane::testing::handTiff(entries, data);
    const auto result = run({"-v", file("in.tif"), file("map.tif")});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(c.summary), std::string::npos) << result.output;
    const auto levels = testing::readTiff(file("map.tif"));
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels[0].photometric, c.photometric);
    // The values are compared as stored and not scaled to the wider sample: a 2-bit 3 must still
    // be 3 in the 8-bit band, not 255.
    EXPECT_EQ(levels[0].samples, values);
  }
}

// -b maps the bands named, in their order; a band that is not there, or
// bands of a picture, are refused.
TEST_F(FormatsTest, BandsAreChosenAndOrderedWithB) {
  TiffFixture f;
  // Six samples with the default min-is-black photometric: the first is the grey one and the other
  // five need an entry as extra samples.
  f.width = 33, f.height = 20, f.bits = 16, f.samples = 6, f.extras = {0, 0, 0, 0, 0};
  f.data = randomBytes(rowBytes(f, 6) * f.height, 4);
  ASSERT_TRUE(writeTiff(file("in.tif"), f));
  const auto result =
      run({"-v", "-b", "4", "-b", "3", "-b", "2", "--band", "4", file("in.tif"), file("map.tif")});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("(TIFF, uint16, 6 bands, bands 4, 3, 2, 4 taken)"),
            std::string::npos)
      << result.output;
  std::vector<std::uint8_t> expected;
  for (std::size_t pixel = 0; pixel < static_cast<std::size_t>(f.width) * f.height; ++pixel) {
    for (const int band : {4, 3, 2, 4}) {
      // Bands are numbered from 1 on the command line, hence the subtraction. Band 4 of pixel 1
      // starts at byte (1 * 6 + 3) * 2 = 18. Band 4 is listed twice, so a band may be repeated and
      // the long and short options must add to the same list in order.
      const std::uint8_t* at = &f.data[(pixel * 6 + static_cast<std::size_t>(band - 1)) * 2];
      expected.insert(expected.end(), at, at + 2);
    }
  }
  const auto levels = testing::readDataLevels(file("map.tif"));
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels[0].bands, 4);
  EXPECT_TRUE(levels[0].bytes == expected);

  EXPECT_EQ(run({"-b", "7", file("in.tif"), file("other.tif")}).output,
            "korvane-run: error: -b: there is no band 7; the image has 6 bands\n");
  // The 12 bytes are the whole raster, 2 * 2 pixels of 3 bytes, so the image itself is valid and
  // the refusal can only come from the -b option.
  std::ofstream(file("in.ppm"), std::ios::binary) << "P6 2 2 255\n" << std::string(12, 'x');
  const auto picture = run({"-b", "1", file("in.ppm"), file("other.tif")});
  EXPECT_EQ(picture.status, 1);
  // Finding the text at position 0 means that the output starts with it; what follows is left
  // open.
  EXPECT_EQ(picture.output.rfind("korvane-run: error: -b: bands are chosen from a data raster's; "
                                 "this image is PPM",
                                 0),
            0u)
      << picture.output;
  EXPECT_FALSE(fs::exists(file("other.tif")));
}

TEST_F(FormatsTest, WebpsConvert) {
  const int width = 64, height = 48;
  const struct {
    const char* name;
    bool alpha, lossless;
    const char* summary;
  } kCases[] = {
      {"lossless with alpha", true, true,
       "(WebP, lossless, with alpha, sent as 32-bit B, G, R, A)"},
      {"lossless", false, true, "(WebP, lossless, sent as 24-bit B, G, R)"},
      {"lossy with alpha", true, false, "(WebP, lossy, with alpha, sent as 32-bit B, G, R, A)"},
      {"lossy", false, false, "(WebP, lossy, sent as 24-bit B, G, R)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> samples = randomBytes(width * height * (c.alpha ? 4 : 3), 9);
    ASSERT_TRUE(writeWebp(file("in.webp"), width, height, c.alpha, c.lossless, samples));
    // libwebp's own decode (the source itself, for lossless ones).
    const std::string bytes = korvane::testing::readFile(file("in.webp"));
    int w = 0, h = 0;
    std::uint8_t* decoded =
        c.alpha ? WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                 &w, &h)
                : WebPDecodeRGB(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                &w, &h);
    ASSERT_NE(decoded, nullptr);
    // Copied out so that the decoder's buffer can be released at once, before a comparison ends
    // the case.
    const std::vector<std::uint8_t> reference(decoded, decoded + w * h * (c.alpha ? 4 : 3));
    WebPFree(decoded);
    // Lossless with alpha is left out because libwebp's encoder, with its default settings, may
    // change the colours under fully transparent pixels. For that case the map is still compared
    // with libwebp's decode, just below.
    if (c.lossless && !c.alpha) {
      EXPECT_EQ(reference, samples);
    }
    std::string summary;
    EXPECT_TRUE(convert("in.webp", &summary) == widen(reference, c.alpha ? 4 : 3));
    EXPECT_NE(summary.find(c.summary), std::string::npos) << summary;
  }
  const std::string bytes = korvane::testing::readFile(file("in.webp"));
  // Cuts the file the last case left, the lossy one without alpha. The error text is then looked
  // up in the output as for the cut JPEG.
  std::ofstream(file("cut.webp"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  const auto cut = run({file("cut.webp"), file("cut.tif")});
  EXPECT_EQ(cut.status, 1);
  ASSERT_NE(cut.output.find("korvane-run: error:"), std::string::npos) << cut.output;
  EXPECT_EQ(cut.output.substr(cut.output.find("korvane-run: error:")),
            "korvane-run: error: cannot read '" + file("cut.webp") +
                "': the file ends before the image does (it is truncated)\n");
}

// Every reader with a file larger than its pieces and buffers (64 KiB reads
// of the file, 1 MiB pieces of a TIFF kept from a pipe, WebP's rows given
// back in 4 MiB steps), from a file and from a pipe, pixel for pixel as
// the format's own library decodes it (lossless ones: as written).
TEST_F(FormatsTest, FilesLargerThanEveryReadBufferConvertExactly) {
  const auto webp = [&](int width, int height, bool alpha, bool lossless) {
    // All writers below use the name "big", without an extension, so the converter has to
    // recognise the format by its content, as it must for a pipe. The largest case has 1400 * 1100
    // * 3 = 4620000 bytes of pixels, above the 4194304 of 4 MiB.
    EXPECT_TRUE(writeWebp(file("big"), width, height, alpha, lossless,
                          randomBytes(std::size_t(width) * height * (alpha ? 4 : 3), 5)));
    const std::string bytes = korvane::testing::readFile(file("big"));
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    int w = 0, h = 0;
    std::uint8_t* decoded = alpha ? WebPDecodeRGBA(data, bytes.size(), &w, &h)
                                  : WebPDecodeRGB(data, bytes.size(), &w, &h);
    // A lambda that returns pixels cannot use ASSERT, so a failed decode gives an empty image,
    // which the loop at the end turns into a stop.
    if (decoded == nullptr) return Rgba16{};
    const std::vector<std::uint8_t> samples(decoded, decoded + w * h * (alpha ? 4 : 3));
    WebPFree(decoded);
    return widen(samples, alpha ? 4 : 3);
  };
  const auto jpeg = [&](bool progressive) {
    const int width = 640, height = 480;
    // Noise compresses badly, which keeps the file large. Smooth colours of the same size could
    // fall below the 64 KiB the loop asks for.
    EXPECT_TRUE(testing::writeJpeg(file("big"), width, height, 3, JCS_RGB, progressive,
                                   randomBytes(std::size_t(width) * height * 3, 6)));
    int channels = 0;
    const std::vector<std::uint8_t> decoded = decodeJpeg(file("big"), &channels);
    return widen(decoded, channels);
  };
  const auto png = [&](int colourType, int depth, bool interlaced) {
    testing::PngImage image = testing::randomPng(300, 200, colourType, depth, 7);
    image.interlaced = interlaced;
    EXPECT_TRUE(testing::writePng(file("big"), image));
    return testing::decodePngToRgba16(file("big"));
  };
  const auto tiff = [&](bool tiled) {
    TiffFixture f;
    // 700 * 520 * 3 is 1092000 bytes, just above the 1048576 of 1 MiB, so an uncompressed file
    // does not fit into one piece when it comes from a pipe. Smaller sides would no longer test
    // that.
    f.width = 700, f.height = 520, f.samples = 3, f.photometric = PHOTOMETRIC_RGB;
    f.tiled = tiled;
    f.data = randomBytes(std::size_t(f.width) * f.height * 3, 8);
    EXPECT_TRUE(writeTiff(file("big"), f));
    return widen(f.data, 3);
  };
  // The maximum has to be 255 or 65535, as the samples use the full range of a byte or of two
  // bytes and are widened without regard to any other maximum.
  const auto pnm = [&](char kind, int maximum) {
    const int width = 300, height = 200, channels = kind == '6' ? 3 : 1;
    const std::vector<std::uint8_t> samples =
        randomBytes(std::size_t(width) * height * channels * (maximum > 255 ? 2 : 1), 9);
    // Exactly one whitespace character may stand between the maximum and the raster; the bytes
    // after it are pixels, even if they look like spaces.
    std::ofstream(file("big"), std::ios::binary) << 'P' << kind << '\n'
                                                 << width << ' ' << height << '\n'
                                                 << maximum << '\n'
                                                 << std::string(samples.begin(), samples.end());
    Rgba16 rgba;
    for (std::size_t k = 0; k < samples.size() / (maximum > 255 ? 2 : 1) / channels; ++k) {
      std::uint16_t value[3];
      for (int c = 0; c < channels; ++c) {
        const std::size_t at = k * channels + c;
        // PNM stores 16-bit samples with the high byte first, whatever the machine's own order:
        // the bytes 0x12 and 0x34 are 0x1234. 8-bit samples are widened by 257 as elsewhere.
        value[c] = maximum > 255
                       ? static_cast<std::uint16_t>(samples[2 * at] << 8 | samples[2 * at + 1])
                       : static_cast<std::uint16_t>(samples[at] * 257);
      }
      if (channels == 1) value[1] = value[2] = value[0];
      rgba.insert(rgba.end(), {value[0], value[1], value[2], 65535});
    }
    return rgba;
  };
  const struct {
    const char* name;
    std::function<Rgba16()> write;  // the fixture "big", and its pixels
  } kCases[] = {
      {"PNG, RGB", [&] { return png(PNG_COLOR_TYPE_RGB, 8, false); }},
      {"PNG, RGBA, 16 bits, interlaced", [&] { return png(PNG_COLOR_TYPE_RGB_ALPHA, 16, true); }},
      {"JPEG, baseline", [&] { return jpeg(false); }},
      {"JPEG, progressive", [&] { return jpeg(true); }},
      {"TIFF, strips", [&] { return tiff(false); }},
      {"TIFF, tiles", [&] { return tiff(true); }},
      // Above 4 MiB of pixels, so sent rows are given back.
      {"WebP, lossy", [&] { return webp(1400, 1100, false, false); }},
      {"WebP, lossy with alpha", [&] { return webp(600, 400, true, false); }},
      {"WebP, lossless", [&] { return webp(600, 400, false, true); }},
      {"WebP, lossless with alpha", [&] { return webp(600, 400, true, true); }},
      {"PPM, 8 bits", [&] { return pnm('6', 255); }},
      {"PGM, 16 bits", [&] { return pnm('5', 65535); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Writing comes first, since it puts the fixture in place that both conversions below read.
    const Rgba16 expected = c.write();
    ASSERT_FALSE(expected.empty());
    // Guards the point of the test: a fixture that became smaller, through its size or better
    // compression, would fit into one 64 KiB read and still pass the comparisons.
    ASSERT_GT(fs::file_size(file("big")), std::uintmax_t{1} << 16);
    EXPECT_TRUE(convert("big") == expected);
    // The same bytes on standard input, where the converter cannot seek or ask for the file's
    // size. The output has another name than the map convert() wrote, so an old map cannot stand
    // in for this one.
    const auto piped = run({"-q", "-", file("piped.tif")}, korvane::testing::readFile(file("big")));
    ASSERT_EQ(piped.status, 0) << piped.output;
    EXPECT_TRUE(testing::levelToRgba16(testing::readTiff(file("piped.tif"))[0]) == expected);
  }
}

TEST_F(FormatsTest, OtherFormatsAreNamedInTheRefusal) {
  // Nothing but the signature is real, the rest is zeros. The format has to be named from the
  // first bytes, without trying to decode the image.
  std::ofstream(file("in.bmp"), std::ios::binary) << "BM" << std::string(60, '\0');
  std::ofstream(file("in.gif"), std::ios::binary) << "GIF89a" << std::string(20, '\0');
  for (const auto& [name, format] : {std::pair<std::string, std::string>{"in.bmp", "BMP"},
                                     std::pair<std::string, std::string>{"in.gif", "GIF"}}) {
    const auto result = run({file(name), file("map.tif")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "korvane-run: error: cannot read '" + file(name) + "': it is a " +
                                 format +
                                 " image; korvane-run reads PNG, JPEG, TIFF, WebP and binary PNM "
                                 "(P4, P5, P6)\n");
  }
}

}  // namespace
}  // namespace korvane
