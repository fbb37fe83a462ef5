// Runs a program as the controlling process would: its standard input and
// output on pipes, optionally closed instead, with extra environment.
#ifndef KORVANE_TESTS_SUPPORT_CHILD_PROCESS_H_
#define KORVANE_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace korvane::testing {

struct ChildOptions {
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;  // added or replaced
  std::vector<std::string> unset;                  // removed from the environment
  bool closeStandardInput = false;
  bool closeStandardOutput = false;
  std::string standardInputFile;    // when set, standard input is this file
  bool mergeStandardError = false;  // standard error into the output pipe too
};

// The processes whose environment holds `entry` ("NAME=value").
std::vector<pid_t> processesWithEnvironment(const std::string& entry);
// Waits up to `seconds` for `done` to hold; its last answer.
bool waitUntil(const std::function<bool()>& done, int seconds = 20);

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes to the child's standard input; false when the pipe is gone.
  bool write(const std::string& bytes);
  void closeInput();
  // The next line of output without its line end; false at end of output or
  // after 30 s without one.
  bool readLine(std::string* line);
  // Everything the child writes until it closes its output.
  std::string readAll();
  // Reads output until it holds `text`; false after `seconds` without it.
  // What was read stays for readAll().
  bool readUntil(const std::string& text, int seconds = 30);
  // The exit status (0 to 255), or 128 + signal.
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
  int status_ = -1;
};

struct RunResult {
  std::string output;
  int status = -1;
};

// Feeds `input` (from a second thread, in pieces of `chunk` bytes), collects
// all output and waits.
RunResult runProgram(const std::string& program, const std::string& input,
                     const ChildOptions& options = {}, std::size_t chunk = 1 << 16);
// The same, written in pieces of these sizes in turn.
RunResult runProgramInPieces(const std::string& program, const std::string& input,
                             const ChildOptions& options, const std::vector<std::size_t>& pieces);

}  // namespace korvane::testing

#endif  // KORVANE_TESTS_SUPPORT_CHILD_PROCESS_H_
