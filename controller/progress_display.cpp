#include "controller/progress_display.h"

#include <unistd.h>

#include <algorithm>

namespace korvane::controller {
namespace {

constexpr double kSendingShare = 75.0;
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

}  // namespace

ProgressDisplay::ProgressDisplay(Style style, std::FILE* out)
    : style_(style), out_(out), start_(std::chrono::steady_clock::now()) {}

ProgressDisplay::Style ProgressDisplay::styleFor(bool quiet, std::FILE* out) {
  if (quiet) return Style::kQuiet;
  return isatty(fileno(out)) != 0 ? Style::kTerminal : Style::kDots;
}

double ProgressDisplay::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressDisplay::advanceTo(double percent) {
  overall_ = std::max(overall_, std::min(percent, 100.0));
  if (style_ != Style::kDots) return;
  // 41 marks: a number every 10 %, a dot for each 2.5 % between.
  const int due = static_cast<int>(overall_ / 2.5) + 1;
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
  const auto now = std::chrono::steady_clock::now();
  if (!force && drawnOnce_ && now - lastDrawn_ < kRedrawInterval) return;
  drawnOnce_ = true;
  lastDrawn_ = now;
  std::fprintf(out_, "\r\033[K%s", text.c_str());
  std::fflush(out_);
}

void ProgressDisplay::sending(std::int64_t linesSent, std::int64_t lineCount,
                              std::int64_t bytesSent) {
  const double fraction = lineCount > 0 ? static_cast<double>(linesSent) / lineCount : 1.0;
  advanceTo(fraction * kSendingShare);
  if (style_ != Style::kTerminal) return;
  const double elapsed = seconds();
  char text[160];
  std::snprintf(text, sizeof text, "sending lines %lld of %lld (%.0f%%)  %.1f MB/s  %.1f s",
                static_cast<long long>(linesSent), static_cast<long long>(lineCount),
                fraction * 100, elapsed > 0 ? bytesSent / elapsed / 1e6 : 0.0, elapsed);
  redraw(text, linesSent == lineCount);
}

void ProgressDisplay::finishing(std::int32_t libraryPercent) {
  advanceTo(std::max<double>(kSendingShare, libraryPercent));
  char text[120];
  std::snprintf(text, sizeof text, "finishing the map: %d%%  %.1f s", libraryPercent, seconds());
  redraw(text, false);
}

void ProgressDisplay::done() {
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
  advanceTo(percent);
  redraw(text, force);
}

void ProgressDisplay::interject(const std::string& message) {
  if (style_ == Style::kTerminal && drawnOnce_) std::fputs("\r\033[K", out_);
  if (style_ == Style::kDots && midLine_) std::fputc('\n', out_);
  midLine_ = false;
  std::fprintf(out_, "%s\n", message.c_str());
  // The line is drawn again at the next redraw; the scale goes on below.
  drawnOnce_ = false;
  std::fflush(out_);
}

void ProgressDisplay::abandon() {
  if (style_ == Style::kQuiet) return;
  if (style_ == Style::kDots ? marks_ > 0 : drawnOnce_) std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace korvane::controller
