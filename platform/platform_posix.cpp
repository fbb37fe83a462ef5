// POSIX implementation of the platform seam (Linux).

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <string>

#include "platform/posix_platform.h"

namespace korvane {
namespace {

// Linux's default ceiling for an unprivileged pipe (fs.pipe-max-size).
constexpr int kInputPipeBytes = 1 << 20;

// The library's file name on this platform. A bare name, so the dynamic
// loader searches LD_LIBRARY_PATH, the program's RUNPATH ($ORIGIN, the
// program's own folder) and the system folders, never the current directory.
constexpr const char kRasterLibraryFile[] = "libQuarnel.so";

}  // namespace

void* PosixPlatform::loadRasterLibraryFile() {
  if (void* library = dlopen(kRasterLibraryFile, RTLD_NOW | RTLD_LOCAL)) return library;
  // A runtime that interposes dlopen (the sanitizers' do) makes the loader
  // search on its own behalf, without the program's RUNPATH; the program's
  // folder is then tried by its full path.
  char program[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length <= 0) return nullptr;
  program[length] = '\0';
  std::string path(program);
  path.erase(path.rfind('/') + 1);
  path += kRasterLibraryFile;
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* PosixPlatform::findExport(void* library, const char* name) { return dlsym(library, name); }

bool PosixPlatform::standardHandleUsable(StandardHandle handle) {
  return fcntl(handle == StandardHandle::kOutput ? output_ : input_, F_GETFL) != -1;
}

bool PosixPlatform::setStandardInputBinary() {
  // POSIX streams have no text mode: every byte already passes unchanged.
  return true;
}

void PosixPlatform::systemErrorText(char* buffer, std::size_t capacity) {
  if (capacity == 0) return;
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(errno, buffer, capacity);
  if (text != buffer) {
    strncpy(buffer, text, capacity - 1);
    buffer[capacity - 1] = '\0';
  }
}

std::ptrdiff_t PosixPlatform::read(void* destination, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(input_, destination, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

std::ptrdiff_t PosixPlatform::readLines(std::uint8_t* first, std::size_t lineBytes,
                                        std::size_t stride, std::size_t lines) {
  assert(lines > 0 && stride >= lineBytes && lineBytes > 0);
  if (stride == lineBytes) return read(first, lineBytes * lines);
  iovec slices[IOV_MAX];
  const std::size_t count = std::min<std::size_t>(lines, IOV_MAX);
  for (std::size_t k = 0; k < count; ++k) {
    slices[k].iov_base = first + k * stride;
    slices[k].iov_len = lineBytes;
  }
  for (;;) {
    const ssize_t got = readv(input_, slices, static_cast<int>(count));
    if (got >= 0 || errno != EINTR) return got;
  }
}

namespace platform {

Platform& processPlatform() {
  static PosixPlatform platform(STDIN_FILENO, STDOUT_FILENO);
  return platform;
}

void prepareProcess() {
  signal(SIGPIPE, SIG_IGN);
  // Only takes effect when standard input is a pipe; elsewhere it fails
  // harmlessly.
  fcntl(STDIN_FILENO, F_SETPIPE_SZ, kInputPipeBytes);
}

int processExitCode(int status) {
  // An exit status is eight bits here: -1 arrives as 255.
  return status & 0xff;
}

}  // namespace platform
}  // namespace korvane
