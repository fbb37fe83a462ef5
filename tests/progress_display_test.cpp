// korvane-run's progress line on a terminal, told the time by a clock the
// test moves: it moves while the library is silent, and says the time left
// once the pace can tell it. The dotted scale stays as GIS tools print it.
#include "controller/progress_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvane::controller {
namespace {

class ProgressDisplayTest : public ::testing::Test {
 protected:
  ~ProgressDisplayTest() override {
    std::fclose(out_);
    std::free(buffer_);
  }

  // A display of `style` whose clock reads `now_`.
  ProgressDisplay display(ProgressDisplay::Style style) {
    return ProgressDisplay(style, out_, [this] { return now_; });
  }
  void at(double seconds) {
    now_ = std::chrono::steady_clock::time_point() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
  }
  // What was written since the last call.
  std::string written() {
    std::fflush(out_);
    const std::string all(buffer_, size_);
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }

  std::chrono::steady_clock::time_point now_{};
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::size_t seen_ = 0;
  std::FILE* out_ = open_memstream(&buffer_, &size_);
};

TEST_F(ProgressDisplayTest, TheLineMovesWhileTheLibraryIsSilent) {
  ProgressDisplay line = display(ProgressDisplay::Style::kTerminal);
  line.tick();  // nothing to draw before the job says what it does
  EXPECT_EQ(written(), "");
  line.sending(10, 1000, 0);
  EXPECT_EQ(written(), "\r\033[Ksending lines 10 of 1000 (1%)  0.0 MB/s  0.0 s");
  at(0.1);
  line.tick();  // drawn a moment ago
  EXPECT_EQ(written(), "");
  at(1.3);
  line.tick();
  EXPECT_EQ(written(), "\r\033[Ksending lines 10 of 1000 (1%)  0.0 MB/s  1.3 s");
  line.finishing(40);
  at(3.4);
  line.tick();
  EXPECT_EQ(written(), "\r\033[Kfinishing the map: 40%  3.4 s  about 1 s left");
  line.done();
  EXPECT_EQ(written(), "\r\033[Kdone  3.4 s\n");
  at(9);
  line.tick();  // the job has ended: the line stays as it is
  EXPECT_EQ(written(), "");
}

TEST_F(ProgressDisplayTest, TheTimeLeftOnceThePaceCanTellIt) {
  ProgressDisplay line = display(ProgressDisplay::Style::kTerminal);
  // Lines are three quarters of the job: half of them in 6 s is 37.5 %,
  // and the rest at that pace 10 s.
  at(1.9);
  line.sending(500, 1000, 0);
  EXPECT_EQ(written(), "\r\033[Ksending lines 500 of 1000 (50%)  0.0 MB/s  1.9 s");
  at(6);
  line.sending(500, 1000, 6000000);
  EXPECT_EQ(written(), "\r\033[Ksending lines 500 of 1000 (50%)  1.0 MB/s  6.0 s  about 10 s left");
  // Under 5 % after minutes: no guess yet.
  ProgressDisplay slow = display(ProgressDisplay::Style::kTerminal);
  at(300);
  slow.sending(60, 1000, 0);
  EXPECT_EQ(written(), "\r\033[Ksending lines 60 of 1000 (6%)  0.0 MB/s  294.0 s");
  at(310);
  slow.sending(70, 1000, 0);
  EXPECT_EQ(written(),
            "\r\033[Ksending lines 70 of 1000 (7%)  0.0 MB/s  304.0 s  about 1 h 31 min left");

  EXPECT_EQ(timeLeft(0.049, 100), "");
  EXPECT_EQ(timeLeft(0.5, 1.9), "");
  EXPECT_EQ(timeLeft(0.05, 2), "about 38 s left");
  EXPECT_EQ(timeLeft(0.25, 40), "about 2 min 00 s left");
  EXPECT_EQ(timeLeft(0.99, 40), "about 1 s left");
  EXPECT_EQ(timeLeft(1, 40), "");
}

// Elsewhere than on a terminal, the scale alone, as it always was.
TEST_F(ProgressDisplayTest, TheDottedScaleStaysAsItIs) {
  ProgressDisplay dots = display(ProgressDisplay::Style::kDots);
  for (int lines = 0; lines <= 100; lines += 10) {
    at(lines);
    dots.sending(lines, 100, 0);
    dots.tick();
  }
  for (int percent = 0; percent <= 100; percent += 5) {
    at(100 + percent);
    dots.finishing(percent);
    dots.tick();
  }
  dots.done();
  EXPECT_EQ(written(), "0...10...20...30...40...50...60...70...80...90...100 - done.\n");
}

}  // namespace
}  // namespace korvane::controller
