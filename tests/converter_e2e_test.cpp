// The real korvane binary through pipes, against the fake raster library:
// standard output byte for byte, and the exit status. The same cases run
// the Linux program with the fake libQuarnel.so, and, built with
// KORVANE_UNDER_WINE, the Windows program with the fake Quarnel.dll under
// Wine, where every status line must end in CR LF.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/fake/fake_library.h"
#include "tests/support/child_process.h"
#include "tests/support/job_bytes.h"
#include "tests/support/test_folder.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::ChildOptions;
using testing::ChildProcess;

const std::string kVersion = "VERSION(0.2): Korvane v 0.2 build time: Sun Jul 11 14:31:56 2010\n";

#ifdef KORVANE_UNDER_WINE
constexpr bool kUnderWine = true;
const std::string kLibraryFile = "Quarnel.dll";
#else
constexpr bool kUnderWine = false;
const std::string kLibraryFile = "libQuarnel.so";
#define WINE_PROGRAM ""
#endif

// The converter program that loads the fake variant in `folder`: Windows
// finds the library beside the program, so each variant has its own copy.
std::string programFor(const char* folder) {
  return kUnderWine ? std::string(folder) + "/korvane.exe" : KORVANE_BINARY;
}

// Output as the Linux program writes it: under Wine each line must end in
// CR LF, and the CRs are checked and dropped here.
std::string withLineFeeds(std::string output) {
  if (!kUnderWine) return output;
  std::string plain;
  for (std::size_t k = 0; k < output.size(); ++k) {
    if (output[k] == '\r' && k + 1 < output.size() && output[k + 1] == '\n') continue;
    EXPECT_NE(output[k] == '\n' && (k == 0 || output[k - 1] != '\r'), true)
        << "a line without CR LF at byte " << k;
    plain += output[k];
  }
  return plain;
}

// Runs the converter at `program` (under Wine for the Windows build).
testing::RunResult runAt(const std::string& program, const std::string& input, ChildOptions options,
                         const std::vector<std::size_t>& pieces = {1 << 16}) {
  std::string command = program;
  if (kUnderWine) {
    options.arguments.insert(options.arguments.begin(), program);
    command = WINE_PROGRAM;
  }
  testing::RunResult result = testing::runProgramInPieces(command, input, options, pieces);
  result.output = withLineFeeds(result.output);
  return result;
}

// The fake's record of calls, one line each.
std::vector<std::string> readRecord(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

class ConverterTest : public ::testing::Test {
 protected:
  // Options that load the fake variant in `libraryFolder`.
  ChildOptions withFake(const char* libraryFolder = FAKE_FULL_DIR) const {
    ChildOptions options;
    if (!kUnderWine) options.environment["LD_LIBRARY_PATH"] = libraryFolder;
    options.environment["FAKE_QUARNEL_RECORD"] = recordPath_;
    return options;
  }

  // Runs the converter with the fake variant in `libraryFolder`.
  static testing::RunResult run(const std::string& input, const ChildOptions& options,
                                const char* libraryFolder = FAKE_FULL_DIR,
                                std::size_t chunk = 1 << 16) {
    return runAt(programFor(libraryFolder), input, options, {chunk});
  }

  std::vector<std::string> record() const { return readRecord(recordPath_); }

  testing::TestFolder folder_{"korvane-e2e"};
  std::string recordPath_ = folder_.file("record.txt");
};

// Also with standard input closed: the handles are checked only once the
// library is bound.
TEST_F(ConverterTest, WithoutTheLibraryOnlyTheLoadErrorFollowsTheVersion) {
  // A copy of the program in a folder of its own, so nothing is beside it.
  const fs::path lonely = folder_.path() / fs::path(KORVANE_BINARY).filename();
  fs::copy_file(KORVANE_BINARY, lonely);
  for (const bool inputClosed : {false, true}) {
    if (kUnderWine && inputClosed) continue;  // see UnusableStandardHandleEndsWithStatusOne
    ChildOptions options;
    options.unset = {"LD_LIBRARY_PATH"};
    options.closeStandardInput = inputClosed;
    const auto result = runAt(lonely.string(), "", options);
    EXPECT_EQ(result.output, kVersion + "ERROR(0): Unable to load Quarnel.dll\n");
    EXPECT_EQ(result.status, 255);
  }
}

#ifndef KORVANE_UNDER_WINE
// A program without RUNPATH finds the library beside itself, as one does
// whose dlopen a runtime interposes (the sanitizers').
TEST_F(ConverterTest, FindsTheLibraryBesideItselfWithoutRunpath) {
  const std::string program = std::string(BESIDE_PROGRAM_DIR) + "/korvane";
  ChildOptions readelf;
  readelf.arguments = {"-d", program};
  const auto dynamic = testing::runProgram("/usr/bin/readelf", "", readelf);
  ASSERT_EQ(dynamic.status, 0);
  ASSERT_EQ(dynamic.output.find("PATH"), std::string::npos) << dynamic.output;

  ChildOptions options = withFake();
  options.unset = {"LD_LIBRARY_PATH"};
  const auto result = runAt(program, "f\ns\nt\n1 0 8 0 X\n", options);
  EXPECT_EQ(result.output, kVersion + "OK(0): CreateMap\nOK(2): Map conversion sucessfull!\n");
  EXPECT_EQ(result.status, 0);
}
#endif

TEST_F(ConverterTest, NeverLoadsTheLibraryFromTheCurrentFolder) {
  const fs::path lonely = folder_.path() / "bin" / fs::path(KORVANE_BINARY).filename();
  fs::create_directories(lonely.parent_path());
  fs::copy_file(KORVANE_BINARY, lonely);
  fs::copy_file(fs::path(FAKE_FULL_DIR) / kLibraryFile, folder_.path() / kLibraryFile);
  const fs::path before = fs::current_path();
  fs::current_path(folder_.path());
  ChildOptions options;
  options.unset = {"LD_LIBRARY_PATH"};
  const auto result = runAt(lonely.string(), "", options);
  fs::current_path(before);
  EXPECT_EQ(result.output, kVersion + "ERROR(0): Unable to load Quarnel.dll\n");
}

TEST_F(ConverterTest, FirstMissingEntryPointIsReported) {
  const struct {
    const char* folder;
    const char* line;
  } kCases[] = {
      {FAKE_NO_MONITOR_DIR, "ERROR(0): Procedure not found! <5>\n"},
      {FAKE_NO_PROCESS_CLOSE_DIR, "ERROR(0): Procedure not found! <2>\n"},
  };
  for (const auto& c : kCases) {
    const auto result = run("", withFake(c.folder), c.folder);
    EXPECT_EQ(result.output, kVersion + c.line);
    EXPECT_EQ(result.status, 255);
  }
  EXPECT_TRUE(record().empty());
}

TEST_F(ConverterTest, UnusableStandardHandleEndsWithStatusOne) {
  ChildOptions noOutput = withFake();
  ChildOptions noInput = withFake();
  std::string program = programFor(FAKE_FULL_DIR);
  if (kUnderWine) {
    // A Windows parent starts the program without the handle.
    noOutput.arguments = {"output", program};
    noInput.arguments = {"input", program};
    program = std::string(FAKE_FULL_DIR) + "/../without_handle.exe";
  } else {
    noOutput.closeStandardOutput = true;
    noInput.closeStandardInput = true;
  }
  EXPECT_EQ(runAt(program, "", noOutput).status, 1);

  const auto result = runAt(program, "", noInput);
  EXPECT_EQ(result.output, kVersion);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(record().empty());
}

TEST_F(ConverterTest, EmptyInputEndsWithoutALine) {
  const auto result = run("", withFake());
  EXPECT_EQ(result.output, kVersion);
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(record().empty());
}

TEST_F(ConverterTest, LibraryErrorTextsReachTheLineUnchanged) {
  const std::string header = "f\ns\nt\n2 2 8 0 X\n";
  const struct {
    const char* text;  // nullptr: the library fills all 500 bytes
    std::string line;
  } kCases[] = {
      {"", "ERROR(1): \n"},
      {"no room for the map", "ERROR(1): no room for the map\n"},
      {nullptr, "ERROR(1): " + std::string(500, 'E') + "\n"},
  };
  for (const auto& c : kCases) {
    ChildOptions options = withFake();
    options.environment["FAKE_QUARNEL_CREATE_RESULT"] = "1";
    if (c.text == nullptr) {
      options.environment["FAKE_QUARNEL_ERROR_FILL"] = "1";
    } else {
      options.environment["FAKE_QUARNEL_ERROR_TEXT"] = c.text;
    }
    const auto result = run(header, options);
    EXPECT_EQ(result.output, kVersion + c.line);
    EXPECT_EQ(result.status, 255);
  }
}

// A whole conversion as a controller holds it: each line is read before
// anything further is sent, so a line that is not flushed at once hangs it.
TEST_F(ConverterTest, ConversationWithAController) {
  testing::Header header;
  header.pixelsPerLine = 1001;
  header.lineCount = 9;
  header.channelOrder = "RGB";
  const auto lines = testing::imageLines(3003, 9, 11);
  ChildOptions options = withFake();
  options.environment["FAKE_QUARNEL_TILE_LINES"] = "2";
  options.environment["FAKE_QUARNEL_PROGRESS"] = "0,40,40,100";
  std::string program = programFor(FAKE_FULL_DIR);
  if (kUnderWine) options.arguments = {program}, program = WINE_PROGRAM;
  ChildProcess child(program, options);
  const std::string end = kUnderWine ? "\r" : "";

  std::string line;
  ASSERT_TRUE(child.readLine(&line));
  EXPECT_EQ(line + "\n", kVersion.substr(0, kVersion.size() - 1) + end + "\n");
  ASSERT_TRUE(child.write(headerText(header)));
  ASSERT_TRUE(child.readLine(&line));
  EXPECT_EQ(line, "OK(0): CreateMap" + end);
  for (std::size_t first = 0; first < lines.size(); first += 3) {
    ASSERT_TRUE(child.write(testing::block({lines.begin() + first, lines.begin() + first + 3})));
    ASSERT_TRUE(child.readLine(&line));
    EXPECT_EQ(line, "OK(1): Process Data Tile" + end);
  }
  child.closeInput();
  EXPECT_EQ(withLineFeeds(child.readAll()),
            "STAT(FinishMap): 0\nSTAT(FinishMap): 40\nSTAT(FinishMap): 100\n"
            "OK(2): Map conversion sucessfull!\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(testing::callsNamed(record(), "ProcessData"), testing::expectedBands(header, 2, lines));
}

// The whole job already waiting in standard input: a file, or a pipe
// written in pieces of any size, gives the same run.
TEST_F(ConverterTest, JobReplayedFromAFileOrAPipeConverts) {
  testing::Header header;
  header.pixelsPerLine = 7;
  header.lineCount = 1100;
  header.bitsPerPixel = 24;
  header.channelOrder = "RGB";
  const auto lines = testing::imageLines(21, 1100, 5);
  const std::string job = headerText(header) + testing::blocks(lines, 50);
  const std::string expected = kVersion + "OK(0): CreateMap\n" + [] {
    std::string acks;
    for (int k = 0; k < 22; ++k) acks += "OK(1): Process Data Tile\n";
    return acks;
  }() + "OK(2): Map conversion sucessfull!\n";
  const auto bands = testing::expectedBands(header, 256, lines);

  const std::string jobFile = (folder_.path() / "job.bin").string();
  std::ofstream(jobFile, std::ios::binary) << job;
  ChildOptions fromFile = withFake();
  fromFile.standardInputFile = jobFile;
  const auto file = run("", fromFile);
  EXPECT_EQ(file.output, expected);
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(testing::callsNamed(record(), "ProcessData"), bands);

  for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4093}, std::size_t{3}}) {
    fs::remove(recordPath_);
    const auto piped = run(job, withFake(), FAKE_FULL_DIR, chunk);
    EXPECT_EQ(piped.output, expected) << chunk;
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(testing::callsNamed(record(), "ProcessData"), bands);
  }
}

// What text mode would change, a CR LF header and the bytes 0x1A and
// CR LF inside pixel lines, reaches the library as sent.
TEST_F(ConverterTest, LineEndAndEndOfFileBytesPassUnchanged) {
  testing::Header header;
  header.pixelsPerLine = 3;
  header.lineCount = 4;
  header.bitsPerPixel = 8;
  header.lineEnd = "\r\n";
  const std::vector<std::string> lines = {"\x1a\r\n", "\r\n\x1a", "\n\r\r",
                                          std::string("\0\x1a\0", 3)};
  for (std::size_t perBlock : {1, 4}) {
    fs::remove(recordPath_);
    const auto result = run(headerText(header) + testing::blocks(lines, perBlock), withFake());
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(testing::callsNamed(record(), "ProcessData"),
              testing::expectedBands(header, 256, lines));
    EXPECT_EQ(record().front().substr(0, 10 + 2 * header.firstText.size()),
              "CreateMap " + fake::hex(header.firstText));
  }
}

TEST_F(ConverterTest, ArgumentsChangeNothing) {
  const std::string job = "f\ns\nt\n2 1 8 0 X\n" + testing::block({"ab"});
  ChildOptions options = withFake();
  const auto plain = run(job, options);
  options.arguments = {"--help", "-v", "/nonexistent", ""};
  const auto withArguments = run(job, options);
  EXPECT_EQ(withArguments.output, plain.output);
  EXPECT_EQ(withArguments.status, plain.status);
  EXPECT_EQ(plain.status, 0);
}

TEST_F(ConverterTest, FailuresEndWithTheirLineAndStatus) {
  const std::string header = "f\ns\nt\n1 4 24 0 BGR\n";
  const struct {
    const char* name;
    std::string input;
    std::map<std::string, std::string> script;
    std::string output;  // after the version line
  } kCases[] = {
      {"framing",
       header + testing::lengthPrefix(5) + "abcde",
       {},
       "OK(0): CreateMap\nERROR(4): datasize does not fit to full line lengths.\n"},
      {"short line",
       header + testing::lengthPrefix(6) + "abcd",
       {},
       "OK(0): CreateMap\nERROR(5): Unable to read data, not enough bytes to read.\n"},
      {"input ends where a length is due",
       header + testing::block({"abc"}),
       {},
       "OK(0): CreateMap\nOK(1): Process Data Tile\n"},
      {"refused band",
       header + testing::block({"abc", "def", "ghi"}),
       {{"FAKE_QUARNEL_TILE_LINES", "1"},
        {"FAKE_QUARNEL_PROCESS_FAIL_AT", "1"},
        {"FAKE_QUARNEL_ERROR_TEXT", "bad band"}},
       "OK(0): CreateMap\nERROR(5): bad band\n"},
      {"close fails",
       "f\ns\nt\n1 0 8 0 X\n",
       {{"FAKE_QUARNEL_CLOSE_RESULT", "7"}, {"FAKE_QUARNEL_ERROR_TEXT", "disk full"}},
       "OK(0): CreateMap\nERROR(6): disk full\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildOptions options = withFake();
    for (const auto& [name, value] : c.script) options.environment[name] = value;
    const auto result = run(c.input, options);
    EXPECT_EQ(result.output, kVersion + c.output);
    EXPECT_EQ(result.status, 255);
  }
}

// A valid job cut at every byte: each run fails with its defined status,
// never reports success, and the library sees only whole bands, those of
// the uncut job in order, and never CloseMap.
TEST_F(ConverterTest, TruncatedJobsFailAtEveryCut) {
  testing::Header header;
  header.pixelsPerLine = 5;  // 15-byte lines at a stride of 16
  header.lineCount = 40;
  header.channelOrder = "RGB";
  const auto lines = testing::imageLines(15, 40, 3);
  const std::string job = headerText(header) + testing::blocks(lines, 7);
  const auto bands = testing::expectedBands(header, 3, lines);
  static const std::set<std::string> kAllowed = {
      kVersion.substr(0, kVersion.size() - 1), "OK(0): CreateMap", "OK(1): Process Data Tile",
      "ERROR(5): Unable to read data, not enough bytes to read."};

  std::vector<std::string> failures;
  std::mutex failuresLock;
  // Every byte natively; under Wine, whose start is slow, a dense sample.
  const std::size_t step = kUnderWine ? 5 : 1;
  std::atomic<std::size_t> nextCut{0};
  auto worker = [&] {
    for (std::size_t cut; (cut = step * nextCut++) < job.size();) {
      ChildOptions options = withFake();
      options.environment["FAKE_QUARNEL_TILE_LINES"] = "3";
      const std::string recordPath = recordPath_ + "." + std::to_string(cut);
      options.environment["FAKE_QUARNEL_RECORD"] = recordPath;
      const auto result = run(job.substr(0, cut), options);
      const std::vector<std::string> record = readRecord(recordPath);
      std::string problem;
      if (result.status != 255) problem += " status " + std::to_string(result.status);
      std::istringstream output(result.output);
      for (std::string line; std::getline(output, line);) {
        if (kAllowed.count(line) == 0) problem += " line '" + line + "'";
      }
      const auto handed = testing::callsNamed(record, "ProcessData");
      if (handed.size() > bands.size() ||
          !std::equal(handed.begin(), handed.end(), bands.begin())) {
        problem += " bands differ";
      }
      if (!testing::callsNamed(record, "CloseMap").empty()) problem += " CloseMap called";
      if (!problem.empty()) {
        std::lock_guard<std::mutex> lock(failuresLock);
        failures.push_back("cut at " + std::to_string(cut) + ":" + problem);
      }
    }
  };
  std::vector<std::thread> workers;
  for (int k = 0; k < 8; ++k) workers.emplace_back(worker);
  for (auto& thread : workers) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " cuts failed, first: " << failures.front();

  const auto whole = run(job, [&] {
    ChildOptions options = withFake();
    options.environment["FAKE_QUARNEL_TILE_LINES"] = "3";
    return options;
  }());
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(testing::callsNamed(record(), "ProcessData"), bands);
}

TEST_F(ConverterTest, RandomWriteSizesGiveTheUnsplitResult) {
  testing::Header header;
  header.pixelsPerLine = 333;
  header.lineCount = 1500;
  header.channelOrder = "RGB";
  const auto lines = testing::imageLines(999, 1500, 8);
  const std::string job = headerText(header) + testing::blocks(lines, 61);
  ChildOptions options = withFake();
  const auto unsplit = run(job, options);
  const auto unsplitRecord = record();
  ASSERT_EQ(unsplit.status, 0);

  std::mt19937 random(11);
  std::vector<std::size_t> pieces;
  for (int k = 0; k < 1000; ++k) pieces.push_back(1 + random() % (k % 10 == 0 ? 70000 : 900));
  fs::remove(recordPath_);
  const auto split = runAt(programFor(FAKE_FULL_DIR), job, options, pieces);
  EXPECT_EQ(split.output, unsplit.output);
  EXPECT_EQ(split.status, 0);
  EXPECT_EQ(record(), unsplitRecord);
}

}  // namespace
}  // namespace korvane
