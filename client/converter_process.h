// The controlling side of the converter's conversation (doc/protocol.md):
// starts korvane with pipes for its standard streams, sends the header and
// the pixel blocks, and turns its status lines into typed events. One
// ConverterProcess per job, used from one thread.
//
// It keeps to the protocol: nothing follows the header until
// "OK(0): CreateMap"; blocks may run ahead of their acknowledgements by a
// bounded number, and the converter's output is read while its input is
// written, so neither side can stall the other.
#ifndef KORVANE_CLIENT_CONVERTER_PROCESS_H_
#define KORVANE_CLIENT_CONVERTER_PROCESS_H_

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::client {

// What the job header carries (doc/protocol.md, section 2).
struct JobDescription {
  std::string mapPath;      // first text
  std::string title;        // second text
  std::string attribution;  // third text; empty for none
  std::int32_t pixelsPerLine = 0;
  std::int32_t lineCount = 0;
  std::int32_t bitsPerPixel = 0;
  std::vector<std::int32_t> values;
  std::string channelOrder = "BGR";
  // Map options for the raster library (doc/reference-library.md), by name
  // without their prefix ("COMPRESS", "deflate"); the converter is started
  // with them in its environment, over any it inherits. An option named
  // more than once takes its last value: one value reaches the converter.
  // Values the environment cannot carry (one string holds at most 128 KiB
  // on Linux) go in a private file in TMPDIR (or /tmp) that
  // KORVANE_MAP_OPTIONS_FILE names, removed once the library has read it.
  std::vector<std::pair<std::string, std::string>> mapOptions;
  // Whether the KORVANE_MAP_* variables of this process's environment that
  // mapOptions does not set reach the converter too (as they always did);
  // false: the converter gets mapOptions and no other map option.
  bool inheritMapOptions = true;
};

// The header as sent, ending with the line end after the channel order.
std::string headerText(const JobDescription& job);

struct StatusEvent {
  enum class Kind { kVersion, kAcknowledgement, kProgress, kError, kUnknown };
  Kind kind = Kind::kUnknown;
  int code = 0;      // acknowledgement or error code; progress value
  std::string text;  // after "): "; the version text for kVersion
  std::string line;  // the whole line
};

// Parses one status line (without its line end).
StatusEvent parseStatusLine(const std::string& line);

// What the job was doing when the converter sent an error line of `code`
// (doc/protocol.md, section 1), in its user's words.
const char* errorPhase(int code);

// The most bytes one block of pixels carries (2 GiB less one).
std::size_t mostBlockBytes();

// How the converter ended.
struct ProcessEnd {
  bool exited = false;  // false: ended by a signal
  int status = 0;       // exit status (0 to 255) or signal number
};

class ConverterProcess {
 public:
  using EventHandler = std::function<void(const StatusEvent&)>;

  // `onEvent` sees every status line as it arrives.
  explicit ConverterProcess(EventHandler onEvent, int blocksAhead = 4);
  // Ends and reaps a converter that is still running.
  ~ConverterProcess();
  ConverterProcess(const ConverterProcess&) = delete;
  ConverterProcess& operator=(const ConverterProcess&) = delete;

  // Starts `program` (no shell; a name without a slash is looked up in the
  // absolute entries of PATH, never the current folder) in a process group
  // of its own, so a terminal's Ctrl-C reaches only the controller, which
  // then ends the converter itself. The converter gets its three standard
  // streams and no other descriptor, the job's map options in its
  // environment, LD_LIBRARY_PATH without empty or relative entries, and is
  // killed if the thread that started it ends first (keep that thread for
  // the whole job). The job is kept: sendHeader() sends its header. False
  // with `error` set when the converter cannot be started.
  bool start(const std::string& program, const JobDescription& job, std::string* error);
  bool start(const std::string& program, std::string* error) {
    return start(program, JobDescription(), error);
  }

  // How long the converter may go without reading or writing anything
  // while the client waits for it (kDefaultStepTimeout unless set; zero
  // waits for ever). When it passes, the converter is ended and the job
  // fails with a text saying so.
  void setStepTimeout(std::chrono::milliseconds timeout) { stepTimeout_ = timeout; }
  static constexpr std::chrono::milliseconds kDefaultStepTimeout = std::chrono::minutes(10);

  // The clock by which end() gives the converter its grace, and the nap it
  // takes between looks at it: the steady clock and a real sleep unless
  // given (a test's clock passes a grace without waiting it out).
  struct Clock {
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    std::function<void(std::chrono::milliseconds)> nap = [](std::chrono::milliseconds duration) {
      std::this_thread::sleep_for(duration);
    };
  };

  // When `descriptor` becomes readable, the job is cancelled: the converter
  // is ended and every call returns false. For a signal handler's pipe.
  void cancelWhenReadable(int descriptor) { cancelDescriptor_ = descriptor; }

  // Each of these returns false when the job cannot go on; failure() then
  // says why, and end() how the converter ended.
  // The job given to start(): its header, as one write.
  bool sendHeader();
  bool sendBlock(const void* lines, std::size_t bytes);
  // Closes the converter's input and waits for its final line.
  bool finish();

  // Ends the job: every call returns false from now on. The converter's
  // input is closed, so it ends as after any failure (its library cleans
  // up), and end() kills it if it has not within 2 s; one that is already
  // finishing the map (its input closed) is killed at once.
  void cancel();

  // The error line, a text on the converter's end, or "cancelled".
  const std::string& failure() const { return failure_; }
  // The error event when the job failed with an error line.
  const StatusEvent& errorEvent() const { return error_; }
  bool cancelled() const { return cancelled_; }
  pid_t pid() const { return pid_; }
  // Waits for the converter to end (ends it first when it must not go on),
  // its grace kept by `clock`.
  ProcessEnd end();
  ProcessEnd end(const Clock& clock);

 private:
  JobDescription job_;  // from start()

  // Reads and handles what the converter has written, first waiting (up to
  // the step time-out) for something to happen when `wait` is set. False
  // once the job failed.
  bool pump(bool wait);
  // poll() within the step time-out: the count ready (0 when a signal cut
  // the wait short), or -1 once the job failed (a time-out ends the
  // converter).
  int waitUntilReady(pollfd* ready, int count);
  bool handleLine(const std::string& line);
  // Handles every whole line received so far; false once the job failed.
  bool handleCompleteLines();
  // Handles the converter's lines until `seen` (one of the flags they
  // set) is true; false once the job failed.
  bool waitFor(const bool& seen);
  bool writeAll(const char* data, std::size_t size);
  bool failWith(const std::string& text);
  void endOfOutput();
  void stop();
  // The converter's environment for `job` (the file of options made where
  // it needs one); false with `error` set.
  bool makeEnvironment(const JobDescription& job, std::vector<std::string>* environment,
                       std::string* error);
  void removeOptionsFile();

  EventHandler onEvent_;
  int blocksAhead_;
  std::chrono::milliseconds stepTimeout_ = kDefaultStepTimeout;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int cancelDescriptor_ = -1;
  std::string pending_;
  long long blocksSent_ = 0;
  long long blocksAcknowledged_ = 0;
  bool headerAcknowledged_ = false;
  bool finished_ = false;
  bool outputEnded_ = false;
  bool cancelled_ = false;
  std::string failure_;
  StatusEvent error_;
  bool ended_ = false;
  ProcessEnd end_;
  std::string optionsFile_;  // the file of options made for the job; empty: none
};

}  // namespace korvane::client

#endif  // KORVANE_CLIENT_CONVERTER_PROCESS_H_
