// Streams large jobs through the real korvane with a library that does
// nothing, and beside each the same bytes through a plain read(2) loop: the
// rate at which this machine can read the bytes and throw them away.
//
//   stream_bench KORVANE NULL_LIBRARY_FOLDER [GIB [CASE-FILTER [REPEATS]]]
//
// Prints, per case, the throughput from a file in the page cache and
// through a pipe, each with its ratio to the plain reader, and at the end the
// converter's peak resident memory for a 40 MiB and a 4 GiB job.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kPipeBytes = 1 << 20;

struct Case {
  const char* name;
  int pixels;
  int bits;
  const char* order;
  int linesPerBlock;
};

struct Job {
  std::string header;
  std::string block;  // one block, repeated
  std::int64_t blocks = 0;
  std::int64_t bytes() const { return header.size() + block.size() * blocks; }
  std::int64_t pixelBytes() const { return (static_cast<std::int64_t>(block.size()) - 4) * blocks; }
};

Job makeJob(const Case& c, std::int64_t pixelBytes) {
  const std::int64_t lineBytes = (std::int64_t{c.pixels} * c.bits + 7) / 8;
  const std::int64_t lines = std::max<std::int64_t>(c.linesPerBlock, pixelBytes / lineBytes) /
                             c.linesPerBlock * c.linesPerBlock;
  Job job;
  job.header = "bench.map\nbench\n\n" + std::to_string(c.pixels) + " " + std::to_string(lines) +
               " " + std::to_string(c.bits) + " 0\n" + c.order + "\n";
  const std::uint32_t length = static_cast<std::uint32_t>(lineBytes * c.linesPerBlock);
  job.block.resize(4 + length);
  for (int k = 0; k < 4; ++k) job.block[k] = static_cast<char>((length >> (8 * k)) & 0xff);
  std::mt19937 random(1);
  for (std::size_t k = 4; k < job.block.size(); ++k) job.block[k] = static_cast<char>(random());
  job.blocks = lines / c.linesPerBlock;
  return job;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = write(fd, data, size);
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

void writeJob(int fd, const Job& job) {
  if (!writeAll(fd, job.header.data(), job.header.size())) return;
  for (std::int64_t k = 0; k < job.blocks; ++k) {
    if (!writeAll(fd, job.block.data(), job.block.size())) return;
  }
}

struct Run {
  double seconds = 0;
  long peakKib = 0;
  int status = -1;
};

// Runs argv with standard input from `inputFd` (or from a pipe fed with the
// job when inputFd is -1) and standard output to /dev/null.
Run runChild(const std::vector<std::string>& args, const std::vector<std::string>& env, int inputFd,
             const Job* feed) {
  int pipeFds[2] = {-1, -1};
  if (inputFd < 0) {
    if (pipe2(pipeFds, O_CLOEXEC) != 0) std::exit(1);
    fcntl(pipeFds[1], F_SETPIPE_SZ, kPipeBytes);
    inputFd = pipeFds[0];
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv, envp;
  std::vector<std::string> strings = args;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = env;
  for (char** e = environ; *e; ++e) envStrings.push_back(*e);
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (pipeFds[0] >= 0) {
    close(pipeFds[0]);
    writeJob(pipeFds[1], *feed);
    close(pipeFds[1]);
  }
  int raw = 0;
  rusage usage{};
  wait4(pid, &raw, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peakKib = usage.ru_maxrss;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

int plainReader() {
  fcntl(0, F_SETPIPE_SZ, kPipeBytes);
  // Page-aligned, as the kernel copies fastest into such a buffer.
  const std::size_t size = 1 << 20;
  void* buffer = std::aligned_alloc(4096, size);
  while (read(0, buffer, size) > 0) {
  }
  std::free(buffer);
  return 0;
}

// The best of the runs: on a shared machine every disturbance only slows a
// run down, so the fastest is the closest to what the code itself costs.
double best(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--plain-reader") return plainReader();
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s KORVANE NULL_LIBRARY_FOLDER [GIB [CASE-FILTER [REPEATS]]]\n",
                 argv[0]);
    return 2;
  }
  const std::string korvane = argv[1];
  const std::vector<std::string> env = {std::string("LD_LIBRARY_PATH=") + argv[2]};
  const double gib = argc > 3 ? std::atof(argv[3]) : 1.0;
  const std::int64_t pixelBytes = static_cast<std::int64_t>(gib * (1 << 30));
  const std::string self = argv[0];
  const std::string jobPath = "/tmp/korvane-bench-" + std::to_string(getpid()) + ".job";
  const int repeats = argc > 5 ? std::atoi(argv[5]) : 3;
  const std::string only = argc > 4 ? argv[4] : "";

  static const Case kCases[] = {
      {"24-bit RGB, 1001 px (padded), 64-line blocks", 1001, 24, "RGB", 64},
      {"24-bit RGB, 1000 px, 64-line blocks", 1000, 24, "RGB", 64},
      {"24-bit BGR, 1001 px (padded), 64-line blocks", 1001, 24, "BGR", 64},
      {"24-bit BGR, 1000 px, 64-line blocks", 1000, 24, "BGR", 64},
      {"32-bit, 1000 px, 64-line blocks", 1000, 32, "BGR", 64},
      {"8-bit, 1000 px, 64-line blocks", 1000, 8, "BGR", 64},
      {"24-bit RGB, 1001 px (padded), 1-line blocks", 1001, 24, "RGB", 1},
      {"24-bit RGB, 1000 px, 1-line blocks", 1000, 24, "RGB", 1},
  };
  std::printf("best of %d runs each, interleaved\n", repeats);
  std::printf("%-48s %9s %9s %6s | %9s %9s %6s\n", "case (GB/s of job bytes)", "file", "plain",
              "ratio", "pipe", "plain", "ratio");
  for (const Case& c : kCases) {
    if (std::string(c.name).find(only) == std::string::npos) continue;
    const Job job = makeJob(c, pixelBytes);
    {
      const int out = open(jobPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      writeJob(out, job);
      close(out);
    }
    const double gb = job.bytes() / 1e9;
    std::vector<double> fileK, fileP, pipeK, pipeP;
    for (int r = 0; r < repeats; ++r) {
      int in = open(jobPath.c_str(), O_RDONLY);
      const Run k = runChild({korvane}, env, in, nullptr);
      close(in);
      if (k.status != 0) {
        std::fprintf(stderr, "korvane failed with %d on %s\n", k.status, c.name);
        return 1;
      }
      in = open(jobPath.c_str(), O_RDONLY);
      const Run p = runChild({self, "--plain-reader"}, {}, in, nullptr);
      close(in);
      fileK.push_back(gb / k.seconds);
      fileP.push_back(gb / p.seconds);
      pipeK.push_back(gb / runChild({korvane}, env, -1, &job).seconds);
      pipeP.push_back(gb / runChild({self, "--plain-reader"}, {}, -1, &job).seconds);
    }
    const double fk = best(fileK), fp = best(fileP), pk = best(pipeK), pp = best(pipeP);
    std::printf("%-48s %9.2f %9.2f %6.2f | %9.2f %9.2f %6.2f\n", c.name, fk, fp, fk / fp, pk, pp,
                pk / pp);
    std::fflush(stdout);
  }
  unlink(jobPath.c_str());

  const Case memoryCase = {"", 1000, 24, "RGB", 64};
  for (const std::int64_t size : {std::int64_t{40} << 20, std::int64_t{4} << 30}) {
    const Job job = makeJob(memoryCase, size);
    const Run run = runChild({korvane}, env, -1, &job);
    std::printf("peak resident memory, %5.2f GiB job through a pipe: %ld KiB (status %d)\n",
                job.pixelBytes() / double(1 << 30), run.peakKib, run.status);
  }
  return 0;
}
