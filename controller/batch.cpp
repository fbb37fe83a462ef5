#include "controller/batch.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controller/batch_list.h"
#include "controller/cancel_signals.h"
#include "controller/job.h"
#include "controller/progress_display.h"
#include "imagein/image_source.h"
#include "mapdesc/map_options.h"

namespace korvane::controller {
namespace {

// What a job's korvane-run said is reported up to this much (its last
// words).
constexpr std::size_t kMostMessageBytes = 16 * 1024;
// A record longer than this is no job's outcome (a message quoting a long
// option's value is still far shorter).
constexpr std::size_t kMostRecordBytes = std::size_t{16} << 20;

// Written by a worker when a job ends: the main thread draws, and ends
// the batch after the last job.
int wakePipe[2] = {-1, -1};

enum class Outcome { kMade, kSkipped, kFailed, kCancelled };

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kMade:
      return "made";
    case Outcome::kSkipped:
      return "skipped";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kCancelled:
      break;
  }
  return "cancelled";
}

struct JobResult {
  Outcome outcome = Outcome::kFailed;
  double seconds = 0;
  std::int64_t bytesIn = 0;
  std::int64_t bytesOut = 0;
  std::string reason;   // why it failed, in a line
  std::string message;  // what the job's korvane-run said of it
};

// Reads `descriptor` to its end, then closes it; what it held, or an empty
// text past `most` bytes.
std::string readAll(int descriptor, std::size_t most) {
  std::string held;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(descriptor, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (held.size() <= most) held.append(buffer, static_cast<std::size_t>(got));
  }
  close(descriptor);
  return held.size() <= most ? held : std::string();
}

// A job's result from its korvane-run's outcome record, or, where it left
// none (it crashed, or was killed), from how it ended.
JobResult resultOf(const BatchJob& job, const std::string& record, int waitStatus,
                   bool cancelling) {
  JobResult result;
  JobOutcome told;
  if (!readOutcomeRecord(record, &told)) {
    const bool exited = WIFEXITED(waitStatus);
    told.status = exited ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    told.bytesOut = fileBytes(job.output);
    // A job cancelled before it could say so said nothing.
    if (!(told.status > 128 && cancelling)) {
      told.reason = exited
                        ? "korvane-run ended with status " + std::to_string(told.status)
                        : "korvane-run was ended by signal " + std::to_string(WTERMSIG(waitStatus));
      told.message = told.reason;
    }
  }
  if (told.status == kDone) {
    result.outcome = Outcome::kMade;
    result.bytesOut = told.bytesOut;
    return result;
  }
  result.outcome = told.status > 128 && cancelling ? Outcome::kCancelled : Outcome::kFailed;
  result.reason = told.reason;
  result.message = told.message;
  if (result.message.size() > kMostMessageBytes) {
    result.message.erase(0, result.message.size() - kMostMessageBytes);
  }
  while (!result.message.empty() && result.message.back() == '\n') result.message.pop_back();
  return result;
}

// In the child of fork, between fork and exec, only what is safe in a child
// of many threads: becomes `self` with `argv`, its outcome record to
// `record`, or writes why it could not to `started` and ends.
[[noreturn]] void execJob(const char* self, char* const* argv, int record, int started,
                          pid_t batch) {
  // The job cancels itself on the signals that cancel the batch, whatever
  // this thread blocks or catches, and when the batch dies however it
  // dies, so that no map is made that a dead batch will not report. (The
  // kernel sends the signal when this thread ends, which waits for the
  // job first.)
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  for (const int signal : kCancellingSignals) sigaction(signal, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != batch) _exit(128 + SIGTERM);
  // What the job says is for people: the batch has its outcome.
  const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing >= 0 && dup2(nothing, STDIN_FILENO) >= 0 && dup2(nothing, STDOUT_FILENO) >= 0 &&
      dup2(nothing, STDERR_FILENO) >= 0 && fcntl(record, F_SETFD, 0) == 0) {
    execv(self, argv);
  }
  const int why = errno;
  [[maybe_unused]] const ssize_t ignored = write(started, &why, sizeof why);
  _exit(127);
}

class Batch {
 public:
  Batch(const Options& options, const char* self, std::vector<BatchJob> jobs)
      : options_(options), self_(self), jobs_(std::move(jobs)) {}

  int run();

 private:
  void work();
  // Which jobs are up to date, and the pixels of the others.
  void survey(std::vector<char>* current, std::vector<std::int64_t>* pixels, int threads);
  JobResult runJob(std::size_t index);
  std::vector<std::string> wordsOf(const BatchJob& job, const std::string& record,
                                   int outcome) const;
  // Starts `job`'s korvane-run; false with `*error` when it cannot.
  bool spawn(const BatchJob& job, const std::string& record, pid_t* pid, int* outcome,
             std::string* error);
  void finished(std::size_t index, const JobResult& result);
  void cancelRunning(int signal);
  void draw(bool force);
  int summarise(double seconds);
  // Records, sizes, the report, the display and the wake pipe; false when
  // the batch cannot go on (said).
  bool start(int cores, int jobsAtOnce);
  // Which jobs run, in their order; those up to date are done.
  void plan(int jobsAtOnce);
  // Draws until the last job ends, and cancels the jobs on a signal.
  void watch();

  const Options& options_;
  const char* self_;
  std::vector<BatchJob> jobs_;
  // Per job: what its map records, and its input's bytes (0: none).
  std::vector<std::string> records_;
  std::vector<std::int64_t> inputBytes_;
  int threadsEach_ = 1;
  bool threadsGiven_ = false;  // the options set the library's threads themselves
  std::unique_ptr<ProgressDisplay> display_;
  std::FILE* report_ = nullptr;
  int reportError_ = 0;  // the first error writing it; guarded by lock_

  // The jobs to run, largest first (see run()).
  std::vector<std::size_t> order_;

  std::mutex lock_;  // guards what follows
  std::size_t next_ = 0;
  std::size_t done_ = 0;
  std::int64_t bytesDone_ = 0;  // of the inputs of maps made or failed
  std::int64_t bytesTotal_ = 0;
  std::int64_t bytesSkipped_ = 0;
  int made_ = 0, skipped_ = 0, failed_ = 0, cancelled_ = 0;
  std::set<pid_t> running_;
  std::atomic<bool> cancelling_{false};
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::vector<std::string> Batch::wordsOf(const BatchJob& job, const std::string& record,
                                        int outcome) const {
  std::vector<std::string> words = {self_, kOutcomeRecordWord + std::to_string(outcome), "-q"};
  if (!threadsGiven_) words.insert(words.end(), {"--threads", std::to_string(threadsEach_)});
  words.insert(words.end(), job.words.begin(), job.words.end());
  words.insert(words.end(), {"--mo", std::string(kJobRecordItem) + "=" + record, "--"});
  words.insert(words.end(), {job.input, job.output});
  return words;
}

bool Batch::spawn(const BatchJob& job, const std::string& record, pid_t* pid, int* outcome,
                  std::string* error) {
  // The job's outcome record, and the reason it could not start (closed by
  // its exec when it does).
  int recordEnds[2], startEnds[2];
  if (pipe2(recordEnds, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(startEnds, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    close(recordEnds[0]), close(recordEnds[1]);
    return false;
  }
  std::vector<std::string> words = wordsOf(job, record, recordEnds[1]);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t batch = getpid();
  const pid_t child = fork();
  if (child == 0) execJob(self_, argv.data(), recordEnds[1], startEnds[1], batch);
  const int forkError = errno;
  close(recordEnds[1]);
  close(startEnds[1]);
  int why = 0;
  ssize_t got = 0;
  if (child > 0) {
    while ((got = read(startEnds[0], &why, sizeof why)) < 0 && errno == EINTR) {
    }
  }
  close(startEnds[0]);
  if (child < 0 || got == static_cast<ssize_t>(sizeof why)) {
    close(recordEnds[0]);
    if (child > 0) {
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    *error = std::string("cannot start korvane-run: ") + std::strerror(child < 0 ? forkError : why);
    return false;
  }
  *pid = child;
  *outcome = recordEnds[0];
  return true;
}

JobResult Batch::runJob(std::size_t index) {
  const BatchJob& job = jobs_[index];
  JobResult result;
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int outcome = -1;
  {
    // A cancel between the check and the spawn still reaches the job:
    // cancelRunning takes the same lock.
    std::lock_guard<std::mutex> lock(lock_);
    if (cancelling_.load()) {
      result.outcome = Outcome::kCancelled;
    } else if (spawn(job, records_[index], &pid, &outcome, &result.message)) {
      running_.insert(pid);
    } else {
      result.reason = result.message;
    }
  }
  if (pid > 0) {
    const std::string record = readAll(outcome, kMostRecordBytes);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      running_.erase(pid);
    }
    result = resultOf(job, record, status, cancelling_.load());
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  result.bytesIn = inputBytes_[index];
  return result;
}

void Batch::survey(std::vector<char>* current, std::vector<std::int64_t>* pixels, int threads) {
  current->assign(jobs_.size(), 0);
  pixels->assign(jobs_.size(), 0);
  std::atomic<std::size_t> next{0};
  const auto look = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < jobs_.size();) {
      const BatchJob& job = jobs_[k];
      if (!options_.force && upToDate(job, records_[k])) {
        (*current)[k] = 1;
        continue;
      }
      // From the header alone; one that cannot be read fails in its job.
      // Only a regular file can be read twice: a pipe's header is its job's.
      struct stat input;
      if (stat(job.input.c_str(), &input) != 0 || !S_ISREG(input.st_mode)) continue;
      std::string ignored;
      try {
        if (auto image = imagein::openImage(job.input, &ignored, env::Env::posix(),
                                            imagein::Opening::kHeaders)) {
          (*pixels)[k] = std::int64_t{image->format().width} * image->format().height;
        }
      } catch (const std::bad_alloc&) {
      }
    }
  };
  std::vector<std::thread> lookers;
  for (int k = 1; k < threads; ++k) lookers.emplace_back(look);
  look();
  for (std::thread& looker : lookers) looker.join();
}

void Batch::work() {
  for (;;) {
    std::size_t index;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (next_ == order_.size()) return;
      index = order_[next_++];
    }
    JobResult result;
    if (cancelling_.load()) {
      result.outcome = Outcome::kCancelled;
      result.bytesIn = inputBytes_[index];
    } else {
      result = runJob(index);
    }
    finished(index, result);
  }
}

void Batch::finished(std::size_t index, const JobResult& result) {
  const BatchJob& job = jobs_[index];
  std::lock_guard<std::mutex> lock(lock_);
  ++done_;
  switch (result.outcome) {
    case Outcome::kMade:
      ++made_, bytesDone_ += result.bytesIn;
      break;
    case Outcome::kSkipped:
      ++skipped_, bytesSkipped_ += result.bytesIn;
      break;
    case Outcome::kFailed:
      ++failed_, bytesDone_ += result.bytesIn;
      display_->interject("korvane-run: error: " + job.input + ": " + result.reason);
      break;
    case Outcome::kCancelled:
      ++cancelled_;
      break;
  }
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = write(wakePipe[1], &byte, 1);
  if (report_ != nullptr) {
    std::fprintf(report_,
                 "{\"line\": %d, \"input\": %s, \"output\": %s, \"status\": \"%s\", "
                 "\"seconds\": %.3f, \"bytes_in\": %lld, \"bytes_out\": %lld, \"message\": "
                 "%s}\n",
                 job.line, jsonString(job.input).c_str(), jsonString(job.output).c_str(),
                 outcomeName(result.outcome), result.seconds,
                 static_cast<long long>(result.bytesIn), static_cast<long long>(result.bytesOut),
                 jsonString(result.message).c_str());
    if ((std::fflush(report_) != 0 || std::ferror(report_)) && reportError_ == 0) {
      reportError_ = errno != 0 ? errno : EIO;
    }
  }
}

void Batch::cancelRunning(int signal) {
  std::lock_guard<std::mutex> lock(lock_);
  cancelling_.store(true);
  // Each job cancels itself as a single one does: no partial map, the old
  // one kept.
  for (const pid_t pid : running_) kill(pid, signal);
}

// Caller holds lock_.
void Batch::draw(bool force) {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::int64_t toDo = bytesTotal_ - bytesSkipped_;
  const double fraction = jobs_.empty() ? 1.0
                          : toDo > 0
                              ? static_cast<double>(bytesDone_) / static_cast<double>(toDo)
                              : static_cast<double>(done_) / static_cast<double>(jobs_.size());
  const double rate = elapsed > 0 ? static_cast<double>(bytesDone_) / elapsed : 0;
  char left[32] = "";
  if (rate > 0 && toDo > bytesDone_) {
    std::snprintf(left, sizeof left, ", %.0f s left",
                  static_cast<double>(toDo - bytesDone_) / rate);
  }
  char text[200];
  std::snprintf(text, sizeof text,
                "%zu of %zu maps (%d failed, %d skipped)  %.1f of %.1f MB  %.1f MB/s%s", done_,
                jobs_.size(), failed_, skipped_, static_cast<double>(bytesDone_) / 1e6,
                static_cast<double>(toDo) / 1e6, rate / 1e6, left);
  display_->overall(std::min(1.0, fraction) * 100, text, force);
}

int Batch::summarise(double seconds) {
  const bool cancelled = cancelSignal() != 0;
  if (!cancelled && cancelled_ == 0) {
    std::lock_guard<std::mutex> lock(lock_);
    draw(true);
    display_->done();
  } else {
    display_->abandon();
  }
  const std::string counts = std::to_string(made_) + " made, " + std::to_string(skipped_) +
                             " skipped, " + std::to_string(failed_) + " failed";
  if (cancelled) {
    std::fprintf(stderr,
                 "korvane-run: cancelled: %s, %d not made (no map of them was written) of %zu "
                 "maps\n",
                 counts.c_str(), cancelled_, jobs_.size());
    return 128 + cancelSignal();
  }
  if (!options_.quiet) {
    std::printf("korvane-run: %s of %zu maps in %.1f s\n", counts.c_str(), jobs_.size(), seconds);
  }
  return failed_ > 0 ? kFailed : kDone;
}

bool Batch::start(int cores, int jobsAtOnce) {
  threadsGiven_ = options_.mapOptions.find("THREADS") != nullptr;
  threadsEach_ = std::max(1, cores / jobsAtOnce);
  for (const BatchJob& job : jobs_) {
    records_.push_back(jobRecord(job));
    inputBytes_.push_back(fileBytes(job.input));
    bytesTotal_ += inputBytes_.back();
  }
  if (!options_.report.empty()) {
    report_ = std::fopen(options_.report.c_str(), "we");
    if (report_ == nullptr) {
      std::fprintf(stderr, "korvane-run: error: cannot write the report '%s': %s\n",
                   options_.report.c_str(), std::strerror(errno));
      return false;
    }
  }
  display_ =
      std::make_unique<ProgressDisplay>(ProgressDisplay::styleFor(options_.quiet, stderr), stderr);
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0 || !catchCancellingSignals()) {
    std::fprintf(stderr, "korvane-run: error: cannot make a pipe: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

void Batch::plan(int jobsAtOnce) {
  // Maps up to date are done. The others run largest first: the long jobs
  // start at once and the short ones fill in around them, where a large
  // map left to the end would run alone with its share of the cores.
  std::vector<char> current;
  std::vector<std::int64_t> pixels;
  survey(&current, &pixels, jobsAtOnce);
  for (std::size_t k = 0; k < jobs_.size(); ++k) {
    if (current[k] == 0) {
      order_.push_back(k);
      continue;
    }
    JobResult skipped;
    skipped.outcome = Outcome::kSkipped;
    skipped.bytesIn = inputBytes_[k];
    skipped.bytesOut = fileBytes(jobs_[k].output);
    finished(k, skipped);
  }
  std::stable_sort(order_.begin(), order_.end(),
                   [&](std::size_t a, std::size_t b) { return pixels[a] > pixels[b]; });
}

void Batch::watch() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (done_ == jobs_.size()) return;
      draw(false);
    }
    // The cancel pipe stays readable once a signal came: it is watched
    // until then.
    pollfd wake[2] = {{wakePipe[0], POLLIN, 0}, {cancelDescriptor(), POLLIN, 0}};
    if (poll(wake, cancelling_.load() ? 1 : 2, 200) > 0) {
      char bytes[64];
      while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
      }
      if (cancelSignal() != 0 && !cancelling_.load()) cancelRunning(SIGTERM);
    }
  }
}

int Batch::run() {
  const int cores = mapdesc::usableCores();
  const int jobsAtOnce =
      std::max(1, std::min<int>(options_.jobs > 0 ? options_.jobs : defaultJobs(cores),
                                static_cast<int>(std::max<std::size_t>(1, jobs_.size()))));
  if (!start(cores, jobsAtOnce)) return kFailed;
  plan(jobsAtOnce);
  // The workers leave the signals to this thread, which cancels the jobs.
  const sigset_t blocked = cancellingSignalSet();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  std::vector<std::thread> workers;
  for (int k = 0; k < jobsAtOnce; ++k) workers.emplace_back([this] { work(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  watch();
  for (std::thread& worker : workers) worker.join();
  if (report_ != nullptr && std::fclose(report_) != 0 && reportError_ == 0) reportError_ = errno;
  const int status =
      summarise(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  // A report that lost lines is no success, whatever the maps did.
  if (reportError_ == 0) return status;
  std::fprintf(stderr, "korvane-run: error: cannot write the report '%s': %s\n",
               options_.report.c_str(), std::strerror(reportError_));
  return status == kDone ? kFailed : status;
}

}  // namespace

// As many maps as cores, each library with one thread: its decoding,
// sending and compressing already keep more than one core busy, and with
// the largest maps first the cores stay full to the end. Measured on 40
// images of 500 to 4000 pixels a side (bench/batch_bench.py), pinned to 8
// cores: 4 jobs took 1.21 s, 8 took 1.05, 12 took 1.01 and 16 took 1.13;
// on 2 cores, 1, 2, 3 and 4 jobs took 4.82, 4.06, 3.92 and 3.92 s. More
// jobs than cores gain 2 to 4 % there for more memory and threads than
// cores, so the count stays at the cores.
int defaultJobs(int cores) { return std::max(1, cores); }

int runBatch(const Options& batch, const char* self) {
  std::FILE* list = nullptr;
  if (!batch.batchList.empty()) {
    list = batch.batchList == "-" ? stdin : std::fopen(batch.batchList.c_str(), "re");
    struct stat s;
    if (list == nullptr || fstat(fileno(list), &s) != 0 || S_ISDIR(s.st_mode)) {
      std::fprintf(stderr, "korvane-run: error: cannot read the list '%s': %s\n",
                   batch.batchList.c_str(), list == nullptr ? std::strerror(errno) : "a folder");
      if (list != nullptr && list != stdin) std::fclose(list);
      return kFailed;
    }
  }
  if (!batch.outputFolder.empty()) {
    // Made where missing, as the maps are to go there.
    std::error_code failed;
    std::filesystem::create_directories(batch.outputFolder, failed);
    if (failed) {
      std::fprintf(stderr, "korvane-run: error: cannot make the folder '%s': %s\n",
                   batch.outputFolder.c_str(), failed.message().c_str());
      return kFailed;
    }
  }
  std::vector<BatchJob> jobs;
  std::string error;
  const bool read = readBatchJobs(batch, list, &jobs, &error);
  if (list != nullptr && list != stdin) std::fclose(list);
  if (!read) {
    std::fprintf(stderr, "korvane-run: %s\n", error.c_str());
    return kUsage;
  }
  Batch run(batch, self, partOf(jobs, batch.part, batch.parts));
  return run.run();
}

}  // namespace korvane::controller
