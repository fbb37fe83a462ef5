// The controller's progress on standard error: on a terminal one line
// redrawn in place a few times a second, and at least every second while
// the library works between its reports, with the time left once it can be
// told; elsewhere the dotted scale GIS tools print ("0...10...20 ... 100 -
// done."). One overall percentage: the lines sent count for the first three
// quarters, the library's own percent (tiles written, which it reports
// while it finishes) for the rest. Its calls may come from any thread.
#ifndef KORVANE_CONTROLLER_PROGRESS_DISPLAY_H_
#define KORVANE_CONTROLLER_PROGRESS_DISPLAY_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace korvane::controller {

class ProgressDisplay {
 public:
  enum class Style { kTerminal, kDots, kQuiet };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` tells the time (the steady clock's unless a test gives one).
  ProgressDisplay(Style style, std::FILE* out, Clock clock = nullptr);

  // The style for `out`: nothing when `quiet`, the redrawn line on a
  // terminal, the dotted scale elsewhere.
  static Style styleFor(bool quiet, std::FILE* out);
  Style style() const { return style_; }

  void sending(std::int64_t linesSent, std::int64_t lineCount, std::int64_t bytesSent);
  void finishing(std::int32_t libraryPercent);
  // The job's line drawn again with the time as it is now, so that it
  // moves while nothing is reported; a ProgressTicker calls it.
  void tick();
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
  enum class Phase { kNone, kSending, kFinishing, kEnded };

  void advanceTo(double percent);
  void redraw(const std::string& text, bool force);
  // The job's line as its phase and the time make it.
  std::string jobLine() const;
  double seconds() const;

  std::mutex mutex_;
  Style style_;
  std::FILE* out_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDrawn_;
  bool drawnOnce_ = false;
  int marks_ = 0;         // 2.5 % steps printed on the dotted scale, 0 included
  bool midLine_ = false;  // the scale's last mark ends the line so far
  double overall_ = 0;
  Phase phase_ = Phase::kNone;
  std::int64_t linesSent_ = 0;
  std::int64_t lineCount_ = 0;
  std::int64_t bytesSent_ = 0;
  std::int32_t libraryPercent_ = 0;
};

// Ticks a display on a terminal from a thread of its own while it lives.
class ProgressTicker {
 public:
  explicit ProgressTicker(ProgressDisplay& display);
  ~ProgressTicker();
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

 private:
  ProgressDisplay& display_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

// The time left of a job `fraction` done in `elapsed` seconds, going on
// as it went, in words ("about 12 s left"); empty while too little is done
// to tell (5 %, or 2 s).
std::string timeLeft(double fraction, double elapsed);

}  // namespace korvane::controller

#endif  // KORVANE_CONTROLLER_PROGRESS_DISPLAY_H_
