/*
 * Reads an image's bytes in order from a file or a pipe, so that a format can be recognised before
 * a decoder starts. peek() keeps the first bytes, and read() gives those first, then what is left
 * in the buffer, then new bytes from the descriptor. Both get new bytes through readSome(), which
 * notices a cancel and records the first error; once one is set, readFile() reads no more.
 * readSmallFile() stands apart and loads a whole small file in one call.
 */
#include "imagein/input_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane::imagein {
namespace {

constexpr std::size_t kBufferBytes = 1 << 16;

}  // namespace

std::unique_ptr<InputFile> InputFile::open(const std::string& path, env::Env& env,
                                           const ReadCancel* cancel, std::string* error) {
  const bool standardInput = path == "-";
  int descriptor = standardInput ? STDIN_FILENO : -1;
  int failure = standardInput ? 0 : env.openToRead(path, &descriptor);
  env::Env::FileKind kind = env::Env::FileKind::kOther;
  if (failure == 0) failure = env.fileKind(descriptor, &kind);
  if (failure != 0) {
    *error =
        standardInput && failure == EBADF ? "standard input is not open" : std::strerror(failure);
    // The descriptor may be open even so, when it was fileKind() that failed. Standard input is
    // not opened here, so it is left open.
    if (descriptor >= 0 && !standardInput) env.close(descriptor);
    return nullptr;
  }
  if (kind == env::Env::FileKind::kFolder) {
    *error = "it is a folder, not an image";
    if (!standardInput) env.close(descriptor);
    return nullptr;
  }
  return std::unique_ptr<InputFile>(
      new InputFile(env, cancel, descriptor, !standardInput, kind == env::Env::FileKind::kRegular));
}

InputFile::~InputFile() {
  if (owned_) env_.close(descriptor_);
}

std::size_t InputFile::readSome(void* data, std::size_t size) {
  // A signal (Ctrl-C) ends a read that waits for more of a pipe, and so
  // does the cancel it leaves readable: an error here, so the job can be
  // cancelled.
  const int cancel = cancel_ != nullptr ? cancel_->descriptor() : -1;
  // Only input that is not a regular file is waited for. When the wait itself fails, the read
  // below goes ahead and reports its own outcome.
  if (!seekable_ && cancel >= 0) {
    bool cancelled = false;
    if (env_.waitReadable(descriptor_, cancel, &cancelled) == 0 && cancelled) {
      // The first error is kept, as it is the cause of those after it.
      if (error_.empty()) error_ = "cancelled";
      return 0;
    }
  }
  std::size_t got = 0;
  if (const int failure = env_.read(descriptor_, data, size, &got); failure != 0) {
    if (error_.empty()) error_ = std::strerror(failure);
    return 0;
  }
  return got;
}

std::size_t InputFile::readFile(void* data, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size && error_.empty()) {
    const std::size_t got = readSome(bytes + done, size - done);
    // Zero means the end or an error; failed() tells which. A short read is neither, as a pipe may
    // give its bytes in pieces, so the loop goes on.
    if (got == 0) break;
    done += got;
  }
  return done;
}

const std::vector<std::uint8_t>& InputFile::peek(std::size_t count) {
  // Only the bytes not yet held are read, and they are added after the others. That keeps the
  // file's order only while read() has not gone past the peeked bytes, since new ones come from
  // where the descriptor stands.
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
  // The buffer holds bytes that came after the peeked ones, so it is used second; going to the
  // descriptor before it is empty would give bytes out of order.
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
    // After peek(12), a read of 100 takes 12 peeked bytes and wants 88 more. If the pipe gives
    // 4096, 88 are copied and bufferNext_ is left at 88 for the next call.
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
  // The byte is unsigned, so a value of 255 stays apart from -1.
  return read(&byte, 1) == 1 ? byte : -1;
}

bool readSmallFile(env::Env& env, const std::string& path, const env::Env::FileStatus& status,
                   std::uint64_t most, const std::string& tooLarge, std::string* text,
                   std::string* error) {
  if (!S_ISREG(status.mode)) {
    *error = "it is not a regular file";
    return false;
  }
  int file = -1;
  if (const int failure = env.openToRead(path, &file); failure != 0) {
    *error = std::strerror(failure);
    return false;
  }
  std::uint64_t size = 0;
  int failure = env.fileSize(file, &size);
  // The size is checked before the text is resized, so `most` also bounds the memory taken.
  if (failure == 0 && size > most) {
    env.close(file);
    *error = "it holds " + std::to_string(size) + " bytes, more than " + tooLarge;
    return false;
  }
  text->resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  if (failure == 0) failure = env.readAt(file, text->data(), text->size(), 0, &got);
  env.close(file);
  // Fewer bytes than the size just told, as when the file shrinks in between, count as a read
  // error, so a cut text is not taken for the whole.
  if (failure == 0 && got != text->size()) failure = EIO;
  if (failure != 0) *error = std::strerror(failure);
  return failure == 0;
}

}  // namespace korvane::imagein
