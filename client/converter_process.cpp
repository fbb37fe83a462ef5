#include "client/converter_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "converter/channel/protocol_texts.h"
#include "mapdesc/map_options.h"
#include "mapdesc/option_file.h"

extern char** environ;

namespace korvane::client {
namespace {

// How long a converter may take to end by itself once its job is over, and
// once its job was cancelled.
constexpr int kEndGraceMs = 5000;
constexpr int kCancelGraceMs = 2000;

// Writing to a converter that has ended fails with EPIPE, and the kernel
// also raises SIGPIPE, which would end the program hosting this library.
// The signal is blocked around each write, and one it raised is taken back.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~PipeSignalGuard() {
    if (raised_ && !wasPending_) {
      const timespec now = {0, 0};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool wasPending_ = false;
  bool raised_ = false;
};

bool parseNumber(const std::string& text, int* value) {
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, *value);
  return result.ec == std::errc() && result.ptr == end;
}

}  // namespace

std::string headerText(const JobDescription& job) {
  std::string text = job.mapPath + '\n' + job.title + '\n' + job.attribution + '\n' +
                     std::to_string(job.pixelsPerLine) + ' ' + std::to_string(job.lineCount) + ' ' +
                     std::to_string(job.bitsPerPixel) + ' ' + std::to_string(job.values.size()) +
                     '\n';
  for (std::size_t k = 0; k < job.values.size(); ++k) {
    text += std::to_string(job.values[k]);
    text += (k + 1) % 16 == 0 || k + 1 == job.values.size() ? '\n' : ' ';
  }
  return text + job.channelOrder + '\n';
}

StatusEvent parseStatusLine(const std::string& line) {
  StatusEvent event;
  event.line = line;
  if (!event.line.empty() && event.line.back() == '\r') event.line.pop_back();
  const std::size_t open = event.line.find('(');
  const std::size_t close = event.line.find(protocol::kTextSeparator, open);
  if (open == std::string::npos || close == std::string::npos) return event;
  const std::string tag = event.line.substr(0, open);
  const std::string code = event.line.substr(open + 1, close - open - 1);
  event.text = event.line.substr(close + std::strlen(protocol::kTextSeparator));
  if (tag == protocol::kVersionTag) {
    event.kind = StatusEvent::Kind::kVersion;
  } else if (tag == protocol::kOkTag && parseNumber(code, &event.code)) {
    event.kind = StatusEvent::Kind::kAcknowledgement;
  } else if (tag == protocol::kErrorTag && parseNumber(code, &event.code)) {
    event.kind = StatusEvent::Kind::kError;
  } else if (tag == protocol::kStatTag && parseNumber(event.text, &event.code)) {
    event.kind = StatusEvent::Kind::kProgress;
  }
  return event;
}

const char* errorPhase(int code) { return protocol::errorPhase(code); }

std::size_t mostBlockBytes() { return static_cast<std::size_t>(protocol::kMostBytesInBlock); }

ConverterProcess::ConverterProcess(EventHandler onEvent, int blocksAhead)
    : onEvent_(std::move(onEvent)), blocksAhead_(blocksAhead < 1 ? 1 : blocksAhead) {}

ConverterProcess::~ConverterProcess() {
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  removeOptionsFile();
  if (input_ >= 0) close(input_);
  if (output_ >= 0) close(output_);
}

namespace {

// The absolute entries of a search path such as PATH: an empty or relative
// entry would mean the current folder, where anyone who can write there
// could plant a program or library of their own.
std::vector<std::string> absoluteEntries(const std::string& list) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = list.find(':', start);
    const std::string entry = list.substr(start, colon - start);
    if (!entry.empty() && entry.front() == '/') entries.push_back(entry);
    if (colon == std::string::npos) return entries;
    start = colon + 1;
  }
}

// `program` itself when it names a path, else the first executable of that
// name in PATH's absolute entries (the system's default path without one).
bool findProgram(const std::string& program, std::string* path) {
  if (program.find('/') != std::string::npos) {
    *path = program;
    return true;
  }
  std::string list;
  if (const char* value = std::getenv("PATH")) {
    list = value;
  } else {
    list.resize(confstr(_CS_PATH, nullptr, 0));
    confstr(_CS_PATH, list.data(), list.size());
    list.resize(std::strlen(list.c_str()));
  }
  for (const std::string& folder : absoluteEntries(list)) {
    const std::string candidate = folder + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) {
      *path = candidate;
      return true;
    }
  }
  return false;
}

// The most one environment string may hold, its NUL too (Linux's
// MAX_ARG_STRLEN, 32 pages of 4 KiB), and the room left beside all of them
// for the program's name and what the kernel adds.
constexpr std::size_t kMostEnvironmentString = 128 * 1024;
constexpr std::size_t kExecRoom = 4096;

// The folder for the file of map options: TMPDIR where it names one, else
// /tmp.
std::string temporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && folder[0] == '/' ? folder : "/tmp";
}

// Makes a private file holding `text` in the temporary folder; its path, or
// empty with `error` set.
std::string makeOptionsFile(const std::string& text, std::string* error) {
  const std::string folder = temporaryFolder();
  std::string path = folder + "/korvane-options-XXXXXX";
  // mkostemp makes the file for its owner alone (mode 0600).
  const int file = mkostemp(path.data(), O_CLOEXEC);
  int failed = file < 0 ? errno : 0;
  for (std::size_t done = 0; failed == 0 && done < text.size();) {
    const ssize_t wrote = write(file, text.data() + done, text.size() - done);
    if (wrote > 0) done += static_cast<std::size_t>(wrote);
    if (wrote < 0 && errno != EINTR) failed = errno;
    if (wrote == 0) failed = ENOSPC;
  }
  if (file >= 0 && close(file) != 0 && failed == 0) failed = errno;
  if (failed == 0) return path;
  if (file >= 0) unlink(path.c_str());
  *error = "cannot make the file of map options in '" + folder + "': " + std::strerror(failed);
  return "";
}

// The whole file at `path`; false with `error` set.
bool readWhole(const std::string& path, std::string* text, std::string* error) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int failed = file < 0 ? errno : 0;
  char chunk[65536];
  for (ssize_t got = 1; failed == 0 && got != 0;) {
    got = read(file, chunk, sizeof chunk);
    if (got > 0) text->append(chunk, static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR) failed = errno;
    if (got < 0) got = 1;
  }
  if (file >= 0) close(file);
  if (failed == 0) return true;
  *error = "cannot read the file of map options '" + path + "': " + std::strerror(failed);
  return false;
}

// The name of an environment entry, with its '='.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=') + 1); }

bool hasName(const std::vector<std::string>& entries, const std::string& name) {
  return std::any_of(entries.begin(), entries.end(),
                     [&name](const std::string& entry) { return entry.rfind(name, 0) == 0; });
}

// The bytes exec takes for `entries` as a program's environment.
std::size_t environmentBytes(const std::vector<std::string>& entries) {
  std::size_t bytes = 0;
  for (const std::string& entry : entries) bytes += entry.size() + 1 + sizeof(char*);
  return bytes;
}

// Moves out of `options` into `inFile` those the environment cannot carry:
// each too long for one string, then the longest while all of them with
// `inherited` pass what exec takes.
void moveLarge(std::vector<std::string>* options, const std::vector<std::string>& inherited,
               std::vector<std::pair<std::string, std::string>>* inFile) {
  const long most = sysconf(_SC_ARG_MAX);
  const std::size_t budget = most > static_cast<long>(2 * kExecRoom)
                                 ? static_cast<std::size_t>(most) - kExecRoom
                                 : kMostEnvironmentString;
  const std::size_t prefix = std::strlen(mapdesc::kMapOptionPrefix);
  for (;;) {
    const auto longest = std::max_element(
        options->begin(), options->end(),
        [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    if (longest == options->end()) return;
    if (longest->size() < kMostEnvironmentString &&
        environmentBytes(*options) + environmentBytes(inherited) <= budget) {
      return;
    }
    const std::size_t equals = longest->find('=');
    inFile->emplace_back(longest->substr(prefix, equals - prefix), longest->substr(equals + 1));
    options->erase(longest);
  }
}

}  // namespace

// The environment the converter starts with: ours (without its map options
// unless the job inherits them), with the job's map options set over any of
// the same name, those too large for it in a file of options that one of
// them names, and LD_LIBRARY_PATH without its empty and relative entries.
bool ConverterProcess::makeEnvironment(const JobDescription& job, std::vector<std::string>* out,
                                       std::string* error) {
  constexpr char kLibraryPath[] = "LD_LIBRARY_PATH=";
  std::vector<std::string> options;
  for (auto option = job.mapOptions.rbegin(); option != job.mapOptions.rend(); ++option) {
    const std::string name = mapdesc::kMapOptionPrefix + option->first + "=";
    if (!hasName(options, name)) options.push_back(name + option->second);  // a later one won
  }
  std::vector<std::string> inherited;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (text.find('=') != std::string::npos && hasName(options, nameOf(text))) continue;
    if (!job.inheritMapOptions && text.rfind(mapdesc::kMapOptionPrefix, 0) == 0) continue;
    if (text.rfind(kLibraryPath, 0) == 0) {
      std::string kept;
      for (const std::string& folder : absoluteEntries(text.substr(sizeof kLibraryPath - 1))) {
        kept += (kept.empty() ? "" : ":") + folder;
      }
      if (kept.empty()) continue;
      text = kLibraryPath + kept;
    }
    inherited.push_back(text);
  }
  std::vector<std::pair<std::string, std::string>> inFile;
  moveLarge(&options, inherited, &inFile);
  if (!inFile.empty()) {
    // A file of options the job or the environment names already is taken
    // into this one, its entries first, so the job's own come after them
    // and win.
    const std::string name =
        mapdesc::kMapOptionPrefix + std::string(mapdesc::kOptionsFileOption) + "=";
    const auto same = [&name](const std::string& entry) { return nameOf(entry) == name; };
    std::string text;
    for (std::vector<std::string>* entries : {&options, &inherited}) {
      const auto found = std::find_if(entries->begin(), entries->end(), same);
      if (found == entries->end()) continue;
      if (text.empty() && found->size() > name.size() &&
          !readWhole(found->substr(name.size()), &text, error)) {
        return false;
      }
      entries->erase(found);
    }
    optionsFile_ = makeOptionsFile(text + mapdesc::optionFileText(inFile), error);
    if (optionsFile_.empty()) return false;
    options.push_back(name + optionsFile_);
  }
  *out = std::move(options);
  out->insert(out->end(), inherited.begin(), inherited.end());
  return true;
}

void ConverterProcess::removeOptionsFile() {
  if (!optionsFile_.empty()) unlink(optionsFile_.c_str());
  optionsFile_.clear();
}

namespace {

// The child, from the fork on: only calls that are safe there. Never
// returns; a failed exec is reported through `report`.
[[noreturn]] void becomeConverter(pid_t parent, const int in[2], const int out[2],
                                  const int report[2], const std::string& path, char** argv,
                                  char** envp) {
  // The converter must not outlive its controller: it is killed when the
  // thread that started it ends, even by SIGKILL, before it could put a
  // map in place that nobody is waiting for.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  // In a process group of its own, so a terminal's Ctrl-C reaches only
  // the controller, which then ends the converter itself.
  setpgid(0, 0);
  for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signal, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Its three standard streams and nothing else of its host's: every
  // other descriptor closes at the exec (the report pipe with them).
  if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(127);
  if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int descriptor = 3; descriptor < 65536; ++descriptor) {
      fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    }
  }
  execve(path.c_str(), argv, envp);
  const int failed = errno;
  [[maybe_unused]] const ssize_t wrote = write(report[1], &failed, sizeof failed);
  _exit(127);
}

// The exec's error, 0 once it succeeded: the report pipe closes on a
// successful exec, and an error comes through it first.
int awaitExec(int report) {
  int execError = 0;
  ssize_t got;
  while ((got = read(report, &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  return got == sizeof execError ? execError : 0;
}

}  // namespace

bool ConverterProcess::start(const std::string& program, const JobDescription& job,
                             std::string* error) {
  job_ = job;
  std::string path;
  if (!findProgram(program, &path)) {
    *error = std::strerror(ENOENT);
    return false;
  }
  // Everything the child needs is made before the fork.
  std::string name = program;
  char* argv[] = {name.data(), nullptr};
  std::vector<std::string> environment;
  if (!makeEnvironment(job, &environment, error)) return false;
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int in[2], out[2] = {-1, -1}, report[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    removeOptionsFile();
    return false;
  }
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    removeOptionsFile();
    close(in[0]), close(in[1]);
    if (out[0] >= 0) close(out[0]), close(out[1]);
    return false;
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) becomeConverter(parent, in, out, report, path, argv, envp.data());
  const int forkError = errno;
  close(in[0]);
  close(out[1]);
  close(report[1]);
  const int execError = pid_ < 0 ? forkError : awaitExec(report[0]);
  close(report[0]);
  if (execError != 0) {
    if (pid_ > 0) {
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    removeOptionsFile();
    close(in[1]);
    close(out[0]);
    *error = std::strerror(execError);
    return false;
  }
  input_ = in[1];
  output_ = out[0];
  fcntl(input_, F_SETFL, fcntl(input_, F_GETFL) | O_NONBLOCK);
  fcntl(output_, F_SETFL, fcntl(output_, F_GETFL) | O_NONBLOCK);
  return true;
}

bool ConverterProcess::failWith(const std::string& text) {
  if (failure_.empty()) failure_ = text;
  return false;
}

void ConverterProcess::cancel() {
  cancelled_ = true;
  failWith("cancelled");
  if (input_ >= 0) {
    // Gracefully first: at the end of its input the converter fails the job
    // and ends as it does after any failure, so the raster library's own
    // clean-up runs. end() waits a moment for that, then kills it.
    close(input_);
    input_ = -1;
  } else {
    // Its input already ended: it is finishing the map, which nothing but
    // a kill stops.
    stop();
  }
}

void ConverterProcess::stop() {
  if (pid_ > 0 && !ended_) kill(pid_, SIGKILL);
}

bool ConverterProcess::handleLine(const std::string& line) {
  const StatusEvent event = parseStatusLine(line);
  if (onEvent_) onEvent_(event);
  if (event.kind == StatusEvent::Kind::kError) {
    error_ = event;
    return failWith(event.line);
  }
  if (event.kind == StatusEvent::Kind::kAcknowledgement) {
    if (event.code == protocol::kMapCreatedCode) {
      // The library has read its options: the file of them is done with.
      headerAcknowledged_ = true;
      removeOptionsFile();
    }
    if (event.code == protocol::kBlockConsumedCode) ++blocksAcknowledged_;
    if (event.code == protocol::kMapFinishedCode) finished_ = true;
  }
  return true;
}

void ConverterProcess::endOfOutput() {
  outputEnded_ = true;
  if (!finished_) failWith("the converter ended without a final line");
}

int ConverterProcess::waitUntilReady(pollfd* ready, int count) {
  const int timeoutMs = stepTimeout_.count() > 0
                            ? static_cast<int>(std::min<long long>(stepTimeout_.count(), INT32_MAX))
                            : -1;
  const int got = poll(ready, static_cast<nfds_t>(count), timeoutMs);
  if (got < 0) {
    // A signal (Ctrl-C) ends the wait early; its handler's byte is seen next.
    if (errno == EINTR) return 0;
    failWith(std::string("cannot wait for the converter: ") + std::strerror(errno));
    return -1;
  }
  if (got == 0) {
    // A converter that neither reads nor writes for a whole step has hung.
    char text[120];
    std::snprintf(text, sizeof text, "the converter did not answer within %.1f s",
                  static_cast<double>(stepTimeout_.count()) / 1000);
    failWith(text);
    stop();
    return -1;
  }
  return got;
}

bool ConverterProcess::pump(bool wait) {
  if (!failure_.empty()) return false;
  if (outputEnded_) return failWith("the converter ended without a final line");
  pollfd ready[2] = {{output_, POLLIN, 0}, {cancelDescriptor_, POLLIN, 0}};
  const int count = cancelDescriptor_ >= 0 ? 2 : 1;
  if (wait) {
    if (waitUntilReady(ready, count) < 0) return false;
  } else if (poll(ready, static_cast<nfds_t>(count), 0) < 0 && errno != EINTR) {
    return failWith(std::string("cannot wait for the converter: ") + std::strerror(errno));
  }
  if (count == 2 && ready[1].revents != 0) {
    cancel();
    return false;
  }
  for (;;) {
    char chunk[4096];
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return failWith(std::string("cannot read the converter's output: ") + std::strerror(errno));
    }
    if (got == 0) {
      // Lines already received come first: an error line explains the end.
      if (!handleCompleteLines()) return false;
      endOfOutput();
      return failure_.empty();
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
  return handleCompleteLines();
}

bool ConverterProcess::handleCompleteLines() {
  for (std::size_t feed; (feed = pending_.find('\n')) != std::string::npos;) {
    const std::string line = pending_.substr(0, feed);
    pending_.erase(0, feed + 1);
    if (!handleLine(line)) return false;
  }
  return true;
}

bool ConverterProcess::writeAll(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t wrote;
    int error = 0;
    {
      PipeSignalGuard guard;
      wrote = write(input_, data, size);
      error = errno;
      if (wrote < 0 && error == EPIPE) guard.raised();
    }
    errno = error;
    if (wrote > 0) {
      data += wrote;
      size -= static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno == EAGAIN) {
      // The pipe is full: read the converter's lines while waiting for room.
      pollfd ready[3] = {
          {input_, POLLOUT, 0}, {output_, POLLIN, 0}, {cancelDescriptor_, POLLIN, 0}};
      if (waitUntilReady(ready, cancelDescriptor_ >= 0 ? 3 : 2) < 0) return false;
      if (ready[1].revents != 0 || ready[2].revents != 0) {
        if (!pump(false)) return false;
      }
      continue;
    }
    // The converter stopped reading: it has ended. Its last lines say why.
    while (pump(true)) {
    }
    return failWith("the converter stopped reading its input");
  }
  return true;
}

bool ConverterProcess::waitFor(const bool& seen) {
  while (!seen) {
    if (!pump(true)) return false;
  }
  return true;
}

bool ConverterProcess::sendHeader() {
  if (pid_ <= 0) return failWith("the converter is not running");
  const std::string text = headerText(job_);
  return writeAll(text.data(), text.size()) && waitFor(headerAcknowledged_);
}

bool ConverterProcess::sendBlock(const void* lines, std::size_t bytes) {
  if (!headerAcknowledged_) return failWith("a block before the map was created");
  if (bytes > mostBlockBytes()) return failWith("a block of more than 2 GiB");
  if (!pump(false)) return false;
  while (blocksSent_ - blocksAcknowledged_ >= blocksAhead_) {
    if (!pump(true)) return false;
  }
  const auto length = static_cast<std::uint32_t>(bytes);
  const char prefix[4] = {static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                          static_cast<char>((length >> 16) & 0xff),
                          static_cast<char>((length >> 24) & 0xff)};
  if (!writeAll(prefix, 4) || !writeAll(static_cast<const char*>(lines), bytes)) return false;
  ++blocksSent_;
  return true;
}

bool ConverterProcess::finish() {
  if (input_ >= 0) close(input_);
  input_ = -1;
  return waitFor(finished_);
}

ProcessEnd ConverterProcess::end() { return end(Clock{}); }

ProcessEnd ConverterProcess::end(const Clock& clock) {
  if (ended_ || pid_ <= 0) return end_;
  if (input_ >= 0) close(input_);
  input_ = -1;
  // Stopped once the grace is over, by the clock (not by counting naps,
  // which each last longer than asked).
  const auto stopAt =
      clock.now() + std::chrono::milliseconds(cancelled_ ? kCancelGraceMs : kEndGraceMs);
  bool stopped = false;
  int raw = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) break;
    if (!stopped && clock.now() >= stopAt) {
      stop();
      stopped = true;
    }
    clock.nap(std::chrono::milliseconds(10));
  }
  ended_ = true;
  removeOptionsFile();
  end_.exited = WIFEXITED(raw);
  end_.status = end_.exited ? WEXITSTATUS(raw) : WTERMSIG(raw);
  return end_;
}

}  // namespace korvane::client
