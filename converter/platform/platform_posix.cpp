// POSIX implementation of the platform seam (Linux).

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "converter/platform/posix_platform.h"

namespace korvane {
namespace {

// Linux's default ceiling for an unprivileged pipe (fs.pipe-max-size).
constexpr int kInputPipeBytes = 1 << 20;

// The library's file name on this platform. A bare name, so the dynamic
// loader searches LD_LIBRARY_PATH, the program's RUNPATH ($ORIGIN, the
// program's own folder) and the system folders, never the current directory.
constexpr const char kRasterLibraryFile[] = "libQuarnel.so";

// The folders the dynamic loader searches for the program's libraries, in
// its order: LD_LIBRARY_PATH, the program's RUNPATH ($ORIGIN expanded) and
// the system's folders.
std::vector<std::string> loaderFolders() {
  std::vector<std::string> folders;
  void* program = dlopen(nullptr, RTLD_NOW);
  Dl_serinfo size;
  if (program == nullptr || dlinfo(program, RTLD_DI_SERINFOSIZE, &size) != 0) return folders;
  std::vector<std::uint8_t> storage(size.dls_size);
  auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
  std::memcpy(info, &size, sizeof size);
  if (dlinfo(program, RTLD_DI_SERINFO, info) != 0) return folders;
  for (unsigned k = 0; k < info->dls_cnt; ++k) folders.emplace_back(info->dls_serpath[k].dls_name);
  return folders;
}

void* openLibraryAt(const std::string& folder) {
  const std::string path = folder + "/" + kRasterLibraryFile;
  if (access(path.c_str(), F_OK) != 0) return nullptr;
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

void* PosixPlatform::loadRasterLibraryFile() {
  // The loader's own search, but never an empty or relative folder (which
  // LD_LIBRARY_PATH=/x:$LD_LIBRARY_PATH gives when the variable was empty):
  // that is the current folder, where anyone who can write there could
  // plant a library. Each folder is tried by full path.
  bool relativeFolders = false;
  for (const std::string& folder : loaderFolders()) {
    if (folder.empty() || folder.front() != '/') {
      relativeFolders = true;
      continue;
    }
    if (void* library = openLibraryAt(folder)) return library;
  }
  // A runtime that interposes dlopen (the sanitizers' do) may keep the
  // program's RUNPATH from the list; the program's own folder is tried by
  // its full path.
  char program[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length > 0) {
    program[length] = '\0';
    std::string folder(program);
    folder.erase(folder.rfind('/'));
    if (void* library = openLibraryAt(folder)) return library;
  }
  // Last the loader's cache of system libraries, which only a bare name
  // reaches, and only while no relative folder would be searched first.
  return relativeFolders ? nullptr : dlopen(kRasterLibraryFile, RTLD_NOW | RTLD_LOCAL);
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

std::uint8_t* obtainZeroedMemory(std::size_t bytes) {
  assert(bytes > 0);
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(memory);
}

void releaseZeroedMemory(std::uint8_t* memory, std::size_t bytes) { munmap(memory, bytes); }

void returnToZero(std::uint8_t* at, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t end = start + bytes;
  const std::uintptr_t firstWhole = (start + page - 1) / page * page;
  const std::uintptr_t lastWhole = end / page * page;
  if (firstWhole >= lastWhole) {
    std::memset(at, 0, bytes);
    return;
  }
  std::memset(at, 0, firstWhole - start);
  // Private anonymous pages given back read as zero again, untouched.
  if (madvise(reinterpret_cast<void*>(firstWhole), lastWhole - firstWhole, MADV_DONTNEED) != 0) {
    std::memset(reinterpret_cast<void*>(firstWhole), 0, lastWhole - firstWhole);
  }
  std::memset(reinterpret_cast<void*>(lastWhole), 0, end - lastWhole);
}

}  // namespace platform
}  // namespace korvane
