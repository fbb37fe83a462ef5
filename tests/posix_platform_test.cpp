// The POSIX platform over descriptors of the test's own: handle checks,
// interrupted and failing reads, system error texts.
#include "converter/platform/posix_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace korvane {
namespace {

// Owns both ends. A value of -1 means there is nothing to close, after a failed pipe call or once
// a test has closed that end and reset the field, so a reused number is not closed by mistake.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int ends[2];
    if (pipe(ends) == 0) read = ends[0], write = ends[1];
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
};

// A descriptor number that is not open.
int closedDescriptor() {
  const int descriptor = open("/dev/null", O_RDONLY);
  close(descriptor);
  return descriptor;
}

TEST(PosixPlatform, HandlesAreUsableWhenOpen) {
  Pipe pipe;
  // Taken after the pipe is open: a later open would get the lowest free number, which could be
  // this one.
  const int closed = closedDescriptor();
  PosixPlatform both(pipe.read, pipe.write);
  EXPECT_TRUE(both.standardHandleUsable(StandardHandle::kInput));
  EXPECT_TRUE(both.standardHandleUsable(StandardHandle::kOutput));
  PosixPlatform noInput(closed, pipe.write);
  EXPECT_FALSE(noInput.standardHandleUsable(StandardHandle::kInput));
  EXPECT_TRUE(noInput.standardHandleUsable(StandardHandle::kOutput));
  PosixPlatform noOutput(pipe.read, closed);
  EXPECT_FALSE(noOutput.standardHandleUsable(StandardHandle::kOutput));
}

std::atomic<int> interruptions{0};
void countInterruption(int) { ++interruptions; }

// A signal that arrives while a read waits (a handler installed without
// SA_RESTART makes it fail with EINTR) is retried, not reported.
TEST(PosixPlatform, InterruptedReadsAreRetried) {
  struct sigaction action = {}, previous = {};
  action.sa_handler = countInterruption;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  for (const bool scattered : {false, true}) {
    SCOPED_TRACE(scattered ? "lines at a stride" : "plain read");
    Pipe pipe;
    PosixPlatform platform(pipe.read, pipe.write);
    std::uint8_t bytes[16] = {};
    // Starts at -2, which is neither a byte count, the end of input nor the error value.
    std::atomic<std::ptrdiff_t> got{-2};
    std::thread reader([&] {
      got = scattered ? platform.standardInput().readLines(bytes, 3, 4, 2)
                      : platform.standardInput().read(bytes, sizeof bytes);
    });
    interruptions = 0;
    // The pipe stays empty for these 40 signals, about 80 ms, so the read has nothing to return
    // until the write below.
    for (int k = 0; k < 40; ++k) {
      pthread_kill(reader.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(write(pipe.write, "abcdef", 6), 6);
    reader.join();
    EXPECT_GT(interruptions.load(), 0);
    EXPECT_EQ(got.load(), 6);
    // Two 3-byte lines at a stride of 4 leave byte 3 untouched at its initial 0, and the gap is
    // not counted: 6 bytes got, 7 spanned.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), scattered ? 7 : 6),
              scattered ? std::string("abc\0def", 7) : "abcdef");
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(PosixPlatform, ReadErrorsAreNotTheEndOfInput) {
  Pipe pipe;
  // With the sole write end closed, a read of the empty pipe returns 0.
  close(pipe.write);
  pipe.write = -1;
  PosixPlatform ended(pipe.read, STDOUT_FILENO);
  char byte;
  EXPECT_EQ(ended.standardInput().read(&byte, 1), 0);

  // A folder opens for reading, but read fails on it with EISDIR.
  const int folder = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  PosixPlatform failing(folder, STDOUT_FILENO);
  std::uint8_t lines[8];
  EXPECT_EQ(failing.standardInput().read(&byte, 1), -1);
  EXPECT_EQ(failing.standardInput().readLines(lines, 3, 4, 2), -1);
  char text[201];
  failing.systemErrorText(text, 200);
  EXPECT_STREQ(text, std::strerror(EISDIR));
  close(folder);
}

TEST(PosixPlatform, SystemErrorTextFitsItsBuffer) {
  PosixPlatform platform(STDIN_FILENO, STDOUT_FILENO);
  char text[8];
  errno = ENOENT;
  platform.systemErrorText(text, sizeof text);
  // The size counts the terminator, so 8 bytes leave 7 characters, as in "No such".
  EXPECT_EQ(std::string(text), std::string(std::strerror(ENOENT)).substr(0, 7));
}

}  // namespace
}  // namespace korvane
