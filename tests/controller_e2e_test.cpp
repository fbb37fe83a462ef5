// korvane-run end to end: images through the real converter and the
// reference library, the maps read back with libtiff and compared with the
// source decoded independently.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "mapdesc/tiff_glue.h"
#include "tests/support/child_process.h"
#include "tests/support/png_files.h"
#include "tests/support/test_folder.h"
#include "tests/support/tiff_reader.h"

// Runs korvane-run as a separate program and judges it by its exit status, its exact messages and
// the files it leaves in a temporary folder. Maps are read back and compared as 16-bit RGBA with
// pixels found another way: by libpng's decode, or from samples the test generated itself. Tests
// of refusals also check that no map appeared or that an existing one kept its content. Where a
// test must see the converter's environment or make the converter misbehave, a shell script takes
// its place through --converter.
extern char** environ;

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::ChildOptions;
using testing::runProgram;

// Gives each test an empty folder and the usual way to run the program. Tests that need other
// environment variables or a live child build their own ChildOptions with the same settings.
class ControllerTest : public ::testing::Test {
 protected:
  testing::RunResult run(std::vector<std::string> arguments, const std::string& input = "") {
    ChildOptions options;
    options.arguments = std::move(arguments);
    // Removed so that a library folder set in the caller's environment does not decide which
    // library the converter loads.
    options.unset = {"LD_LIBRARY_PATH"};
    // With both streams in one string, a test can compare all that the program printed, and in its
    // order.
    options.mergeStandardError = true;
    return runProgram(KORVANE_RUN, input, options);
  }

  std::string file(const std::string& name) const { return folder_.file(name); }

  // korvane-run over `arguments` in `environment` fails the job saying
  // `error`, and the map it would have replaced, old.tif, is untouched.
  void expectRefused(std::vector<std::string> arguments,
                     const std::map<std::string, std::string>& environment,
                     const std::string& error) {
    // The caller must have written "old map" to old.tif and must name that file as OUTPUT;
    // otherwise the last check says nothing about the refused job.
    ChildOptions options;
    options.arguments = std::move(arguments);
    options.environment = environment;
    options.unset = {"LD_LIBRARY_PATH"};
    options.mergeStandardError = true;
    const auto result = runProgram(KORVANE_RUN, "", options);
    // Status 1 means that the job failed. A wrong command line ends with 2 and adds a usage line,
    // so this also shows that the refusal is no usage error.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "korvane-run: error: " + error + "\n");
    EXPECT_TRUE(testing::readFile(file("old.tif")) == "old map");
  }

  // gtest makes a new fixture object for each test, so no test sees another's files.
  testing::TestFolder folder_{"korvane-run"};
};

// Every kind of PNG, compared with libpng's own decode at 16 bits: 16-bit
// samples stay 16 bits, and transparency (tRNS) becomes alpha.
TEST_F(ControllerTest, EveryPngKindBecomesAMapWithTheSamePixels) {
  // PNG keeps transparency outside the pixels in two ways: an alpha value for each of the first
  // palette entries, or one grey or RGB value that counts as clear.
  enum Transparency { kNone, kPaletteEntries, kOneValue };
  const struct {
    const char* name;
    int colourType, bitDepth;
    bool interlaced;
    Transparency transparency;
    // Samples of 2 bits are stored as 4, and the other depths keep their size. Transparency forces
    // four samples of at least 8 bits, so a 4-bit palette with clear entries becomes 8 x 4, while
    // a 16-bit grey becomes 16 x 4.
    int mapBits, mapSamples;  // what the map stores
    // Null skips the check of the wording; pixels and layout are still compared.
    const char* summary;
  } kCases[] = {
      {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, false, kNone, 1, 1,
       "PNG, palette, 1 bits per sample, sent as 1-bit palette indices"},
      {"palette 2", PNG_COLOR_TYPE_PALETTE, 2, false, kNone, 4, 1,
       "PNG, palette, 2 bits per sample, sent as 4-bit palette indices"},
      {"palette 4", PNG_COLOR_TYPE_PALETTE, 4, false, kNone, 4, 1, nullptr},
      {"palette 8", PNG_COLOR_TYPE_PALETTE, 8, false, kNone, 8, 1, nullptr},
      {"palette 4 with transparency", PNG_COLOR_TYPE_PALETTE, 4, false, kPaletteEntries, 8, 4,
       "PNG, palette with transparency, 4 bits per sample, sent as 32-bit B, G, R, A"},
      {"palette 8 with transparency", PNG_COLOR_TYPE_PALETTE, 8, false, kPaletteEntries, 8, 4,
       nullptr},
      {"grey 1", PNG_COLOR_TYPE_GRAY, 1, false, kNone, 1, 1, nullptr},
      {"grey 2", PNG_COLOR_TYPE_GRAY, 2, false, kNone, 4, 1, nullptr},
      {"grey 4", PNG_COLOR_TYPE_GRAY, 4, false, kNone, 4, 1, nullptr},
      {"grey 8", PNG_COLOR_TYPE_GRAY, 8, false, kNone, 8, 1, nullptr},
      {"grey 16", PNG_COLOR_TYPE_GRAY, 16, false, kNone, 16, 1,
       "PNG, grey, 16 bits per sample, sent as 16-bit grey"},
      {"grey 2 with transparency", PNG_COLOR_TYPE_GRAY, 2, false, kOneValue, 8, 4, nullptr},
      {"grey 16 with transparency", PNG_COLOR_TYPE_GRAY, 16, false, kOneValue, 16, 4,
       "PNG, grey with transparency, 16 bits per sample, sent as 64-bit B, G, R, A (16 bits "
       "each)"},
      {"grey and alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, kNone, 8, 4, nullptr},
      {"grey and alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, kNone, 16, 4, nullptr},
      {"RGB 8", PNG_COLOR_TYPE_RGB, 8, false, kNone, 8, 3,
       "PNG, RGB, 8 bits per sample, sent as 24-bit B, G, R"},
      {"RGB 16", PNG_COLOR_TYPE_RGB, 16, false, kNone, 16, 3,
       "PNG, RGB, 16 bits per sample, sent as 48-bit B, G, R (16 bits each)"},
      {"RGB 8 with transparency", PNG_COLOR_TYPE_RGB, 8, false, kOneValue, 8, 4, nullptr},
      {"RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, kNone, 8, 4, nullptr},
      {"RGBA 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, kNone, 16, 4, nullptr},
      {"RGB 8 interlaced", PNG_COLOR_TYPE_RGB, 8, true, kNone, 8, 3,
       "PNG, RGB, 8 bits per sample, interlaced, sent as 24-bit B, G, R"},
      {"RGBA 16 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, true, kNone, 16, 4, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The size divides badly on purpose. A row of 301 one-bit pixels fills 38 bytes with 3 bits to
    // spare, a row of 4-bit pixels ends in the middle of a byte, and 203 lines in blocks of 37
    // make five full blocks and a last one of 18.
    testing::PngImage image = testing::randomPng(301, 203, c.colourType, c.bitDepth, 7);
    image.interlaced = c.interlaced;
    if (c.transparency == kPaletteEntries) {
      // Covers the first four palette entries; PNG treats entries beyond the list as opaque. Entry
      // 0 is fully clear and 128 and 7 are partly so, which tests more than on and off.
      image.paletteAlpha = {0, 128, 255, 7};
    } else if (c.transparency == kOneValue) {
      // A value the image holds (its first pixel), so some pixels are clear.
      const auto& row = image.rows[0];
      // Reads sample k of the first pixel in PNG's packing. 16-bit samples are two bytes with the
      // high one first. Below 8 bits the first pixel sits in the top bits: at 2 bits, a byte 0xB4
      // shifted right by 6 gives 2. There k is ignored, as these images have one sample per pixel.
      const auto value = [&](int k) {
        return c.bitDepth == 16
                   ? static_cast<std::uint16_t>(static_cast<std::uint8_t>(row[2 * k]) << 8 |
                                                static_cast<std::uint8_t>(row[2 * k + 1]))
               : c.bitDepth == 8 ? static_cast<std::uint8_t>(row[k])
                                 : static_cast<std::uint16_t>(static_cast<std::uint8_t>(row[0]) >>
                                                              (8 - c.bitDepth));
      };
      image.transparentValue = true;
      image.transparentRed = value(0);
      // An RGB pixel is clear when all three samples match, so the whole first pixel is taken. For
      // grey the one value is enough.
      if (c.colourType == PNG_COLOR_TYPE_RGB) {
        image.transparentGreen = value(1);
        image.transparentBlue = value(2);
      }
    }
    ASSERT_TRUE(testing::writePng(file("in.png"), image));
    const auto result = run({"-v", "--block-lines", "37", file("in.png"), file("map.tif")});
    // ASSERT, because the map checked below would otherwise be missing or left from the case
    // before.
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("korvane-run: wrote " + file("map.tif") + ", 301 x 203 pixels"),
              std::string::npos)
        << result.output;
    if (c.summary != nullptr) {
      EXPECT_NE(result.output.find(std::string("(") + c.summary + ")"), std::string::npos)
          << result.output;
    }
    const auto levels = testing::readTiff(file("map.tif"));
    ASSERT_FALSE(levels.empty());
    // Without --title the map is described by the input's file name, not by its whole path.
    EXPECT_EQ(levels[0].description, "in.png");
    EXPECT_EQ(levels[0].bitsPerSample, c.mapBits);
    EXPECT_EQ(levels[0].samplesPerPixel, c.mapSamples);
    const auto expected = testing::decodePngToRgba16(file("in.png"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print the two lists of 244412 values
    // (301 x 203 x 4).
    EXPECT_TRUE(testing::levelToRgba16(levels[0]) == expected);
    if (c.transparency != kNone) {
      bool clear = false;
      // Alpha is the fourth of each four values, so the walk starts at 3. Without a clear pixel, a
      // converter that ignored transparency would pass the comparison above.
      for (std::size_t k = 3; k < expected.size(); k += 4) clear = clear || expected[k] == 0;
      EXPECT_TRUE(clear) << "the fixture has transparent pixels";
    }
    // Equal pixels alone would also come from a palette expanded to RGB. This checks that the map
    // kept indices and a colour table.
    if (c.colourType == PNG_COLOR_TYPE_PALETTE && c.transparency == kNone) {
      EXPECT_EQ(levels[0].photometric, PHOTOMETRIC_PALETTE);
    }
  }
  // Without -v the summary says what the file is, not how it was sent.
  const auto plain = run({file("in.png"), file("plain.tif")});
  ASSERT_EQ(plain.status, 0) << plain.output;
  // in.png is still the one from the last row of the table, which is why the text says RGBA, 16
  // bits, interlaced.
  EXPECT_NE(plain.output.find(" pixels (PNG, RGBA, 16 bits per sample, interlaced), in "),
            std::string::npos)
      << plain.output;
}

TEST_F(ControllerTest, BinaryPnmBecomesAMap) {
  // The fixed seed gives the same pixels on every run, so a failure can be repeated.
  std::mt19937 random(2);
  // 19 is no multiple of 8: a P4 row takes (19 + 7) / 8 = 3 bytes, of which the last 5 bits are
  // padding.
  const int width = 19, height = 300;
  // The headers differ in form as well: a comment line, fields on separate lines, or all on one
  // line. The format allows all of these, and the reader has to find the same first byte of pixels
  // after each.
  std::string pbm = "P4\n# a comment\n19 300\n", pgm = "P5 19 300 255\n",
              pgm16 = "P5\n19 300\n65535\n", ppm = "P6 19 300 255\n";
  std::vector<std::uint8_t> bits, greys, colours;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bits.push_back(random() & 1);
      greys.push_back(static_cast<std::uint8_t>(random()));
      for (int c = 0; c < 3; ++c) colours.push_back(static_cast<std::uint8_t>(random()));
    }
    for (int byte = 0; byte < (width + 7) / 8; ++byte) {
      int packed = 0;
      for (int b = 0; b < 8; ++b) {
        const int x = byte * 8 + b;
        // The leftmost pixel goes into the highest bit, so b = 0 is shifted by 7. Past the width a
        // 0 is packed, and the next row starts on a new byte.
        packed |= (x < width ? bits[y * width + x] : 0) << (7 - b);
      }
      pbm += static_cast<char>(packed);
    }
  }
  // 16-bit samples are big-endian; each takes its own low byte, so a
  // swapped byte order shows. They stay 16 bits: at a maximum of 65535 as
  // they are, at another maximum scaled to 65535.
  std::vector<std::uint16_t> greys16, colours16;
  // A maximum of 1000 needs two bytes per sample but is not the full range, so it tests the wide
  // reading together with the scaling.
  std::string ppm16 = "P6 19 300 1000\n";
  for (std::uint8_t g : greys) {
    pgm += static_cast<char>(g);
    // The grey level becomes the high byte and a new random value the low one: 0x12 and 0x34 give
    // 0x1234, written as the bytes 12 34.
    const unsigned sample = g << 8 | static_cast<std::uint8_t>(random());
    pgm16 += static_cast<char>(sample >> 8), pgm16 += static_cast<char>(sample & 0xff);
    greys16.push_back(static_cast<std::uint16_t>(sample));
  }
  for (std::size_t k = 0; k < colours.size(); ++k) {
    // The remainder by 1001 includes the maximum 1000 itself, which has to map to 65535.
    const unsigned sample = random() % 1001;
    ppm16 += static_cast<char>(sample >> 8), ppm16 += static_cast<char>(sample & 0xff);
    // Rounded to the nearest level, with halves going up: 500 gives 32767.5 and so 32768. A
    // converter that cut off the fraction would differ here.
    colours16.push_back(static_cast<std::uint16_t>(std::lround(sample * 65535.0 / 1000)));
  }
  for (std::uint8_t c : colours) ppm += static_cast<char>(c);
  // Below 256 levels, scaled to the full 8 bits.
  std::string pgm15 = "P5 19 300 15\n";
  std::vector<std::uint8_t> greys15;
  for (std::uint8_t g : greys) {
    pgm15 += static_cast<char>(g % 16);
    // 255 / 15 is exactly 17, so a level of 15 becomes 255 and 1 becomes 17, with no rounding
    // involved.
    greys15.push_back(static_cast<std::uint8_t>(g % 16 * 17));
  }
  // Turns RGB triples into the RGBA form levelToRgba16 returns, with full alpha, since these
  // formats carry no transparency. The length must be a multiple of 3.
  const auto opaque = [](const std::vector<std::uint16_t>& rgb) {
    std::vector<std::uint16_t> out;
    for (std::size_t k = 0; k < rgb.size(); k += 3)
      out.insert(out.end(), {rgb[k], rgb[k + 1], rgb[k + 2], 65535});
    return out;
  };
  // Repeats a grey level for red, green and blue, so one comparison serves grey and colour maps.
  const auto grey = [](const std::vector<std::uint16_t>& levels) {
    std::vector<std::uint16_t> out;
    for (auto g : levels) out.insert(out.end(), {g, g, g, 65535});
    return out;
  };
  // Times 257 repeats the byte in both halves: 0x12 becomes 0x1212, and 255 becomes exactly 65535.
  // A shift by 8 would stop at 65280 and not match.
  const auto wide = [](const std::vector<std::uint8_t>& narrow) {
    std::vector<std::uint16_t> out;
    for (auto v : narrow) out.push_back(static_cast<std::uint16_t>(v * 257));
    return out;
  };

  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::uint16_t> rgba;  // what the map must show
    int mapBits;
  } kCases[] = {
      {"P4", pbm,
       [&] {
         std::vector<std::uint8_t> levels;
         // In P4 a set bit is black, the reverse of a grey level, so 1 becomes 0 and 0 becomes
         // 255.
         for (auto b : bits) levels.push_back(b ? 0 : 255);
         return grey(wide(levels));
       }(),
       1},
      {"P5", pgm, grey(wide(greys)), 8},
      {"P5, maximum 15", pgm15, grey(wide(greys15)), 8},
      {"P5 16 bits", pgm16, grey(greys16), 16},
      {"P6", ppm, opaque(wide(colours)), 8},
      {"P6 16 bits, maximum 1000", ppm16, opaque(colours16), 16},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The stream is a temporary that is closed at the end of this statement, so the bytes are in
    // the file before the program starts.
    std::ofstream(file("in.pnm"), std::ios::binary) << c.bytes;
    ASSERT_EQ(run({file("in.pnm"), file("map.tif")}).status, 0);
    const auto levels = testing::readTiff(file("map.tif"));
    ASSERT_FALSE(levels.empty());
    // Checked apart from the pixels, because a map widened to 16 bits or expanded from 1 bit to 8
    // would still show the same picture.
    EXPECT_EQ(levels[0].bitsPerSample, c.mapBits);
    EXPECT_TRUE(testing::levelToRgba16(levels[0]) == c.rgba);
  }
  // Standard input as the image.
  const auto piped = run({"-q", "--title", "piped", "-", file("stdin.tif")}, ppm);
  EXPECT_EQ(piped.status, 0) << piped.output;
  // With -q a successful job prints nothing, neither progress nor summary.
  EXPECT_EQ(piped.output, "");
  ASSERT_FALSE(testing::readTiff(file("stdin.tif")).empty());
  // The title given on the command line becomes the description; with - as input it is the text
  // that identifies the picture.
  EXPECT_EQ(testing::readTiff(file("stdin.tif"))[0].description, "piped");
}

TEST_F(ControllerTest, DottedProgressWhenStandardErrorIsNoTerminal) {
  ASSERT_TRUE(
      testing::writePng(file("in.png"), testing::randomPng(600, 600, PNG_COLOR_TYPE_RGB, 8)));
  const auto result = run({file("in.png"), file("map.tif")});
  EXPECT_EQ(result.status, 0);
  // Takes the output up to the first line feed. The scale must be on one line, with all steps in
  // order; the summary after it contains a duration and is left out.
  EXPECT_EQ(result.output.substr(0, result.output.find('\n') + 1),
            "0...10...20...30...40...50...60...70...80...90...100 - done.\n");
}

// Gives the child a pseudo-terminal as standard error, since the program chooses its style of
// progress by what that stream is. The runProgram helper is not used here, so the child is started
// and collected by hand.
TEST_F(ControllerTest, ProgressLineIsRedrawnOnATerminal) {
  ASSERT_TRUE(
      testing::writePng(file("in.png"), testing::randomPng(600, 600, PNG_COLOR_TYPE_RGB, 8)));
  int master = -1, terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard error becomes the terminal. Standard output goes to /dev/null, so the choice of
  // style cannot come from there.
  posix_spawn_file_actions_adddup2(&actions, terminal, 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Held in variables because posix_spawn takes pointers to writable characters, and these must
  // stay valid during the call.
  std::string program = KORVANE_RUN, in = file("in.png"), out = file("map.tif");
  char* argv[] = {program.data(), in.data(), out.data(), nullptr};
  pid_t pid;
  // The return value is the error itself, not -1 with errno, so 0 is the one good result.
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the terminal end has to go. While it is open, the read below would keep
  // waiting after the child has ended.
  close(terminal);
  std::string screen;
  char chunk[4096];
  // On Linux, reading the master fails once the last terminal end is closed, so a negative result
  // is the normal end here, just like 0.
  for (ssize_t got; (got = read(master, chunk, sizeof chunk)) > 0;) screen.append(chunk, got);
  close(master);
  int status = 0;
  // Waiting comes after reading: a child blocked on a full terminal buffer would otherwise never
  // reach its end.
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The carriage return goes back to the start of the line and the sequence after it erases what
  // stood there, so the next state replaces the last one.
  EXPECT_NE(screen.find("\r\033[Ksending lines 0 of 600 (0%)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("sending lines 600 of 600 (100%)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\r\033[Kdone"), std::string::npos) << screen;
  // The dotted scale must not appear as well; the two styles exclude each other.
  EXPECT_EQ(screen.find("0..."), std::string::npos);
}

TEST_F(ControllerTest, FailuresExitWithAClearMessage) {
  // The name says PNG and the content does not, so the refusal has to come from the bytes.
  std::ofstream(file("text.png")) << "not an image at all";
  ASSERT_TRUE(
      testing::writePng(file("in.png"), testing::randomPng(10, 10, PNG_COLOR_TYPE_GRAY, 8)));
  // The table also fixes which check comes first. The row with the missing folder names a missing
  // converter too, and the folder is the one reported, so it was checked before the converter was
  // started. Rows with status 2 are faults of the command line and end with the usage line; rows
  // with status 1 are jobs that failed.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    // The entire output, line feeds included, so an extra line or a started progress scale fails
    // the test too.
    std::string message;
  } kCases[] = {
      {"no such input",
       {file("missing.png"), file("map.tif")},
       1,
       "korvane-run: error: cannot read '" + file("missing.png") +
           "': No such file or directory\n"},
      {"not an image",
       {file("text.png"), file("map.tif")},
       1,
       "korvane-run: error: cannot read '" + file("text.png") +
           "': not an image korvane-run reads (PNG, JPEG, TIFF, WebP and binary PNM (P4, P5, "
           "P6))\n"},
      {"no converter",
       {"--converter", file("none"), file("in.png"), file("map.tif")},
       1,
       "korvane-run: error: cannot start the converter '" + file("none") +
           "': No such file or directory\n"},
      {"no folder for the map (checked before the job)",
       {"-q", "--converter", file("none"), file("in.png"), file("no/such/folder/map.tif")},
       1,
       "korvane-run: error: cannot create the map file in '" + file("no/such/folder") +
           "': No such file or directory.\n"},
      {"converter ends without a line",
       {"-q", "--converter", "/bin/true", file("in.png"), file("map.tif")},
       1,
       "korvane-run: error: the converter '/bin/true' ended with status 0: the converter ended "
       "without a final line\n"},
      {"no output",
       {file("in.png")},
       2,
       "korvane-run: INPUT and OUTPUT are needed\nusage: korvane-run [options] INPUT OUTPUT\n"},
      {"bad block lines",
       {"--block-lines", "0", file("in.png"), file("map.tif")},
       2,
       "korvane-run: --block-lines takes a positive number, not '0'\nusage: korvane-run [options] "
       "INPUT OUTPUT\n"},
      {"unknown option",
       {"--colour", file("in.png"), file("map.tif")},
       2,
       "korvane-run: unknown option '--colour'\nusage: korvane-run [options] INPUT OUTPUT\n"},
      // A batch names its job's pipe for the outcome record; a user's word
      // naming standard output or no descriptor means nothing here.
      {"the batch's outcome word naming no pipe",
       {"--outcome-record=1", file("in.png"), file("map.tif")},
       2,
       "korvane-run: unknown option '--outcome-record'\nusage: korvane-run [options] INPUT "
       "OUTPUT\n"},
      {"the batch's outcome word naming a closed descriptor",
       {"--outcome-record=99", file("in.png"), file("map.tif")},
       2,
       "korvane-run: unknown option '--outcome-record'\nusage: korvane-run [options] INPUT "
       "OUTPUT\n"},
      {"an unknown letter, named in its word",
       {"-co", "COMPRESS=LZW", file("in.png"), file("map.tif")},
       2,
       "korvane-run: unknown option '-c' (in '-co')\nusage: korvane-run [options] INPUT OUTPUT\n"},
      {"a value given to a switch",
       {"--stats=yes", file("in.png"), file("map.tif")},
       2,
       "korvane-run: --stats takes no value\nusage: korvane-run [options] INPUT OUTPUT\n"},
      {"a value missing at the end",
       {"--compress"},
       2,
       "korvane-run: --compress needs a value\nusage: korvane-run [options] INPUT OUTPUT\n"},
      {"an ambiguous beginning",
       {"--co", "x", file("in.png"), file("map.tif")},
       2,
       "korvane-run: '--co' could be --converter or --compress; say which\nusage: korvane-run "
       "[options] INPUT OUTPUT\n"},
      {"line break in a title",
       {"--title", "a\nb", file("in.png"), file("map.tif")},
       2,
       "korvane-run: OUTPUT, --title and --attribution must not hold line breaks\nusage: "
       "korvane-run [options] INPUT OUTPUT\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = run(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, c.message);
  }
  // All rows that get as far as an output name use a path that did not exist before, so one look
  // after the loop covers the table.
  EXPECT_FALSE(fs::exists(file("map.tif")));
}

// A picture's lines are laid out by korvane-run (B, G, R and the like): a
// data raster's sample layout given for them, from the command line or the
// environment, is refused, where the map had held B, G, R as bands of no
// colour, or bytes taken for samples of another type, and ended 0.
TEST_F(ControllerTest, PicturesRefuseADataRastersSampleLayout) {
  ASSERT_TRUE(
      testing::writePng(file("rgb.png"), testing::randomPng(20, 10, PNG_COLOR_TYPE_RGB, 8)));
  ASSERT_TRUE(testing::writePng(file("rgba16.png"),
                                testing::randomPng(20, 10, PNG_COLOR_TYPE_RGB_ALPHA, 16)));
  ASSERT_TRUE(
      testing::writePng(file("grey16.png"), testing::randomPng(20, 10, PNG_COLOR_TYPE_GRAY, 16)));
  // An older map at the output path, so the refusal can be shown to come before anything is
  // replaced.
  std::ofstream(file("old.tif")) << "old map";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    // Without the ending that all rows share, which the loop adds. The wording follows what was
    // given: one setting gets "is" and "leave it out", two get "are" and "leave them out", and a
    // setting from the environment is named by its variable.
    std::string message;
  } kCases[] = {
      {"RGB as three bands",
       {"--samples", "uint8", "--bands", "3", file("rgb.png"), file("old.tif")},
       {},
       "--samples and --bands are for data rasters; '" + file("rgb.png") +
           "' is a picture (PNG, RGB, 8 bits per sample): leave them out"},
      {"RGBA as four bands",
       {"--bands", "4", file("rgba16.png"), file("old.tif")},
       {},
       "--bands is for data rasters; '" + file("rgba16.png") +
           "' is a picture (PNG, RGBA, 16 bits per sample): leave it out"},
      {"grey taken for signed samples",
       {"--samples", "int16", file("grey16.png"), file("old.tif")},
       {},
       "--samples is for data rasters; '" + file("grey16.png") +
           "' is a picture (PNG, grey, 16 bits per sample): leave it out"},
      {"RGBA taken for floats, from the environment",
       {file("rgba16.png"), file("old.tif")},
       {{"KORVANE_MAP_SAMPLES", "float32"}, {"KORVANE_MAP_BANDS", "2"}},
       "KORVANE_MAP_SAMPLES and KORVANE_MAP_BANDS are for data rasters; '" + file("rgba16.png") +
           "' is a picture (PNG, RGBA, 16 bits per sample): leave them out"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    expectRefused(c.arguments, c.environment,
                  c.message + " and its colours are mapped as they are");
  }
}

// LERC codes a data raster's samples: chosen for a picture, it is refused
// in the words the user chose it with, not as the sample layout korvane-run
// itself tells the library of, which the user never set.
TEST_F(ControllerTest, PicturesRefuseLercInTheWordsTheyChoseIt) {
  ASSERT_TRUE(
      testing::writePng(file("rgb.png"), testing::randomPng(20, 10, PNG_COLOR_TYPE_RGB, 8)));
  std::ofstream(file("old.tif")) << "old map";
  // The third row sets both: the flag wins over the environment's zstd, so it is the flag that the
  // message has to name.
  const struct {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string chosen;
  } kCases[] = {
      {{"--compress", "lerc", file("rgb.png"), file("old.tif")}, {}, "--compress lerc"},
      {{file("rgb.png"), file("old.tif")},
       {{"KORVANE_MAP_COMPRESS", "lerc"}},
       "KORVANE_MAP_COMPRESS=lerc"},
      {{"--compress", "lerc", file("rgb.png"), file("old.tif")},
       {{"KORVANE_MAP_COMPRESS", "zstd"}},
       "--compress lerc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.chosen);
    // The message goes on to name compressions that do fit, so the user can correct the choice
    // from the error alone.
    expectRefused(c.arguments, c.environment,
                  c.chosen + " takes a data raster; '" + file("rgb.png") +
                      "' is a picture (PNG, RGB, 8 bits per sample): use deflate, zstd or lzw");
  }
}

// A floating-point TIFF of `bands` bands of `bits` bits, 16 x 16, zeros.
bool writeFloatTiff(const std::string& path, int bands, int bits) {
  // Returns false if the file cannot be opened or a line cannot be written, so the caller can stop
  // before blaming korvane-run for a bad input.
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 16);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 16);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, bands);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
  // TIFF takes samples as unsigned integers unless told otherwise, so without this tag the same
  // bits would not count as floating point.
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  // The bands of a pixel lie side by side, so one scanline holds a whole row of all bands and the
  // loop below needs no loop over bands.
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
  // MINISBLACK accounts for one sample per pixel. The rest have to be declared as extra samples: 3
  // bands need 2 entries, and a single band needs no tag.
  if (bands > 1) {
    const std::vector<std::uint16_t> extra(bands - 1, EXTRASAMPLE_UNSPECIFIED);
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, bands - 1, extra.data());
  }
  // One row in bytes: 16 pixels of 3 bands of 64 bits are 384, and of one 32-bit band 64. The
  // vector starts as zeros, which are 0.0 in floating point.
  std::vector<std::uint8_t> line(16 * bands * bits / 8);
  bool ok = true;
  // After a failed line no more are written, but the loop still ends normally, so the file is
  // closed either way.
  for (std::uint32_t row = 0; row < 16; ++row)
    ok = ok && TIFFWriteScanline(tiff, line.data(), row) == 1;
  TIFFClose(tiff);
  return ok;
}

// The library's refusals of map options given by flags speak of the flags,
// where they named the variables korvane-run had set from them; set in the
// environment, an option keeps the library's words.
TEST_F(ControllerTest, LibraryRefusalsSpeakOfTheFlagsGiven) {
  ASSERT_TRUE(writeFloatTiff(file("float32.tif"), 1, 32));
  ASSERT_TRUE(writeFloatTiff(file("float64x3.tif"), 3, 64));
  // The count is needed to put zero bytes into a string. Eight pixels per row make one byte, so 8
  // bytes are the whole picture.
  std::string bilevel = "P4\n8 8\n" + std::string(8, '\0');
  std::ofstream(file("bilevel.pbm"), std::ios::binary) << bilevel;
  // The first two rows make the same mistake by flag and by variable, and differ just in how the
  // message names the option. In the last row a pixel has 3 x 64 = 192 bits, or 24 bytes, so 4096
  // x 4096 pixels give 402653184 bytes, above the limit of 268435456.
  const struct {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string message;
  } kCases[] = {
      {{"--predictor", "horizontal", file("float32.tif")},
       {},
       "--predictor is 'horizontal'; float32 samples take auto (the floating-point predictor) or "
       "none."},
      {{file("float32.tif")},
       {{"KORVANE_MAP_PREDICTOR", "horizontal"}},
       "the map option KORVANE_MAP_PREDICTOR is 'horizontal'; float32 samples take auto (the "
       "floating-point predictor) or none."},
      {{"--stats", file("bilevel.pbm")}, {}, "--stats takes samples of 8 bits or more, not 1."},
      {{"--description", "a", "--description", "b", file("float32.tif")},
       {},
       "--description describes 2 bands; the map has 1."},
      {{"--blocksize", "4096", file("float64x3.tif")},
       {},
       "tiles of 4096 x 4096 pixels of 192 bits are 402653184 bytes, more than 268435456; use a "
       "smaller --blocksize."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    ChildOptions options;
    options.arguments = c.arguments;
    // The table holds the flags and the input. -q goes to the front, to keep progress out of the
    // compared output, and the output name goes to the end, where the program expects it.
    options.arguments.insert(options.arguments.begin(), "-q");
    options.arguments.push_back(file("map.tif"));
    options.environment = c.environment;
    options.unset = {"LD_LIBRARY_PATH"};
    options.mergeStandardError = true;
    const auto result = runProgram(KORVANE_RUN, "", options);
    EXPECT_EQ(result.status, 1);
    // The prefix names the step that failed, creating the map: these options passed the
    // command-line check and were refused later.
    EXPECT_EQ(result.output, "korvane-run: error: creating the map: " + c.message + "\n");
    EXPECT_FALSE(fs::exists(file("map.tif")));
  }
}

// A map is written by seeking in it: OUTPUT '-' is refused, where a file
// named '-' had been made and the job called done.
TEST_F(ControllerTest, AMapCannotGoToStandardOutput) {
  ASSERT_TRUE(
      testing::writePng(file("in.png"), testing::randomPng(10, 10, PNG_COLOR_TYPE_GRAY, 8)));
  ChildOptions options;
  // The shell gets the folder as $0 and the program as $1. It changes into the folder first, so a
  // file named - would appear where the test looks for it. exec hands the program's exit status
  // straight back.
  options.arguments = {"-c", "cd \"$0\" && exec \"$1\" in.png -", folder_.file(""), KORVANE_RUN};
  options.unset = {"LD_LIBRARY_PATH"};
  options.mergeStandardError = true;
  const auto result = runProgram("/bin/sh", "", options);
  // Status 2: the name is refused as a fault of the command line, before a job begins.
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.output,
            "korvane-run: OUTPUT cannot be - (standard output): a map is written by seeking in "
            "it; name a file (./- for one named -)\nusage: korvane-run [options] INPUT OUTPUT\n");
  EXPECT_FALSE(fs::exists(file("-")));
}

// Map options on the command line reach the library through the
// converter's environment; values it would refuse are usage errors.
TEST_F(ControllerTest, MapOptionsReachTheLibrary) {
  ASSERT_TRUE(
      testing::writePng(file("in.png"), testing::randomPng(300, 300, PNG_COLOR_TYPE_RGB, 8)));
  // Each option gets a value that can be told from its default in the map or in the picture, and
  // all are given together, so one that displaced another would show.
  const auto result = run({"-q", "--compress", "zstd", "--level", "3", "--threads", "2",
                           "--predictor", "none", "--layout", "plain", "--blocksize", "128", "--mo",
                           "A=1", "--mo", "B=x y", file("in.png"), file("map.tif")});
  ASSERT_EQ(result.status, 0) << result.output;
  TIFF* tiff = TIFFOpen(file("map.tif").c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  std::uint16_t compression = 0, predictor = 0;
  std::uint32_t tileWidth = 0;
  // The defaulted form fills in the standard value if the tag is absent, which is how a map
  // without a predictor may say so.
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
  TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
  std::string metadata;
  // Copies the text into a string of its own, so it can still be compared after the file is
  // closed.
  mapdesc::tagText(tiff, mapdesc::kMetadataTag, &metadata);
  TIFFClose(tiff);
  // Each --mo one item.
  EXPECT_EQ(metadata,
            "<GDALMetadata>\n  <Item name=\"A\">1</Item>\n  <Item name=\"B\">x y</Item>\n"
            "</GDALMetadata>\n");
  EXPECT_EQ(compression, COMPRESSION_ZSTD);
  EXPECT_EQ(predictor, PREDICTOR_NONE);
  // The converter's bands follow the tiles: two rows of 128 lines.
  EXPECT_EQ(tileWidth, 128u);
  // The options change how the map is stored, so the pixels must still equal the source.
  EXPECT_TRUE(testing::levelToRgba16(testing::readTiff(file("map.tif"))[0]) ==
              testing::decodePngToRgba16(file("in.png")));

  const auto refused = run({"--compress", "png", file("in.png"), file("other.tif")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.output,
            "korvane-run: --compress takes deflate, zstd, lzw, none, jpeg, webp or lerc, not "
            "'png'\nusage: korvane-run [options] INPUT OUTPUT\n");
  // \a is the bell character. It is not one of the control characters allowed in an item, so the
  // whole argument is refused and quoted as given.
  const auto item = run({"--mo", "A=1\aB=2", file("in.png"), file("other.tif")});
  EXPECT_EQ(item.status, 2);
  EXPECT_EQ(item.output,
            "korvane-run: --mo takes KEY=VALUE, the key and the value text without control "
            "characters but tab, line feed, carriage return and delete, the key without '=', not "
            "'A=1\aB=2'\nusage: korvane-run [options] INPUT OUTPUT\n");
  // Named by the flag the user gave, not by the option it becomes.
  const auto high = run({"--level", "99", file("in.png"), file("other.tif")});
  EXPECT_EQ(high.status, 2);
  EXPECT_EQ(high.output,
            "korvane-run: --level takes 1 to 12 with deflate, not '99'\nusage: korvane-run "
            "[options] INPUT OUTPUT\n");
  // A level that fits the compression given after it is still checked
  // against that compression.
  const auto level = run({"--level", "15", "--compress", "zstd", file("in.png"), file("o.tif")});
  // 15 is above the 12 that deflate allows but valid for zstd. A check made while reading --level,
  // before --compress was seen, would have refused it.
  EXPECT_EQ(level.status, 0) << level.output;
  // An option given twice takes its last value, in the check and in the one
  // value the converter's environment holds.
  const std::string converter = fs::path(KORVANE_RUN).parent_path() / "korvane";
  // A wrapper that notes the variable and then becomes the real converter through exec, keeping
  // its input and output, so the job runs normally while its environment is recorded.
  const std::string recording =
      folder_.script("recording", "env | grep '^KORVANE_MAP_LEVEL=' > '" + file("levels") +
                                      "'\nexec '" + converter + "'\n");
  // 13 would be refused with deflate, so success shows that the earlier value is dropped before
  // the check and not just before it is passed on.
  const auto twice = run({"--converter", recording, "--level", "13", "--level", "1", file("in.png"),
                          file("twice.tif")});
  EXPECT_EQ(twice.status, 0) << twice.output;
  EXPECT_EQ(testing::readFile(file("levels")), "KORVANE_MAP_LEVEL=1\n");
  // The same two values the other way round: now the last one is out of range, and the valid first
  // one does not rescue it.
  const auto thrice = run({"--level", "1", "--level", "13", file("in.png"), file("thrice.tif")});
  EXPECT_EQ(thrice.status, 2);
  EXPECT_EQ(thrice.output,
            "korvane-run: --level takes 1 to 12 with deflate, not '13'\nusage: "
            "korvane-run [options] INPUT OUTPUT\n");
  EXPECT_FALSE(fs::exists(file("other.tif")));
}

// The converter gets exactly the map options korvane-run resolved: its
// flags over the environment's map options, the placement it chose and
// nothing else of them, so neither a placement it did not choose nor a
// variable no option of the table names reaches the library.
TEST_F(ControllerTest, TheConverterGetsExactlyTheOptionsResolved) {
  ASSERT_TRUE(testing::writePng(file("in.png"), testing::randomPng(20, 10, PNG_COLOR_TYPE_RGB, 8)));
  const std::string converter = fs::path(KORVANE_RUN).parent_path() / "korvane";
  // Sorted, because env prints in no fixed order and the lists are compared as text.
  const std::string recording =
      folder_.script("recording", "env | grep '^KORVANE_MAP_' | sort > '" + file("seen") +
                                      "'\nexec '" + converter + "'\n");
  // A placement or system given by flag removes the inherited form of it: --ullr leaves BOUNDS and
  // no GEOTRANSFORM, and --srs leaves SRS and no GEOKEYS. Inherited values that stay are passed in
  // normal form: " 7.0 " becomes 7, and the longitude and latitude system on WGS84 becomes
  // EPSG:4326.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    const char* seen;
  } kCases[] = {
      // A variable no option of ours has is a closed library's own
      // setting: it passes as it is.
      {"corners given over an inherited placement",
       {"--ullr", "0", "10", "20", "0"},
       {{"KORVANE_MAP_GEOTRANSFORM", "5,1,0,5,0,-1"},
        {"KORVANE_MAP_COMPRESS", "zstd"},
        {"KORVANE_MAP_NO_SUCH_OPTION", "1"}},
       "KORVANE_MAP_BOUNDS=0,10,20,0\nKORVANE_MAP_COMPRESS=zstd\nKORVANE_MAP_NO_SUCH_OPTION=1\n"},
      {"an inherited placement and system",
       {"--level", "3"},
       {{"KORVANE_MAP_GEOTRANSFORM", "5,1,0,5,0,-1"},
        {"KORVANE_MAP_SRS", "+proj=longlat +datum=WGS84"},
        {"KORVANE_MAP_NODATA", " 7.0 "}},
       "KORVANE_MAP_GEOTRANSFORM=5,1,0,5,0,-1\nKORVANE_MAP_LEVEL=3\nKORVANE_MAP_NODATA=7\n"
       "KORVANE_MAP_SRS=EPSG:4326\n"},
      {"a system given over inherited keys",
       {"--srs", "EPSG:32633"},
       {{"KORVANE_MAP_GEOKEYS", "1,1,0,1,1024,0,1,1"}},
       "KORVANE_MAP_SRS=EPSG:32633\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildOptions options;
    options.arguments = c.arguments;
    // The common arguments follow the flags of the case, with input and output last.
    options.arguments.insert(options.arguments.end(),
                             {"-q", "--converter", recording, file("in.png"), file("map.tif")});
    options.environment = c.environment;
    options.unset = {"LD_LIBRARY_PATH"};
    options.mergeStandardError = true;
    const auto result = runProgram(KORVANE_RUN, "", options);
    EXPECT_EQ(result.status, 0) << result.output;
    // An exact comparison, so a variable too many fails as surely as a missing one.
    EXPECT_EQ(testing::readFile(file("seen")), c.seen);
  }
}

// Stand-in converters that misbehave after the conversation began: the
// error message follows the progress on a line of its own, and a converter
// that ends badly after its final line is no success.
TEST_F(ControllerTest, ConverterThatEndsBadlyFailsTheJob) {
  ASSERT_TRUE(
      testing::writePng(file("in.png"), testing::randomPng(10, 10, PNG_COLOR_TYPE_GRAY, 8)));
  // Takes the job past the version check and the header, so that what goes wrong afterwards
  // happens during the transfer or at the end.
  const std::string greeting =
      "echo 'VERSION(0.2): Korvane v 0.2 build time: Sun Jul 11 14:31:56 2010'\n"
      "echo 'OK(0): CreateMap'\n";
  // In the first row all the status lines report success and the exit status alone shows the
  // failure, so both have to be checked. In the second, the converter's text is quoted after the
  // name of the step it refused. Both read their input to the end first, so korvane-run can finish
  // sending.
  const struct {
    const char* name;
    std::string lines;
    std::string message;
  } kCases[] = {
      {"fails after its final line",
       greeting + "cat >/dev/null\necho 'OK(1): Process Data Tile'\n"
                  "echo 'OK(2): Map conversion sucessfull!'\nexit 3\n",
       "korvane-run: error: the converter '" + file("converter") +
           "' ended with status 3: after its final line\n"},
      {"refuses the band", greeting + "cat >/dev/null\necho 'ERROR(5): band refused'\nexit 255\n",
       "korvane-run: error: handing over pixel data: band refused\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Written again under the same name for each case, so the path in the expected message stays
    // the same.
    const std::string converter = folder_.script("converter", c.lines);
    // Run without -q, because the test is about how the message follows progress that has already
    // begun.
    const auto result = run({"--converter", converter, file("in.png"), file("map.tif")});
    EXPECT_EQ(result.status, 1);
    // The dotted scale was begun; the message starts a line of its own.
    EXPECT_EQ(result.output.substr(0, 1), "0");
    const std::size_t at = result.output.find("korvane-run: error: ");
    ASSERT_NE(at, std::string::npos) << result.output;
    EXPECT_EQ(result.output[at - 1], '\n') << result.output;
    // Compared from the message to the end of the output, so nothing may follow it, such as a
    // summary of success.
    EXPECT_EQ(result.output.substr(at), c.message);
    // The scale must stay unfinished; a full one would claim success just before the error.
    EXPECT_EQ(result.output.find("100 - done."), std::string::npos);
  }
}

// Processes whose environment carries `marker`.
std::vector<pid_t> processesMarked(const std::string& marker) {
  return testing::processesWithEnvironment(marker);
}

TEST_F(ControllerTest, InterruptLeavesNoConverterAndNoMap) {
  // The process number keeps test programs that run at the same time from counting each other's
  // converters.
  const std::string marker = "KORVANE_TEST_MARK=" + std::to_string(getpid()) + "-interrupt";
  const int width = 200, height = 2000;
  std::string ppm = "P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n";
  std::string line(3 * width, 'x');

  ChildOptions options;
  // Blocks of one line let data go on to the converter while the rest of the picture is still to
  // come, so the signal meets a job in progress.
  options.arguments = {"--block-lines", "1", "-", file("map.tif")};
  options.unset = {"LD_LIBRARY_PATH"};
  // The helper takes name and value apart, while the search uses the joined text. The converter
  // inherits the variable from korvane-run, which is how both are found.
  options.environment["KORVANE_TEST_MARK"] = marker.substr(marker.find('=') + 1);
  options.mergeStandardError = true;
  testing::ChildProcess child(KORVANE_RUN, options);
  ASSERT_TRUE(child.write(ppm));
  // 100 of the 2000 lines the header announces: enough to start the converter, while the job
  // cannot finish by itself before the signal.
  for (int k = 0; k < 100; ++k) ASSERT_TRUE(child.write(line));
  // Wait until the converter runs: korvane-run and korvane carry the mark.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Starting takes an unknown time, so the count is polled every 20 ms. The deadline turns a
  // converter that does not start into a failed test instead of one that hangs.
  while (processesMarked(marker).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop also ends at the deadline, so the count is checked again. Without a running
  // converter, finding none after the signal would prove nothing.
  ASSERT_EQ(processesMarked(marker).size(), 2u);
  // korvane-run is our child; signal it as a terminal's Ctrl-C would.
  ASSERT_EQ(kill(child.pid(), SIGINT), 0);
  // Reading until the stream closes comes before the wait, so the child can write its last message
  // without blocking.
  const std::string output = child.readAll();
  // 128 plus the signal number, the shell's custom for a program ended by a signal: SIGINT is 2,
  // which gives 130.
  EXPECT_EQ(child.wait(), 130);
  EXPECT_NE(output.find("korvane-run: cancelled; no map was written\n"), std::string::npos)
      << output;
  EXPECT_TRUE(processesMarked(marker).empty());
  // The folder must be quite empty, so an unfinished file under a temporary name would fail this
  // too, not just map.tif.
  EXPECT_TRUE(folder_.entries().empty());

  // Before any of the image came, while korvane-run still waits to learn
  // what it is: no converter is started and nothing is left.
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // The same arguments, but nothing is written. The input stays open and empty, so the program
    // is still waiting for its first bytes.
    testing::ChildProcess waiting(KORVANE_RUN, options);
    // There is no converter to look for at this stage, so a fixed pause gives the program time to
    // start and reach its wait before the signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(waiting.pid(), signal), 0);
    waiting.readAll();
    // Gives 130 for SIGINT and 143 for SIGTERM, so a caller can tell the two apart.
    EXPECT_EQ(waiting.wait(), 128 + signal);
    EXPECT_TRUE(processesMarked(marker).empty());
    EXPECT_TRUE(folder_.entries().empty());
  }
}

}  // namespace
}  // namespace korvane
