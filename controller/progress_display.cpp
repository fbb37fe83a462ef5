/*
 * Shows a job's progress as one terminal line redrawn in place, as a dotted scale that only grows,
 * or not at all. The calls that report progress or print hold the display's mutex and leave the
 * drawing to private helpers, which take no lock themselves. On a terminal each report of a job is
 * kept in fields, so that the ticker's thread can draw the line again from them with a newer time.
 * Ending the job changes the phase, after which ticks draw nothing.
 */
#include "controller/progress_display.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace korvane::controller {
namespace {

constexpr double kSendingShare = 75.0;
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
// Half the longest the line may stand still while the job goes on.
constexpr auto kTickInterval = std::chrono::milliseconds(500);
// Before this much is done, a pace is no guide to the rest.
constexpr double kLeastFractionToTell = 0.05;
constexpr double kLeastSecondsToTell = 2.0;

}  // namespace

std::string timeLeft(double fraction, double elapsed) {
  // Written as negated comparisons so that a NaN also gives the empty string; the lower bound
  // keeps the division below away from zero. A quarter done in 10 s gives 10 * 0.75 / 0.25 = 30 s
  // left.
  if (!(fraction >= kLeastFractionToTell) || fraction >= 1 || !(elapsed >= kLeastSecondsToTell)) {
    return "";
  }
  // Under a second left is said as a second.
  const auto left =
      std::max(1LL, static_cast<long long>(std::lround(elapsed * (1 - fraction) / fraction)));
  char text[64];
  if (left < 60) {
    std::snprintf(text, sizeof text, "about %lld s left", left);
  } else if (left < 3600) {
    std::snprintf(text, sizeof text, "about %lld min %02lld s left", left / 60, left % 60);
  } else {
    // Seconds are dropped from an hour up: 3725 s reads "about 1 h 02 min left".
    std::snprintf(text, sizeof text, "about %lld h %02lld min left", left / 3600, left % 3600 / 60);
  }
  return text;
}

ProgressDisplay::ProgressDisplay(Style style, std::FILE* out, Clock clock)
    : style_(style),
      out_(out),
      clock_(clock != nullptr ? std::move(clock) : Clock(std::chrono::steady_clock::now)),
      start_(clock_()) {}

ProgressDisplay::Style ProgressDisplay::styleFor(bool quiet, std::FILE* out) {
  if (quiet) return Style::kQuiet;
  return isatty(fileno(out)) != 0 ? Style::kTerminal : Style::kDots;
}

double ProgressDisplay::seconds() const {
  return std::chrono::duration<double>(clock_() - start_).count();
}

void ProgressDisplay::advanceTo(double percent) {
  // Never moves back: a report lower than an earlier one leaves the scale where it is.
  overall_ = std::max(overall_, std::min(percent, 100.0));
  if (style_ != Style::kDots) return;
  // 41 marks: a number every 10 %, a dot for each 2.5 % between.
  const int due = static_cast<int>(overall_ / 2.5) + 1;
  // At 25 % `due` is 11, so marks 0 to 10 are out: "0...10...20..". Marks already printed are not
  // repeated.
  for (; marks_ < due; ++marks_) {
    if (marks_ % 4 == 0) {
      std::fprintf(out_, "%d", marks_ / 4 * 10);
    } else {
      std::fputc('.', out_);
    }
    midLine_ = true;
  }
  std::fflush(out_);
}

void ProgressDisplay::redraw(const std::string& text, bool force) {
  if (style_ != Style::kTerminal) return;
  const auto now = clock_();
  if (!force && drawnOnce_ && now - lastDrawn_ < kRedrawInterval) return;
  drawnOnce_ = true;
  lastDrawn_ = now;
  // Back to the first column, then erase to the line's end, so a shorter text leaves nothing of a
  // longer one.
  std::fprintf(out_, "\r\033[K%s", text.c_str());
  std::fflush(out_);
}

std::string ProgressDisplay::jobLine() const {
  const double elapsed = seconds();
  char text[200];
  double fraction = 0;
  if (phase_ == Phase::kSending) {
    // An input of no lines counts as wholly sent, which avoids dividing by zero.
    const double sent = lineCount_ > 0 ? static_cast<double>(linesSent_) / lineCount_ : 1.0;
    std::snprintf(text, sizeof text, "sending lines %lld of %lld (%.0f%%)  %.1f MB/s  %.1f s",
                  static_cast<long long>(linesSent_), static_cast<long long>(lineCount_),
                  sent * 100, elapsed > 0 ? bytesSent_ / elapsed / 1e6 : 0.0, elapsed);
    // Scaled to the whole job, so the time left includes the finishing: half the lines sent is
    // 0.375, and after 30 s that tells 50 s.
    fraction = sent * kSendingShare / 100;
  } else {
    std::snprintf(text, sizeof text, "finishing the map: %d%%  %.1f s", libraryPercent_, elapsed);
    fraction = (kSendingShare + libraryPercent_ * (100 - kSendingShare) / 100) / 100;
  }
  const std::string left = timeLeft(fraction, elapsed);
  return left.empty() ? text : text + ("  " + left);
}

void ProgressDisplay::sending(std::int64_t linesSent, std::int64_t lineCount,
                              std::int64_t bytesSent) {
  std::lock_guard<std::mutex> lock(mutex_);
  const double fraction = lineCount > 0 ? static_cast<double>(linesSent) / lineCount : 1.0;
  advanceTo(fraction * kSendingShare);
  if (style_ != Style::kTerminal) return;
  phase_ = Phase::kSending;
  linesSent_ = linesSent;
  lineCount_ = lineCount;
  bytesSent_ = bytesSent;
  // The last line's report is forced, or the redraw interval could swallow the full count.
  redraw(jobLine(), linesSent == lineCount);
}

void ProgressDisplay::finishing(std::int32_t libraryPercent) {
  std::lock_guard<std::mutex> lock(mutex_);
  advanceTo(std::max<double>(kSendingShare, libraryPercent));
  if (style_ != Style::kTerminal) return;
  phase_ = Phase::kFinishing;
  libraryPercent_ = libraryPercent;
  redraw(jobLine(), false);
}

void ProgressDisplay::tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A batch's text sets no phase, so ticks don't draw a job line over it.
  if (phase_ == Phase::kSending || phase_ == Phase::kFinishing) redraw(jobLine(), false);
}

void ProgressDisplay::done() {
  std::lock_guard<std::mutex> lock(mutex_);
  phase_ = Phase::kEnded;
  // Brings out the marks still due, up to 100, before the closing words.
  advanceTo(100);
  if (style_ == Style::kDots) std::fputs(" - done.\n", out_);
  if (style_ == Style::kTerminal) {
    char text[80];
    std::snprintf(text, sizeof text, "done  %.1f s", seconds());
    redraw(text, true);
    std::fputc('\n', out_);
  }
  std::fflush(out_);
}

void ProgressDisplay::overall(double percent, const std::string& text, bool force) {
  std::lock_guard<std::mutex> lock(mutex_);
  advanceTo(percent);
  redraw(text, force);
}

void ProgressDisplay::interject(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (style_ == Style::kTerminal && drawnOnce_) std::fputs("\r\033[K", out_);
  if (style_ == Style::kDots && midLine_) std::fputc('\n', out_);
  // A second message in a row then adds no empty line.
  midLine_ = false;
  std::fprintf(out_, "%s\n", message.c_str());
  // The line is drawn again at the next redraw; the scale goes on below.
  drawnOnce_ = false;
  std::fflush(out_);
}

void ProgressDisplay::abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  phase_ = Phase::kEnded;
  if (style_ == Style::kQuiet) return;
  if (style_ == Style::kDots ? marks_ > 0 : drawnOnce_) std::fputc('\n', out_);
  std::fflush(out_);
}

ProgressTicker::ProgressTicker(ProgressDisplay& display) : display_(display) {
  if (display.style() != ProgressDisplay::Style::kTerminal) return;
  thread_ = std::thread([this] {
    // The wait gives up the lock while it sleeps and returns false on a timeout, which ticks; true
    // ends the loop.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_.wait_for(lock, kTickInterval, [this] { return stopping_; })) display_.tick();
  });
}

ProgressTicker::~ProgressTicker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so it can't fall between the thread's check and its sleep, where the
    // notification would be lost.
    stopping_ = true;
  }
  stop_.notify_all();
  // There is no thread to join unless the display is on a terminal.
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvane::controller
