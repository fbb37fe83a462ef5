#include "imagein/input_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace korvane::imagein {
namespace {

constexpr std::size_t kBufferBytes = 1 << 16;

}  // namespace

std::unique_ptr<InputFile> InputFile::open(const std::string& path, std::string* error) {
  const bool standardInput = path == "-";
  const int descriptor = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat file;
  if (descriptor < 0 || fstat(descriptor, &file) != 0) {
    *error = standardInput && errno == EBADF ? "standard input is not open" : std::strerror(errno);
    if (descriptor >= 0 && !standardInput) ::close(descriptor);
    return nullptr;
  }
  if (S_ISDIR(file.st_mode)) {
    *error = "it is a folder, not an image";
    if (!standardInput) ::close(descriptor);
    return nullptr;
  }
  return std::unique_ptr<InputFile>(
      new InputFile(descriptor, !standardInput, S_ISREG(file.st_mode)));
}

InputFile::~InputFile() {
  if (owned_) ::close(descriptor_);
}

namespace {
std::atomic<int> cancelDescriptor{-1};
}  // namespace

void InputFile::cancelWhenReadable(int descriptor) { cancelDescriptor.store(descriptor); }

std::size_t InputFile::readSome(void* data, std::size_t size) {
  // A signal (Ctrl-C) ends a read that waits for more of a pipe, and so
  // does the cancel it leaves readable: an error here, so the job can be
  // cancelled.
  const int cancel = cancelDescriptor.load();
  if (!seekable_ && cancel >= 0) {
    pollfd ready[2] = {{descriptor_, POLLIN, 0}, {cancel, POLLIN, 0}};
    while (::poll(ready, 2, -1) < 0) {
      if (errno != EINTR) break;
    }
    if (ready[1].revents != 0) {
      if (error_.empty()) error_ = "cancelled";
      return 0;
    }
  }
  const ssize_t got = ::read(descriptor_, data, size);
  if (got < 0) {
    if (error_.empty()) error_ = std::strerror(errno);
    return 0;
  }
  return static_cast<std::size_t>(got);
}

std::size_t InputFile::readFile(void* data, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size && error_.empty()) {
    const std::size_t got = readSome(bytes + done, size - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

const std::vector<std::uint8_t>& InputFile::peek(std::size_t count) {
  if (peeked_.size() < count) {
    const std::size_t had = peeked_.size();
    peeked_.resize(count);
    peeked_.resize(had + readFile(peeked_.data() + had, count - had));
  }
  return peeked_;
}

std::size_t InputFile::read(void* data, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  if (next_ < peeked_.size()) {
    done = std::min(size, peeked_.size() - next_);
    std::memcpy(bytes, peeked_.data() + next_, done);
    next_ += done;
  }
  if (done < size && bufferNext_ < bufferEnd_) {
    const std::size_t count = std::min(size - done, bufferEnd_ - bufferNext_);
    std::memcpy(bytes + done, buffer_.data() + bufferNext_, count);
    bufferNext_ += count;
    done += count;
  }
  if (done < size) {
    // Large reads go straight to the caller; small ones through a buffer.
    if (size - done >= kBufferBytes) return done + readFile(bytes + done, size - done);
    // Whatever a pipe has now, not the whole buffer: a reader waiting for
    // a full one would wait for bytes nobody has sent yet.
    buffer_.resize(kBufferBytes);
    while (done < size) {
      bufferNext_ = 0;
      bufferEnd_ = readSome(buffer_.data(), kBufferBytes);
      if (bufferEnd_ == 0) break;
      const std::size_t count = std::min(size - done, bufferEnd_);
      std::memcpy(bytes + done, buffer_.data(), count);
      bufferNext_ = count;
      done += count;
    }
  }
  return done;
}

int InputFile::get() {
  std::uint8_t byte;
  return read(&byte, 1) == 1 ? byte : -1;
}

}  // namespace korvane::imagein
