/*
 * Starts a program with posix_spawn, talks to it over two pipes and collects its exit status.
 * Bytes read past what a caller asked for wait in pending_, which readLine(), readUntil() and
 * readAll() share, so the calls can follow one another without losing output. status_ stays
 * negative until the child is reaped, by readAll() or wait(), and the destructor relies on that.
 * runProgramInPieces() joins these steps into one run, feeding input on a second thread while the
 * caller's thread reads.
 */
#include "tests/support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvane::testing {

ChildProcess::ChildProcess(const std::string& program, const ChildOptions& options) {
  // With the default action, writing to a child that has gone would kill this process; ignored,
  // the write fails with EPIPE and write() returns false.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the write end of its own input pipe, which would
  // stop it from ever seeing end of input. The dup2 copies made below do stay open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.closeStandardInput) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else if (!options.standardInputFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, options.standardInputFile.c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  if (options.closeStandardOutput) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  // This copies the pipe end itself, not descriptor 1, so standard error is captured even when
  // standard output is closed.
  if (options.mergeStandardError) posix_spawn_file_actions_adddup2(&actions, out[1], 2);

  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) environment[name] = value;
  // Removal comes after the additions, so a name in both options ends up absent.
  for (const std::string& name : options.unset) environment.erase(name);
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + '=' + value);
  std::vector<char*> envp;
  // Pointers are taken only once entries is complete, because a growing vector moves its strings.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = {program};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const int spawned =
      posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While this process held a write end, reading the output would never reach its end.
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (spawned != 0) throw std::runtime_error("cannot start " + program);
}

ChildProcess::~ChildProcess() {
  closeInput();
  if (output_ >= 0) close(output_);
  // Once reaped, the pid may belong to another process, so only an unreaped child is killed.
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

void ChildProcess::closeInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

bool ChildProcess::readLine(std::string* line) {
  for (;;) {
    // One read may bring several lines: "a\nb\n" gives "a" now and leaves "b\n" for the next call.
    // A last line without a feed stays in pending_ and the call returns false.
    const std::size_t feed = pending_.find('\n');
    if (feed != std::string::npos) {
      *line = pending_.substr(0, feed);
      pending_.erase(0, feed + 1);
      return true;
    }
    pollfd ready = {output_, POLLIN, 0};
    if (poll(&ready, 1, 30000) <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string ChildProcess::readAll() {
  std::string all = std::move(pending_);
  pending_.clear();
  char chunk[65536];
  for (;;) {
    // A copy of the pipe's write end may outlive the child (Wine's server
    // keeps the handles of its processes a while), so the child's end also
    // ends the output once the pipe is empty.
    pollfd ready = {output_, POLLIN, 0};
    if (poll(&ready, 1, 100) == 0) {
      if (status_ < 0) {
        int raw = 0;
        // waitpid gives 0 while the child runs, so a quiet child just leads to another poll.
        if (waitpid(pid_, &raw, WNOHANG) != pid_) continue;
        // Death by signal 9 gives 137. Storing the status lets wait() return it without reaping a
        // second time.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      }
      // If another process still holds the write end, a blocking read on the empty pipe would
      // hang; non-blocking, it fails and ends the loop.
      fcntl(output_, F_SETFL, fcntl(output_, F_GETFL) | O_NONBLOCK);
      for (ssize_t got; (got = read(output_, chunk, sizeof chunk)) > 0;) {
        all.append(chunk, static_cast<std::size_t>(got));
      }
      return all;
    }
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return all;
    all.append(chunk, static_cast<std::size_t>(got));
  }
}

bool ChildProcess::readUntil(const std::string& text, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The search covers all pending output, so a text split between two reads is still found. The
  // time left is worked out anew each round, which makes the limit cover the whole call.
  while (pending_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready = {output_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

int ChildProcess::wait() {
  if (status_ >= 0) return status_;
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

std::vector<pid_t> processesWithEnvironment(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (dirent* process = readdir(proc)) {
    const pid_t pid = std::atoi(process->d_name);
    // atoi gives 0 for names that are not numbers, such as "self", which skips them.
    if (pid <= 0) continue;
    std::ifstream environment("/proc/" + std::string(process->d_name) + "/environ",
                              std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(environment)), {});
    if (all.find(entry) != std::string::npos) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

bool waitUntil(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    // Asks once more after the deadline, so a condition that came true during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

RunResult runProgram(const std::string& program, const std::string& input,
                     const ChildOptions& options, std::size_t chunk) {
  return runProgramInPieces(program, input, options, {chunk});
}

RunResult runProgramInPieces(const std::string& program, const std::string& input,
                             const ChildOptions& options, const std::vector<std::size_t>& pieces) {
  ChildProcess child(program, options);
  // Writing and reading must overlap: a child blocked on a full output pipe stops taking input,
  // and a single thread would then wait forever in write().
  std::thread feeder([&] {
    std::size_t piece = 0;
    for (std::size_t at = 0; at < input.size();) {
      // Sizes {1, 3} cut 6 bytes into 1, 3, 1 and 1, as substr shortens the last piece. The list
      // must hold at least one size above zero, or the loop cannot advance.
      const std::size_t size = pieces[piece++ % pieces.size()];
      if (!child.write(input.substr(at, size))) break;
      at += size;
    }
    // Runs after a failed write too; a child that reads to end of input finishes only once this
    // end is closed.
    child.closeInput();
  });
  RunResult result;
  result.output = child.readAll();
  feeder.join();
  result.status = child.wait();
  return result;
}

}  // namespace korvane::testing
