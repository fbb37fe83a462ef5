// korvane-run and the converter when things go wrong: targets that cannot
// take a map, a controller that dies or is signalled, a map put in place
// just before a cancel, inputs that would drive memory or disk from a
// declared size, and planted programs and libraries. The real programs
// throughout.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "tests/support/child_process.h"
#include "tests/support/hand_tiff.h"
#include "tests/support/png_files.h"
#include "tests/support/test_folder.h"
#include "tests/support/tiff_reader.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::readFile;

// PNG files written byte by byte, for what libpng's writer never makes.
std::string chunk(const std::string& type, const std::string& data,
                  std::uint32_t statedLength = 0) {
  const std::uint32_t length = statedLength != 0 ? statedLength : data.size();
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
  const std::string body = type + data;
  out += body;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(crc >> shift);
  return out;
}

std::string pngStart(std::uint32_t width, std::uint32_t height, int colourType, bool interlaced) {
  std::string header;
  for (const std::uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(value >> shift);
  }
  header += std::string{8, static_cast<char>(colourType), 0, 0, static_cast<char>(interlaced)};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header);
}

class RobustnessTest : public ::testing::Test {
 protected:
  ChildOptions options(std::vector<std::string> arguments) const {
    ChildOptions o;
    o.arguments = std::move(arguments);
    o.unset = {"LD_LIBRARY_PATH", "KORVANE_MAP_TEMPORARY"};
    o.environment["KORVANE_TEST_MARK"] = mark_;
    o.mergeStandardError = true;
    return o;
  }

  testing::RunResult run(std::vector<std::string> arguments, const std::string& input = "") const {
    return testing::runProgram(KORVANE_RUN, input, options(std::move(arguments)));
  }

  // Processes of this test: korvane-run and the converter it starts.
  std::size_t marked() const {
    return testing::processesWithEnvironment("KORVANE_TEST_MARK=" + mark_).size();
  }

  std::string file(const std::string& name) const { return folder_.file(name); }

  std::string smallPng() const {
    const std::string path = file("in.png");
    testing::writePng(path, testing::randomPng(40, 30, PNG_COLOR_TYPE_RGB, 8));
    return path;
  }

  testing::TestFolder folder_{"korvane-robust"};
  std::string mark_ = std::to_string(getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

// Checked before any work: the converter named here does not even exist.
TEST_F(RobustnessTest, OutputsThatCannotTakeAMapFailAtOnce) {
  const std::string in = smallPng();
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0644), 0);
  fs::create_directory(file("folder"));
  fs::create_symlink("folder", file("link"));
  const struct {
    std::string output;
    std::string message;
  } kCases[] = {
      {file("fifo"),
       "the map path '" + file("fifo") + "' is a FIFO, not a regular file; it is left as it is."},
      {file("folder"), "the map path '" + file("folder") +
                           "' is a folder, not a regular file; it is left as it is."},
      {file("link"), "the map path '" + file("link") + "' (through a link, '" +
                         folder_.path().string() +
                         "/folder') is a folder, not a regular file; it is left as it is."},
      {file("map.tif/"),
       "the map path '" + file("map.tif/") + "' ends in '/', so it names a folder, not a file."},
      {file(std::string(256, 'x')), "the map's file name is 256 bytes long; its folder '" +
                                        folder_.path().string() + "' takes at most 255."},
  };
  for (const auto& c : kCases) {
    const auto result = run({"--converter", file("none"), in, c.output});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "korvane-run: error: " + c.message + "\n");
  }
  EXPECT_TRUE(fs::is_fifo(file("fifo")));
}

TEST_F(RobustnessTest, InputAndOutputMustBeDifferentFiles) {
  const std::string in = smallPng();
  fs::create_symlink("in.png", file("link.tif"));
  const std::string before = readFile(in);
  for (const std::string& output : {in, file("link.tif")}) {
    const auto result = run({in, output});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              "korvane-run: error: INPUT and OUTPUT are the same file, '" + in + "'\n");
  }
  EXPECT_EQ(readFile(in), before);
}

// A controller that dies by a signal it cannot handle takes the converter
// with it; those it can handle cancel the job, and it exits as a shell
// would report the signal. The fake library's CloseMap runs for seconds, so
// the converter would outlive its controller if it could.
TEST_F(RobustnessTest, TheConverterNeverOutlivesItsController) {
  const std::string in = smallPng();
  std::string progress;
  for (int k = 1; k <= 60; ++k) progress += (k > 1 ? "," : "") + std::to_string(k);
  for (const int signal : {SIGKILL, SIGHUP, SIGQUIT, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string record = file("record-" + std::to_string(signal));
    ChildOptions o = options({"--converter", KORVANE_BINARY, in, file("map.tif")});
    o.unset.clear();
    o.environment["LD_LIBRARY_PATH"] = FAKE_FULL_DIR;
    o.environment["FAKE_QUARNEL_PROGRESS"] = progress;
    o.environment["FAKE_QUARNEL_RECORD"] = record;
    ChildProcess controller(KORVANE_RUN, o);
    // All data sent: the converter is closing the map.
    ASSERT_TRUE(
        testing::waitUntil([&] { return readFile(record).find("CloseMap") != std::string::npos; }));
    ASSERT_EQ(kill(controller.pid(), signal), 0);
    const std::string output = controller.readAll();
    const int status = controller.wait();
    if (signal == SIGKILL) {
      EXPECT_EQ(status, 128 + SIGKILL);
    } else {
      EXPECT_EQ(status, 128 + signal);
      EXPECT_NE(output.find("korvane-run: cancelled; no map was written\n"), std::string::npos)
          << output;
    }
    EXPECT_TRUE(testing::waitUntil([&] { return marked() == 0; }, 3));
  }
}

// Ctrl-C after the map was put in place but before the final line came:
// the message says what happened. A stand-in converter puts the map there
// once its input ends, then waits.
TEST_F(RobustnessTest, ACancelAfterTheMapWasPutInPlaceSaysSo) {
  const std::string in = smallPng();
  std::ofstream(file("map.tif")) << "old";
  const std::string converter =
      folder_.script("converter",
                     "echo 'VERSION(0.2): Korvane v 0.2 build time: Sun Jul 11 14:31:56 2010'\n"
                     "echo 'OK(0): CreateMap'\n"
                     "cat >/dev/null\n"
                     "echo 'OK(1): Process Data Tile'\n"
                     "echo new > '" +
                         file("new.tif") + "' && mv '" + file("new.tif") + "' '" + file("map.tif") +
                         "'\n"
                         "exec sleep 30\n");
  ChildProcess controller(KORVANE_RUN, options({"--converter", converter, in, file("map.tif")}));
  ASSERT_TRUE(testing::waitUntil([&] { return readFile(file("map.tif")) == "new\n"; }));
  ASSERT_EQ(kill(controller.pid(), SIGINT), 0);
  const std::string output = controller.readAll();
  EXPECT_EQ(controller.wait(), 130);
  EXPECT_NE(output.find("korvane-run: cancelled, but the new map was already in place at '" +
                        file("map.tif") + "'\n"),
            std::string::npos)
      << output;
  EXPECT_TRUE(testing::waitUntil([&] { return marked() == 0; }, 3));
}

// Where temporary files must have names (KORVANE_MAP_TEMPORARY=named stands
// in for such a file system), a cancelled job leaves none behind: the
// converter is ended gracefully, so the library's clean-up runs.
TEST_F(RobustnessTest, CancelledJobsLeaveNoNamedTemporaryFiles) {
  std::ofstream(file("map.tif")) << "old";
  const std::string ppm = "P6 300 2000 255\n";
  // The last converter does not end by itself (it is stopped): killed after
  // its grace, its files are removed by korvane-run.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    ChildOptions o = options({"--block-lines", "10", "-", file("map.tif")});
    o.unset = {"LD_LIBRARY_PATH"};
    o.environment["KORVANE_MAP_TEMPORARY"] = "named";
    ChildProcess controller(KORVANE_RUN, o);
    ASSERT_TRUE(controller.write(ppm + std::string(900 * 100, 'x')));
    const auto temporary = [&] {
      for (const std::string& name : folder_.entries()) {
        if (name.rfind(".korvane-", 0) == 0) return true;
      }
      return false;
    };
    ASSERT_TRUE(testing::waitUntil(temporary));
    if (signal == SIGHUP) {
      for (const pid_t pid : testing::processesWithEnvironment("KORVANE_TEST_MARK=" + mark_)) {
        if (pid != controller.pid()) kill(pid, SIGSTOP);
      }
    }
    ASSERT_EQ(kill(controller.pid(), signal), 0);
    const std::string output = controller.readAll();
    EXPECT_EQ(controller.wait(), 128 + signal) << output;
    EXPECT_TRUE(testing::waitUntil([&] { return marked() == 0; }, 3));
    EXPECT_EQ(folder_.entries(), std::vector<std::string>{"map.tif"});
    EXPECT_EQ(readFile(file("map.tif")), "old");
  }
}

// The converter gets its three standard streams and nothing else: not the
// image, not the store of an interlaced one.
TEST_F(RobustnessTest, TheConverterInheritsNoOtherDescriptor) {
  testing::PngImage image = testing::randomPng(50, 50, PNG_COLOR_TYPE_RGB, 8);
  image.interlaced = true;
  ASSERT_TRUE(testing::writePng(file("in.png"), image));
  const std::string converter = folder_.script("converter", "exec sleep 30\n");
  ChildProcess controller(KORVANE_RUN,
                          options({"--converter", converter, file("in.png"), file("map.tif")}));
  const std::set<std::string> kStandardStreams{"0", "1", "2"};
  std::set<std::string> descriptors;
  bool execed = false;
  testing::waitUntil([&] {
    for (const pid_t pid : testing::processesWithEnvironment("KORVANE_TEST_MARK=" + mark_)) {
      if (pid == controller.pid()) continue;
      // Until the exec, the process is a copy of korvane-run, then the
      // shell reading the script; the kernel names it after the exec a
      // moment before it closes the close-on-exec descriptors, so only a
      // descriptor that stays counts.
      if (readFile("/proc/" + std::to_string(pid) + "/comm") != "sleep\n") continue;
      execed = true;
      std::error_code error;
      descriptors.clear();
      for (const auto& entry :
           fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        descriptors.insert(entry.path().filename().string());
      }
      return descriptors == kStandardStreams;
    }
    return false;
  });
  EXPECT_TRUE(execed);
  EXPECT_EQ(descriptors, kStandardStreams);
  kill(controller.pid(), SIGTERM);
  controller.readAll();
  controller.wait();
}

// A declared size costs nothing until pixels come: an interlaced image
// keeps only decoded rows (a file size limit shows no zeros are written
// ahead), in TMPDIR; a chunk's stated length allocates nothing.
// An allocation that still fails (a plausible 16384 x 16384 tile of 16-bit
// samples, under an address-space limit) ends in a message that names the
// input, not in std::terminate. The sanitizers reserve more address space
// than any such limit leaves.
TEST_F(RobustnessTest, RunningOutOfMemoryIsReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit does not fit a sanitized build";
#endif
  // The tile's 512 MiB of zeros, deflated a piece at a time: a tile of one
  // value is kept as one row once decoded, so only its decoding room is
  // more than the limit leaves.
  const std::uint32_t side = 16384;
  const std::string zeros(1 << 20, '\0');
  std::string packed, piece(1 << 16, '\0');
  z_stream stream{};
  ASSERT_EQ(deflateInit(&stream, 9), Z_OK);
  for (std::size_t left = std::size_t{side} * side * 2; left > 0 || stream.avail_in > 0;) {
    if (stream.avail_in == 0) {
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      stream.avail_in = static_cast<uInt>(std::min(left, zeros.size()));
      left -= stream.avail_in;
    }
    stream.next_out = reinterpret_cast<Bytef*>(piece.data());
    stream.avail_out = static_cast<uInt>(piece.size());
    ASSERT_EQ(deflate(&stream, Z_NO_FLUSH), Z_OK);
    packed.append(piece.data(), piece.size() - stream.avail_out);
  }
  for (int status = Z_OK; status != Z_STREAM_END;) {
    stream.next_out = reinterpret_cast<Bytef*>(piece.data());
    stream.avail_out = static_cast<uInt>(piece.size());
    status = deflate(&stream, Z_FINISH);
    ASSERT_TRUE(status == Z_OK || status == Z_STREAM_END);
    packed.append(piece.data(), piece.size() - stream.avail_out);
  }
  deflateEnd(&stream);
  std::ofstream(file("tile.tif"), std::ios::binary)
      << testing::handTiff({{256, 4, {side}},
                            {257, 4, {side}},
                            {258, 3, {16}},
                            {259, 3, {8}},
                            {262, 3, {1}},
                            {277, 3, {1}},
                            {322, 4, {side}},
                            {323, 4, {side}},
                            {324, 4, {testing::kHandTiffDataAt}},
                            {325, 4, {static_cast<std::uint32_t>(packed.size())}}},
                           packed);
  ChildOptions limited = options(
      {"/usr/bin/prlimit", "--as=419430400", KORVANE_RUN, "-q", file("tile.tif"), file("map.tif")});
  limited.environment["KORVANE_MAP_THREADS"] = "1";
  const auto result = testing::runProgram("/usr/bin/env", "", limited);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "korvane-run: error: cannot read '" + file("tile.tif") +
                               "': there is not enough memory to read it\n");
  EXPECT_FALSE(fs::exists(file("map.tif")));
}

TEST_F(RobustnessTest, DeclaredSizesDriveNoMemoryOrDisk) {
  // Enough bytes (an unknown chunk) that a line of the declared width could
  // be in them.
  std::string interlaced = pngStart(20000, 20000, PNG_COLOR_TYPE_RGB, true);
  interlaced += chunk("prVt", std::string(64, 'x'));
  interlaced += std::string("\0\0\x01\0IDAT\x78\x9c\x62", 11);
  std::ofstream(file("interlaced.png"), std::ios::binary) << interlaced;
  const std::string truncated = "korvane-run: error: cannot read '" + file("interlaced.png") +
                                "': the file ends before the image does (it is truncated)\n";

  ChildOptions limited = options(
      {"/usr/bin/prlimit", "--fsize=65536", KORVANE_RUN, file("interlaced.png"), file("map.tif")});
  limited.environment["TMPDIR"] = folder_.path().string();
  const auto within = testing::runProgram("/usr/bin/env", "", limited);
  EXPECT_EQ(within.status, 1);
  EXPECT_EQ(within.output, truncated);

  ChildOptions missing = options({file("interlaced.png"), file("map.tif")});
  missing.environment["TMPDIR"] = file("no-such-folder");
  const auto nowhere = testing::runProgram(KORVANE_RUN, "", missing);
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.output, "korvane-run: error: cannot read '" + file("interlaced.png") +
                                "': cannot make room in '" + file("no-such-folder") +
                                "' (TMPDIR): No such file or directory\n");

  // Lines far longer than the file can hold are refused before one is
  // allocated, from a file or a pipe: 2147483647 pixels of 8-bit RGB.
  const std::string wide = pngStart(0x7fffffff, 1, PNG_COLOR_TYPE_RGB, false) +
                           chunk("IDAT", std::string("\x78\x9c\x62\x60", 4)) + chunk("IEND", "");
  std::ofstream(file("wide.png"), std::ios::binary) << wide;
  const std::string tooWide =
      "it declares 2147483647 x 1 pixels, whose first line needs more "
      "than the " +
      std::to_string(wide.size()) + " bytes it holds (it is damaged or truncated)\n";
  const auto wideFile = run({file("wide.png"), file("map.tif")});
  EXPECT_EQ(wideFile.status, 1);
  EXPECT_EQ(wideFile.output,
            "korvane-run: error: cannot read '" + file("wide.png") + "': " + tooWide);
  const auto widePipe = testing::runProgram(KORVANE_RUN, wide, options({"-", file("map.tif")}));
  EXPECT_EQ(widePipe.status, 1);
  EXPECT_EQ(widePipe.output, "korvane-run: error: cannot read '-': " + tooWide);

  std::string text = pngStart(100, 100, PNG_COLOR_TYPE_RGB, false);
  text += chunk("tEXt", "Comment", 0x7fffffff);
  text.resize(text.size() - 4);  // the file ends inside the chunk
  std::ofstream(file("text.png"), std::ios::binary) << text;
  const auto chunked = run({file("text.png"), file("map.tif")});
  EXPECT_EQ(chunked.status, 1);
  EXPECT_EQ(chunked.output, "korvane-run: error: cannot read '" + file("text.png") +
                                "': the file ends before the image does (it is truncated)\n");
  // An image that declares 10^6 x 10^6 pixels and holds next to none: the
  // library's index of tiles is made as tiles come, not from the size.
  std::string huge = pngStart(1000000, 1000000, PNG_COLOR_TYPE_RGB_ALPHA, false);
  huge += chunk("prVt", std::string(4096, 'x'));  // room for a line, to reach the library
  huge += chunk("IDAT", std::string("\x78\x9c\x62\x60", 4));
  std::ofstream(file("huge.png"), std::ios::binary) << huge;
  const auto declared = run({file("huge.png"), file("map.tif")});
  EXPECT_EQ(declared.status, 1) << declared.output;
  // Kilobytes, of the largest process: neither the chunk's 2 GB nor a
  // declared image's worth were ever asked for.
  rusage children;
  getrusage(RUSAGE_CHILDREN, &children);
  EXPECT_LT(children.ru_maxrss, 200 * 1024);
  EXPECT_FALSE(fs::exists(file("map.tif")));
}

// The widest line the protocol and the library take converts, and costs
// memory for its pixels, not for a band of 512 such lines or a row of 256.
TEST_F(RobustnessTest, AVeryWideImageConvertsInLittleMemory) {
  testing::PngImage wide = testing::randomPng(1048575, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8);
  ASSERT_TRUE(testing::writePng(file("wide.png"), wide));
  const auto result = run({"-q", file("wide.png"), file("map.tif")});
  ASSERT_EQ(result.status, 0) << result.output;
  rusage children;
  getrusage(RUSAGE_CHILDREN, &children);
  // Kilobytes, of the largest process (korvane-run or the converter).
  EXPECT_LT(children.ru_maxrss, 512 * 1024);
  const auto levels = testing::readTiff(file("map.tif"));
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels[0].width, 1048575u);
}

// A tall image whose compression (one thread) is slower than its reading:
// the converter and the library wait for the workers rather than keep the
// image, so the largest process stays at a fraction of it. Sanitized
// builds keep freed memory on purpose, so their sizes say nothing here.
TEST_F(RobustnessTest, ATallImageStaysSmallWhileCompressionLags) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized build's resident size is not the program's";
#endif
  // Written a row at a time: the test's own peak is counted with its
  // children's (they share its memory until they start the program).
  const int width = 1024, height = 65536;  // 64 MiB of grey
  std::mt19937 random(4);
  {
    std::ofstream out(file("tall.pgm"), std::ios::binary);
    out << "P5 " << width << " " << height << " 255\n";
    std::string row(width, '\0');
    for (int y = 0; y < height; ++y) {
      for (char& c : row) c = static_cast<char>(random());
      out << row;
    }
  }
  ChildOptions o = options({"-q", file("tall.pgm"), file("map.tif")});
  o.environment["KORVANE_MAP_THREADS"] = "1";
  const auto result = testing::runProgram(KORVANE_RUN, "", o);
  ASSERT_EQ(result.status, 0) << result.output;
  rusage children;
  getrusage(RUSAGE_CHILDREN, &children);
  // Kilobytes, of the largest process: under half the image.
  EXPECT_LT(children.ru_maxrss, 32 * 1024);
}

TEST_F(RobustnessTest, BlocksAreBoundedInMemory) {
  const std::string in = smallPng();
  const auto result = run({"--block-lines", "2147483647", in, file("map.tif")});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.output,
            "korvane-run: --block-lines 2147483647 makes blocks of 257698037640 bytes of this "
            "image; at most 268435456 (256 MiB) go in one\nusage: korvane-run [options] INPUT "
            "OUTPUT\n");
}

// The current folder is never searched for the converter, nor by the
// converter for its library, whatever PATH and LD_LIBRARY_PATH hold.
TEST_F(RobustnessTest, NothingIsTakenFromTheCurrentFolder) {
  const std::string in = smallPng();
  fs::create_directories(file("bin"));
  fs::copy_file(KORVANE_RUN, file("bin/korvane-run"));  // alone: no converter beside it
  folder_.script("korvane", "touch planted-converter-ran\nexit 1\n");
  fs::copy_file(std::string(FAKE_NO_MONITOR_DIR) + "/libQuarnel.so", file("libQuarnel.so"));
  const fs::path before = fs::current_path();
  fs::current_path(folder_.path());
  ChildOptions o = options({in, file("map.tif")});
  o.environment["PATH"] = "/usr/bin:";
  const auto noConverter = testing::runProgram(file("bin/korvane-run"), "", o);
  for (const char* libraryPath : {":", "/nonexistent:", "lib", "."}) {
    SCOPED_TRACE(libraryPath);
    ChildOptions converter = options({"--converter", KORVANE_BINARY, in, file("map.tif")});
    converter.unset.clear();
    converter.environment["LD_LIBRARY_PATH"] = libraryPath;
    // korvane-run passes only absolute entries on; the converter is also
    // run here directly with the variable as it is.
    const auto viaRun = testing::runProgram(KORVANE_RUN, "", converter);
    EXPECT_EQ(viaRun.status, 0) << viaRun.output;
    ChildOptions direct;
    direct.environment["LD_LIBRARY_PATH"] = libraryPath;
    const auto plain = testing::runProgram(KORVANE_BINARY, "f\ns\nt\n1 0 8 0 X\n", direct);
    EXPECT_EQ(plain.output.find("Procedure not found"), std::string::npos) << plain.output;
  }
  fs::current_path(before);
  EXPECT_EQ(noConverter.status, 1);
  EXPECT_EQ(
      noConverter.output,
      "korvane-run: error: cannot start the converter 'korvane': No such file or directory\n");
  EXPECT_FALSE(fs::exists(file("planted-converter-ran")));
}

TEST_F(RobustnessTest, MessagesSayWhatHappened) {
  const std::string in = smallPng();
  std::string cut = readFile(in);
  cut.resize(cut.size() / 2);
  std::ofstream(file("cut.png"), std::ios::binary) << cut;
  fs::create_directory(file("folder.png"));
  std::ofstream(file("huge.pnm"), std::ios::binary) << "P6 99999999999999 5 255\n";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool closeInput;
    int status;
    std::string message;
  } kCases[] = {
      {"truncated PNG",
       {file("cut.png"), file("map.tif")},
       false,
       1,
       "korvane-run: error: cannot read '" + file("cut.png") +
           "': the file ends before the image does (it is truncated)\n"},
      {"folder",
       {file("folder.png"), file("map.tif")},
       false,
       1,
       "korvane-run: error: cannot read '" + file("folder.png") +
           "': it is a folder, not an image\n"},
      {"closed standard input",
       {"-", file("map.tif")},
       true,
       1,
       "korvane-run: error: cannot read '-': standard input is not open\n"},
      {"huge PNM",
       {file("huge.pnm"), file("map.tif")},
       false,
       1,
       "korvane-run: error: cannot read '" + file("huge.pnm") +
           "': the PNM size 99999999999999 x 5 is outside 1 to 2147483647 a side\n"},
      {"a third operand",
       {in, file("map.tif"), "extra"},
       false,
       2,
       "korvane-run: one INPUT and one OUTPUT are taken, not 3 operands (from 'extra' on)\n"
       "usage: korvane-run [options] INPUT OUTPUT\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildOptions o = options(c.arguments);
    o.closeStandardInput = c.closeInput;
    const auto result = testing::runProgram(KORVANE_RUN, "", o);
    EXPECT_EQ(result.status, c.status);
    // After the progress begun, if the image failed while it was sent.
    const std::size_t message = result.output.find("korvane-run");
    ASSERT_NE(message, std::string::npos) << result.output;
    EXPECT_EQ(result.output.substr(message), c.message);
  }
  // A line break in INPUT's name is no line break in the map's title.
  const std::string odd = file("line\nbreak.png");
  fs::copy_file(in, odd);
  const auto converted = run({"-q", odd, file("map.tif")});
  EXPECT_EQ(converted.status, 0) << converted.output;
  EXPECT_EQ(testing::readTiff(file("map.tif"))[0].description, "line break.png");
}

// A full disk is reported with the system's reason and the path. Made in a
// private mount namespace with a small file system, where that is allowed.
TEST_F(RobustnessTest, AFullDiskIsReportedWithItsReason) {
  testing::writePng(file("in.png"), testing::randomPng(1500, 1500, PNG_COLOR_TYPE_RGB, 8));
  fs::create_directory(file("small"));
  ChildOptions o =
      options({"-m", "sh", "-c",
               "mount -t tmpfs -o size=1m tmpfs '" + file("small") + "' && '" + KORVANE_RUN +
                   "' -q '" + file("in.png") + "' '" + file("small/map.tif") + "'"});
  const auto result = testing::runProgram("/usr/bin/unshare", "", o);
  if (result.output.find("korvane-run") == std::string::npos) {
    GTEST_SKIP() << "no private mount namespace here: " << result.output;
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.output.find("No space left on device"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find(file("small/map.tif")), std::string::npos) << result.output;
}

}  // namespace
}  // namespace korvane
