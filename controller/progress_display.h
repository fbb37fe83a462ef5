// The controller's progress on standard error: on a terminal one line
// redrawn in place a few times a second; elsewhere the dotted scale GIS
// tools print ("0...10...20 ... 100 - done."). One overall percentage: the
// lines sent count for the first three quarters, the library's own percent
// (tiles written, which it reports while it finishes) for the rest.
#ifndef KORVANE_CONTROLLER_PROGRESS_DISPLAY_H_
#define KORVANE_CONTROLLER_PROGRESS_DISPLAY_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace korvane::controller {

class ProgressDisplay {
 public:
  enum class Style { kTerminal, kDots, kQuiet };

  ProgressDisplay(Style style, std::FILE* out);

  // The style for `out`: nothing when `quiet`, the redrawn line on a
  // terminal, the dotted scale elsewhere.
  static Style styleFor(bool quiet, std::FILE* out);

  void sending(std::int64_t linesSent, std::int64_t lineCount, std::int64_t bytesSent);
  void finishing(std::int32_t libraryPercent);
  // The job succeeded: completes the scale or the line.
  void done();
  // The job failed: ends the line so a message can follow.
  void abandon();

  // A batch's progress: `percent` of it done, and on a terminal `text`
  // (drawn at once with `force`, else a few times a second).
  void overall(double percent, const std::string& text, bool force);
  // A message on a line of its own, the progress going on after it.
  void interject(const std::string& message);

 private:
  void advanceTo(double percent);
  void redraw(const std::string& text, bool force);
  double seconds() const;

  Style style_;
  std::FILE* out_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDrawn_;
  bool drawnOnce_ = false;
  int marks_ = 0;         // 2.5 % steps printed on the dotted scale, 0 included
  bool midLine_ = false;  // the scale's last mark ends the line so far
  double overall_ = 0;
};

}  // namespace korvane::controller

#endif  // KORVANE_CONTROLLER_PROGRESS_DISPLAY_H_
