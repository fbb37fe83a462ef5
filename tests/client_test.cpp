// The client library against the real korvane and the fake library.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/converter_process.h"
#include "tests/support/child_process.h"
#include "tests/support/job_bytes.h"
#include "tests/support/test_folder.h"

namespace korvane::client {
namespace {

using Kind = StatusEvent::Kind;

// Covers the client in three steps: parsing one status line, writing the job header, and driving a
// ConverterProcess through start, sendHeader, sendBlock, finish and end. The child is either the
// korvane binary, whose library is chosen through LD_LIBRARY_PATH, or a small shell script that
// prints the status lines itself. Environment variables steer the fake library and belong to the
// whole test process, so a test sets them before start() and the fixture resets the common ones. A
// failure may surface in a later call than the one that caused it, so several tests accept it from
// a send or from finish.
TEST(StatusLines, ParseIntoTypedEvents) {
  // The rows hold the awkward lines: a trailing carriage return is dropped, an empty error text is
  // valid, and the text may itself contain "): ". For "ERROR(6): cannot write 'a(b): c.tif': disk
  // full" the split has to be at the first "): ", which keeps the rest whole.
  static const struct {
    const char* line;
    Kind kind;
    // For OK and ERROR this is the number in the parentheses, for STAT the number after the colon:
    // "STAT(FinishMap): -5" gives -5 here and "-5" as text. Version and unknown lines give 0, so a
    // code means something only together with its kind.
    int code;
    const char* text;
  } kCases[] = {
      {"VERSION(0.2): Korvane v 0.2 build time: Sun Jul 11 14:31:56 2010", Kind::kVersion, 0,
       "Korvane v 0.2 build time: Sun Jul 11 14:31:56 2010"},
      {"OK(0): CreateMap", Kind::kAcknowledgement, 0, "CreateMap"},
      {"OK(1): Process Data Tile\r", Kind::kAcknowledgement, 1, "Process Data Tile"},
      {"STAT(FinishMap): -5", Kind::kProgress, -5, "-5"},
      {"ERROR(5): Unable to read data, not enough bytes to read.", Kind::kError, 5,
       "Unable to read data, not enough bytes to read."},
      {"ERROR(1): ", Kind::kError, 1, ""},
      {"ERROR(6): cannot write 'a(b): c.tif': disk full", Kind::kError, 6,
       "cannot write 'a(b): c.tif': disk full"},
      {"OK(2): Map conversion sucessfull!", Kind::kAcknowledgement, 2,
       "Map conversion sucessfull!"},
      {"ERROR(x): what", Kind::kUnknown, 0, "what"},
      {"something else", Kind::kUnknown, 0, ""},
  };
  for (const auto& c : kCases) {
    const StatusEvent event = parseStatusLine(c.line);
    // The input line is streamed into each check because all rows share one loop, and a failure
    // would otherwise not say which row broke.
    EXPECT_EQ(event.kind, c.kind) << c.line;
    EXPECT_EQ(event.code, c.code) << c.line;
    EXPECT_EQ(event.text, c.text) << c.line;
  }
}

// Pins the header byte for byte, since the converter reads this text. The text left unset still
// takes its own empty line. In "3 2 8 2" come pixels per line, lines and bits per pixel, then a 2
// that matches the count of values on the next line.
TEST(StatusLines, HeaderTextIsTheWireFormat) {
  JobDescription job;
  job.mapPath = "out.tif";
  job.title = "A title";
  job.pixelsPerLine = 3;
  job.lineCount = 2;
  job.bitsPerPixel = 8;
  job.values = {1, 2};
  job.channelOrder = "RGB";
  EXPECT_EQ(headerText(job), "out.tif\nA title\n\n3 2 8 2\n1 2\nRGB\n");
}

// Fixture for tests that start a child. It gives them a known environment, a small job whose line
// is two bytes, and a way to send until a failure shows.
class ClientTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a variable set by an earlier test does not steer the
  // next one. It clears just the names listed here: a test that sets another one, such as
  // FAKE_QUARNEL_RECORD or TMPDIR, has to unset it itself.
  void SetUp() override {
    // The last argument overwrites an existing value. Without it, the folder chosen by the
    // binding-error test would stay in force for later tests.
    setenv("LD_LIBRARY_PATH", FAKE_FULL_DIR, 1);
    for (const char* name : {"FAKE_QUARNEL_PROGRESS", "FAKE_QUARNEL_PROCESS_FAIL_AT",
                             "FAKE_QUARNEL_CRASH_AT", "FAKE_QUARNEL_ERROR_TEXT"}) {
      unsetenv(name);
    }
  }

  // Sends one-line blocks until the converter fails or all are sent; true
  // when it failed.
  static bool sendUntilFailure(ConverterProcess& process, int lines) {
    // The converter answers in its own time, so the refusal of one block may be seen several sends
    // later. Callers therefore ask for many more lines than the failing call needs.
    for (int k = 0; k < lines; ++k) {
      if (!process.sendBlock("ab", 2)) return true;
    }
    // No failure seen so far does not mean the job went well; it can still come out of finish().
    return false;
  }

  // Two pixels of 8 bits make a line of 2 bytes, which is why the tests send "ab" with length 2.
  // For a job meant to succeed, the number of such blocks must equal `lines`.
  static JobDescription job(std::int32_t lines) {
    JobDescription description;
    description.mapPath = "unused.tif";
    description.pixelsPerLine = 2;
    description.lineCount = lines;
    description.bitsPerPixel = 8;
    return description;
  }
};

TEST_F(ClientTest, ManySmallBlocksAheadOfTheirAnswersConvert) {
  setenv("FAKE_QUARNEL_PROGRESS", "10,60,100", 1);
  // Declared before the process, whose callback holds a reference to it, so it is destroyed after
  // the process.
  std::vector<StatusEvent> events;
  ConverterProcess process([&](const StatusEvent& e) { events.push_back(e); }, 8);
  std::string error;
  const int lines = 20000;
  ASSERT_TRUE(process.start(KORVANE_BINARY, job(lines), &error)) << error;
  ASSERT_TRUE(process.sendHeader());
  // Each block is answered by "OK(1): Process Data Tile" and a line feed, 25 bytes, so 20000
  // blocks bring about 500000 bytes of answers. That is far more than a default Linux pipe holds
  // (64 KiB), so the client has to take in answers while it is still sending.
  for (int k = 0; k < lines; ++k) ASSERT_TRUE(process.sendBlock("ab", 2)) << k;
  ASSERT_TRUE(process.finish()) << process.failure();
  const ProcessEnd end = process.end();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);

  // The version line and OK(0) make 2, the blocks 20000, the progress values 10, 60 and 100 make
  // 3, and OK(2) is the last: 20006 events, none lost or doubled.
  ASSERT_EQ(events.size(), 2u + lines + 3u + 1u);
  EXPECT_EQ(events.front().kind, Kind::kVersion);
  EXPECT_EQ(events[1].line, "OK(0): CreateMap");
  // Indexes 0 and 1 are the version and OK(0), and 2 to 20001 are the block answers, so progress
  // starts at 20002 with 10 and ends at 20004 with 100.
  EXPECT_EQ(events[lines + 2].kind, Kind::kProgress);
  EXPECT_EQ(events[lines + 2].code, 10);
  EXPECT_EQ(events[lines + 4].code, 100);
  EXPECT_EQ(events.back().line, "OK(2): Map conversion sucessfull!");
}

TEST_F(ClientTest, ErrorLineEndsTheJobWithItsCodeAndText) {
  // Set before start(), because the child gets its copy of the environment when it is started.
  setenv("FAKE_QUARNEL_PROCESS_FAIL_AT", "1", 1);
  setenv("FAKE_QUARNEL_ERROR_TEXT", "band refused", 1);
  ConverterProcess process(nullptr);
  std::string error;
  ASSERT_TRUE(process.start(KORVANE_BINARY, job(600), &error));
  ASSERT_TRUE(process.sendHeader());
  EXPECT_TRUE(sendUntilFailure(process, 600));
  // The converter puts its own code before the fake library's text, and failure() returns the line
  // whole, while errorEvent() gives the parsed code.
  EXPECT_EQ(process.failure(), "ERROR(5): band refused");
  EXPECT_EQ(process.errorEvent().code, 5);
  EXPECT_EQ(process.end().status, 255);
}

TEST_F(ClientTest, ConverterThatDiesIsReportedWithHowItEnded) {
  setenv("FAKE_QUARNEL_CRASH_AT", "1", 1);
  ConverterProcess process(nullptr);
  std::string error;
  ASSERT_TRUE(process.start(KORVANE_BINARY, job(600), &error));
  ASSERT_TRUE(process.sendHeader());
  // The death may be noticed during a send or, if all 600 were accepted, in finish(). The short
  // circuit calls finish() just in the second case.
  EXPECT_TRUE(sendUntilFailure(process, 600) || !process.finish());
  // There is no ERROR line to quote here, so the client supplies its own text for output that
  // stops before a final line.
  EXPECT_EQ(process.failure(), "the converter ended without a final line");
  const ProcessEnd end = process.end();
  // When `exited` is false, `status` holds the signal number instead of an exit status; here it is
  // the SIGABRT of the crash.
  EXPECT_FALSE(end.exited);
  EXPECT_EQ(end.status, SIGABRT);
}

TEST_F(ClientTest, BindingErrorsAndAMissingProgramFailClearly) {
  // Replaces the folder SetUp chose, so the converter finds a library without one of the
  // procedures it binds.
  setenv("LD_LIBRARY_PATH", FAKE_NO_MONITOR_DIR, 1);
  ConverterProcess process(nullptr);
  std::string error;
  // Starting succeeds because the program itself runs. The binding error arrives as its answer, so
  // sendHeader() is the first call that can report it.
  ASSERT_TRUE(process.start(KORVANE_BINARY, job(1), &error));
  EXPECT_FALSE(process.sendHeader());
  EXPECT_EQ(process.failure(), "ERROR(0): Procedure not found! <5>");
  // Code 0 is a valid error code: it is the kind that tells ERROR(0) from the success OK(0).
  EXPECT_EQ(process.errorEvent().code, 0);
  EXPECT_EQ(process.end().status, 255);

  ConverterProcess missing(nullptr);
  // A program that cannot be started is reported through start()'s own result and error text,
  // before any conversation exists.
  EXPECT_FALSE(missing.start("/nonexistent/korvane", &error));
  EXPECT_EQ(error, "No such file or directory");
}

// A converter that stops answering is ended once a step has waited longer
// than the time-out, wherever the client waits.
TEST_F(ClientTest, ConverterThatNeverAnswersIsEndedAfterTheStepTimeOut) {
  korvane::testing::TestFolder folder("korvane-client");
  // The scripts go silent at different points: before the version line, after the header was
  // accepted, and after reading all input (cat returns when the client closes its end). exec
  // replaces the shell with sleep, so the kill hits the sleeping process itself and leaves no
  // child of the shell behind.
  const struct {
    const char* name;
    std::string lines;
    int blocks;  // sent before finishing
  } kCases[] = {
      {"silent from the start", "exec sleep 60\n", 0},
      {"no answer to blocks", "echo 'VERSION(0.2): x'\necho 'OK(0): CreateMap'\nexec sleep 60\n",
       8},
      {"no final line",
       "echo 'VERSION(0.2): x'\necho 'OK(0): CreateMap'\ncat >/dev/null\nexec sleep 60\n", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ConverterProcess process(nullptr);
    process.setStepTimeout(std::chrono::milliseconds(200));
    std::string error;
    ASSERT_TRUE(process.start(folder.script("converter", c.lines), job(c.blocks), &error)) << error;
    bool going = process.sendHeader();
    // `going` carries the first failure forward so that no later step is tried. The eight small
    // blocks may all be accepted before the lack of answers is noticed, so the second case may
    // fail in a send or in finish().
    for (int k = 0; going && k < c.blocks; ++k) going = process.sendBlock("ab", 2);
    if (going) going = process.finish();
    EXPECT_FALSE(going);
    // The 200 ms set above appear in seconds, and the text is the same wherever the wait ran out.
    EXPECT_EQ(process.failure(), "the converter did not answer within 0.2 s");
    const ProcessEnd end = process.end();
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.status, SIGKILL);
  }
}

// A cancel ends a converter that still reads gracefully (it fails the job
// at the end of its input and exits by itself, so its library cleans up);
// one already finishing the map is killed.
TEST_F(ClientTest, CancelIsGracefulWhileTheConverterReads) {
  ConverterProcess reading(nullptr);
  std::string error;
  ASSERT_TRUE(reading.start(KORVANE_BINARY, job(600), &error)) << error;
  ASSERT_TRUE(reading.sendHeader());
  // One line of 600 is sent, so the converter is waiting for more input when the cancel comes.
  ASSERT_TRUE(reading.sendBlock("ab", 2));
  reading.cancel();
  EXPECT_TRUE(reading.cancelled());
  // After a cancel a send is refused, although the converter may not have ended yet.
  EXPECT_FALSE(reading.sendBlock("ab", 2));
  const ProcessEnd graceful = reading.end();
  EXPECT_TRUE(graceful.exited);
  EXPECT_EQ(graceful.status, 255);

  korvane::testing::TestFolder folder("korvane-client");
  // The fake library notes its calls in this file, which lets the test see from outside when the
  // converter has reached CloseMap.
  const std::string record = folder.file("record");
  setenv("FAKE_QUARNEL_RECORD", record.c_str(), 1);
  setenv("FAKE_QUARNEL_PROGRESS", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20", 1);
  int cancelPipe[2];
  ASSERT_EQ(pipe(cancelPipe), 0);
  ConverterProcess finishing(nullptr);
  // Set before start(). The client then watches the pipe's read end while it waits, so a cancel
  // can come from outside a call that blocks.
  finishing.cancelWhenReadable(cancelPipe[0]);
  ASSERT_TRUE(finishing.start(KORVANE_BINARY, job(1), &error)) << error;
  ASSERT_TRUE(finishing.sendHeader());
  ASSERT_TRUE(finishing.sendBlock("ab", 2));
  // finish() blocks this thread, so a second one has to cancel. It writes after CloseMap shows in
  // the record, which puts the cancel in the finishing phase and not in the reading phase tested
  // above.
  std::thread canceller([&] {
    korvane::testing::waitUntil(
        [&] { return korvane::testing::readFile(record).find("CloseMap") != std::string::npos; });
    [[maybe_unused]] const ssize_t wrote = write(cancelPipe[1], "x", 1);
  });
  // EXPECT and not ASSERT: returning from the test before join() would destroy a running
  // std::thread, which ends the whole test program.
  EXPECT_FALSE(finishing.finish());
  canceller.join();
  EXPECT_TRUE(finishing.cancelled());
  const ProcessEnd killed = finishing.end();
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.status, SIGKILL);
  // Closed after end() and join(), when neither the client nor the thread uses the pipe any more.
  close(cancelPipe[0]);
  close(cancelPipe[1]);
  unsetenv("FAKE_QUARNEL_RECORD");
}

// A converter that does not end by itself is killed once its grace is
// over, by the clock: 2 s after a cancel, 5 s after a job that was not
// cancelled. The test's clock moves only when end() naps, so the grace
// passes without waiting it out, and the last time end() read is when it
// chose to kill.
TEST_F(ClientTest, AConverterThatDoesNotEndIsKilledWhenItsGraceIsOver) {
  korvane::testing::TestFolder folder("korvane-client");
  const struct {
    const char* name;
    bool cancel;
    std::chrono::milliseconds grace;
  } kCases[] = {
      {"cancelled", true, std::chrono::milliseconds(2000)},
      {"not cancelled", false, std::chrono::milliseconds(5000)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::time_point();
    auto now = start, lastRead = start;
    ConverterProcess process(nullptr);
    ConverterProcess::Clock clock;
    // Every reading is also stored, so after end() returns, `lastRead` is the time on which it
    // based its last decision.
    clock.now = [&] { return lastRead = now; };
    // Moves the pretended time at once instead of sleeping, so a grace of 5 s costs almost
    // nothing. The yield lets other processes run between two looks at the child.
    clock.nap = [&](std::chrono::milliseconds duration) {
      now += duration;
      std::this_thread::yield();
    };
    std::string error;
    ASSERT_TRUE(process.start(folder.script("converter", "exec sleep 60\n"), job(1), &error))
        << error;
    if (c.cancel) process.cancel();
    const ProcessEnd end = process.end(clock);
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.status, SIGKILL);
    // The kill must not come before the grace is over and must come less than 100 ms after it: for
    // a cancel, from 2000 up to but not including 2100 ms. The margin leaves room for the last nap
    // to overshoot.
    EXPECT_GE(lastRead - start, c.grace);
    EXPECT_LT(lastRead - start, c.grace + std::chrono::milliseconds(100));
  }
}

// The converter gets the job's map options and, unless the job inherits
// them, no other: a value too large for the environment travels in a
// private file in TMPDIR that KORVANE_MAP_OPTIONS_FILE names, gone once the
// library has read its options (OK(0)) or the converter has ended.
TEST_F(ClientTest, TheConverterGetsTheJobsMapOptionsLargeOnesInAFile) {
  korvane::testing::TestFolder folder("korvane-client");
  // A prefix for what the script records: .env, .file, .mode and .folder. The script copies the
  // options file before it prints OK(0), as the client deletes the file after that answer. The
  // variable naming the file is left out of .env because its path is not known beforehand.
  const std::string seen = folder.file("seen");
  // Records what it was given, then answers as a converter whose library
  // took the header.
  const std::string converter =
      folder.script("converter",
                    "env | grep '^KORVANE_MAP_' | grep -v '^KORVANE_MAP_OPTIONS_FILE=' | sort | "
                    "cut -c1-40 >'" +
                        seen +
                        ".env'\n"
                        "f=$KORVANE_MAP_OPTIONS_FILE\n"
                        "if [ -n \"$f\" ]; then cp \"$f\" '" +
                        seen +
                        ".file'; "
                        "stat -c '%a %U' \"$f\" >'" +
                        seen + ".mode'; dirname \"$f\" >'" + seen +
                        ".folder'; fi\n"
                        "echo 'VERSION(0.2): x'\necho 'OK(0): CreateMap'\ncat >/dev/null\n"
                        "echo 'OK(2): done'\n");
  // A folder of its own for TMPDIR, apart from the script and its records, so that "is empty"
  // means no options file is left.
  const std::string scratch = folder.file("scratch");
  std::filesystem::create_directory(scratch);
  setenv("TMPDIR", scratch.c_str(), 1);
  setenv("KORVANE_MAP_LEVEL", "3", 1);
  // Linux limits one environment string to 128 KiB (131072 bytes) with its closing zero byte, so
  // both values are too large. Their different lengths and letters show which one comes first in
  // the file.
  const std::string large(200 * 1024, 'd');
  const std::string larger(300 * 1024, 'k');
  // "KORVANE_MAP_METADATA=" has 21 bytes, so a value of 131050 makes 131072 with the zero byte and
  // just fits, while 131051 has to go into the file. Cut at 40 bytes, the one that fits shows 19
  // letters. In the file, entries end with a zero byte and the larger one stands first, whatever
  // order the job gave.
  const struct {
    const char* name;
    bool inherit;
    std::vector<std::pair<std::string, std::string>> options;
    std::string environment;  // the map options there, each cut at 40 bytes
    std::string file;         // what the file of options holds; empty: none
  } kCases[] = {
      {"small options, inherited ones too",
       true,
       {{"COMPRESS", "zstd"}},
       "KORVANE_MAP_COMPRESS=zstd\nKORVANE_MAP_LEVEL=3\n",
       ""},
      {"exactly the job's", false, {{"COMPRESS", "zstd"}}, "KORVANE_MAP_COMPRESS=zstd\n", ""},
      {"the job's over an inherited one", true, {{"LEVEL", "9"}}, "KORVANE_MAP_LEVEL=9\n", ""},
      {"two too large for the environment",
       false,
       {{"COMPRESS", "zstd"}, {"DESCRIPTIONS", large}, {"GEOKEYS", larger}},
       "KORVANE_MAP_COMPRESS=zstd\n",
       "KORVANE_MAP_GEOKEYS=" + larger + '\0' + "KORVANE_MAP_DESCRIPTIONS=" + large + '\0'},
      {"one just too large for one string",
       true,
       {{"METADATA", std::string(131051, 'm')}},
       "KORVANE_MAP_LEVEL=3\n",
       "KORVANE_MAP_METADATA=" + std::string(131051, 'm') + '\0'},
      {"one that just fits one string",
       true,
       {{"METADATA", std::string(131050, 'm')}},
       "KORVANE_MAP_LEVEL=3\nKORVANE_MAP_METADATA=" + std::string(19, 'm') + "\n",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A case without an options file writes no .file, so one left by the case before would be read
    // as its own.
    for (const char* suffix : {".env", ".file", ".mode", ".folder"}) {
      std::filesystem::remove(seen + suffix);
    }
    JobDescription description = job(0);
    description.mapOptions = c.options;
    description.inheritMapOptions = c.inherit;
    ConverterProcess process(nullptr);
    std::string error;
    ASSERT_TRUE(process.start(converter, description, &error)) << error;
    ASSERT_TRUE(process.sendHeader()) << process.failure();
    // Checked straight after sendHeader(), which shows that it waits for OK(0) and has removed the
    // file by the time it returns.
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
    ASSERT_TRUE(process.finish()) << process.failure();
    EXPECT_EQ(process.end().status, 0);
    // The records are complete here because end() has waited for the script.
    EXPECT_EQ(korvane::testing::readFile(seen + ".env"), c.environment);
    // Compared whole, not shown: a failure would print hundreds of KiB.
    EXPECT_TRUE(korvane::testing::readFile(seen + ".file") == c.file);
    if (!c.file.empty()) {
      // Mode 600 lets nobody but the owner read or write the file. The user name after it depends
      // on who runs the test, so the comparison stops at the blank.
      EXPECT_EQ(korvane::testing::readFile(seen + ".mode").substr(0, 4), "600 ");
      EXPECT_EQ(korvane::testing::readFile(seen + ".folder"), scratch + "\n");
    }
  }
  // A file of options the converter would inherit is taken into the one
  // made, its entries first; not inherited, it is not.
  const std::string theirs = folder.file("theirs");
  // The length is given because the text contains zero bytes, at the first of which the string
  // would otherwise end: 24 + 1 bytes for the first entry and 19 + 1 for the second make 45.
  const std::string theirText = std::string("KORVANE_MAP_COMPRESS=lzw\0KORVANE_MAP_LEVEL=2\0", 45);
  std::ofstream(theirs, std::ios::binary) << theirText;
  setenv("KORVANE_MAP_OPTIONS_FILE", theirs.c_str(), 1);
  for (const bool inherit : {true, false}) {
    SCOPED_TRACE(inherit);
    JobDescription description = job(0);
    description.mapOptions = {{"DESCRIPTIONS", large}};
    description.inheritMapOptions = inherit;
    ConverterProcess process(nullptr);
    std::string error;
    ASSERT_TRUE(process.start(converter, description, &error)) << error;
    ASSERT_TRUE(process.sendHeader() && process.finish()) << process.failure();
    process.end();
    const std::string ours = "KORVANE_MAP_DESCRIPTIONS=" + large + '\0';
    EXPECT_TRUE(korvane::testing::readFile(seen + ".file") == (inherit ? theirText : "") + ours);
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
  }
  // The user's own file is read, not changed or removed, unlike the one the client makes.
  EXPECT_EQ(korvane::testing::readFile(theirs), theirText);
  unsetenv("KORVANE_MAP_OPTIONS_FILE");
  unsetenv("TMPDIR");
  unsetenv("KORVANE_MAP_LEVEL");
}

// A converter that ends before its library read the options leaves no file
// of them behind, nor does a converter that cannot be started.
TEST_F(ClientTest, TheFileOfOptionsGoesWhateverTheJobsEnd) {
  korvane::testing::TestFolder folder("korvane-client");
  const std::string scratch = folder.file("scratch");
  std::filesystem::create_directory(scratch);
  setenv("TMPDIR", scratch.c_str(), 1);
  JobDescription description = job(1);
  description.mapOptions = {{"DESCRIPTIONS", std::string(200 * 1024, 'd')}};
  // One converter ends at once and one stops after its version line. Neither prints OK(0), so the
  // removal that follows this answer does not happen and the client has to clean up on the failure
  // path.
  for (const char* lines : {"exit 3\n", "echo 'VERSION(0.2): x'\nexec sleep 60\n"}) {
    SCOPED_TRACE(lines);
    ConverterProcess process(nullptr);
    process.setStepTimeout(std::chrono::milliseconds(200));
    std::string error;
    ASSERT_TRUE(process.start(folder.script("converter", lines), description, &error)) << error;
    // The file exists from start() on, even if the script has already ended, because removing it
    // is the client's task.
    EXPECT_FALSE(std::filesystem::is_empty(scratch));
    EXPECT_FALSE(process.sendHeader());
    process.end();
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
  }
  const std::string plain = folder.file("plain");
  // Created without execute permission, so the attempt to run it fails with "Permission denied".
  std::ofstream(plain) << "not a program\n";
  ConverterProcess process(nullptr);
  std::string error;
  EXPECT_FALSE(process.start(plain, description, &error));
  EXPECT_EQ(error, "Permission denied");
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
  unsetenv("TMPDIR");
}

TEST_F(ClientTest, DestroyingTheClientEndsTheConverter) {
  // Kept outside the block so that the process can be looked up after its owner is gone.
  pid_t pid = -1;
  {
    ConverterProcess process(nullptr);
    std::string error;
    ASSERT_TRUE(process.start(KORVANE_BINARY, job(10), &error));
    ASSERT_TRUE(process.sendHeader());
    // One line of ten leaves the converter waiting for input, so it has no reason of its own to
    // end before the destructor runs.
    ASSERT_TRUE(process.sendBlock("ab", 2));
    pid = process.pid();
  }
  // Signal 0 delivers nothing and just checks that the process exists. A dead child that nobody
  // waited for would still count as existing, so this also shows that the destructor collected it.
  EXPECT_NE(kill(pid, 0), 0);  // reaped: no such process
}

}  // namespace
}  // namespace korvane::client
